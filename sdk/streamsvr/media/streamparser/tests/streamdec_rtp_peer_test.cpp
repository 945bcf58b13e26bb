// Real peers: SDPs written by ffmpeg's RTP muxer and by gst-rtsp-server read
// through the SDP codec helper, and an RTP session sent by ffmpeg turned
// into private frames whose bodies ffprobe decodes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streamsvr/sdphelper.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/udp_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
using testsupport::capture;
using testsupport::haveProgram;
using testsupport::runSending;
using testsupport::UdpSink;

// Asks ffmpeg for the encoder's help page and looks for its "Encoder <name>" heading. The text
// decides, not the exit status, and error output is thrown away so that a complaint quoting the
// name cannot be searched.
bool haveEncoder(const char* name)
{
    return capture(std::string("ffmpeg -hide_banner -h encoder=") + name + " 2>/dev/null").find("Encoder " +
                                                                                              std::string(name)) !=
           std::string::npos;
}

// Shared ground for the peer tests: each test gets a fresh fixture, and with it its own tmp, in
// which ffmpeg's output and the files handed to ffprobe are kept.
class RtpPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg not installed");
        }
        ASSERT_TRUE(tmp.make("rtp_peer"));
        CSvrLog::instance()->setConsoleOutput(false);
    }
    // The single quotes are for the shell, so the result belongs in command lines only. Code that
    // opens a file itself uses tmp.path() / name, as the quotes would otherwise become part of the
    // file name.
    std::string path(const std::string& name) const { return "'" + (tmp.path() / name).string() + "'"; }

    // The SDP ffmpeg writes for one RTP output of the given encoding.
    std::string sdpOf(const std::string& input, const std::string& codec)
    {
        UdpSink sink;
        // Only the SDP is wanted from this run, so 0.4 s of input is enough and the datagrams in
        // the sink are not looked at.
        const std::string log = runSending("ffmpeg -nostdin -v error -y " + input + " -t 0.4 " + codec +
                                               " -f rtp -sdp_file " + path("one.sdp") + " rtp://127.0.0.1:PORT0",
                                           {&sink});
        const Bytes sdp = testsupport::readFile(tmp.path() / "one.sdp");
        // A fatal ASSERT cannot be used in a function that returns a value. On failure an empty
        // string goes back, with ffmpeg's log already in the test output.
        EXPECT_FALSE(sdp.empty()) << log;
        return std::string(sdp.begin(), sdp.end());
    }

    testsupport::TempDir tmp;
};

// One row of the table below: what to encode, and what the SDP helper must then report for media
// section 0.
struct SdpCase {
    const char* encoder;
    const char* input;
    const char* codec;
    int type;
    // 1 for video and 0 for audio. It also chooses which of the later checks apply to the row.
    int kind;
    int code;
    // The RTP clock, which is not always the sample rate: MPEG audio runs on 90000 although the
    // sine input has 44100 samples a second.
    int clock;
    int channels;  // audio only
};

TEST_F(RtpPeerTest, FfmpegSdpsGiveTheRightEncodeTypes)
{
    const char* video = "-f lavfi -i testsrc=size=320x240:rate=25";
    const char* sine = "-f lavfi -i sine=frequency=440:sample_rate=44100";
    const char* sine8k = "-f lavfi -i sine=frequency=440:sample_rate=8000";
    // Both G.711 rows expect RTP_ENCODE_AUDIO, so only the code, 14 or 10, tells A-law from
    // mu-law. The global_header flag makes the encoder hand its headers to the muxer up front,
    // which is how they get into the SDP where the config checks below read them.
    const SdpCase cases[] = {
        {"libx264", video, "-c:v libx264 -pix_fmt yuv420p -flags +global_header", RTP_ENCODE_H264, 1, 2, 90000, 0},
        {"libx265", video, "-c:v libx265 -pix_fmt yuv420p", RTP_ENCODE_H265, 1, 12, 90000, 0},
        {"mpeg4", video, "-c:v mpeg4 -flags +global_header", RTP_ENCODE_MPEG4, 1, 1, 90000, 0},
        {"mjpeg", video, "-c:v mjpeg -pix_fmt yuvj420p", RTP_ENCODE_JPEG, 1, 5, 90000, 0},
        // ffmpeg's AAC config has 5 bytes: the channels come from the rtpmap.
        {"aac", sine, "-c:a aac -ac 2", RTP_ENCODE_AAC, 0, 26, 44100, 2},
        {"mp2", sine, "-c:a mp2", RTP_ENCODE_MPA, 0, 31, 90000, 1},
        {"pcm_s16be", sine, "-c:a pcm_s16be -ac 2", RTP_ENCODE_L16, 0, 16, 44100, 2},
        {"pcm_alaw", sine8k, "-c:a pcm_alaw", RTP_ENCODE_AUDIO, 0, 14, 8000, 1},
        {"pcm_mulaw", sine8k, "-c:a pcm_mulaw", RTP_ENCODE_AUDIO, 0, 10, 8000, 1},
    };
    for (const SdpCase& c : cases) {
        // All rows run through the same assertions, so a failure needs the encoder's name to show
        // which row it came from.
        SCOPED_TRACE(c.encoder);
        // An encoder that this ffmpeg build lacks drops its own row only; the remaining rows still
        // run.
        if (!haveEncoder(c.encoder)) continue;
        const std::string sdp = sdpOf(c.input, c.codec);
        CSdpParser parser;
        ASSERT_EQ(parser.attach(sdp.c_str()), 0) << sdp;
        CSdpHelper helper(&parser);
        // No row expects -1, so an output that getEncodeType leaves unwritten fails the
        // comparison.
        int kind = -1;
        int code = -1;
        EXPECT_EQ(helper.getEncodeType(0, &kind, &code), c.type) << sdp;
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(helper.getClockRate(0), c.clock) << sdp;
        if (c.kind == 0) {
            EXPECT_EQ(helper.getAudioToneNum(0), c.channels) << sdp;
        }
        if (c.type == RTP_ENCODE_MPEG4) {
            uint8_t config[1024];
            SdpConfigBlob blob = {nullptr, 0};
            const int n = helper.getMpeg4Config(config, sizeof(config), &blob);
            // MPEG-4 start codes take four bytes, so a config must be longer than a bare start
            // code before it is worth parsing.
            ASSERT_GT(n, 4) << sdp;
            int32_t w = 0, h = 0;
            EXPECT_EQ(stmp_function_table.ParseMpeg4Header(config, n, &w, &h, nullptr), 0);
            EXPECT_EQ(w, 320);
            EXPECT_EQ(h, 240);
        }
        if (c.type == RTP_ENCODE_H264) {
            uint8_t sets[2048];
            SdpH264Config h264 = {nullptr, 0, nullptr, 0};
            ASSERT_GT(helper.getSpropParameterSets(sets, sizeof(sets), &h264), 8) << sdp;
            ASSERT_NE(h264.sps, nullptr);
            ASSERT_NE(h264.pps, nullptr);
            int32_t w = 0, h = 0;
            // Success is any result from 0 up here, unlike ParseMpeg4Header above, which must
            // return exactly 0.
            EXPECT_GE(stmp_function_table.ParseH264Sps(h264.sps, h264.spsLength, &w, &h, nullptr, nullptr), 0);
            EXPECT_EQ(w, 320);
            EXPECT_EQ(h, 240);
            // The same bytes as the elementary stream ffmpeg writes with these settings.
            const std::string es = (tmp.path() / "same.h264").string();
            // global_header is left out this time, so x264 writes its parameter sets into the
            // stream itself, where the search below can find them. The other settings must stay
            // equal to those in the table row, since they shape the bytes of both sets.
            capture(std::string("ffmpeg -nostdin -v error -y ") + c.input + " -t 0.4 -c:v libx264 -pix_fmt yuv420p '" +
                    es + "'");
            const Bytes stream = testsupport::readFile(es);
            const Bytes sps(h264.sps, h264.sps + h264.spsLength);
            const Bytes pps(h264.pps, h264.pps + h264.ppsLength);
            EXPECT_NE(std::search(stream.begin(), stream.end(), sps.begin(), sps.end()), stream.end());
            EXPECT_NE(std::search(stream.begin(), stream.end(), pps.begin(), pps.end()), stream.end());
        }
    }
}

// Here the SDP comes from another writer, with H.264 as section 0 and A-law audio as section 1.
// The picture size is the server script's choice, so it only has to be positive.
TEST_F(RtpPeerTest, GstRtspServerSdp)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings not installed");
    }
    // The script's standard output is taken as the SDP text.
    const std::string sdp =
        capture(std::string(testsupport::kSystemPython) + " " + testsupport::peerScriptDir() + "/gst_describe.py");
    CSdpParser parser;
    ASSERT_EQ(parser.attach(sdp.c_str()), 0) << sdp;
    CSdpHelper helper(&parser);
    ASSERT_EQ(helper.getMediaCount(), 2) << sdp;
    int kind = -1, code = -1;
    EXPECT_EQ(helper.getEncodeType(0, &kind, &code), RTP_ENCODE_H264) << sdp;
    EXPECT_EQ(code, 2);
    EXPECT_EQ(helper.getClockRate(0), 90000);
    uint8_t sets[2048];
    SdpH264Config h264 = {nullptr, 0, nullptr, 0};
    ASSERT_GT(helper.getSpropParameterSets(sets, sizeof(sets), &h264), 8) << sdp;
    ASSERT_NE(h264.sps, nullptr);
    ASSERT_NE(h264.pps, nullptr);
    int32_t w = 0, h = 0;
    EXPECT_GE(stmp_function_table.ParseH264Sps(h264.sps, h264.spsLength, &w, &h, nullptr, nullptr), 0);
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    EXPECT_EQ(helper.getEncodeType(1, &kind, &code), RTP_ENCODE_AUDIO) << sdp;
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(code, 14);
    EXPECT_EQ(helper.getClockRate(1), 8000);
    EXPECT_EQ(helper.getAudioToneNum(1), 1);
}

// Decodes the packets of one track into private frames, the decoder set up
// from the SDP section as a converter does.
std::vector<CMediaFrame> decodeTrack(CSdpHelper& helper, int index, const std::vector<Bytes>& datagrams,
                                     std::vector<CMediaFrame>& held)
{
    // Zeroed first, because only one of the video and audio branches below fills in its part.
    RtpDecodeParam p = {};
    int kind = -1, code = -1;
    // Has to come before the rest of the setup: it writes code, which goes into encodeCode, and
    // kind, which picks the branch.
    p.encodeType = helper.getEncodeType(index, &kind, &code);
    p.payloadType = static_cast<uint8_t>(helper.getPayloadType(index));
    p.channel = static_cast<uint8_t>(index);
    p.encodeCode = static_cast<uint8_t>(code);
    p.video.frameRate = 25;
    // Declared outside the branch because p.video takes over bare pointers to the parameter sets,
    // and these are still needed when SetParam is called after it.
    uint8_t sets[2048];
    SdpH264Config h264 = {nullptr, 0, nullptr, 0};
    if (kind == 1) {
        p.video.clockRate = static_cast<uint32_t>(helper.getClockRate(index));
        // Without parameter sets in the SDP the pointers in p.video stay null and the lengths 0.
        if (helper.getSpropParameterSets(sets, sizeof(sets), &h264) > 0) {
            p.video.sps = h264.sps;
            p.video.spsLength = h264.spsLength;
            p.video.pps = h264.pps;
            p.video.ppsLength = h264.ppsLength;
        }
    } else {
        p.audio.trackCount = 1;
        p.audio.pairs[0].channels = static_cast<uint8_t>(helper.getAudioToneNum(index));
        p.audio.pairs[0].sampleRateCode = sdp_sample_rate_to_code(helper.getClockRate(index));
    }
    CStreamDecRtp dec(PACKET_TYPE_RTP, PACKET_TYPE_PRIVATE_FRAME);
    EXPECT_EQ(dec.SetParam(p), 0);
    std::vector<CMediaFrame> frames;
    for (const Bytes& d : datagrams) {
        // The packets go into the caller's vector, so they outlive the decoder and stay alive
        // while the returned frames are in use.
        held.emplace_back(static_cast<int>(d.size()), MEDIA_MEMORY_PACKET);
        held.back().putBuffer(d.data(), static_cast<int>(d.size()));
        // Any other result means there is nothing to fetch yet, and the next datagram is fed in.
        if (dec.Input(held.back()) != STREAM_PARSER_INPUT_READY) continue;
        // Drains the decoder until it hands back an invalid frame. One datagram can complete
        // several frames, as with audio packets that hold more than one access unit.
        for (CMediaFrame out; dec.Output(out).valid();) frames.push_back(out);
    }
    StreamStatis s = {};
    dec.GetStatis(s);
    // Checked here so that a datagram dropped on the way shows up as a loss, and not only as a
    // puzzling frame count in the caller.
    EXPECT_EQ(s.lostTotal, 0u);
    return frames;
}

// Strips the private headers and joins what is left into one elementary stream. With types given,
// it gets one letter per frame, in the same order as frames.
Bytes bodies(const std::vector<CMediaFrame>& frames, std::vector<int>* types = nullptr)
{
    Bytes all;
    for (const CMediaFrame& f : frames) {
        KxFrameInfo info;
        EXPECT_EQ(kxframe_parse(f.getBuffer(), static_cast<int>(f.size()), &info), KXFRAME_OK);
        // The bounds come from the parsed header, not from f.size(), so bytes after the body would
        // not reach the stream.
        all.insert(all.end(), f.getBuffer() + info.headerLength, f.getBuffer() + info.headerLength + info.bodyLength);
        if (types) types->push_back(kxframe_frame_letter(info.header.type, info.header.subType));
    }
    return all;
}

// Sends ten seconds of video and audio at once, decodes each track by itself, and lets ffprobe
// judge the joined bodies. Checks on count, time stamps and key frames tie each private frame to
// one picture or access unit that was sent.
TEST_F(RtpPeerTest, FfmpegSessionBecomesDecodablePrivateFrames)
{
    if (!haveEncoder("libx264")) {
        QZ_SKIP_WITHOUT_PEER("libx264 missing");
    }
    UdpSink video;
    UdpSink audio;
    // PORT0 belongs to the video sink and PORT1 to the audio sink, matching sections 0 and 1 of
    // the SDP. With -g 50 a key frame is due every 50 pictures, and -bf 0 rules out B-frames, so
    // pictures are sent in display order and time stamps rise evenly.
    const std::string log = runSending(
        "ffmpeg -nostdin -v error -y -t 10 -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -map 0:v -c:v libx264 -g 50 -bf 0 -pix_fmt yuv420p -flags +global_header "
        "-f rtp rtp://127.0.0.1:PORT0 -map 1:a -c:a aac -b:a 64k -f rtp rtp://127.0.0.1:PORT1 -sdp_file " +
            path("session.sdp"),
        {&video, &audio});
    const Bytes sdpBytes = testsupport::readFile(tmp.path() / "session.sdp");
    const std::string sdp(sdpBytes.begin(), sdpBytes.end());
    CSdpParser parser;
    ASSERT_EQ(parser.attach(sdp.c_str()), 0) << log;
    CSdpHelper helper(&parser);
    ASSERT_EQ(helper.getMediaCount(), 2) << sdp;

    std::vector<CMediaFrame> held;
    const std::vector<CMediaFrame> frames = decodeTrack(helper, 0, video.datagrams, held);
    // ffmpeg keeps no frame back: one frame per picture sent.
    ASSERT_EQ(frames.size(), 250u);
    std::vector<int> types;
    const Bytes es = bodies(frames, &types);
    for (size_t i = 1; i < frames.size(); ++i) {
        // 25 pictures a second are 1000 / 25 = 40 ms apart.
        EXPECT_EQ(frames[i].getTimeStamp(0) - frames[i - 1].getTimeStamp(0), 40u) << i;
        EXPECT_EQ(frames[i].getSequence(), frames[i - 1].getSequence() + 1);
    }
    testsupport::writeFile(tmp.path() / "ours.h264", es);
    // Prints one line per decoded picture, such as "1,I". p=0 leaves out the section name, so the
    // first character is the key frame flag.
    std::istringstream lines(capture("ffprobe -v error -f h264 -show_entries frame=key_frame,pict_type -of csv=p=0 " +
                                     path("ours.h264")));
    std::vector<std::string> probed;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) probed.push_back(line);
    }
    // Fatal, because the loop below uses one index for both probed and types.
    ASSERT_EQ(probed.size(), frames.size());
    for (size_t i = 0; i < probed.size(); ++i) {
        const bool key = probed[i][0] == '1';
        EXPECT_EQ(types[i] == 'I', key) << "frame " << i << ": " << probed[i];
        // Key frames fall on pictures 0, 50, 100, 150 and 200.
        EXPECT_EQ(key, i % 50 == 0) << i;
    }

    std::vector<CMediaFrame> audioHeld;
    const std::vector<CMediaFrame> audioFrames = decodeTrack(helper, 1, audio.datagrams, audioHeld);
    ASSERT_FALSE(audioFrames.empty());
    // ffmpeg's RTP muxer packs several access units a packet by default:
    // each comes out as a frame of its own, 1024 samples after the last.
    size_t packed = 0;
    // After the 12-byte RTP header comes a 16-bit field giving the length of the access unit
    // headers in bits. One header takes 16 bits, so three units give 48 and anything above 16
    // means at least two. The size test comes first to keep bytes 12 and 13 within the datagram.
    for (const Bytes& d : audio.datagrams) packed += d.size() > 14 && ((d[12] << 8) | d[13]) > 16 ? 1 : 0;
    EXPECT_GT(packed, 0u) << "no packet held several access units";
    for (const CMediaFrame& f : audioFrames) EXPECT_EQ(f.getType(), 'A');
    for (size_t i = 1; i < audioFrames.size(); ++i) {
        const uint64_t step = audioFrames[i].getTimeStamp(0) - audioFrames[i - 1].getTimeStamp(0);
        // 1024 / 44100 s is about 23.22 ms, so in whole milliseconds most steps are 23 and now and
        // then one is 24.
        EXPECT_TRUE(step == 23 || step == 24) << i << ": " << step << " ms";
    }
    // ffprobe's aac reader finds frames by their ADTS headers, so the bodies have to carry them.
    testsupport::writeFile(tmp.path() / "ours.aac", bodies(audioFrames));
    const std::string count = capture("ffprobe -v error -f aac -count_frames -show_entries stream=nb_read_frames "
                                      "-of csv=p=0 " + path("ours.aac"));
    EXPECT_EQ(std::stoul(count), audioFrames.size());
    // 10 s of 1024-sample frames at 44100 Hz, the last few kept back by the sender.
    EXPECT_GE(audioFrames.size(), 425u);
    // 441000 samples / 1024 is about 430.7, so 431 units cover the sound and the limit leaves room
    // for one more.
    EXPECT_LE(audioFrames.size(), 432u);
}

}  // namespace
