// The first two bytes give the output capacity; the rest is a frame. The
// output buffer has exactly that capacity, so a write past it is caught, and
// the length-prefixed result must walk back to whole units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streampackage_base/codec_config.h"

using namespace Korvex::StreamPackage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) {
        return 0;
    }
    const uint32_t capacity = static_cast<uint32_t>((data[0] << 8) | data[1]) + 1;
    std::vector<uint8_t> frame(data + 2, data + size);
    const uint8_t* input = frame.empty() ? nullptr : frame.data();
    const uint32_t length = static_cast<uint32_t>(frame.size());
    std::vector<uint8_t> output(capacity);

    const uint32_t written = AnnexBToLengthPrefixed(input, length, output.data(), capacity);
    if (written > capacity || written > length + length / 3 * 4 + 4) {
        abort();
    }
    uint32_t pos = 0;
    while (pos < written) {
        if (written - pos < 4) {
            abort();
        }
        const uint32_t unit = (uint32_t(output[pos]) << 24) | (uint32_t(output[pos + 1]) << 16) |
                              (uint32_t(output[pos + 2]) << 8) | output[pos + 3];
        if (unit > written - pos - 4) {
            abort();
        }
        pos += 4 + unit;
    }
    for (uint32_t (*find)(const uint8_t*, uint32_t, uint8_t*, uint32_t) : {FindSps, FindPps}) {
        const uint32_t found = find(input, length, output.data(), capacity);
        if (found > capacity || found > length) {
            abort();
        }
    }
    return 0;
}
