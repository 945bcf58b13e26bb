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
#include "testsupport/vendor_frames.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using es_test::Delivered;
using namespace kx_old_test;

namespace {

// frames[i] and types[i] belong together: the bytes of one coded picture and its picture letter.
// Both vectors stay empty when the source could not be made.
struct Source {
    std::vector<Bytes> frames;
    std::vector<char> types;
};

// Encodes one stream, then cuts it at the packet positions and sizes the probe reports. Picture
// types are looked up by byte position, not by order, because with B frames the decoded order
// differs from the order in the file.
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
        // One packet without a decoded frame, or one that reaches past the encoded bytes, gives up
        // the whole source. The empty result then fails the count test in HavePeers, so no test
        // runs on a partial table.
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

// The program checks come first, so the short circuit keeps ffmpeg from being started when it is
// absent. Both sources ask for 30 frames; fewer than 20, or the empty Source from Make, counts as
// no usable peer.
bool HavePeers()
{
    return testsupport::haveProgram("ffmpeg") && testsupport::haveProgram("ffprobe") &&
           Mpeg4().frames.size() >= 20 && H264().frames.size() >= 20;
}

using testsupport::vendor::DaliMp4;
using testsupport::vendor::Dvr;
using testsupport::vendor::H3cFragment;
using testsupport::vendor::HengYi;
using testsupport::vendor::HengYiFileHeader;
using testsupport::vendor::HuangHe;
using testsupport::vendor::LangChi;
using testsupport::vendor::Lvff;
using testsupport::vendor::Mdvrx;
using testsupport::vendor::Pu8000;
using testsupport::vendor::Sanli;
using testsupport::vendor::Tdwy;
using testsupport::vendor::Zwsj;

// One row of the parameterised test. wrap receives the body and its zero-based position; prefix
// goes once before the first wrapped frame. Without sizeFromHeader, width and height are checked
// on the first frame only.
struct Case {
    const char* name;
    int type;
    std::function<Bytes(const Bytes&, size_t)> wrap;
    bool sizeFromHeader;
    Bytes prefix;
    size_t waiting;  // frames at the end that only the next marker ends
    bool pictureTypes = false;  // subtypes from the pictures, not all 0
    bool detectable = true;     // the detector has a signature for it
};

// A waiting value of 1 means that 30 wrapped frames give 29 back. The two langchi rows share a
// stream type but differ in header form, so they need separate names.
const Case kCases[] = {
    {"sanli", SP_STREAM_SANLI, [](const Bytes& b, size_t) { return Sanli(b); }, false, {}, 0},
    {"lvff", SP_STREAM_LVFF, [](const Bytes& b, size_t) { return Lvff(b); }, false,
     {'L', 'V', 'F', 'F', 0, 0, 0, 0, 'L', 'V', 'F', 'F'}, 0},
    {"dvr", SP_STREAM_DVR, [](const Bytes& b, size_t) { return Dvr(b); }, false, {}, 0},
    {"huanghe", SP_STREAM_HUANGHE, [](const Bytes& b, size_t) { return HuangHe(b); }, true, {}, 0},
    {"pu8000", SP_STREAM_PU8000, [](const Bytes& b, size_t) { return Pu8000(b); }, false, {}, 0},
    // The detector gives its frame marker to an earlier test.
    {"hengyi", SP_STREAM_HENGYI, [](const Bytes& b, size_t) { return HengYi(b); }, false, HengYiFileHeader(), 0,
     false, false},
    {"langchi", SP_STREAM_LANGCHI, [](const Bytes& b, size_t) { return LangChi(b, false); }, false, {}, 0, false,
     false},
    {"langchi_launchdigital", SP_STREAM_LANGCHI, [](const Bytes& b, size_t) { return LangChi(b, true); }, true, {},
     0},
    {"tdwy", SP_STREAM_TDWY, [](const Bytes& b, size_t i) { return Tdwy(b, static_cast<uint32_t>(i + 1)); }, false,
     {}, 1},
    {"dali_mp4", SP_STREAM_DALI, [](const Bytes& b, size_t) { return DaliMp4(b); }, false,
     {'D', 'A', 'L', 'I', 'M', 'P', '4'}, 0, true},
    {"mdvrx", SP_STREAM_MDVRX, [](const Bytes& b, size_t) { return Mdvrx(b); }, false, {'M', 'D', 'V', 'R', 'X'}, 1},
    {"zwsj", SP_STREAM_ZWSJ, [](const Bytes& b, size_t) { return Zwsj(b); }, false, {}, 1},
};

// Feeds the stream once whole and three times in random pieces and expects equal frames. Each run
// gets a new parser from make, because a parser carries its unfinished frame, learnt codec and
// numbering from one call to the next.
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
    Bytes stream = c.prefix;
    for (size_t i = 0; i < src.size(); ++i) {
        es_test::Append(stream, c.wrap(src[i], i));
    }
    {
        CStreamTypeDetector detector;
        CLogicData data;
        data.Init();
        data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
        if (c.detectable) {
            EXPECT_EQ(detector.Detect(&data), c.type);
        }
    }
    std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(c.type));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetStreamType(), c.type);
    const auto frames = FeedReadOnly(*parser, stream);
    ASSERT_EQ(frames.size(), src.size() - c.waiting);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& f = frames[i];
        ASSERT_EQ(f.info.valid, 0u);
        // The delivered bytes include the vendor header, while bodyLength counts the picture
        // alone. The prefix belongs to no frame, so the first frame is still the wrapped source 0,
        // with number 1.
        EXPECT_EQ(f.bytes, c.wrap(src[i], i));
        EXPECT_EQ(f.info.bodyLength, static_cast<int32_t>(src[i].size()));
        EXPECT_EQ(f.info.encodeType, 1u);  // MPEG-4, told by the first frame
        const char pict = Mpeg4().types[i];
        EXPECT_EQ(f.info.frameSubType, !c.pictureTypes ? 0u : pict == 'I' ? 0u : pict == 'P' ? 1u : 2u);
        EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
        EXPECT_EQ(f.info.streamType, static_cast<uint32_t>(c.type));
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        if (c.type == SP_STREAM_HENGYI) {
            EXPECT_EQ(f.info.frameRate, 25);
        }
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
    auto fragment = H3cFragment;
    Bytes stream;
    for (const auto& f : src.frames) {
        // The last piece takes the remainder of the division: 100 bytes split into 33, 33 and 34.
        // Only that piece has the last flag set, and the audio fragment that follows is complete
        // by itself.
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
    // Audio and video are counted apart, each from 1, so audio between two pictures leaves no gap
    // in the video numbers. Video bytes must equal the bare source, without the fragment headers.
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
    // 0xFFFFFF00 read as a signed number is -256. The block is filled to 32 bytes, the size of a
    // Sanli header, so the next good frame begins at 2 * 40 + 32 = 112, the offset tested at the
    // end.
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
    // Damaged stretches take no number, so the good frames at positions 3 and 4 are numbered 2 and
    // 3.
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
    // The last frame holds H.265 bytes again but still reports 1: once a codec has been found,
    // later content does not change it.
    EXPECT_EQ(frames[2].info.encodeType, 1u);
    EXPECT_EQ(parser.EncodeType(), 1);
}

// With an 8-byte picture the two forms are 88 + 8 = 96 and 28 + 8 = 36 bytes long. The parser has
// to tell them apart frame by frame, since both occur in one stream here.
TEST(VendorHeaders, LangChiLaunchDigitalAddsSixtyBytes)
{
    const Bytes pic = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    EXPECT_EQ(LangChi(pic, true).size(), LangChi(pic, false).size() + 60);
    Bytes stream = LangChi(pic, true);
    es_test::Append(stream, LangChi(pic, false));
    es_test::Append(stream, LangChi(Bytes(100, 0x66), false));
    CLangChiStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.frameLength, static_cast<int32_t>(88 + pic.size()));
    EXPECT_EQ(frames[1].info.frameLength, static_cast<int32_t>(28 + pic.size()));
    EXPECT_EQ(frames[0].info.timeStamp, 4321u);
}

// With 324 bytes the parser may report nothing, not even a damaged frame. The second Attach brings
// the four missing bytes. A body of 320 needs the earlier bytes too, so the test depends on
// CLogicData keeping unread input between pieces.
TEST(VendorHeaders, TdwyAudioWaitsFor328Bytes)
{
    Bytes stream = {0x00, 0x01, 0xA0, 0x00};
    stream.resize(324, 0x55);
    CTdwyStream parser;
    CLogicData data;
    data.Init();
    es_test::Collector sink(&data);
    data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
    parser.ParseData(&data, &sink);
    EXPECT_TRUE(sink.frames.empty());
    const Bytes more = {0x00, 0x01, 0xA0, 0x00};
    data.Attach(more.data(), static_cast<int32_t>(more.size()));
    parser.ParseData(&data, &sink);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(sink.frames[0].info.bodyLength, 320);
    EXPECT_EQ(sink.frames[0].info.encodeType, 14u);
}

TEST(VendorHeaders, DaliKeepsItsFirstParserAndWaitsForTheSelector)
{
    // "DALI" with two bytes after it ends the call; the rest selects MPEG-4.
    const Bytes pic = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    Bytes stream = {'D', 'A', 'L', 'I', 'M', 'P', '4'};
    es_test::Append(stream, DaliMp4(pic));
    es_test::Append(stream, DaliMp4(pic));
    es_test::Append(stream, {'D', 'A', 'L', 'I', '2', '6', '4'});
    Bytes h264 = {0x55, 0xAA, 0xAA, 0x55};
    // The frame is built to 32 bytes: marker up to 4, filler up to 14, two zero bytes, filler up
    // to 20, the big-endian length 8 at offset 20, then 8 bytes of body with an IDR unit (0x65 &
    // 0x1F = 5).
    h264.resize(14, 0x66);
    es_test::Append(h264, {0, 0});
    h264.resize(20, 0x66);
    PutBe32(h264, 8);
    es_test::Append(h264, {0, 0, 0, 1, 0x65, 0x88, 1, 2});
    es_test::Append(stream, h264);
    es_test::Append(stream, h264);
    CDaliStream parser;
    // The first piece is 6 bytes, "DALIMP", one short of the 7-byte selector. The parser has to
    // leave it undecided until the final 4 arrives.
    const auto frames = es_test::Feed(parser, stream, {6});
    // The selectors are not frames themselves: four pictures were written and four frames come
    // back.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].info.encodeType, 1u);
    EXPECT_EQ(frames[0].bytes, DaliMp4(pic));
    EXPECT_EQ(frames[2].info.encodeType, 2u);
    EXPECT_EQ(frames[2].bytes, h264);
    EXPECT_TRUE(parser.H264SubFormat());
}

// Overwrites the length field of a good frame with -2147483648, -1 and 2147483632. The last is
// positive, but a header of 16 bytes or more added to it passes INT32_MAX, so a parser has to test
// the length before adding to it.
TEST(VendorHeaders, SignedLengthsThatCannotBeAreDamaged)
{
    const Bytes pic = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    struct Row {
        const char* name;
        Bytes (*wrap)(const Bytes&);
        size_t lengthAt;
        int type;
    };
    const Row rows[] = {
        {"lvff", Lvff, 4, SP_STREAM_LVFF},
        {"dvr", Dvr, 4, SP_STREAM_DVR},
        {"huanghe", HuangHe, 4, SP_STREAM_HUANGHE},
        {"pu8000", [](const Bytes& b) { return Pu8000(b); }, 16, SP_STREAM_PU8000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (uint32_t length : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFF0u}) {
            Bytes bad = r.wrap(pic);
            bad[r.lengthAt] = static_cast<uint8_t>(length);
            bad[r.lengthAt + 1] = static_cast<uint8_t>(length >> 8);
            bad[r.lengthAt + 2] = static_cast<uint8_t>(length >> 16);
            bad[r.lengthAt + 3] = static_cast<uint8_t>(length >> 24);
            Bytes stream = bad;
            es_test::Append(stream, r.wrap(pic));
            es_test::Append(stream, r.wrap(pic));
            std::unique_ptr<IStreamAnalzyer> parser(CreateStreamAnalyzerByType(r.type));
            const auto frames = FeedReadOnly(*parser, stream);
            // The number of damaged stretches is left open. What counts is that the first frame is
            // damaged and that the parser is back in step by the last one.
            ASSERT_GE(frames.size(), 2u) << length;
            EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
            EXPECT_EQ(frames.back().info.valid, 0u);
            EXPECT_EQ(frames.back().bytes, r.wrap(pic));
        }
    }
}

TEST(VendorHeaders, H3cAssemblyIsDroppedPast20MiB)
{
    // The fragment header takes 24 bytes: the last flag at offset 12, the kind at 17 and a 16-bit
    // little-endian length at 18. 65535 is the largest body that field can state, so passing 20
    // MiB takes several hundred fragments.
    auto fragment = [](size_t n, bool last) {
        Bytes h = {0x57, 0x13, 0x00, 0x00};
        h.resize(12, 0x66);
        h.push_back(last ? 0x80 : 0x00);
        h.resize(17, 0x66);
        h.push_back(6);
        PutLe16(h, static_cast<uint32_t>(n));
        h.resize(24, 0x66);
        h.resize(24 + n, 0x42);
        return h;
    };
    Bytes stream;
    int64_t expected = 0;
    for (int k = 0; k < 330; ++k) {
        es_test::Append(stream, fragment(65535, false));
        // Mirrors the limit of 20971520 bytes. 320 fragments make 20971200; the 321st would pass
        // the limit, and it is dropped together with what was gathered. The 9 left make 589815,
        // and the closing 10 bytes give 589825.
        expected = expected + 65535 > 20971520 ? 0 : expected + 65535;
    }
    es_test::Append(stream, fragment(10, true));
    expected += 10;
    es_test::Append(stream, fragment(10, true));
    CH3cStream parser;
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LT(expected, 20971520);
    EXPECT_EQ(frames[0].info.frameLength, expected);
    EXPECT_EQ(frames[1].info.frameLength, 10);
}

// The four stray bytes sit where the first frame's closing marker should be, so that picture does
// not come back as a good frame. The second is ended by the third, and the third has no marker
// after it: three written, two delivered.
TEST(VendorHeaders, ZwsjSkipIsDamaged)
{
    const Bytes pic = {0, 0, 1, 0xB6, 0x10, 1, 2, 3};
    Bytes stream = Zwsj(pic);
    es_test::Append(stream, {'S', 'K', 'I', 'P'});
    es_test::Append(stream, Zwsj(pic));
    es_test::Append(stream, Zwsj(pic));
    CZwsjStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[0].info.streamType, 0u);
    EXPECT_EQ(frames[1].info.valid, 0u);
    EXPECT_EQ(frames[1].bytes, Zwsj(pic));
}

}  // namespace
