// Input: one control byte (the piece size in sevens, 0 for one piece), then
// the stream, fed in exact-size pieces and ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../sp_feed.h"
#include "../sp_frame_check.h"
#include "streamparser/container_streams.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : data[0] * 7;
    CRMStream parser;
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CFrameCheck check;
    FeedPieces(parser, input, &check, data, size, piece);
    parser.ParseEnd(&input, &check);
    return 0;
}
