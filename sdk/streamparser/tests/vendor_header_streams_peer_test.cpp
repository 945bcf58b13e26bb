// ffmpeg's MPEG-4 frames behind each vendor header, and H.264 access units
// in H3C fragments: one table of fixtures, the frames back with their
// bodies, numbering and codec (learnt once per stream), and any cut of the
// input giving the same frames.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/stream_type.h"
#include "streamparser/vendor_header_streams.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

struct Source {
    std::vector<Bytes> frames;
    std::vector<char> types;
};

Source Make(const std::string& name, const std::string& format, const std::string& args)
{
    Source s;
    testsupport::TempStreams tmp;
    if (!tmp.Ok()) {
        return s;
    }
    const Bytes es = tmp.Encode(name, args);
    const auto packets = tmp.Packets(name, format);
    const auto decoded = tmp.Frames(name, format);
    for (const auto& p : packets) {
        auto d = decoded.find(p.pos);
        if (d == decoded.end() || p.pos < 0 || static_cast<size_t>(p.pos + p.size) > es.size()) {
            return Source();
        }
        s.frames.emplace_back(es.begin() + p.pos, es.begin() + p.pos + p.size);
        s.types.push_back(d->second.pictType);
    }
    return s;
}

const Source& Mpeg4()
{
    static const Source s = Make("s.m4v", "m4v",
                                 "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -c:v mpeg4 -bf 2 -g 12 "
                                 "-fflags +bitexact -flags +bitexact -f m4v");
    return s;
}

const Source& H264()
{
    static const Source s = Make("s.h264", "h264",
                                 "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv420p -c:v libx264 "
                                 "-bf 2 -g 12 -f h264");
    return s;
}

bool HavePeers()
{
    return testsupport::haveProgram("ffmpeg") && testsupport::haveProgram("ffprobe") &&
           Mpeg4().frames.size() >= 20 && H264().frames.size() >= 20;
}

Bytes Sanli(const Bytes& body, uint8_t kind = 1)
{
    Bytes h = {0x00, 0x0D, 0x53, 0x54};
    PutLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(15, 0x66);
    h.push_back(kind);
    h.resize(32, 0x66);
    es_test::Append(h, body);
    return h;
}

Bytes Lvff(const Bytes& body)
{
    Bytes h = {'0', '0', 'd', 'c'};
    PutLe32(h, static_cast<uint32_t>(body.size() + 8));
    PutLe32(h, 1234);
    h.resize(14, 0x66);
    PutLe16(h, 25);
    es_test::Append(h, body);
    return h;
}

Bytes Dvr(const Bytes& body)
{
    Bytes h = {0x10, 0x00, 0x09, 0x02};
    PutLe32(h, static_cast<uint32_t>(body.size()));
    h.resize(16, 0x66);
    es_test::Append(h, body);
    return h;
}

Bytes HuangHe(const Bytes& body)
{
    Bytes h = {0x00, 0x00, 0x01, 0x0B};
    PutLe32(h, static_cast<uint32_t>(body.size() + 32));
    h.resize(22, 0x66);
    PutLe16(h, 320);
    PutLe16(h, 240);
    h.resize(28, 0x66);
    PutLe16(h, 25);
    h.resize(36, 0x66);
    PutLe32(h, 777);
    h.resize(44, 0x66);
    es_test::Append(h, body);
    return h;
}

Bytes Pu8000(const Bytes& body, uint8_t kind = 5)
{
    Bytes h = {0x01, 0x00, 0x00, 0x00};
    PutLe32(h, 1);
    h.resize(16, 0x66);
    PutLe32(h, static_cast<uint32_t>(body.size()));
    h.push_back(0x66);
    h.push_back(kind);
    h.resize(24, 0x66);
    es_test::Append(h, body);
    return h;
}

struct Case {
    const char* name;
    int type;
    std::function<Bytes(const Bytes&)> wrap;
    int header;
    bool sizeFromHeader;
};

const Case kCases[] = {
    {"sanli", SP_STREAM_SANLI, [](const Bytes& b) { return Sanli(b); }, 32, false},
    {"lvff", SP_STREAM_LVFF, Lvff, 16, false},
    {"dvr", SP_STREAM_DVR, Dvr, 16, false},
    {"huanghe", SP_STREAM_HUANGHE, HuangHe, 44, true},
    {"pu8000", SP_STREAM_PU8000, [](const Bytes& b) { return Pu8000(b); }, 24, false},
};

void ExpectCutsAgree(const std::function<std::unique_ptr<IStreamAnalzyer>()>& make, const Bytes& stream)
{
    auto whole = make();
    const auto reference = es_test::Feed(*whole, stream);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        auto cut = make();
        const auto frames = es_test::Feed(*cut, stream, es_test::RandomPieces(stream.size(), seed, seed * 800));
        ASSERT_EQ(frames.size(), reference.size()) << "seed " << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i] == reference[i]) << "seed " << seed << " frame " << i;
        }
    }
}

class VendorHeaders : public ::testing::TestWithParam<Case> {};

TEST_P(VendorHeaders, FramesComeBackAndTheCodecIsLearntOnce)
{
    if (!HavePeers()) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe with libx264 not installed");
    }
    const Case& c = GetParam();
    const auto& src = Mpeg4().frames;
    Bytes stream;
    for (const auto& f : src) {
        es_test::Append(stream, c.wrap(f));
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(c.type));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetStreamType(), c.type);
    const auto frames = FeedReadOnly(*parser, stream);
    // The last frame has nothing after it to check it by: it waits.
    ASSERT_GE(frames.size(), src.size() - 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = frames[i];
        ASSERT_EQ(f.info.valid, 0u);
        EXPECT_EQ(f.bytes, c.wrap(src[i]));
        EXPECT_EQ(f.info.bodyLength, static_cast<int32_t>(src[i].size()));
        EXPECT_EQ(f.info.encodeType, 1u);  // MPEG-4, told by the first frame
        EXPECT_EQ(f.info.frameSubType, 0u);
        EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
        EXPECT_EQ(f.info.streamType, static_cast<uint32_t>(c.type));
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        if (c.sizeFromHeader || i == 0) {
            EXPECT_EQ(f.info.width, 320);
            EXPECT_EQ(f.info.height, 240);
        }
    }
    ExpectCutsAgree([&] { return std::unique_ptr<IStreamAnalzyer>(CreateStreamAnalyzerByType(c.type)); }, stream);
}

INSTANTIATE_TEST_SUITE_P(Classes, VendorHeaders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(VendorHeadersPeer, H3cFragmentsJoinIntoOneFrame)
{
    if (!HavePeers()) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe with libx264 not installed");
    }
    const auto& src = H264();
    auto fragment = [](const Bytes& body, bool last, uint8_t kind) {
        Bytes h = {0x57, 0x13, 0x00, 0x00};
        h.resize(12, 0x66);
        h.push_back(last ? 0x80 : 0x00);
        h.resize(17, 0x66);
        h.push_back(kind);
        PutLe16(h, static_cast<uint32_t>(body.size()));
        h.resize(24, 0x66);
        es_test::Append(h, body);
        return h;
    };
    Bytes stream;
    for (const auto& f : src.frames) {
        const size_t third = f.size() / 3;
        es_test::Append(stream, fragment(Bytes(f.begin(), f.begin() + third), false, 6));
        es_test::Append(stream, fragment(Bytes(f.begin() + third, f.begin() + 2 * third), false, 6));
        es_test::Append(stream, fragment(Bytes(f.begin() + 2 * third, f.end()), true, 6));
        es_test::Append(stream, fragment(Bytes(160, 0xD5), true, 0));
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(SP_STREAM_H3C));
    ASSERT_NE(parser, nullptr);
    const auto frames = FeedReadOnly(*parser, stream);
    size_t v = 0;
    int audio = 0;
    for (const auto& f : frames) {
        if (f.info.frameType == SP_FRAME_AUDIO) {
            EXPECT_EQ(f.info.frameSeq, ++audio);
            EXPECT_EQ(f.bytes, Bytes(160, 0xD5));
            continue;
        }
        ASSERT_LT(v, src.frames.size());
        SCOPED_TRACE("frame " + std::to_string(v));
        EXPECT_EQ(f.bytes, src.frames[v]);
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(v + 1));
        EXPECT_EQ(f.info.frameSubType, src.types[v] == 'I' ? 0u : src.types[v] == 'P' ? 1u : 2u);
        EXPECT_EQ(f.info.width, 320);
        ++v;
    }
    EXPECT_EQ(v, src.frames.size());
    EXPECT_EQ(audio, static_cast<int>(src.frames.size()));
    ExpectCutsAgree([] { return std::make_unique<CH3cStream>(); }, stream);
}

TEST(VendorHeaders, SanliKindsAndLengthsThatAreNoFrame)
{
    // A kind-2 frame and a negative length between video frames are
    // damaged and the next video frame is found.
    const Bytes pic = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    Bytes bad = {0x00, 0x0D, 0x53, 0x54};
    PutLe32(bad, 0xFFFFFF00u);
    bad.resize(32, 0x66);
    Bytes stream = Sanli(pic);
    es_test::Append(stream, Sanli(pic, 2));
    es_test::Append(stream, bad);
    es_test::Append(stream, Sanli(pic));
    es_test::Append(stream, Sanli(pic));
    CSanliStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[4].info.frameSeq, 3);
    EXPECT_EQ(frames[0].info.valid, 0u);
    EXPECT_EQ(frames[1].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[2].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[3].info.valid, 0u);
    EXPECT_EQ(frames[3].info.frameSeq, 2);
    EXPECT_EQ(frames[3].offset, static_cast<int64_t>(2 * (32 + pic.size()) + 32));
}

TEST(VendorHeaders, UntoldCodecsAreTestedAgainOnTheNextFrame)
{
    // An H.265 picture first: no parser, encode type 0; the MPEG-4 frame
    // after it chooses the parser.
    const Bytes hevc = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xAF};
    const Bytes mpeg4 = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    Bytes stream = Dvr(hevc);
    es_test::Append(stream, Dvr(mpeg4));
    es_test::Append(stream, Dvr(hevc));
    CDvrStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.encodeType, 0u);
    EXPECT_EQ(frames[1].info.encodeType, 1u);
    EXPECT_EQ(frames[2].info.encodeType, 1u);
    EXPECT_EQ(parser.EncodeType(), 1);
}

}  // namespace
