// The body of the fuzz targets of the maker's older stream parsers. Input:
// one control byte (bits 0-5: piece size in units of 5 bytes, 0 = one
// block; bits 6-7: a layout choice where the parser has one), then the
// stream. Each piece is its own block, which must be unchanged after the
// parse; every byte a delivered record points at is read; the end of the
// input is given too.
#ifndef FUZZ_SP_OLD_FUZZ_H
#define FUZZ_SP_OLD_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sp_frame_check.h"
#include "streamparser/logic_data.h"
#include "streamparser/stream_parse_base.h"

class CBodyInsideCheck : public CFrameCheck {
public:
    int OnFrame(Korvex::StreamParser::SPFrameInfo* info) override
    {
        CFrameCheck::OnFrame(info);
        // A body that starts in the frame's bytes ends inside them (a body
        // right after them is a copy of its own).
        if (info->frame != nullptr && info->body != nullptr && info->body >= info->frame &&
            info->body < info->frame + info->frameLength &&
            info->body + info->bodyLength > info->frame + info->frameLength) {
            abort();
        }
        return 0;
    }
};

// make(layoutChoice) gives the parser.
template <typename Make>
int FuzzOldStream(const uint8_t* data, size_t size, Make make)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const size_t piece = (data[0] & 0x3F) == 0 ? size : static_cast<size_t>(data[0] & 0x3F) * 5;
    auto parser = make(data[0] >> 6);
    if (parser->Init() != 0) {
        abort();
    }
    Korvex::StreamParser::CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CBodyInsideCheck check;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<uint8_t> block(data + at, data + at + n);
        if (input.Attach(block.data(), static_cast<int32_t>(n)) != 0) {
            abort();
        }
        const int result = parser->ParseData(&input, &check);
        // 6 only from a parser still looking for its stream's start; 13 and
        // 15 only for failed allocations.
        if (result != 0 && result != 6) {
            abort();
        }
        if (std::memcmp(block.data(), data + at, n) != 0) {
            abort();
        }
    }
    parser->ParseEnd(&input, &check);
    return 0;
}

#endif
