// How the stream-parser fuzz targets feed a parser: the input after the
// control byte, cut into pieces, each a buffer of its own that is gone once
// the call returns (as a caller's would be).
#ifndef FUZZ_SP_FEED_H
#define FUZZ_SP_FEED_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streamparser/logic_data.h"
#include "streamparser/stream_parse_base.h"

// Feeds data[1..size) in pieces of at most piece bytes through input. A
// refused block or a parse result other than 0 aborts; after(block, at)
// then runs the target's own checks on the piece that starts at data[at].
template <typename Parser, typename After>
void FeedPieces(Parser& parser, Korvex::StreamParser::CLogicData& input,
                Korvex::StreamParser::IFrameCallBack* callback, const uint8_t* data, size_t size, size_t piece,
                After after)
{
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<uint8_t> block(data + at, data + at + n);
        if (input.Attach(block.data(), static_cast<int32_t>(n)) != 0) {
            abort();
        }
        if (parser.ParseData(&input, callback) != 0) {
            abort();
        }
        after(block, at);
    }
}

template <typename Parser>
void FeedPieces(Parser& parser, Korvex::StreamParser::CLogicData& input,
                Korvex::StreamParser::IFrameCallBack* callback, const uint8_t* data, size_t size, size_t piece)
{
    FeedPieces(parser, input, callback, data, size, piece, [](const std::vector<uint8_t>&, size_t) {});
}

#endif
