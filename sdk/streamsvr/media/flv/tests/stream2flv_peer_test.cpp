// Our tag bodies against ffmpeg's FLV muxer for the same input, and an FLV
// file of them read back by ffprobe, ffmpeg and flvmeta.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "rtmp_publisher.h"
#include "streamsvr_flv/frame2rtmp.h"
#include "streamsvr_flv/stream2flv.h"
#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/nginx_rtmp.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/test_stream.h"

using namespace Korvex::StreamSvr;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Checks the FLV tag bodies and RTMP chunks built from H.264 and AAC against outside programs. The
// first test converts each frame, compares the sequence headers with those in ffmpeg's own FLV
// file, writes the tags into a file and has it probed, decoded and checked. The RtmpPush tests
// pack the same kind of input into RTMP batches, publish them to a listening ffmpeg or nginx, and
// count the frames in the recording. Both fixtures keep their files in a temporary directory,
// where one ffmpeg run reads what an earlier one wrote.
struct FlvTag {
    uint8_t type;
    Bytes body;
};

// The tags of an FLV file, up to the first cut one.
std::vector<FlvTag> readTags(const Bytes& file)
{
    std::vector<FlvTag> tags;
    // The nine-byte file header and the four-byte previous tag size that stands before the first
    // tag.
    size_t at = 13;
    // Eleven bytes are a tag's header: type, 24-bit body size, time and stream id.
    while (at + 11 <= file.size()) {
        const size_t size = (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        if (at + 11 + size > file.size()) {
            break;
        }
        // The mask keeps the five type bits: 8 is sound, 9 is video.
        tags.push_back({static_cast<uint8_t>(file[at] & 0x1F),
                        Bytes(file.begin() + static_cast<long>(at + 11),
                              file.begin() + static_cast<long>(at + 11 + size))});
        // Steps over the header, the body and the four-byte size behind it; a 100-byte body moves
        // on by 115.
        at += 11 + size + 4;
    }
    return tags;
}

// The result points into tags, so it holds only while that vector lives unchanged; null when there
// is no tag of the type. In a muxed file the first tag of a kind carries its sequence header.
const Bytes* firstBody(const std::vector<FlvTag>& tags, uint8_t type)
{
    for (const FlvTag& t : tags) {
        if (t.type == type) {
            return &t.body;
        }
    }
    return nullptr;
}

void appendTag(Bytes& file, uint8_t type, uint32_t ms, const Bytes& body)
{
    const uint32_t n = static_cast<uint32_t>(body.size());
    // The time's low 24 bits come first and its top eight bits last, so 40 ms is written 0, 0, 40,
    // 0. The three zeros at the end are the stream id.
    file.insert(file.end(), {type, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n), static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 8),
                             static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 24), 0, 0, 0});
    file.insert(file.end(), body.begin(), body.end());
    // The trailer counts the header too, but not its own four bytes.
    const uint32_t prev = n + 11;
    file.insert(file.end(), {static_cast<uint8_t>(prev >> 24), static_cast<uint8_t>(prev >> 16),
                             static_cast<uint8_t>(prev >> 8), static_cast<uint8_t>(prev)});
}

// A frame's tag body as the RTMP packer's nodes carry it: one node with the
// frame head and a reference to each NAL entry.
Bytes nodeBody(const uint8_t* head, uint8_t headLength, uint8_t kind, const std::vector<RtmpDataRef>& refs)
{
    // The list belongs to this function, which frees it below. Sound takes the same route as
    // video; only kind differs.
    RtmpNode* list = nullptr;
    EXPECT_EQ(0, createVideoNodes(&list));
    // The node holds only the pointer, so the head and what refs point to must stay alive until
    // serializeNode has run.
    list->header2 = head;
    list->header2Length = headLength;
    list->kind = kind;
    for (size_t i = 0; i < refs.size(); ++i) {
        list->refs[i] = refs[i];
    }
    Bytes out(getNodeSize(list));
    uint32_t n = 0;
    EXPECT_EQ(0, serializeNode(list, out.data(), static_cast<uint32_t>(out.size()), &n));
    freeNodes(list);
    return out;
}

// True if the access unit has a NAL of type 5 (IDR), as in 0x65 & 0x1F. A four-byte start code
// matches from its second zero, and emulation prevention keeps the pattern out of NAL payloads.
// Input shorter than four bytes gives false.
bool isKey(const Bytes& au)
{
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

// Gives each test its own directory, after looking for the outside programs that the tests run.
class Stream2FlvPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* p : {"ffmpeg", "ffprobe", "flvmeta"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        ASSERT_TRUE(m_dir.make("stream2flv_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }
    // Runs ffmpeg with out as its output and returns that file's bytes. The file stays in the
    // directory, so later runs can name it as input.
    Bytes ffmpeg(const std::vector<std::string>& args, const std::string& out)
    {
        return testsupport::ffmpegMake(dir(), args, out);
    }

    testsupport::TempDir m_dir;
};

TEST_F(Stream2FlvPeer, SequenceHeadersEqualFfmpegsAndTheFileReadsBack)
{
    testsupport::SvrLogCapture log;
    struct Case {
        const char* profile;
        const char* profileName;
        int rate;
        int channels;
        // What ffmpeg says while decoding our file, beside nothing: with B
        // frames the tags' composition time 0 gives pictures out of order;
        // the tag byte names the nearest FLV rate and 16-bit samples rather
        // than ffmpeg's fixed AF, which ffmpeg reports as a parameter change
        // (the configuration wins and every frame decodes).
        std::vector<std::string> expectedNotes;
    };
    // ffmpeg's defaults: B frames, several AAC frames in a row.
    const Case cases[] = {
        {"baseline", "Constrained Baseline", 44100, 1, {"parameter changes"}},
        {"main", "Main", 8000, 1, {"non monotonically increasing dts", "parameter changes"}},
        {"high", "High", 48000, 2, {"non monotonically increasing dts", "parameter changes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        // Through MPEG-TS, so ffmpeg's own muxer gets the pictures' times.
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-profile:v", c.profile, "-x264-params", "aud=1", "-f", "mpegts"},
               "v.ts");
        // Copied, not encoded again, so our tags and ffmpeg's reference come from the same coded
        // pictures and their headers can be compared byte for byte.
        const Bytes es = ffmpeg({"-i", (dir() / "v.ts").string(), "-c", "copy", "-f", "h264"}, "v.h264");
        const Bytes aac = ffmpeg({"-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=2:sample_rate=" + std::to_string(c.rate), "-ac",
                                  std::to_string(c.channels), "-c:a", "aac", "-f", "adts"},
                                 "a.aac");
        // ffmpeg's FLV muxer takes the configuration from the track, so the
        // ADTS frames go through MP4 first.
        ffmpeg({"-i", (dir() / "a.aac").string(), "-c", "copy", "-f", "mp4"}, "a.m4a");
        const Bytes ref = ffmpeg({"-i", (dir() / "v.ts").string(), "-i", (dir() / "a.m4a").string(), "-c",
                                  "copy", "-f", "flv"},
                                 "ref.flv");
        const std::vector<FlvTag> refTags = readTags(ref);
        const Bytes* refVideo = firstBody(refTags, 9);
        const Bytes* refAudio = firstBody(refTags, 8);
        ASSERT_TRUE(refVideo != nullptr && refAudio != nullptr);

        const std::vector<Bytes> pictures = testsupport::splitAccessUnits(es, false);
        const std::vector<Bytes> sounds = testsupport::splitAdts(aac);
        // Without these lower bounds an empty split would skip the loops below and leave most
        // checks undone.
        ASSERT_GT(pictures.size(), 10u);
        ASSERT_GT(sounds.size(), 10u);

        // Version 1, flags 5 for sound (4) and video (1), header size 9, then a previous tag size
        // of 0: the 13 bytes readTags steps over.
        Bytes file = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
        FlvVideoTag video = {};
        FlvAudioTag audio = {};
        size_t a = 0;
        for (size_t v = 0; v < pictures.size(); ++v) {
            const Bytes& au = pictures[v];
            // Any picture without an IDR NAL goes in as 'P', B frames included. The last argument
            // asks for the sequence header, wanted only once.
            ASSERT_EQ(0, Video2FlvStream(isKey(au) ? 'I' : 'P', au.data(), &video,
                                         static_cast<uint32_t>(au.size()), v == 0))
                << v << log.all();
            // 25 pictures a second are 40 ms apart, so picture 3 is at 120 ms.
            const uint32_t vms = static_cast<uint32_t>(v * 40);
            if (v == 0) {
                // The head's 11 bytes are five tag bytes and the first six of the avcC; the
                // parameter sets follow in the tail.
                Bytes seq(video.seqHead, video.seqHead + 11);
                seq.insert(seq.end(), video.seqTail, video.seqTail + video.seqTailLength);
                // For High profile ffmpeg adds the avcC's chroma and bit-depth
                // fields (4:2:0, 8 bits, no SPS extension), which our
                // configuration does not carry.
                Bytes want = *refVideo;
                // Byte 6 is the avcC's profile; 100 is High. In the bytes cut off, FD is six set
                // reserved bits and chroma format 1, and each F8 is five set bits and a depth of 8
                // + 0.
                if (video.seqHead[6] == 100) {
                    ASSERT_GE(want.size(), 4u);
                    EXPECT_EQ((Bytes{0xFD, 0xF8, 0xF8, 0x00}), Bytes(want.end() - 4, want.end()));
                    want.resize(want.size() - 4);
                }
                EXPECT_EQ(want, seq);
                appendTag(file, 9, 0, seq);
            }
            std::vector<RtmpDataRef> refs;
            // An entry of size 0 ends the list, unless all kFlvNalMax are in use. The references
            // point into video, which the next picture fills again, so the body is built in this
            // same round.
            for (int i = 0; i < kFlvNalMax && video.nals[i].size != 0; ++i) {
                refs.push_back({&video.nals[i], video.nals[i].size, 0});
            }
            appendTag(file, 9, vms, nodeBody(video.frameHead, 5, kRtmpNodeVideo, refs));
            // The sound up to this picture's time.
            while (a < sounds.size() && a * 1024 * 1000 / c.rate <= vms) {
                // Frame a starts at a * 1024 * 1000 / rate ms; multiplying first keeps rounding
                // from adding up. At 44100 Hz frame 1 is at 23 ms and goes in after the picture at
                // 40, while frame 2 at 46 waits for the next picture.
                const Bytes& f = sounds[a];
                ASSERT_EQ(0, Audio2FlvStream(&audio, f.data(), static_cast<uint32_t>(c.rate),
                                             static_cast<uint32_t>(f.size()), a == 0));
                if (a == 0) {
                    // Two tag bytes and the two-byte AudioSpecificConfig. It goes in ahead of
                    // frame 0, as a decoder needs it first.
                    const Bytes seq(audio.seqHeader, audio.seqHeader + 4);
                    EXPECT_EQ(*refAudio, seq);
                    appendTag(file, 8, 0, seq);
                }
                appendTag(file, 8, static_cast<uint32_t>(a * 1024 * 1000 / c.rate),
                          nodeBody(audio.frameHead, 2, kRtmpNodeAudio, {{audio.payload, audio.payloadLength, 0}}));
                ++a;
            }
        }
        const fs::path out = dir() / "ours.flv";
        testsupport::writeFile(out, file);

        auto vs = testsupport::probeStream(out, "v:0", "codec_name,profile,level,nb_read_frames", dir() / "p.txt");
        EXPECT_EQ("h264", vs["codec_name"]);
        EXPECT_EQ(c.profileName, vs["profile"]);
        // Byte 8 is the avcC's level, which ffprobe prints as the plain number: 30 for level 3.0.
        EXPECT_EQ(std::to_string(video.seqHead[8]), vs["level"]);
        EXPECT_EQ(std::to_string(pictures.size()), vs["nb_read_frames"]);
        auto as = testsupport::probeStream(out, "a:0", "codec_name,sample_rate,channels,nb_read_frames",
                                           dir() / "p.txt");
        EXPECT_EQ("aac", as["codec_name"]);
        EXPECT_EQ(std::to_string(c.rate), as["sample_rate"]);
        EXPECT_EQ(std::to_string(c.channels), as["channels"]);
        // Compared with a, not sounds.size(): sound later than the last picture was not written.
        EXPECT_EQ(std::to_string(a), as["nb_read_frames"]);

        const fs::path decode = dir() / "decode.txt";
        // Exit status 0 is not enough, since ffmpeg can report errors and still go on to the end;
        // so each line it prints is looked at too.
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "null", "-"}, decode));
        std::istringstream notes(readText(decode));
        for (std::string line; std::getline(notes, line);) {
            bool expected = false;
            for (const std::string& n : c.expectedNotes) {
                expected = expected || line.find(n) != std::string::npos;
            }
            // Only a line matching no note fails; an expected note that does not appear is fine.
            EXPECT_TRUE(expected) << line;
        }
        const fs::path meta = dir() / "flvmeta.txt";
        EXPECT_EQ(0, runProgram({"flvmeta", "--check", out.string()}, meta)) << readText(meta);
    }
}

// ffmpeg's defaults: B frames and AAC, 4 s.
struct LiveInput {
    std::vector<Bytes> pictures;
    std::vector<Bytes> sounds;
};

// Adds the steps the two recording tests share: make() builds the input, push() sends it through
// an open publisher, and expectRecorded() counts the frames once the server has finished its file.
class RtmpPush : public Stream2FlvPeer {
protected:
    LiveInput make()
    {
        LiveInput in;
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-x264-params", "aud=1", "-f", "mpegts"},
               "v.ts");
        in.pictures = testsupport::splitAccessUnits(
            ffmpeg({"-i", (dir() / "v.ts").string(), "-c", "copy", "-f", "h264"}, "v.h264"), false);
        in.sounds = testsupport::splitAdts(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4:sample_rate=44100",
                                                   "-ac", "1", "-c:a", "aac", "-f", "adts"},
                                                  "a.aac"));
        // Four seconds give 100 pictures and about 172 sound frames, so both bounds leave plenty
        // of room.
        EXPECT_GT(in.pictures.size(), 50u);
        EXPECT_GT(in.sounds.size(), 100u);
        return in;
    }

    // Packs the frames in time order and sends every batch; the number of
    // sound frames sent.
    size_t push(const LiveInput& in, rtmptest::Publisher& pub)
    {
        // One packer serves the whole stream, because the time stamps it writes build on the
        // frames before.
        CFrame2Rtmp packer;
        size_t a = 0;
        // A failed ASSERT in here only leaves the lambda, so the loop below has to look for fatal
        // failures itself.
        auto one = [&](bool first, int type, const Bytes& f, uint64_t ms) {
            ASSERT_EQ(0, packer.PutFrame(first, type, f.data(), static_cast<uint32_t>(f.size()), ms, 44100));
            // Every waiting batch is sent before the next frame is put in, which keeps the chunks
            // in stream order.
            for (uint32_t n = packer.GetFrameSize(); n != 0; n = packer.GetFrameSize()) {
                Bytes batch(n);
                int packetType = 0;
                ASSERT_EQ(0, packer.GetFrame(n, batch.data(), &packetType));
                ASSERT_TRUE(pub.send(batch));
            }
        };
        for (size_t v = 0; v < in.pictures.size(); ++v) {
            const uint64_t vms = v * 40;
            one(v == 0, isKey(in.pictures[v]) ? 'I' : 'P', in.pictures[v], vms);
            for (; a < in.sounds.size() && a * 1024 * 1000 / 44100 <= vms; ++a) {
                // Sound has its own first flag, so its sequence header goes out with sound frame
                // 0, whatever the pictures did.
                one(a == 0, 'A', in.sounds[a], a * 1024 * 1000 / 44100);
            }
            if (::testing::Test::HasFatalFailure()) break;
        }
        // May be fewer than in.sounds holds: with the last of 100 pictures at 3960 ms, frames 0 to
        // 170 go out, 171 in all.
        return a;
    }

    // Every frame sent is in the recording.
    void expectRecorded(const fs::path& file, const LiveInput& in, size_t sounds)
    {
        auto vs = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
        EXPECT_EQ("h264", vs["codec_name"]);
        EXPECT_EQ("320", vs["width"]);
        EXPECT_EQ(std::to_string(in.pictures.size()), vs["nb_read_frames"]);
        auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels,nb_read_frames",
                                           dir() / "p.txt");
        EXPECT_EQ("aac", as["codec_name"]);
        EXPECT_EQ("44100", as["sample_rate"]);
        // The caller passes push()'s count, as the sound left unsent cannot be in the file.
        EXPECT_EQ(std::to_string(sounds), as["nb_read_frames"]);
    }
};

// Through a test publisher into ffmpeg listening for RTMP, which records
// the stream as it comes.
TEST_F(RtmpPush, IntoFfmpegRecordsEveryFrame)
{
    testsupport::SvrLogCapture log;
    const LiveInput in = make();
    const int port = rtmptest::unusedTcpPort();
    // 0 is what unusedTcpPort returns when it could not bind.
    ASSERT_NE(0, port);
    const fs::path out = dir() / "recorded.flv";
    const fs::path ffLog = dir() / "listen.txt";
    testsupport::ChildProcess ff;
    // The shell is there to send stderr to the log; exec puts ffmpeg in its place, so wait() below
    // gets ffmpeg's own exit status.
    ASSERT_TRUE(ff.start({"sh", "-c",
                          "exec ffmpeg -v error -y -listen 1 -i rtmp://127.0.0.1:" + std::to_string(port) +
                              "/live/s -c copy '" + out.string() + "' 2>'" + ffLog.string() + "'"},
                         testsupport::ChildProcess::kInherit));
    rtmptest::Publisher pub;
    std::string why;
    // No pause is needed after the start, since open() keeps trying until ffmpeg listens.
    ASSERT_TRUE(pub.open(port, "live", "s", &why)) << why << readText(ffLog);
    const size_t sounds = push(in, pub);
    // push() returns a count even when it stopped early, so its fatal failures are checked here.
    ASSERT_FALSE(HasFatalFailure()) << log.all();
    // Closing our sending side tells ffmpeg the stream is over. It has to come before the wait,
    // and ffmpeg has to exit before its file is probed.
    EXPECT_TRUE(pub.finish());
    ASSERT_EQ(0, ff.wait(std::chrono::seconds(60))) << readText(ffLog);
    expectRecorded(out, in, sounds);
}

// The same into nginx's RTMP module, recording the live application.
TEST_F(RtmpPush, IntoNginxRecordsEveryFrame)
{
    if (!testsupport::NginxRtmp::available()) {
        QZ_SKIP_WITHOUT_PEER("nginx with libnginx-mod-rtmp not installed");
    }
    testsupport::SvrLogCapture log;
    const LiveInput in = make();
    const int port = rtmptest::unusedTcpPort();
    ASSERT_NE(0, port);
    testsupport::NginxRtmp nginx;
    // The application name has to be the one open() publishes to below.
    ASSERT_TRUE(nginx.start(dir(), port, "live"));
    rtmptest::Publisher pub;
    std::string why;
    ASSERT_TRUE(pub.open(port, "live", "s", &why)) << why;
    const size_t sounds = push(in, pub);
    ASSERT_FALSE(HasFatalFailure()) << log.all();
    // nginx closes the session, and with it the recording, at the end of
    // the stream.
    EXPECT_TRUE(pub.finish());
    nginx.stop();
    // The recording is named after the stream, s, and is read only after nginx has stopped.
    expectRecorded(dir() / "rec" / "s.flv", in, sounds);
}

}  // namespace
