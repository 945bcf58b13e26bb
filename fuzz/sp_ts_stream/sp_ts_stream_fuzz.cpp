// Input: one control byte (piece size in units of 11 bytes, 0 for one
// piece), then the transport stream, fed in exact-size pieces and ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_frame_check.h"
#include "../sp_quiet_log.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : data[0] * 11u;
    CTSStream parser;
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CFrameCheck check;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<uint8_t> block(data + at, data + at + n);
        input.Attach(block.data(), static_cast<int32_t>(n));
        if (parser.ParseData(&input, &check) != 0) {
            abort();
        }
        // Only the unfinished packet is kept, never the stream.
        if (input.KeptSize() > 2 * 188) {
            abort();
        }
    }
    parser.ParseEnd(&input, &check);
    return 0;
}
