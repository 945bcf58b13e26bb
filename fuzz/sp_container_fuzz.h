// The container stream-parser targets share one input layout: a control
// byte (the piece size in sevens, 0 for one piece), then the stream, fed in
// exact-size pieces and ended.
#ifndef FUZZ_SP_CONTAINER_FUZZ_H
#define FUZZ_SP_CONTAINER_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sp_feed.h"
#include "sp_frame_check.h"
#include "sp_quiet_log.h"
#include "streamparser/container_streams.h"

template <typename Parser>
int FuzzContainerStream(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? size : data[0] * 7;
    Parser parser;
    Korvex::StreamParser::CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CFrameCheck check;
    FeedPieces(parser, input, &check, data, size, piece);
    parser.ParseEnd(&input, &check);
    return 0;
}

#endif
