// The input is read three ways: as a bit stream driven by its own first
// bytes (Exp-Golomb codes, reads, skips, alignment), as a storage address,
// and as packed date-time and bit-field words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "streamparser/parser_helpers.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    CSPBitReader reader;
    reader.Init(copy.empty() ? nullptr : copy.data(), static_cast<int32_t>(copy.size()));
    // Each step consumes at least one bit, so the loop ends past the end.
    const int64_t limit = static_cast<int64_t>(size) * 8 + 64;
    size_t op = 0;
    while (reader.BitsRead() < limit) {
        const uint8_t code = op < size ? copy[op] : static_cast<uint8_t>(op);
        ++op;
        const int64_t before = reader.BitsRead();
        switch (code & 7) {
        case 0:
            reader.ReadUE();
            break;
        case 1:
            reader.ReadSE();
            break;
        case 2:
            reader.Read(1 + (code >> 3) % 32);
            break;
        case 3:
            reader.Peek(1 + (code >> 3) % 32);
            reader.Skip(1 + (code >> 3) % 32);
            break;
        case 4:
            reader.ByteAlign();
            reader.ReadBit();
            break;
        default:
            reader.ReadBit();
            break;
        }
        if (reader.BitsRead() <= before) {
            abort();
        }
    }

    std::string text(copy.begin(), copy.end());
    SPLumoUrl url;
    if (ParseLumoUrl(text.c_str(), &url) == 1 &&
        (url.user.empty() || url.password.empty() || url.host.empty())) {
        abort();
    }
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t word = copy[i] | (copy[i + 1] << 8) | (copy[i + 2] << 16) |
                              (static_cast<uint32_t>(copy[i + 3]) << 24);
        SPDateTime date = UnpackKavDateTime(word);
        DateToTime(date);
        GetBitsBE16(static_cast<uint16_t>(word), copy[i] % 20 - 2, copy[i + 1] % 20 - 2);
    }
    return 0;
}
