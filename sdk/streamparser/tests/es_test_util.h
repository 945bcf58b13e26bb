// Feeding a stream parser in pieces and collecting what it delivers, and a
// bit writer for hand-made headers.
#ifndef STREAMPARSER_TESTS_ES_TEST_UTIL_H
#define STREAMPARSER_TESTS_ES_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/logic_data.h"
#include "testsupport/bit_writer.h"
#include "streamparser/stream_parse_base.h"

namespace es_test {

using Bytes = std::vector<uint8_t>;

struct Delivered {
    int64_t offset;  // of the frame in the whole input
    Korvex::StreamParser::SPFrameInfo info;
    Bytes bytes;
};

inline bool operator==(const Delivered& a, const Delivered& b)
{
    return a.offset == b.offset && a.bytes == b.bytes && a.info.frameSubType == b.info.frameSubType &&
           a.info.frameSeq == b.info.frameSeq && a.info.valid == b.info.valid && a.info.width == b.info.width &&
           a.info.height == b.info.height && a.info.frameRate == b.info.frameRate &&
           a.info.frameType == b.info.frameType;
}

class Collector : public Korvex::StreamParser::IFrameCallBack {
public:
    explicit Collector(Korvex::StreamParser::CLogicData* data) : m_data(data) {}
    int OnFrame(Korvex::StreamParser::SPFrameInfo* info) override
    {
        Delivered d;
        int64_t body = 0;
        m_data->GetFrameOffset(&body, &d.offset);
        d.info = *info;
        d.info.frame = nullptr;
        d.info.body = nullptr;
        if (info->frame != nullptr && info->frameLength > 0) {
            d.bytes.assign(info->frame, info->frame + info->frameLength);
        }
        frames.push_back(d);
        return 0;
    }
    std::vector<Delivered> frames;

private:
    Korvex::StreamParser::CLogicData* m_data;
};

// Feeds input in pieces of the given sizes (the rest in one piece), each an
// exact-size copy so that reads past it show, then ends the stream.
inline std::vector<Delivered> Feed(Korvex::StreamParser::IStreamAnalzyer& parser, const Bytes& input,
                                   const std::vector<size_t>& pieces = {}, bool end = true)
{
    Korvex::StreamParser::CLogicData data;
    data.Init();
    Collector sink(&data);
    std::vector<Bytes> blocks;
    size_t at = 0;
    for (size_t n : pieces) {
        if (at >= input.size()) {
            break;
        }
        n = std::min(n, input.size() - at);
        blocks.emplace_back(input.begin() + at, input.begin() + at + n);
        at += n;
    }
    if (at < input.size()) {
        blocks.emplace_back(input.begin() + at, input.end());
    }
    for (auto& b : blocks) {
        data.Attach(b.data(), static_cast<int32_t>(b.size()));
        parser.ParseData(&data, &sink);
    }
    if (end) {
        parser.ParseEnd(&data, &sink);
    }
    return sink.frames;
}

// Feeds input through data in pieces of at most piece bytes (0: one piece),
// each its own exact-size allocation, freed once the call returns, so that
// ASan sees a read past a block or of a block kept too long. Attach and
// ParseData must answer 0.
inline void FeedEvenPieces(Korvex::StreamParser::IStreamAnalzyer& parser, Korvex::StreamParser::CLogicData& data,
                           Korvex::StreamParser::IFrameCallBack* sink, const Bytes& input, size_t piece = 0)
{
    if (piece == 0) {
        piece = input.size();
    }
    for (size_t at = 0; at < input.size(); at += piece) {
        const size_t n = std::min(piece, input.size() - at);
        std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
        std::memcpy(block.get(), input.data() + at, n);
        EXPECT_EQ(0, data.Attach(block.get(), static_cast<int32_t>(n)));
        EXPECT_EQ(0, parser.ParseData(&data, sink));
    }
}

inline std::vector<size_t> RandomPieces(size_t total, unsigned seed, size_t maxPiece)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> d(1, maxPiece);
    std::vector<size_t> pieces;
    for (size_t sum = 0; sum < total;) {
        pieces.push_back(d(rng));
        sum += pieces.back();
    }
    return pieces;
}

using BitWriter = testsupport::BitWriter;

// Start code, then the body with emulation prevention bytes inserted.
inline Bytes Nal(const Bytes& body, bool fourByteCode = true)
{
    Bytes out = fourByteCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    int zeros = 0;
    for (uint8_t b : body) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace es_test

#endif
