// Live video end to end through the C interface: the Open API simulator (over
// HTTPS) describes a relay-only device and hands out a relay address of
// gst-rtsp-server on 127.0.0.1 (H.264 + PCMA); the RTSP live player feeds the
// play library stand-in, which decodes the pictures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "kxplay/kxplay_test.h"
#include "openapisim/https_simulator.h"
#include "sdklog/sdk_log.h"
#include "testsupport/api_heard.h"
#include "testsupport/files.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/play_ports.h"
#include "testsupport/process.h"
#include "testsupport/shown_pictures.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

namespace {

using testsupport::waitUntil;

const int kIndex = 5;
// The kit signs Open API requests as client type "2" with the safe code of
// QZOPENSDK_SAFE_CODE; the simulator checks them with the same pair.
const char kOpenApiClientType[] = "2";
const char kSafeCode[] = "qzlv";

// What the application's callbacks heard, as text.
using namespace testsupport::heard;

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The step names of the play-step lines of one request, in order.
std::vector<std::string> playSteps(const std::string& log)
{
    std::vector<std::string> steps;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 14, "LOG_PLAY_STEP|") != 0) continue;
        const size_t end = line.rfind('_');
        const size_t begin = line.rfind('_', end - 1);
        if (end == std::string::npos || begin == std::string::npos) continue;
        steps.push_back(line.substr(begin + 1, end - begin - 1));
    }
    return steps;
}

class RtspLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Before the kit's first call: it reads its settings once.
        setenv("QZOPENSDK_SAFE_CODE", kSafeCode, 1);
        https_ = new qzsim::HttpsSimulator;
        started_ = https_->start(kOpenApiClientType, kSafeCode);
        watch(kIndex);
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onPlayerResult);
        QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onPlayBegan);
        QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(&onReceiveData);
        QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(&onPlayFinished);
    }
    static void TearDownTestSuite()
    {
        QZOpenSDK_Api_UninitOpenApi();
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override
    {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
        }
        ASSERT_TRUE(started_);
        ASSERT_TRUE(dir_.make("qz_e2e_rtsp"));
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        log_set_info("e2e", 1 << 24, 1);
        forget();
        // No P2P configuration: a relay-only device goes straight to the relay.
        https_->sim.setAnswer("/openapi/getServerConfig", answer("OP1009"));
        https_->sim.setAnswer("/openapi/deviceInfo",
                              answer("0", "{\"platForm\":2,\"keyRule\":1,\"port\":37777,\"userName\":\"\","
                                          "\"ability\":\"Talk\",\"password\":\"\"}"));
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
        // A handle lives until the process ends: one for the suite.
        if (handle_ == nullptr) handle_ = QZOpenSDK_VideoPlay_CreateHandle();
        ASSERT_NE(nullptr, handle_);
        ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr));
    }
    void TearDown() override
    {
        if (handle_ != nullptr) {
            QZOpenSDK_VideoPlay_StopRtspReal(handle_);
            QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
        }
        log_set_info("", 0, 2);
        (void)!chdir("/");
    }

    static qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
    {
        qzsim::SimAnswer a;
        a.code = code;
        a.dataJson = data;
        return a;
    }
    // The relay address the service hands out. gst-rtsp-server does not
    // speak the relay's private frame transport, so the address is the
    // loop-back literal, which the obtainer opens with plain interleaved TCP.
    static void relayTo(const testsupport::GstRtspServer& server)
    {
        https_->sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\":\"" + server.url() + "\"}"));
    }
    int play() { return QZOpenSDK_VideoPlay_PlayRtspReal(handle_, "tok", "SN1", "userkey", 1, 1); }
    // Waits until the play began and the stand-in decoded pictures.
    bool playing(int plays)
    {
        return waitUntil([&] { return began() >= plays; }) && waitUntil([] { return testsupport::openPortFrames(true) >= 25; });
    }
    std::string log() { return readText((dir_.path() / "log" / "e2e_0.log").string()); }

    static qzsim::HttpsSimulator* https_;
    static bool started_;
    testsupport::TempDir dir_;
    static void* handle_;
};

qzsim::HttpsSimulator* RtspLive::https_ = nullptr;
bool RtspLive::started_ = false;
void* RtspLive::handle_ = nullptr;

TEST_F(RtspLive, PlaysStopsAndPlaysAgainOnTheSameHandle)
{
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    relayTo(server);
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(1)) << testing::PrintToString(results()) << " decoded " << testsupport::openPortFrames(true);
    EXPECT_GT(bytes(), 0);
    // The PLAY answer is the one result so far.
    const std::string playAnswer = std::to_string(kIndex) + "|4|0";
    EXPECT_EQ(std::vector<std::string>{playAnswer}, results());

    const std::vector<std::string> steps = playSteps(log());
    EXPECT_EQ((std::vector<std::string>{"RtspBegin", "RtspDescript", "RtspSetup", "RtspPlay", "PlaySuccess"}), steps)
        << log().substr(0, 4000);
    // An ordinary start logs no error (no FATAL or ERROR line of any logger).
    for (const char* level : {"|ERROR|", "|FATAL|"}) {
        const std::string text = log();
        const size_t at = text.find(level);
        EXPECT_EQ(std::string::npos, at) << text.substr(text.rfind('\n', at) + 1, 300);
    }

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle_));
    ASSERT_TRUE(waitUntil([] { return KXPLAY_TestPortCount() == 0; })) << "the stop closed the port";
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(2)) << testing::PrintToString(results());
    const std::vector<std::string> twice = playSteps(log());
    ASSERT_EQ(10u, twice.size()) << testing::PrintToString(twice);
    EXPECT_EQ("RtspBegin", twice[5]);
    EXPECT_EQ("PlaySuccess", twice[9]);
}

// A snapshot during live play is the picture on the wire: the server sends a
// still picture, so any frame ffmpeg decodes from the same address is the
// reference.
TEST_F(RtspLive, SnapshotDuringPlayMatchesFfmpegsDecode)
{
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.launch =
        "( videotestsrc is-live=true pattern=circular ! video/x-raw,width=320,height=240,framerate=25/1 "
        "! x264enc tune=zerolatency ! rtph264pay name=pay0 pt=96 )";
    ASSERT_TRUE(server.start(options));
    relayTo(server);
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_SnapShot(handle_, "before.jpg")) << "nothing plays yet";
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(1)) << testing::PrintToString(results());
    const std::string snap = (dir_.path() / "snap.jpg").string();
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_SnapShot(handle_, nullptr));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_SnapShot(handle_, snap.c_str()));
    int w = 0, h = 0;
    ASSERT_TRUE(testsupport::probeSize(snap, &w, &h));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
    // ffmpeg's picture once its decoder has settled (past the first frames).
    const std::string reference = (dir_.path() / "reference.png").string();
    testsupport::capture("ffmpeg -nostdin -v error -y -rtsp_transport tcp -i '" + server.url() +
                         "' -vf \"select=gte(n\\,10)\" -frames:v 1 '" + reference + "' 2>&1");
    ASSERT_TRUE(testsupport::probeSize(reference, &w, &h)) << "ffmpeg read no picture";
    const std::string out = testsupport::capture(
        "ffmpeg -nostdin -hide_banner -i '" + snap + "' -i '" + reference +
        "' -lavfi \"[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr\" -f null - 2>&1");
    const size_t at = out.find("average:");
    ASSERT_NE(std::string::npos, at) << out;
    const double psnr = atof(out.c_str() + at + 8);
    printf("snapshot PSNR against ffmpeg's decode: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle_));
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_SnapShot(handle_, snap.c_str())) << "nothing plays after the stop";
}

// A local recording during live play: an MP4 that ffprobe reads, with the
// server's H.264 and its G.711 sound as AAC, beginning with a key frame and
// holding the pictures shown while it ran.
TEST_F(RtspLive, RecordingDuringPlayIsAnMp4ThatFfprobeReads)
{
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    relayTo(server);
    const std::string mp4 = (dir_.path() / "live.mp4").string();
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_StartRecord(handle_, mp4.c_str())) << "nothing plays yet";
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(1)) << testing::PrintToString(results());
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_StartRecord(handle_, nullptr));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StartRecord(handle_, mp4.c_str()));
    const long long from = testsupport::openPortFrames(true);
    ASSERT_TRUE(waitUntil([&] { return testsupport::openPortFrames(true) >= from + 75; }));
    // Decoded before the stop, so demultiplexed (and recorded) before it.
    const long long recordedAtLeast = testsupport::openPortFrames(true) - from;
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRecord(handle_));
    const std::string streams = testsupport::capture(
        "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0 '" +
        mp4 + "' 2>&1");
    std::istringstream lines(streams);
    std::string line;
    long long videoFrames = -1;
    long long audioFrames = -1;
    while (std::getline(lines, line)) {
        if (line.compare(0, 11, "h264,video,") == 0) videoFrames = atoll(line.c_str() + 11);
        if (line.compare(0, 10, "aac,audio,") == 0) audioFrames = atoll(line.c_str() + 10);
    }
    EXPECT_GT(audioFrames, 0) << streams;
    // It begins at the last key frame before the start, so it holds at
    // least the pictures shown while it ran.
    EXPECT_GE(videoFrames, recordedAtLeast) << streams;
    const std::string first = testsupport::capture(
        "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 '" +
        mp4 + "' 2>&1");
    EXPECT_EQ("1", first.substr(0, 1)) << first;
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle_));
}

// The column after the last comma of each line of text, one per line.
std::vector<std::string> lastColumns(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && line.back() == ',') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// A recording of what ffmpeg's libx264 makes by default (B-frames, one key
// frame), whose sound begins 2.5 s in, after the first fragment of the file
// went out: both tracks are there with their own start and length, every
// picture shown is in it, decoded in the source's order to the same images.
TEST_F(RtspLive, RecordingWithBFramesAndLateSoundKeepsBothTracks)
{
    const std::string source = (dir_.path() / "late.mkv").string();
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=6 "
                         "-itsoffset 2.5 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3.5 "
                         "-map 0:v -map 1:a -pix_fmt yuv420p -c:v libx264 -c:a pcm_alaw '" + source + "'").c_str()));
    const std::string types = testsupport::capture(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" + source + "' 2>&1");
    ASSERT_NE(std::string::npos, types.find('B')) << "the source has B-frames";
    const long long pictures = static_cast<long long>(lastColumns(types).size());
    ASSERT_EQ(150, pictures) << types;
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    const std::string queue = " ! queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! ";
    options.launch = "( filesrc location=" + source + " ! matroskademux name=d d.video_0" + queue +
                     "h264parse ! rtph264pay name=pay0 pt=96 d.audio_0" + queue + "rtppcmapay name=pay1 pt=8 )";
    ASSERT_TRUE(server.start(options));
    relayTo(server);
    ASSERT_EQ(0, play());
    ASSERT_TRUE(waitUntil([] { return began() >= 1; })) << testing::PrintToString(results());
    const std::string mp4 = (dir_.path() / "late.mp4").string();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StartRecord(handle_, mp4.c_str()));
    // The recording begins at the key frame before its start, here the
    // first picture, so it holds every picture given to the play library.
    // Live input has no end: the decoder keeps the last pictures of a stream
    // with B-frames (two of this one) until told that the input is complete.
    int port = -1;
    ASSERT_TRUE(waitUntil([&] {
        for (int p = 0; p < 256; ++p) {
            KxPortTestState s{};
            if (KXPLAY_TestPortState(p, &s) && s.open && s.framesDecoded >= pictures - 2 && s.bufferedBytes == 0) {
                port = p;
                return true;
            }
        }
        return false;
    })) << testsupport::openPortFrames(true);
    ASSERT_EQ(1, KXPLAY_InputEnd(port));
    KxPortTestState state{};
    ASSERT_TRUE(waitUntil([&] { return KXPLAY_TestPortState(port, &state) && state.framesShown >= pictures; }))
        << state.framesShown;
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRecord(handle_));
    const long long shown = state.framesShown;
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle_));

    // ffprobe: both streams, all pictures, the sound 2.5 s after the first
    // picture for its 3.5 s (28 AAC frames of 128 ms: up to 3.584 s).
    const std::string probed = testsupport::capture(
        "ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames -of csv=p=0 '" + mp4 +
        "' 2>&1");
    EXPECT_NE(std::string::npos, probed.find("video," + std::to_string(shown))) << probed;
    ASSERT_NE(std::string::npos, probed.find("audio,")) << "the late sound has its track\n" << probed;
    // Each stream's first time and end, from its packets.
    std::map<std::string, std::pair<double, double>> span;
    {
        std::istringstream lines(testsupport::capture(
            "ffprobe -v error -show_entries packet=codec_type,pts_time,duration_time -of csv=p=0 '" + mp4 + "' 2>&1"));
        std::string line;
        while (std::getline(lines, line)) {
            char type[16] = {};
            double pts = 0, duration = 0;
            if (sscanf(line.c_str(), "%15[a-z],%lf,%lf", type, &pts, &duration) < 2) continue;
            auto at = span.find(type);
            if (at == span.end()) {
                span[type] = {pts, pts + duration};
            } else {
                at->second.first = std::min(at->second.first, pts);
                at->second.second = std::max(at->second.second, pts + duration);
            }
        }
    }
    ASSERT_EQ(2u, span.size());
    EXPECT_NEAR(6.0, span["video"].second - span["video"].first, 0.05);
    EXPECT_NEAR(2.5, span["audio"].first - span["video"].first, 0.15);
    EXPECT_NEAR(3.55, span["audio"].second - span["audio"].first, 0.2);

    // Presentation order: the pictures' times step as the source's do, and
    // the decoded images are the source's, one for one, key frame first.
    const std::string frames = "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time "
                               "-of csv=p=0 '";
    const std::vector<std::string> want = lastColumns(testsupport::capture(frames + source + "' 2>&1"));
    const std::string gotText = testsupport::capture(frames + mp4 + "' 2>&1");
    const std::vector<std::string> got = lastColumns(gotText);
    ASSERT_EQ(want.size(), got.size()) << gotText;
    EXPECT_EQ("1", gotText.substr(0, 1)) << gotText;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(atof(want[i].c_str()) - atof(want[0].c_str()), atof(got[i].c_str()) - atof(got[0].c_str()), 0.002)
            << "picture " << i << "\n" << gotText;
    }
    const std::string md5 = "ffmpeg -nostdin -v error -i '";
    const std::string md5Tail = "' -map 0:v -f framemd5 - 2>&1";
    EXPECT_EQ(lastColumns(testsupport::capture(md5 + source + md5Tail)),
              lastColumns(testsupport::capture(md5 + mp4 + md5Tail)));

    // GStreamer's demultiplexer: both tracks over the same spans.
    if (testsupport::haveGstPython()) {
        const std::string gst = testsupport::capture("/usr/bin/python3 " + testsupport::peerScriptDir() +
                                                     "/gst_demux_read.py --keys --times qtdemux '" + mp4 + "' 2>&1");
        long long count = 0, keys = 0;
        double first = -1, end = -1;
        const size_t v = gst.find("stream video/x-h264 ");
        ASSERT_NE(std::string::npos, v) << gst;
        ASSERT_EQ(4, sscanf(gst.c_str() + v + 20, "%lld %lld %lf %lf", &count, &keys, &first, &end)) << gst;
        EXPECT_EQ(shown, count) << gst;
        EXPECT_EQ(1, keys) << gst;
        EXPECT_NEAR(6.0, end - first, 0.05) << gst;
        const double videoFirst = first;
        const size_t a = gst.find("stream audio/mpeg ");
        ASSERT_NE(std::string::npos, a) << gst;
        ASSERT_EQ(4, sscanf(gst.c_str() + a + 18, "%lld %lld %lf %lf", &count, &keys, &first, &end)) << gst;
        EXPECT_NEAR(2.5, first - videoFirst, 0.15) << gst;
        EXPECT_NEAR(3.55, end - first, 0.2) << gst;
        EXPECT_EQ(std::string::npos, gst.find("warning ")) << gst;
    }
}

// The recording process of the test below: plays the server named in the
// environment, records into the file named there and prints how many
// pictures were decoded since the recording began, every 25, until killed.
TEST_F(RtspLive, RecordingChild)
{
    const char* url = getenv("QZ_E2E_RECORD_URL");
    const char* file = getenv("QZ_E2E_RECORD_FILE");
    if (url == nullptr || file == nullptr) GTEST_SKIP() << "run by RecordingSurvivesKill9";
    https_->sim.setAnswer("/openapi/transferStream", answer("0", std::string("{\"url\":\"") + url + "\"}"));
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(1)) << testing::PrintToString(results());
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StartRecord(handle_, file));
    const long long from = testsupport::openPortFrames(true);
    // Ends on its own only if the test that started it went away.
    for (long long next = 25; next <= 25 * 60 * 5; next += 25) {
        ASSERT_TRUE(waitUntil([&] { return testsupport::openPortFrames(true) >= from + next; }));
        printf("mark %lld recorded %lld\n", next / 25, testsupport::openPortFrames(true) - from);
        fflush(stdout);
    }
}

// A recording whose process is killed with SIGKILL: the file still opens in
// ffprobe and holds all but the last seconds of what was shown, from a key
// frame on.
TEST_F(RtspLive, RecordingSurvivesKill9)
{
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    const std::string mp4 = (dir_.path() / "killed.mp4").string();
    setenv("QZ_E2E_RECORD_URL", server.url().c_str(), 1);
    setenv("QZ_E2E_RECORD_FILE", mp4.c_str(), 1);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    testsupport::ChildProcess child;
    fflush(nullptr);
    const bool started = child.start({self, "--gtest_filter=RtspLive.RecordingChild"});
    unsetenv("QZ_E2E_RECORD_URL");
    unsetenv("QZ_E2E_RECORD_FILE");
    ASSERT_TRUE(started);
    // Six seconds of pictures shown since the recording began.
    const std::string mark = child.readUntil("mark 6 recorded ");
    ASSERT_FALSE(mark.empty()) << child.output();
    const long long recorded = atoll(mark.c_str() + mark.find("recorded ") + 9);
    ASSERT_EQ(0, kill(child.pid(), SIGKILL));
    EXPECT_EQ(-1, child.wait());
    const std::string streams = testsupport::capture(
        "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,nb_read_frames -of csv=p=0 '" +
        mp4 + "' 2>&1");
    std::istringstream lines(streams);
    std::string line;
    long long videoFrames = -1;
    long long audioFrames = -1;
    while (std::getline(lines, line)) {
        if (line.compare(0, 11, "h264,video,") == 0) videoFrames = atoll(line.c_str() + 11);
        if (line.compare(0, 10, "aac,audio,") == 0) audioFrames = atoll(line.c_str() + 10);
    }
    // Fragments go out about every second; at most the last two are lost.
    EXPECT_GE(videoFrames, recorded - 50) << streams;
    EXPECT_GT(audioFrames, 0) << streams;
    const std::string first = testsupport::capture(
        "ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 '" +
        mp4 + "' 2>&1");
    EXPECT_EQ("1", first.substr(0, 1)) << first;
    if (testsupport::haveGstPython()) {
        const std::string gst = testsupport::capture("/usr/bin/python3 " + testsupport::peerScriptDir() +
                                                     "/gst_demux_read.py qtdemux '" + mp4 + "' 2>&1");
        const size_t at = gst.find("stream video/x-h264 ");
        ASSERT_NE(std::string::npos, at) << gst;
        EXPECT_GE(atoll(gst.c_str() + at + 20), recorded - 50) << gst;
    }
}

// A device record by file name through the relay: the service is asked for
// the record's playback path, and the relay address it answers (here
// gst-rtsp-server serving an ffmpeg-made record under that path) plays.
TEST_F(RtspLive, DeviceRecordByFileNamePlaysFromThePlaybackPath)
{
    const std::string record = (dir_.path() / "rec.mp4").string();
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 "
                         "-pix_fmt yuv420p -c:v libx264 '" + record + "'").c_str()));
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.mount = "/playback/2024/a%20b.dav";
    options.launch = "( filesrc location=" + record + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )";
    ASSERT_TRUE(server.start(options));
    https_->sim.setAnswer("/openapi/transferStream", answer("0", "{\"url\":\"" + server.url() + "\"}"));
    https_->sim.clearRequests();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(handle_, "tok", "SN1", "userkey", "2024/a b.dav", 0));
    ASSERT_TRUE(waitUntil([] { return began() >= 1; })) << testing::PrintToString(results());
    ASSERT_TRUE(waitUntil([] { return testsupport::openPortFrames(true) >= 60; })) << testsupport::openPortFrames(true);
    bool asked = false;
    for (const qzsim::SimRequest& r : https_->sim.requests()) {
        if (r.path == "/openapi/transferStream") {
            asked = true;
            EXPECT_NE(std::string::npos, r.paramsJson.find("\"streamPath\":\"/playback/2024/a%20b.dav\""))
                << r.paramsJson;
        }
    }
    EXPECT_TRUE(asked);
    ASSERT_FALSE(results().empty());
    EXPECT_EQ(std::to_string(kIndex) + "|4|0", results().front());
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopDeviceRecord(handle_));
}

// A device record played from an offset and then seeked, both to a time
// between key frames of ffmpeg's record with B-frames: the server starts at
// the key frame before, and the window shows first ffmpeg's picture of the
// asked time (after the seek, as far as the server's answer tells), then the
// later ones in order.
TEST_F(RtspLive, DeviceRecordStartAndSeekShowThePictureOfTheAskedTimeFirst)
{
    const std::string record = (dir_.path() / "rec.mp4").string();
    ASSERT_EQ(0, system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 10 "
                         "-pix_fmt yuv420p -c:v libx264 -g 50 '" + record + "'").c_str()));
    testsupport::FfmpegPictures frames;
    ASSERT_TRUE(frames.load(record, (dir_.path() / "rec.yuv").string(), 160, 120));
    ASSERT_EQ(250u, frames.count());
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.mount = "/playback/seek.dav";
    options.launch = "( filesrc location=" + record + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )";
    ASSERT_TRUE(server.start(options));
    relayTo(server);

    testsupport::ShownPictures pictures;
    ASSERT_EQ(1, KxRenderSink_Register(pictures.sink()));
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, pictures.sink()));
    const auto shownFrom = [&](int first) {
        for (int i : frames.indexesOf(pictures.luma())) {
            if (i >= first) return true;
        }
        return false;
    };
    // Offset 3 s: the server starts at 2 s.
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(handle_, "tok", "SN1", "userkey", "seek.dav", 3));
    ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 1; })) << testing::PrintToString(results());
    // 7 s: the server starts at 6 s.
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_Seek(handle_, 7));
    ASSERT_TRUE(waitUntil([&] { return shownFrom(175 + 25); }))
        << testing::PrintToString(frames.indexesOf(pictures.luma()));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopDeviceRecord(handle_));
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle_);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle_, kIndex, nullptr));
    ASSERT_EQ(1, KxRenderSink_Unregister(pictures.sink()));

    const std::vector<int> shown = frames.indexesOf(pictures.luma());
    // From the offset until the seek: 75 on, all before the key frame at 6 s.
    size_t at = 0;
    while (at < shown.size() && shown[at] == 75 + static_cast<int>(at) && shown[at] < 150) ++at;
    ASSERT_GE(at, 1u) << "shown " << testing::PrintToString(shown);
    // gst-rtsp-server's answer to a seek names where its media already is,
    // which can be a frame or two after the key frame it sent first.
    std::vector<int> after(shown.begin() + static_cast<long>(at), shown.end());
    ASSERT_GE(after.size(), 26u) << "shown " << testing::PrintToString(shown);
    after.resize(26);
    const int first = after[0] >= 173 && after[0] < 175 ? after[0] : 175;
    std::vector<int> want;
    for (int i = first; i <= first + 25; ++i) want.push_back(i);
    EXPECT_EQ(want, after) << "shown " << testing::PrintToString(shown);
}

// The server goes away during play: the application hears of it once, and a
// new play (the relay hands out the new server) succeeds.
TEST_F(RtspLive, ServerRestartDuringPlay)
{
    std::unique_ptr<testsupport::GstRtspServer> server(new testsupport::GstRtspServer);
    ASSERT_TRUE(server->start());
    relayTo(*server);
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(1)) << testing::PrintToString(results());
    const std::string playAnswer = std::to_string(kIndex) + "|4|0";
    const std::string failed = std::to_string(kIndex) + "|1|0";
    ASSERT_TRUE(waitUntil([&] { return results().size() == 1; }));
    server->stop();
    ASSERT_TRUE(waitUntil([&] { return results().size() >= 2; }));
    // Give a second report, were there one, the time to come.
    server.reset(new testsupport::GstRtspServer);
    ASSERT_TRUE(server->start());
    relayTo(*server);
    EXPECT_EQ((std::vector<std::string>{playAnswer, failed}), results());

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(handle_));
    ASSERT_EQ(0, play());
    ASSERT_TRUE(playing(2)) << testing::PrintToString(results());
    ASSERT_TRUE(waitUntil([&] { return results().size() >= 3; }));
    EXPECT_EQ((std::vector<std::string>{playAnswer, failed, playAnswer}), results());
}

}  // namespace
