// Raw elementary streams made by ffmpeg, cut by our parsers and compared
// with ffprobe's packets and decoded frames, the last picture (ended by the
// end of the input) included. Known differences: H.264 sizes are not
// cropped (1080 reads as 1088), MPEG-2 code 4 gives rate 30000.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "es_test_util.h"
#include "streamparser/es_parser.h"
#include "streamparser/raw_es_stream.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

using namespace Korvex::StreamParser;

namespace {

// One encoder run and what our parser should report for it. The width, height and rate are the
// parser's values, which may differ from what ffmpeg was asked for.
struct Case {
    const char* name;
    const char* file;
    const char* format;  // ffprobe's demuxer
    const char* args;
    // A factory and not a parser, because the test parses the same stream several times and each
    // run needs fresh state.
    std::function<std::unique_ptr<IStreamAnalzyer>()> make;
    int width;
    int height;
    int rate;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// testsrc is generated by ffmpeg itself, so no input file is needed. -bf 2 allows B pictures,
// which makes coding order differ from display order, and -g 12 limits the distance between key
// frames.
const char* const kH264 = "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -f h264";

// Rates are whole numbers: 30000/1001 is 29.97 and is cut to 29 for H.264. A height of 1080 is
// 67.5 macroblocks of 16 lines, so 68 are coded and the uncropped height is 1088. In the last row
// the character '.' stands for the rate 46; it is the seventh byte only while the Lavc major
// version has two digits.
const Case kCases[] = {
    {"h264_b_frames", "s.h264", "h264", kH264, [] { return std::make_unique<CRawH264Stream>(); }, 320, 240, 25},
    {"h264_30000_1001", "s.h264", "h264",
     "-f lavfi -i testsrc=size=352x288:rate=30000/1001 -frames:v 30 -pix_fmt yuv420p -c:v libx264 -g 10 -f h264",
     [] { return std::make_unique<CRawH264Stream>(); }, 352, 288, 29},
    {"h264_1080_uncropped", "s.h264", "h264",
     "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 8 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 4 -f h264",
     [] { return std::make_unique<CRawH264Stream>(); }, 1920, 1088, 25},
    {"h265", "s.hevc", "hevc",
     "-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx265 "
     "-x265-params log-level=error:keyint=10:bframes=2 -f hevc",
     [] { return std::make_unique<CRawH265Stream>(); }, 352, 288, 25},
    {"mpeg2", "s.m2v", "mpegvideo",
     "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -c:v mpeg2video -bf 2 -g 12 -f mpeg2video",
     [] { return std::make_unique<CRawMPEG2Stream>(); }, 320, 240, 25},
    {"mpeg2_30000_1001", "s.m2v", "mpegvideo",
     "-f lavfi -i testsrc=size=320x240:rate=30000/1001 -frames:v 20 -c:v mpeg2video -g 6 -f mpeg2video",
     [] { return std::make_unique<CRawMPEG2Stream>(); }, 320, 240, 30000},
    // Without encoder user data; the rate is not fixed in the layer, so 25.
    {"mpeg4_bitexact", "s.m4v", "m4v",
     "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -c:v mpeg4 -bf 2 -g 12 -fflags +bitexact "
     "-flags +bitexact -f m4v",
     [] { return std::make_unique<CRawMPEG4Stream>(); }, 320, 240, 25},
    // ffmpeg's user data "Lavc59.37.100": the user-data rate hint reads its
    // seventh byte, '.', as the rate.
    {"mpeg4_user_data", "s.m4v", "m4v",
     "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 20 -c:v mpeg4 -g 12 -f m4v",
     [] { return std::make_unique<CRawMPEG4Stream>(); }, 320, 240, '.'},
};

class RawEsPeer : public ::testing::TestWithParam<Case> {};

// Encodes one clip, asks ffprobe for its packets and decoded pictures, then checks our frames
// against both, byte for byte and field for field. At the end the same stream is parsed again in
// random pieces.
TEST_P(RawEsPeer, FramesEqualFfprobePackets)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
    }
    const Case& c = GetParam();
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    std::string log;
    const auto stream = tmp.Encode(c.file, c.args, &log);
    ASSERT_FALSE(stream.empty()) << log;
    const auto packets = tmp.Packets(c.file, c.format);
    const auto decoded = tmp.Frames(c.file, c.format);
    // A clip that came out nearly empty would let the loops below pass without checking much.
    ASSERT_GT(packets.size(), 5u);

    auto parser = c.make();
    const auto frames = es_test::Feed(*parser, stream);
    // Fatal, since the loop below indexes both lists with the same i.
    ASSERT_EQ(frames.size(), packets.size());
    // Where each packet begins when a four-byte start code counts whole.
    auto begin = [&](size_t i) -> long {
        // One past the last packet stands for the end of the stream, so the size of the last frame
        // is computed like the others.
        if (i >= packets.size()) {
            return static_cast<long>(stream.size());
        }
        const long pos = packets[i].pos;
        // The bounds come first in the chain, so no byte outside the stream is read. pos >= 1 also
        // covers the look at stream[pos - 1] below, which is reached only when this is true.
        const bool threeByteCode = pos >= 1 && pos + 2 < static_cast<long>(stream.size()) && stream[pos] == 0 &&
                                   stream[pos + 1] == 0 && stream[pos + 2] == 1;
        // For hevc, ffprobe's position can point at 00 00 01 although another zero precedes it.
        // With 00 00 00 01 at 100 to 103 it gives 101, and the frame is expected to begin at 100.
        // The other formats use the position unchanged.
        return std::string(c.format) == "hevc" && threeByteCode && stream[pos - 1] == 0 ? pos - 1 : pos;
    };
    static const char kTypes[3] = {'I', 'P', 'B'};
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const auto& p = packets[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(f.offset, begin(i));
        // Ending each frame where the next one begins proves that no byte is lost or delivered
        // twice between frames.
        EXPECT_EQ(static_cast<long>(f.bytes.size()), begin(i + 1) - begin(i));
        ASSERT_EQ(f.bytes, es_test::Bytes(stream.begin() + f.offset, stream.begin() + f.offset + f.bytes.size()));
        EXPECT_EQ(f.info.frameSeq, static_cast<int32_t>(i + 1));
        EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
        // Must be fatal: the subtype is used as an index into kTypes just below.
        ASSERT_LT(f.info.frameSubType, 3u);
        // Looked up by file position, not by i, because decoded pictures are listed in display
        // order and with B pictures that differs from the order of the packets. The key is
        // ffprobe's own position, not the corrected one from begin().
        auto d = decoded.find(p.pos);
        ASSERT_NE(d, decoded.end());
        EXPECT_EQ(kTypes[f.info.frameSubType], d->second.pictType);
        EXPECT_EQ(f.info.frameSubType == 0, p.key);
        EXPECT_EQ(f.info.width, c.width);
        EXPECT_EQ(f.info.height, c.height);
        EXPECT_EQ(f.info.frameRate, c.rate);
        EXPECT_EQ(f.info.valid, 0u);
    }
    // Any cut of the input into blocks gives the same frames.
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // A new parser, as the old one would go on counting frameSeq and still hold its earlier
        // state.
        auto again = c.make();
        // The seed only picks where the input is cut, so a failure can be repeated from the seed
        // in the message.
        const auto split = es_test::Feed(*again, stream, es_test::RandomPieces(stream.size(), seed, 3000));
        ASSERT_EQ(split.size(), frames.size()) << "seed " << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(split[i] == frames[i]) << "seed " << seed << " frame " << i;
        }
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, RawEsPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The H.264 frame analysis (through the stand-in library) on the frames the
// raw cutter delivers: picture type as the cutter's, size cropped.
TEST(H264ParseFramePeer, AnalysisOfDeliveredFrames)
{
    if (!testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    // The ultrafast preset turns B pictures off; -bf 1 asks for them again. With -g 4 the eight
    // pictures hold more than one key frame.
    const auto stream = tmp.Encode("s.h264",
                                   "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 8 -pix_fmt yuv420p -c:v libx264 "
                                   "-preset ultrafast -bf 1 -g 4 -f h264");
    ASSERT_FALSE(stream.empty());
    CRawH264Stream raw;
    const auto frames = es_test::Feed(raw, stream);
    ASSERT_EQ(frames.size(), 8u);
    // One parser for the whole run: x264 writes the parameter sets only at key frames, so for the
    // other pictures size and rate must come from what was kept from an earlier frame. info starts
    // at zero each time, so nothing is carried over there.
    CH264ESParser es;
    for (const auto& f : frames) {
        SPFrameInfo info{};
        EXPECT_EQ(es.ParseFrame(f.bytes.data(), static_cast<int32_t>(f.bytes.size()), &info), 0);
        EXPECT_EQ(info.frameSubType, f.info.frameSubType);
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(info.height, 1080);
        EXPECT_EQ(info.frameRate, 25);
        EXPECT_EQ(es.GetFrameType(f.bytes.data(), static_cast<int32_t>(f.bytes.size())),
                  static_cast<int>(f.info.frameSubType));
        EXPECT_TRUE(es.IsNewFrame(f.bytes.data(), static_cast<int32_t>(f.bytes.size())));
        EXPECT_TRUE(es.HasPicture(f.bytes.data(), static_cast<int32_t>(f.bytes.size())));
    }
}

// Sorenson H.263 pictures out of an FLV file: the tag payload after its
// one-byte video header is the picture.
TEST(Flv1Peer, PictureHeadersEqualFfprobe)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
    }
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    const auto file = tmp.Encode("s.flv", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -c:v flv -g 10 -f flv");
    ASSERT_FALSE(file.empty());
    const auto packets = tmp.Packets("s.flv", "flv");
    const auto decoded = tmp.Frames("s.flv", "flv");
    ASSERT_EQ(packets.size(), 30u);
    CFLV1ESParser es;
    // Before the first ParseFrame there is no picture type to report.
    EXPECT_EQ(es.GetFrameType(nullptr, 0), -1);
    for (const auto& p : packets) {
        // The packet position is the start of the FLV tag. Its header is 11 bytes, then comes the
        // one-byte video header: a tag at 1000 has its picture at 1012.
        const long at = p.pos + 11 + 1;
        ASSERT_LE(at + p.size, static_cast<long>(file.size()));
        const uint8_t* pic = file.data() + at;
        EXPECT_TRUE(es.HasPicture(pic, static_cast<int32_t>(p.size)));
        SPFrameInfo info{};
        // The return value is -1 although info is filled, so the fields checked below carry the
        // result and not the return.
        EXPECT_EQ(es.ParseFrame(pic, static_cast<int32_t>(p.size), &info), -1);
        auto d = decoded.find(p.pos);
        ASSERT_NE(d, decoded.end());
        EXPECT_EQ(info.width, d->second.width);
        EXPECT_EQ(info.height, d->second.height);
        EXPECT_EQ(info.frameSubType == 0 ? 'I' : 'P', d->second.pictType);
        // Called without data it gives the type stored by the last ParseFrame, so it has to come
        // after that call.
        EXPECT_EQ(es.GetFrameType(nullptr, 0), static_cast<int>(info.frameSubType));
    }
}

}  // namespace
