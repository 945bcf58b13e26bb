// Input: one control byte (piece size in units of 11 bytes, 0 for one
// piece), then the transport stream, fed in exact-size pieces and ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../sp_feed.h"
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
    FeedPieces(parser, input, &check, data, size, piece, [&](const std::vector<uint8_t>&, size_t) {
        // Only the unfinished packet is kept, never the stream.
        if (input.KeptSize() > 2 * 188) {
            abort();
        }
    });
    parser.ParseEnd(&input, &check);
    return 0;
}
