// WAVE and FLV files written by ffmpeg and GStreamer, read by our stream
// parsers in random pieces and compared with what ffprobe and ffmpeg read
// from the same files; the delivered video and audio must decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "es_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/container_streams.h"
#include "streamparser/stream_analyzer.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;
using es_test::Delivered;

namespace {

// Feeds files written by ffmpeg or GStreamer to each container parser twice, once whole and once
// in random pieces, with a new parser each time, and expects the same frames. The frames of the
// whole run are then set against ffprobe's packets or a raw copy made by ffmpeg, and several
// formats also have their joined frames decoded. AVI goes through FeedBodies and BodyCollector,
// since its expected bytes are the frame's body; the others use es_test::Feed. Cases are skipped
// if a needed program is not installed.
struct Case {
    const char* name;
    const char* tool;  // "ffmpeg" or "gst"
    const char* args;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ffprobe and ffmpeg are always needed, since they supply the expected values. gst-launch-1.0 is
// asked for only when it has to write the file.
bool HaveTools(const char* tool)
{
    return testsupport::haveProgram("ffprobe") && testsupport::haveProgram("ffmpeg") &&
           (std::string(tool) == "ffmpeg" || testsupport::haveProgram("gst-launch-1.0"));
}

// Copies the frames of one type in their delivered order, so index i can be matched with the i-th
// packet of the stream.
std::vector<Delivered> OfType(const std::vector<Delivered>& frames, uint32_t type)
{
    std::vector<Delivered> out;
    for (const auto& f : frames) {
        if (f.info.frameType == type) {
            out.push_back(f);
        }
    }
    return out;
}

// The stderr of ffmpeg decoding bytes in the given format; empty when clean.
std::string DecodeErrors(const std::filesystem::path& dir, const std::string& format, const es_test::Bytes& bytes)
{
    // The file name depends on the format only, so a second call with the same format overwrites
    // the first file.
    const auto path = dir / ("decode." + format);
    testsupport::writeFile(path, bytes);
    return testsupport::capture("ffmpeg -nostdin -v error -f " + format + " -i '" + path.string() +
                                "' -f null - 2>&1");
}

// --- WAVE ---

const Case kWavCases[] = {
    {"ffmpeg_pcm_s16le", "ffmpeg",
     "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.625 -ac 1 -c:a pcm_s16le -bitexact -f wav"},
    {"ffmpeg_pcm_stereo", "ffmpeg",
     "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1.3 -ac 2 -c:a pcm_s16le -f wav"},
    {"ffmpeg_pcm_u8", "ffmpeg", "-f lavfi -i sine=sample_rate=11025 -t 1 -c:a pcm_u8 -bitexact -f wav"},
    {"ffmpeg_adpcm_ima", "ffmpeg",
     "-f lavfi -i sine=frequency=440:sample_rate=22050 -t 1.5 -ac 2 -c:a adpcm_ima_wav -bitexact -f wav"},
    {"gst_wavenc", "gst", "audiotestsrc num-buffers=40 ! audio/x-raw,format=S16LE,rate=16000,channels=1 ! wavenc"},
};

class WavPeer : public ::testing::TestWithParam<Case> {};

TEST_P(WavPeer, FramesCutTheSamplesFfmpegReads)
{
    const Case& c = GetParam();
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_wav"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "a.wav", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto samples = dir.path() / "a.raw";
    // The audio is copied without decoding, so the output is the data chunk's own bytes. What
    // ffmpeg prints is dropped here; a failed run shows as an empty file below.
    testsupport::capture("ffmpeg -nostdin -v error -y -i '" + (dir.path() / "a.wav").string() +
                         "' -map 0:a -c copy -f data '" + samples.string() + "' 2>&1");
    const auto expected = testsupport::readFile(samples);
    ASSERT_FALSE(expected.empty());
    const auto stream = testsupport::capture("ffprobe -v error -show_entries stream=codec_name,"
                                             "sample_rate,channels -of compact '" + (dir.path() / "a.wav").string() + "'");
    // If ffprobe prints no stream line, find gives npos and substr throws, which fails the test
    // instead of going on with empty fields.
    const auto fields = mpeg2_peer::Fields(stream.substr(stream.find("stream|")));
    const bool adpcm = fields.at("codec_name") == "adpcm_ima_wav";
    // ffprobe does not show the block align: it is read from the format.
    ASSERT_GT(file.size(), 36u);
    // Bytes 32 and 33 are the block align when the format chunk comes first in the file. ADPCM is
    // delivered one block at a time, and PCM in cuts of 4096 bytes.
    const size_t frameSize = adpcm ? static_cast<size_t>(file[32] | (file[33] << 8)) : 4096;
    ASSERT_GT(frameSize, 0u);

    CWavStream whole;
    const auto one = es_test::Feed(whole, file);
    CWavStream cut;
    const auto pieces = es_test::Feed(cut, file, es_test::RandomPieces(file.size(), 5, 3000));
    EXPECT_EQ(one, pieces);

    es_test::Bytes joined;
    for (size_t i = 0; i < one.size(); ++i) {
        const auto& f = one[i];
        EXPECT_EQ(SP_FRAME_AUDIO, f.info.frameType);
        EXPECT_EQ(17u, f.info.streamType);
        EXPECT_EQ(adpcm ? 9u : 16u, f.info.encodeType);
        EXPECT_EQ(std::stoi(fields.at("sample_rate")), f.info.samplesPerSec);
        EXPECT_EQ(std::stoi(fields.at("channels")), f.info.channels);
        EXPECT_EQ(static_cast<int32_t>(i + 1), f.info.frameSeq);
        // Only the last frame may be short, as it takes what the data leaves over.
        if (i + 1 < one.size()) {
            EXPECT_EQ(frameSize, f.bytes.size()) << i;
        } else {
            EXPECT_LE(f.bytes.size(), frameSize);
        }
        es_test::Append(joined, f.bytes);
    }
    // Sizes alone would not show a byte taken from the header or a chunk behind the data; the
    // joined frames must equal the samples exactly.
    EXPECT_EQ(expected, joined);
}

INSTANTIATE_TEST_SUITE_P(Muxers, WavPeer, ::testing::ValuesIn(kWavCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(WavPeerSizes, TenThousandDataBytesGiveTwoFullFramesAndTheRest)
{
    if (!HaveTools("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_wav"));
    std::string log;
    // The first WAVE case suits this test by its length: 0.625 s at 8000 samples of two bytes is
    // 10000 bytes.
    const auto file = mpeg2_peer::Make(dir.path(), "a.wav", "ffmpeg", kWavCases[0].args, &log);
    ASSERT_FALSE(file.empty()) << log;
    CWavStream parser;
    const auto frames = es_test::Feed(parser, file, es_test::RandomPieces(file.size(), 9, 700));
    std::vector<size_t> sizes;
    for (const auto& f : frames) {
        sizes.push_back(f.bytes.size());
    }
    // 10000 - 2 * 4096 = 1808, the short frame that comes at the end.
    EXPECT_EQ((std::vector<size_t>{4096, 4096, 1808}), sizes);
}

// --- FLV ---

#define FLV_SOURCES "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "

// The cases with two B frames have presentation times that differ from the decoding order, and the
// 5512 Hz mono case covers a low sample rate. The GStreamer case shows how another muxer places
// parameter sets.
const Case kFlvCases[] = {
    {"ffmpeg_h264_aac", "ffmpeg", FLV_SOURCES "-c:v libx264 -g 25 -bf 2 -c:a aac -f flv"},
    {"ffmpeg_flv1_mp3", "ffmpeg", FLV_SOURCES "-c:v flv1 -g 25 -c:a libmp3lame -ar 44100 -f flv"},
    {"ffmpeg_h264_alaw", "ffmpeg", FLV_SOURCES "-c:v libx264 -g 25 -bf 0 -c:a pcm_alaw -ar 5512 -ac 1 -f flv"},
    {"gst_h264_aac", "gst",
     "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 "
     "bframes=2 ! h264parse ! m. audiotestsrc num-buffers=100 ! voaacenc ! aacparse ! m. flvmux name=m"},
};

class FlvPeer : public ::testing::TestWithParam<Case> {};

TEST_P(FlvPeer, FramesEqualFfprobePacketsAndDecode)
{
    const Case& c = GetParam();
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_flv"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.flv", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto streams = mpeg2_peer::Streams(dir.path() / "s.flv");
    const auto packets = mpeg2_peer::Packets(dir.path() / "s.flv");

    CFlvStream whole;
    const auto one = es_test::Feed(whole, file);
    CFlvStream cut;
    // Equality covers the frames' information as well as their bytes, so a cut must not change
    // times, sequence numbers or offsets either.
    EXPECT_EQ(one, es_test::Feed(cut, file, es_test::RandomPieces(file.size(), 11, 5000)));

    for (const auto& s : streams) {
        const auto probed = mpeg2_peer::PacketsOf(packets, s.index);
        const bool video = s.type == "video";
        const auto ours = OfType(one, video ? SP_FRAME_VIDEO : SP_FRAME_AUDIO);
        // Must stop the test on a difference, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(probed.size(), ours.size()) << s.codec;
        es_test::Bytes joined;
        std::set<size_t> extras;  // bytes put in front of key frames
        for (size_t i = 0; i < ours.size(); ++i) {
            const auto& f = ours[i];
            EXPECT_EQ(0u, f.info.valid);
            EXPECT_EQ(static_cast<int32_t>(i + 1), f.info.frameSeq);
            // FLV counts time in milliseconds, so ffprobe's pts can be compared without scaling.
            EXPECT_EQ(probed[i].pts, static_cast<long long>(f.info.timeStamp)) << s.codec << " " << i;
            long expectedSize = probed[i].size;
            if (s.codec == "aac") {
                // FLV stores bare AAC frames, and the parser puts a seven-byte ADTS header in
                // front of each.
                expectedSize += 7;
                ASSERT_GE(f.bytes.size(), 7u);
                EXPECT_EQ(0xFF, f.bytes[0]);
                // The ADTS frame length has 13 bits spread over three bytes and includes the
                // header. For 300 bytes they hold 0, 37 and 4: 37 * 8 + 4 = 300.
                EXPECT_EQ(f.bytes.size(), static_cast<size_t>(((f.bytes[3] & 3) << 11) | (f.bytes[4] << 3) |
                                                              (f.bytes[5] >> 5)));
            }
            if (video) {
                EXPECT_EQ(probed[i].key, f.info.frameSubType == 0) << i;
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                if (s.codec == "h264" && probed[i].key) {
                    // Key frames carry their parameter sets: the muxer's
                    // own, or ours put in front.
                    ASSERT_GE(f.bytes.size(), static_cast<size_t>(expectedSize));
                    // The ASSERT above keeps this subtraction of unsigned sizes from wrapping.
                    const size_t parameterBytes = f.bytes.size() - expectedSize;
                    extras.insert(parameterBytes);
                    bool sps = false;
                    // Looks for a start code followed by NAL type 7, a sequence parameter set,
                    // near the front of the frame. The p + 4 bound keeps the access to p + 3
                    // inside the frame.
                    for (size_t p = 0; p + 4 < f.bytes.size() && p < 256; ++p) {
                        sps = sps || (f.bytes[p] == 0 && f.bytes[p + 1] == 0 && f.bytes[p + 2] == 1 &&
                                      (f.bytes[p + 3] & 0x1F) == 7);
                    }
                    EXPECT_TRUE(sps) << i;
                    // The size difference of a key frame is accepted here, so the size check below
                    // bites on the other frames. What was added is checked through extras instead.
                    expectedSize += static_cast<long>(parameterBytes);
                }
            }
            EXPECT_EQ(static_cast<size_t>(expectedSize), f.bytes.size()) << s.codec << " " << i;
            es_test::Append(joined, f.bytes);
        }
        if (s.codec == "h264") {
            // ffmpeg keeps the parameter sets in the sequence header only;
            // either way the copy put in front is always the same.
            EXPECT_EQ(1u, extras.size());
            if (std::string(c.tool) == "ffmpeg") {
                // A key frame that was no longer than ffprobe's packet would have entered 0,
                // meaning that no parameter sets were put in front.
                EXPECT_EQ(0u, extras.count(0));
            }
            EXPECT_EQ("", DecodeErrors(dir.path(), "h264", joined));
        } else if (s.codec == "aac") {
            EXPECT_EQ("", DecodeErrors(dir.path(), "aac", joined));
        } else if (s.codec == "mp3") {
            EXPECT_EQ("", DecodeErrors(dir.path(), "mp3", joined));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, FlvPeer, ::testing::ValuesIn(kFlvCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// --- AVI ---

// What an AVI frame carries: the body (the chunk's payload, or the ADTS
// copy) rather than the whole chunk.
struct BodyFrame {
    SPFrameInfo info;
    es_test::Bytes body;
    int64_t offset;
};

class BodyCollector : public IFrameCallBack {
public:
    // The collector only borrows data, which must be the object the parser works on and must
    // outlive it.
    explicit BodyCollector(CLogicData* data) : m_data(data) {}
    int OnFrame(SPFrameInfo* info) override
    {
        BodyFrame f;
        int64_t body = 0;
        // The offset is asked for during the callback, while the parser's data still stands at the
        // frame being delivered.
        m_data->GetFrameOffset(&body, &f.offset);
        f.info = *info;
        // The body is copied and both pointers are cleared, so a kept frame holds no pointer into
        // a buffer that later pieces may change.
        f.body.assign(info->body, info->body + info->bodyLength);
        f.info.body = nullptr;
        f.info.frame = nullptr;
        frames.push_back(f);
        return 0;
    }
    std::vector<BodyFrame> frames;

private:
    CLogicData* m_data;
};

// Gives the parser the input in the listed sizes. Once the list is used up, or if it is empty, the
// whole rest goes in one piece, so {} means one single feed.
std::vector<BodyFrame> FeedBodies(IStreamAnalzyer& parser, const es_test::Bytes& input, const std::vector<size_t>& pieces)
{
    CLogicData data;
    data.Init();
    BodyCollector sink(&data);
    size_t at = 0;
    for (size_t i = 0; at < input.size(); ++i) {
        const size_t n = i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
        // Each piece gets a buffer of its own, so reading beyond the piece does not quietly find
        // the following bytes of the file.
        es_test::Bytes block(input.begin() + at, input.begin() + at + n);
        data.Attach(block.data(), static_cast<int32_t>(n));
        parser.ParseData(&data, &sink);
        at += n;
    }
    // Delivers what the parser holds back until it knows that no more input comes; without it
    // frames at the end could be missing.
    parser.ParseEnd(&data, &sink);
    return sink.frames;
}

struct TimedPacket {
    int stream;
    double time;
    long size;
    bool key;
    long long pos;
};

std::vector<TimedPacket> TimedPackets(const std::filesystem::path& file)
{
    std::vector<TimedPacket> out;
    std::istringstream lines(testsupport::capture("ffprobe -v error -show_entries packet=stream_index,pts_time,dts_time,"
                                                  "size,flags,pos -of compact '" + file.string() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("packet|", 0) != 0) {
            continue;
        }
        auto f = mpeg2_peer::Fields(line);
        // ffprobe prints N/A where a packet has no presentation time, and the decoding time then
        // stands in for it.
        const std::string t = f["pts_time"] != "N/A" ? f["pts_time"] : f["dts_time"];
        // ffprobe marks a key packet with K as the first flag. pos is the packet's byte position,
        // by which decoded pictures are matched to packets later.
        out.push_back({std::atoi(f["stream_index"].c_str()), std::atof(t.c_str()), std::atol(f["size"].c_str()),
                       !f["flags"].empty() && f["flags"][0] == 'K', std::atoll(f["pos"].c_str())});
    }
    return out;
}

// Where the pictures of the first video stream came from, in the order
// ffmpeg's decoder shows them.
std::vector<long long> ShownPositions(const std::filesystem::path& file)
{
    std::vector<long long> out;
    std::istringstream lines(testsupport::capture("ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos "
                                                  "-of compact '" + file.string() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        // Positions serve as identities here: a decoded frame carries the position of the packet
        // it came from, while its place in this list is its place on screen.
        if (line.rfind("frame|", 0) == 0) {
            out.push_back(std::atoll(mpeg2_peer::Fields(line)["pkt_pos"].c_str()));
        }
    }
    return out;
}

#define AVI_SOURCES "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "

// The video covers streams with and without B frames, up to a pyramid of three. The -an case has
// no audio stream, so the loop over streams must not count on one.
const Case kAviCases[] = {
    {"ffmpeg_mpeg4_pcm", "ffmpeg", AVI_SOURCES "-c:v mpeg4 -g 25 -c:a pcm_s16le -f avi"},
    {"ffmpeg_h264_aac", "ffmpeg", AVI_SOURCES "-c:v libx264 -g 25 -bf 2 -c:a aac -f avi"},
    // 4:2:0, three B frames referenced by each other.
    {"ffmpeg_h264_b_pyramid", "ffmpeg", AVI_SOURCES "-c:v libx264 -pix_fmt yuv420p -g 30 -bf 3 -b_strategy 0 -an -f avi"},
    {"ffmpeg_mjpeg_mp3", "ffmpeg", AVI_SOURCES "-c:v mjpeg -c:a libmp3lame -f avi"},
    {"gst_h264_pcm", "gst",
     "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 "
     "bframes=2 ! h264parse ! m. audiotestsrc num-buffers=60 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! "
     "m. avimux name=m"},
    {"gst_mjpeg", "gst",
     "videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! jpegenc ! avimux bigfile=false"},
};

class AviPeer : public ::testing::TestWithParam<Case> {};

TEST_P(AviPeer, FramesEqualFfprobePacketsAndDecode)
{
    const Case& c = GetParam();
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_avi"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.avi", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto streams = mpeg2_peer::Streams(dir.path() / "s.avi");
    const auto packets = TimedPackets(dir.path() / "s.avi");

    CAVIStream whole;
    const auto one = FeedBodies(whole, file, {});
    CAVIStream cut;
    const auto pieces = FeedBodies(cut, file, es_test::RandomPieces(file.size(), 13, 7000));
    // Must hold before the loop, which uses one index for both runs.
    ASSERT_EQ(one.size(), pieces.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].body, pieces[i].body) << i;
        EXPECT_EQ(one[i].offset, pieces[i].offset) << i;
        EXPECT_EQ(one[i].info.timeStamp, pieces[i].info.timeStamp) << i;
    }

    for (const auto& s : streams) {
        std::vector<TimedPacket> probed;
        for (const auto& p : packets) {
            // AVI may hold empty chunks. They are left out of both lists, here by packet size and
            // below by an empty body, so that the indexes still match.
            if (p.stream == s.index && p.size > 0) {
                probed.push_back(p);
            }
        }
        const bool video = s.type == "video";
        std::vector<BodyFrame> ours;
        for (const auto& f : one) {
            if (f.info.frameType == (video ? SP_FRAME_VIDEO : SP_FRAME_AUDIO) && !f.body.empty()) {
                ours.push_back(f);
            }
        }
        ASSERT_EQ(probed.size(), ours.size()) << s.codec;
        // AVI gives no presentation times: a picture shows at the time of
        // its place in the order the decoder shows them (B frames come
        // before the picture they follow).
        std::vector<double> times;
        for (const auto& p : probed) {
            times.push_back(p.time);
        }
        if (video) {
            const std::vector<long long> shown = ShownPositions(dir.path() / "s.avi");
            ASSERT_EQ(probed.size(), shown.size()) << s.codec;
            // The k-th picture shown gets the k-th packet's time. If packets I P B B have times 0,
            // 40, 80 and 120 ms and are shown as I B B P, the P frame gets 120 and the B frames 40
            // and 80.
            for (size_t k = 0; k < shown.size(); ++k) {
                size_t j = 0;
                while (j < probed.size() && probed[j].pos != shown[k]) {
                    ++j;
                }
                // j reaches the end if a shown picture has no packet at its position. Stopping
                // here keeps the write below inside the list.
                ASSERT_LT(j, probed.size()) << k;
                times[j] = probed[k].time;
            }
        }
        es_test::Bytes joined;
        for (size_t i = 0; i < ours.size(); ++i) {
            const auto& f = ours[i];
            EXPECT_EQ(0u, f.info.valid) << s.codec << " " << i;
            // As in FLV, an AAC body is the stored frame behind a seven-byte ADTS header.
            EXPECT_EQ(static_cast<size_t>(probed[i].size + (s.codec == "aac" ? 7 : 0)), f.body.size())
                << s.codec << " " << i;
            // ffprobe gives seconds with a fraction and the parser milliseconds, so a difference
            // of up to 1 ms is taken as rounding.
            EXPECT_NEAR(times[i] * 1000, f.info.timeStamp, 1.0) << s.codec << " " << i;
            if (video) {
                EXPECT_EQ(probed[i].key, f.info.frameSubType == 0) << i;
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                EXPECT_EQ(25, f.info.frameRate);
            } else {
                EXPECT_EQ(44100, f.info.samplesPerSec);
            }
            es_test::Append(joined, f.body);
        }
        if (s.codec == "h264" || s.codec == "aac" || s.codec == "mp3") {
            // The codec name doubles as ffmpeg's format name for these three. MPEG-4, MJPEG and
            // PCM are checked by size and time only.
            EXPECT_EQ("", DecodeErrors(dir.path(), s.codec == "h264" ? "h264" : s.codec, joined));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, AviPeer, ::testing::ValuesIn(kAviCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

// --- VOB ---

namespace {

// mp2 tells whether audio frames are expected. For the AC-3 case it is false, and the test then
// demands that no audio comes out at all.
struct VobCase {
    const char* name;
    const char* args;
    bool mp2;
};

void PrintTo(const VobCase& c, std::ostream* os)
{
    *os << c.name;
}

#define VOB_SOURCES "-f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "

// PAL DVD output comes with AC-3 unless the codec is overridden, as the second case does. The
// third case sets its codecs and the plain vob muxer by hand, and the damage test below uses it
// too.
const VobCase kVobCases[] = {
    {"pal_dvd_ac3", VOB_SOURCES "-target pal-dvd", false},
    {"pal_dvd_mp2", VOB_SOURCES "-target pal-dvd -c:a mp2 -b:a 224k", true},
    {"vob_muxer_mpeg2_mp2", VOB_SOURCES "-c:v mpeg2video -g 12 -bf 2 -b:v 4M -c:a mp2 -f vob", true},
};

class VobPeer : public ::testing::TestWithParam<VobCase> {};

TEST_P(VobPeer, PicturesEqualFfprobePacketsAndAudioEqualsTheStream)
{
    const VobCase& c = GetParam();
    if (!HaveTools("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_vob"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.vob", "ffmpeg", c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto streams = mpeg2_peer::Streams(dir.path() / "s.vob");
    const auto packets = mpeg2_peer::Packets(dir.path() / "s.vob");

    CVOBStream whole;
    const auto one = es_test::Feed(whole, file);
    CVOBStream cut;
    // Pictures come once the input's packs are read: the order of video
    // and audio depends on the cuts, each kind's frames do not.
    const auto pieces = es_test::Feed(cut, file, es_test::RandomPieces(file.size(), 17, 5000));
    // A picture gathered from many packs has no one place in the input.
    auto unplaced = [](std::vector<Delivered> frames) {
        // Only the video comparison drops the offset. Audio frames keep theirs and must have the
        // same one however the input is cut.
        for (auto& f : frames) {
            f.offset = 0;
        }
        return frames;
    };
    EXPECT_EQ(unplaced(OfType(one, 1)), unplaced(OfType(pieces, 1)));
    EXPECT_EQ(OfType(one, 2), OfType(pieces, 2));

    // The stream is searched by codec because its index in an ffprobe listing of a program stream
    // need not be 0.
    int videoIndex = -1;
    for (const auto& s : streams) {
        if (s.codec == "mpeg2video") {
            videoIndex = s.index;
        }
    }
    ASSERT_GE(videoIndex, 0);
    const auto probed = mpeg2_peer::PacketsOf(packets, videoIndex);
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
    for (const auto& f : one) {
        EXPECT_EQ(28u, f.info.streamType);
        (f.info.frameType == SP_FRAME_VIDEO ? video : audio).push_back(f);
    }
    ASSERT_EQ(probed.size(), video.size());
    es_test::Bytes pictures;
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(probed[i].size), video[i].bytes.size()) << i;
        EXPECT_EQ(probed[i].key, video[i].info.frameSubType == 0) << i;
        // A program stream does not state a time for every picture, so pictures without one are
        // left out of the comparison.
        if (probed[i].hasPts) {
            // MPEG times run at 90 kHz, so 90 ticks are one millisecond: a pts of 48600 gives 540.
            EXPECT_EQ(probed[i].pts / 90, static_cast<long long>(video[i].info.timeStamp)) << i;
        }
        es_test::Append(pictures, video[i].bytes);
    }
    EXPECT_EQ("", DecodeErrors(dir.path(), "mpegvideo", pictures));
    if (!c.mp2) {
        EXPECT_TRUE(audio.empty());
        return;
    }
    const auto reference = dir.path() / "a.mp2";
    // Copied without decoding, so the reference is the plain MP2 stream with the pack and packet
    // headers removed.
    testsupport::capture("ffmpeg -nostdin -v error -y -i '" + (dir.path() / "s.vob").string() +
                         "' -map 0:a -c copy -f mp2 '" + reference.string() + "' 2>&1");
    es_test::Bytes samples;
    es_test::Bytes bodies;
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(31u, audio[i].info.encodeType);
        EXPECT_EQ(static_cast<int32_t>(i + 1), audio[i].info.frameSeq);
    }
    // The audio frames are the packets' payloads in the packs.
    CVOBStream again;
    CLogicData data;
    data.Init();
    // Gathers the bodies rather than the frames, because the reference holds no packet headers.
    // Returning 0 from the video frames as well lets the parser go on past them.
    struct Bodies : IFrameCallBack {
        int OnFrame(SPFrameInfo* info) override
        {
            if (info->frameType == SP_FRAME_AUDIO) {
                bytes.insert(bytes.end(), info->body, info->body + info->bodyLength);
            }
            return 0;
        }
        es_test::Bytes bytes;
    } sink;
    // 3000 is no multiple of the 2048-byte sector, so the pieces end at changing places inside the
    // packs.
    es_test::FeedEvenPieces(again, data, &sink, file, 3000);
    // Has to come before the comparison, so that audio still held back at the end of the input is
    // counted.
    again.ParseEnd(&data, &sink);
    EXPECT_EQ(testsupport::readFile(reference), sink.bytes);
}

// A pack of another length between the sectors is passed over: the frames
// around it are the same.
TEST(VobPeerDamage, APackOfAnotherLengthIsPassedOver)
{
    if (!HaveTools("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_vob"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.vob", "ffmpeg", kVobCases[2].args, &log);
    // The later of the two insertion points is sector 15, so 20 sectors leave whole ones behind it
    // as well.
    ASSERT_GT(file.size(), 2048u * 20) << log;
    // A pack header of 14 bytes, then a padding packet whose length field 0x01F4 announces the 500
    // bytes added below. The pack has 520 bytes in all.
    es_test::Bytes odd = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xBE, 0x01, 0xF4};
    odd.resize(odd.size() + 500, 0xFF);
    for (size_t at : {size_t(2048) * 7, size_t(2048) * 15}) {
        es_test::Bytes damaged = file;
        // Both places are sector starts, so no existing pack is split. All sectors behind the new
        // pack move by 520 bytes and no longer start at multiples of 2048.
        damaged.insert(damaged.begin() + static_cast<long>(at), odd.begin(), odd.end());
        CVOBStream clean;
        // The expected frames come from the same parser on the undamaged file, so this test shows
        // only that the extra pack changes nothing.
        const auto expected = es_test::Feed(clean, file);
        CVOBStream parser;
        const auto frames = es_test::Feed(parser, damaged, es_test::RandomPieces(damaged.size(), 19, 3000));
        // Video and audio are compared apart, since their order relative to each other depends on
        // how the input is cut.
        for (uint32_t kind : {1u, 2u}) {
            const auto want = OfType(expected, kind);
            const auto got = OfType(frames, kind);
            ASSERT_EQ(want.size(), got.size()) << at;
            for (size_t i = 0; i < got.size(); ++i) {
                // Bytes and times are compared but offsets are not, as the inserted pack moves
                // everything behind it.
                EXPECT_EQ(want[i].bytes, got[i].bytes) << i;
                EXPECT_EQ(want[i].info.timeStamp, got[i].info.timeStamp) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, VobPeer, ::testing::ValuesIn(kVobCases),
                         [](const ::testing::TestParamInfo<VobCase>& i) { return std::string(i.param.name); });

}  // namespace

// --- RealMedia ---

namespace {

// Both cases give the video input first and the audio second, and the test relies on this when it
// takes stream 0 as video and stream 1 as audio.
const Case kRmCases[] = {
    {"ffmpeg_rv20_real144", "ffmpeg",
     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 3 -c:v rv20 -g 25 -c:a real_144 "
     "-ac 1 -f rm"},
    {"ffmpeg_rv10_real144", "ffmpeg",
     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 3 -c:v rv10 -g 25 -c:a real_144 "
     "-ac 1 -f rm"},
};

class RmPeer : public ::testing::TestWithParam<Case> {};

TEST_P(RmPeer, FramesEqualFfprobePackets)
{
    const Case& c = GetParam();
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_rm"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.rm", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto packets = mpeg2_peer::Packets(dir.path() / "s.rm");

    CRMStream whole;
    const auto one = es_test::Feed(whole, file);
    CRMStream cut;
    // Each feed needs a parser of its own, because a parser carries state such as sequence numbers
    // from one piece to the next.
    EXPECT_EQ(one, es_test::Feed(cut, file, es_test::RandomPieces(file.size(), 23, 3000)));

    for (int stream : {0, 1}) {
        const auto probed = mpeg2_peer::PacketsOf(packets, stream);
        const auto ours = OfType(one, stream == 0 ? SP_FRAME_VIDEO : SP_FRAME_AUDIO);
        ASSERT_EQ(probed.size(), ours.size()) << stream;
        for (size_t i = 0; i < ours.size(); ++i) {
            const auto& f = ours[i];
            EXPECT_EQ(0u, f.info.valid);
            // RealMedia times are in milliseconds, so they are compared directly, unlike the 90
            // kHz times of the VOB test.
            EXPECT_EQ(probed[i].pts, static_cast<long long>(f.info.timeStamp)) << stream << " " << i;
            // Sequence numbers start at 1 and run separately for video and audio, so each stream
            // is checked against its own index.
            EXPECT_EQ(static_cast<int32_t>(i + 1), f.info.frameSeq);
            if (stream == 0) {
                EXPECT_EQ(probed[i].key, f.info.frameSubType == 0) << i;
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                EXPECT_EQ(25, f.info.frameRate);
                // ffmpeg puts a one-slice table (9 bytes) in front of the frame.
                EXPECT_EQ(static_cast<size_t>(probed[i].size - 9), f.bytes.size()) << i;
            } else {
                EXPECT_EQ(static_cast<size_t>(probed[i].size), f.bytes.size()) << i;
                EXPECT_EQ(8000, f.info.samplesPerSec);
                EXPECT_EQ(1, f.info.channels);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, RmPeer, ::testing::ValuesIn(kRmCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
