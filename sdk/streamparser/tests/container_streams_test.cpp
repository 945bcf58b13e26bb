// The WAVE and FLV stream parsers on hand-made streams: the frame cut, the
// edge cases of the headers, and damaged or hostile sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "es_test_util.h"
#include "streamparser/container_streams.h"
#include "streamparser/frame_info.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;

namespace {

void PutLe(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void PutBe(Bytes& b, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// --- WAVE ---

Bytes Wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits, uint32_t dataSize,
          size_t dataBytes)
{
    Bytes b = {'R', 'I', 'F', 'F'};
    PutLe(b, static_cast<uint32_t>(36 + dataBytes), 4);
    for (char c : std::string("WAVEfmt ")) {
        b.push_back(static_cast<uint8_t>(c));
    }
    PutLe(b, 16, 4);
    PutLe(b, tag, 2);
    PutLe(b, channels, 2);
    PutLe(b, rate, 4);
    PutLe(b, rate * blockAlign, 4);
    PutLe(b, blockAlign, 2);
    PutLe(b, bits, 2);
    for (char c : std::string("data")) {
        b.push_back(static_cast<uint8_t>(c));
    }
    PutLe(b, dataSize, 4);
    for (size_t i = 0; i < dataBytes; ++i) {
        b.push_back(static_cast<uint8_t>(i * 7 + 1));
    }
    return b;
}

struct WavCase {
    const char* name;
    uint16_t tag;
    uint16_t blockAlign;
    uint16_t bits;
    uint32_t dataSize;
    size_t dataBytes;
    std::vector<size_t> sizes;
    uint32_t encodeType;
    int32_t reportedBits;
};

const WavCase kWavCases[] = {
    {"pcm_10000", 1, 2, 16, 10000, 10000, {4096, 4096, 1808}, 16, 16},
    {"empty_data", 1, 2, 16, 0, 0, {}, 16, 16},
    // Bytes past the chunk's size are not samples.
    {"trailing_chunk", 1, 2, 16, 5000, 6000, {4096, 904}, 16, 16},
    {"ima_adpcm", 17, 1024, 4, 3000, 3000, {1024, 1024, 952}, 9, 16},
    // A block align of 0 would mean empty frames forever.
    {"ima_adpcm_no_block_align", 17, 0, 4, 5000, 5000, {4096, 904}, 9, 16},
    {"pcm_24_bit", 1, 3, 24, 4096, 4096, {4096}, 16, 16},
    {"pcm_8_bit", 1, 1, 8, 100, 100, {100}, 16, 8},
    {"other_tag", 85, 1, 0, 10, 10, {10}, 0, 16},
};

class WavCut : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavCut, FramesAndFields)
{
    const auto& c = GetParam();
    const Bytes file = Wav(c.tag, 2, 8000, c.blockAlign, c.bits, c.dataSize, c.dataBytes);
    CWavStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(c.sizes.size(), frames.size());
    size_t at = 44;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(c.sizes[i], f.bytes.size());
        EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + c.sizes[i]), f.bytes);
        EXPECT_EQ(static_cast<int64_t>(at), f.offset);
        EXPECT_EQ(c.encodeType, f.info.encodeType);
        EXPECT_EQ(c.reportedBits, f.info.bitsPerSample);
        EXPECT_EQ(8000, f.info.samplesPerSec);
        EXPECT_EQ(2, f.info.channels);
        EXPECT_EQ(17u, f.info.streamType);
        EXPECT_EQ(static_cast<uint32_t>(SP_FRAME_AUDIO), f.info.frameType);
        EXPECT_EQ(static_cast<int32_t>(i + 1), f.info.frameSeq);
        at += c.sizes[i];
    }
    // Any cut gives the same frames.
    for (unsigned seed = 1; seed < 6; ++seed) {
        CWavStream again;
        EXPECT_EQ(frames, es_test::Feed(again, file, es_test::RandomPieces(file.size(), seed, 300))) << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WavCut, ::testing::ValuesIn(kWavCases),
                         [](const ::testing::TestParamInfo<WavCase>& i) { return std::string(i.param.name); });

TEST(WavStream, InputEndingAtTheDataHeaderWaitsForTheFirstSample)
{
    const Bytes file = Wav(1, 1, 8000, 2, 16, 0xFFFFFFFFu, 5000);
    CWavStream parser;
    const auto frames = es_test::Feed(parser, file, {44, 4096});
    // An unknown size sets no limit: the last 904 bytes wait for more.
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(Bytes(file.begin() + 44, file.begin() + 44 + 4096), frames[0].bytes);
    EXPECT_EQ(44, frames[0].offset);
}

TEST(WavStream, DataAfterTheChunkIsNotKept)
{
    Bytes file = Wav(1, 1, 8000, 2, 16, 100, 100);
    CWavStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    es_test::FeedEvenPieces(parser, data, &sink, file);
    const Bytes tail(100000, 0x55);
    es_test::FeedEvenPieces(parser, data, &sink, tail, 1000);
    EXPECT_EQ(1u, sink.frames.size());
    EXPECT_EQ(0, data.KeptSize());
}

TEST(WavStream, NullArguments)
{
    CWavStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    EXPECT_EQ(6, parser.ParseData(nullptr, &sink));
    EXPECT_EQ(6, parser.ParseData(&data, nullptr));
    EXPECT_EQ(17, parser.GetStreamType());
}

// --- FLV ---

Bytes FlvHeader()
{
    return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
}

void Tag(Bytes& out, uint8_t type, uint32_t time, const Bytes& body, int32_t previousDelta = 0)
{
    out.push_back(type);
    PutBe(out, static_cast<uint32_t>(body.size()), 3);
    PutBe(out, time & 0xFFFFFF, 3);
    out.push_back(static_cast<uint8_t>(time >> 24));
    PutBe(out, 0, 3);
    es_test::Append(out, body);
    PutBe(out, static_cast<uint32_t>(body.size() + 11 + previousDelta), 4);
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};

Bytes AvcConfig(const Bytes& sps, const Bytes& pps)
{
    Bytes b = {0x17, 0, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    PutBe(b, static_cast<uint32_t>(sps.size()), 2);
    es_test::Append(b, sps);
    b.push_back(1);
    PutBe(b, static_cast<uint32_t>(pps.size()), 2);
    es_test::Append(b, pps);
    return b;
}

Bytes AvcFrame(bool key, int32_t composition, const std::vector<Bytes>& nals, uint32_t lengthDelta = 0)
{
    Bytes b = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1};
    PutBe(b, static_cast<uint32_t>(composition) & 0xFFFFFF, 3);
    for (const auto& n : nals) {
        PutBe(b, static_cast<uint32_t>(n.size()) + lengthDelta, 4);
        es_test::Append(b, n);
    }
    return b;
}

Bytes AnnexB(const std::vector<Bytes>& nals)
{
    Bytes b;
    for (const auto& n : nals) {
        es_test::Append(b, Bytes{0, 0, 0, 1});
        es_test::Append(b, n);
    }
    return b;
}

TEST(FlvStream, AvcFramesGetStartCodesParameterSetsAndPresentationTimes)
{
    const Bytes sps2 = {0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01, 0x10};
    Bytes file = FlvHeader();
    Tag(file, 18, 0, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});
    Tag(file, 9, 0, AvcConfig(kSps, kPps));
    Tag(file, 9, 0, AvcFrame(true, 80, {kIdr}));
    Tag(file, 9, 40, AvcFrame(false, -40 + 0x1000000, {kSlice}));
    // Parameter sets within the frame: no second copy.
    Tag(file, 9, 80, AvcFrame(true, 0, {kSps, kPps, kIdr}));
    Tag(file, 9, 120, AvcConfig(sps2, kPps));
    Tag(file, 9, 0x1000000 + 160, AvcFrame(true, 0, {kIdr}));
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(4u, frames.size());
    const Bytes withSets = AnnexB({kSps, kPps, kIdr});
    EXPECT_EQ(withSets, frames[0].bytes);
    EXPECT_EQ(80u, frames[0].info.timeStamp);
    EXPECT_EQ(0u, frames[0].info.frameSubType);
    EXPECT_EQ(AnnexB({kSlice}), frames[1].bytes);
    EXPECT_EQ(0u, frames[1].info.timeStamp);
    EXPECT_NE(0u, frames[1].info.frameSubType);
    EXPECT_EQ(withSets, frames[2].bytes);
    EXPECT_EQ(AnnexB({sps2, kPps, kIdr}), frames[3].bytes);
    EXPECT_EQ(0x1000000u + 160, frames[3].info.timeStamp);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(4u, frames[i].info.encodeType);
        EXPECT_EQ(18u, frames[i].info.streamType);
        EXPECT_EQ(static_cast<int32_t>(i + 1), frames[i].info.frameSeq);
        EXPECT_EQ(0u, frames[i].info.valid);
    }
    for (unsigned seed = 1; seed < 8; ++seed) {
        CFlvStream again;
        EXPECT_EQ(frames, es_test::Feed(again, file, es_test::RandomPieces(file.size(), seed, 20))) << seed;
    }
}

TEST(FlvStream, AacGetsAnAdtsHeaderFromTheSequenceHeader)
{
    Bytes file = FlvHeader();
    // AAC LC, 44.1 kHz (index 4), stereo.
    Tag(file, 8, 0, {0xAF, 0, 0x12, 0x10});
    const Bytes payload = {0x21, 0x10, 0x05, 0x00, 0xA0, 0x19};
    Bytes audio = {0xAF, 1};
    es_test::Append(audio, payload);
    Tag(file, 8, 23, audio);
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(1u, frames.size());
    const auto& f = frames[0];
    ASSERT_EQ(13u, f.bytes.size());
    EXPECT_EQ(0xFF, f.bytes[0]);
    EXPECT_EQ(0xF1, f.bytes[1]);
    EXPECT_EQ(1, f.bytes[2] >> 6);                                        // profile: low complexity
    EXPECT_EQ(4, (f.bytes[2] >> 2) & 0xF);                                // sampling index
    EXPECT_EQ(2, ((f.bytes[2] & 1) << 2) | (f.bytes[3] >> 6));            // channels
    EXPECT_EQ(13, ((f.bytes[3] & 3) << 11) | (f.bytes[4] << 3) | (f.bytes[5] >> 5));
    EXPECT_EQ(payload, Bytes(f.bytes.begin() + 7, f.bytes.end()));
    EXPECT_EQ(26u, f.info.encodeType);
    EXPECT_EQ(44100, f.info.samplesPerSec);
    EXPECT_EQ(23u, f.info.timeStamp);
    EXPECT_EQ(1, f.info.frameSeq);
}

struct AudioCase {
    uint8_t flags;
    uint32_t encodeType;
    int32_t rate;
    int32_t bits;
    int32_t channels;
};

TEST(FlvStream, AudioFormatsTakeTheNominalRate)
{
    const AudioCase cases[] = {
        {0x72, 14, 5500, 16, 1},   // A-law at "5.5 kHz"
        {0x82, 22, 5500, 16, 1},   // mu-law
        {0x3F, 16, 44000, 16, 2},  // little-endian PCM
        {0x3C, 7, 44000, 8, 1},    // 8-bit PCM
        {0x2F, 0, 44000, 16, 2},   // MP3
        {0x16, 13, 11000, 16, 1},  // ADPCM
    };
    for (const auto& c : cases) {
        Bytes file = FlvHeader();
        Tag(file, 8, 5, {c.flags, 1, 2, 3});
        CFlvStream parser;
        const auto frames = es_test::Feed(parser, file);
        ASSERT_EQ(1u, frames.size()) << int(c.flags);
        EXPECT_EQ((Bytes{1, 2, 3}), frames[0].bytes);
        EXPECT_EQ(c.encodeType, frames[0].info.encodeType) << int(c.flags);
        EXPECT_EQ(c.rate, frames[0].info.samplesPerSec);
        EXPECT_EQ(c.bits, frames[0].info.bitsPerSample);
        EXPECT_EQ(c.channels, frames[0].info.channels);
    }
}

TEST(FlvStream, DamagedTags)
{
    Bytes file = FlvHeader();
    file.insert(file.end(), {0x55, 0x66, 0x77});  // garbage before the first tag
    Tag(file, 8, 0, {0x72, 9, 9}, 5);              // wrong PreviousTagSize
    Tag(file, 9, 40, AvcFrame(true, 0, {kIdr}, 1000));  // a NAL length past the tag
    Tag(file, 9, 40, AvcFrame(true, 0, {kIdr}, 0xFFFFFFF0u));  // a negative-looking length
    Tag(file, 9, 40, {0x17, 1});                                // too short for AVC
    Tag(file, 9, 40, {0x1C, 1, 2, 3});                          // an unknown codec
    Tag(file, 8, 80, {0x72, 7});
    CFlvStream parser;
    const auto frames = es_test::Feed(parser, file);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, frames[0].info.valid);
    EXPECT_EQ((Bytes{9, 9}), frames[0].bytes);
    EXPECT_EQ(0u, frames[1].info.valid);
    EXPECT_EQ((Bytes{7}), frames[1].bytes);
}

TEST(FlvStream, AnIncompleteTagWaits)
{
    Bytes file = FlvHeader();
    Tag(file, 8, 0, {0x72, 1, 2, 3, 4});
    CFlvStream parser;
    // The PreviousTagSize has not arrived yet.
    EXPECT_TRUE(es_test::Feed(parser, Bytes(file.begin(), file.end() - 1), {}, false).empty());
    CFlvStream again;
    EXPECT_EQ(1u, es_test::Feed(again, file, {file.size() - 1}).size());
}

TEST(ContainerStreams, FactoryMakesTheParsers)
{
    for (int type : {SP_STREAM_WAV, SP_STREAM_FLV}) {
        std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(type));
        ASSERT_NE(nullptr, parser);
        EXPECT_EQ(type, parser->GetStreamType());
    }
}

}  // namespace
