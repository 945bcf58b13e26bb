// Input: one control byte (bit 0 auto-detect the video coding, bit 1 drop
// frames before the first I frame, the rest: piece size, 0 for one piece),
// then the program stream, fed in exact-size pieces and ended.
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
    const size_t piece = (data[0] >> 2) == 0 ? size : (data[0] >> 2) * 7;
    CPSStream parser;
    parser.SetParam("auto_detect_video_encode_type", data[0] & 1);
    parser.SetParam("drop_frames_before_i", data[0] & 2);
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CFrameCheck check;
    FeedPieces(parser, input, &check, data, size, piece);
    if (size > 1) {
        parser.ParseEnd(&input, &check);
    }
    return 0;
}
