// Recordings played back through the server as an application starts it:
// a recording made from an ffmpeg clip, read by the simulated device's
// record source, asked for by file name and by time. Real clients read it
// whole; what they got is compared with the clip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "devicesim_record/clip_recording.h"
#include "devicesim_record/sim_record_stream.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/playback_seek.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// 2026-12-17 10:00:00 UTC.
const uint64_t kRecordStart = 1797501600;
const int kSeconds = 4;

// "key=value" lines of ffprobe's default writer, by section order.
std::multimap<std::string, std::string> keyValues(const std::string& text)
{
    std::multimap<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

class RtspPlaybackE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) return;
        s_dir = new testsupport::TempDir;
        ASSERT_TRUE(s_dir->make("rtsp_playback_e2e"));
        std::filesystem::create_directories(s_dir->path() / "root");
        s_clip = new qzsim::ClipRecording;
        ASSERT_TRUE(qzsim::makeClipRecording(s_dir->path(), kSeconds, kRecordStart, true, *s_clip))
            << testsupport::readText(s_dir->path() / "ffmpeg.txt");
        std::filesystem::rename(s_clip->path, s_dir->path() / "root" / "rec.kav");
        s_clip->path = (s_dir->path() / "root" / "rec.kav").string();
        s_library = new qzsim::SimRecordLibrary;
        s_library->setChannelRecording(0, s_clip->path);

        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        spec.channels = 1;
        s_device = new qzsim::SimDevice(spec);
        PlaybackSourceSettings settings;
        settings.recordingsRoot = (s_dir->path() / "root").string();
        CStreamSourceFactory::setPlaybackSettings(settings);

        s_port = qzsim::startLoopbackRtspServer(0, kAuthNone);
        ASSERT_NE(0, s_port);
    }
    static void TearDownTestSuite()
    {
        if (s_device != nullptr) {
            CStreamApp* app = CStreamApp::instance();
            EXPECT_TRUE(app->StopSvr(true, true));
            CStreamApp::setServer(nullptr);
        }
        delete s_device;
        s_device = nullptr;
        delete s_library;
        s_library = nullptr;
        delete s_clip;
        s_clip = nullptr;
        delete s_dir;
        s_dir = nullptr;
        CStreamSourceFactory::setPlaybackSettings(PlaybackSourceSettings());
    }
    void SetUp() override
    {
        if (s_clip == nullptr) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
        }
    }
    void TearDown() override
    {
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
            << CSvrSessionBase::session_count() << " sessions left";
        if (HasFailure()) {
            const std::string all = m_log.all();
            const size_t part = 20000;
            std::fprintf(stderr, "server log:\n%s\n...\n%s\n", all.substr(0, part).c_str(),
                         all.size() > 2 * part ? all.substr(all.size() - part).c_str() : "");
        }
    }

    static std::string url(const std::string& content)
    {
        return "rtsp://127.0.0.1:" + std::to_string(s_port) + "/" + content;
    }

    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_INFO};
    static testsupport::TempDir* s_dir;
    static qzsim::ClipRecording* s_clip;
    static qzsim::SimRecordLibrary* s_library;
    static qzsim::SimDevice* s_device;
    static int s_port;
};

testsupport::TempDir* RtspPlaybackE2E::s_dir = nullptr;
qzsim::ClipRecording* RtspPlaybackE2E::s_clip = nullptr;
qzsim::SimRecordLibrary* RtspPlaybackE2E::s_library = nullptr;
qzsim::SimDevice* RtspPlaybackE2E::s_device = nullptr;
int RtspPlaybackE2E::s_port = 0;

const char kByTime[] = "cam/playback?channel=1&subtype=0&starttime=2026_12_17_10_00_00";

// ffprobe counts every frame of the recording over the connection, by file
// name and by time; the duration is the described range's.
TEST_F(RtspPlaybackE2E, FfprobeReadsTheWholeRecording)
{
    const std::string duration = std::to_string(s_clip->endUtc - kRecordStart);
    for (const std::string& content : {std::string("rec.kav"), std::string(kByTime)}) {
        SCOPED_TRACE(content);
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-show_entries",
                                 "stream=codec_name,width,height,sample_rate,nb_read_frames:format=duration", "-of",
                                 "default=nw=1", url(content)}));
        probe.readUntil("\x01");
        const std::string out = probe.output();
        ASSERT_EQ(0, probe.wait()) << out;
        const auto kv = keyValues(out);
        auto codecs = kv.equal_range("codec_name");
        ASSERT_EQ(2, std::distance(codecs.first, codecs.second)) << out;
        EXPECT_EQ("h264", codecs.first->second) << out;
        EXPECT_EQ("aac", std::next(codecs.first)->second) << out;
        EXPECT_EQ("320", kv.find("width")->second) << out;
        EXPECT_EQ("240", kv.find("height")->second) << out;
        EXPECT_EQ("44100", kv.find("sample_rate")->second) << out;
        auto counts = kv.equal_range("nb_read_frames");
        ASSERT_EQ(2, std::distance(counts.first, counts.second)) << out;
        EXPECT_EQ(std::to_string(s_clip->videoFrames), counts.first->second) << out;
        EXPECT_EQ(std::to_string(s_clip->audioFrames), std::next(counts.first)->second) << out;
        ASSERT_NE(kv.end(), kv.find("duration")) << out;
        EXPECT_DOUBLE_EQ(std::stod(duration), std::stod(kv.find("duration")->second)) << out;
    }
}

// rtspsrc plays the recording to its end: the session ends by itself when
// the recording does, and the pipeline reaches EOS.
TEST_F(RtspPlaybackE2E, RtspsrcPlaysToTheEnd)
{
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("gst-launch-1.0 not installed");
    }
    for (const char* content : {"rec.kav", kByTime}) {
        SCOPED_TRACE(content);
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"gst-launch-1.0", "rtspsrc", "location=" + url(content), "protocols=tcp", "!",
                                  "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink"},
                                 testsupport::ChildProcess::kStdout));
        EXPECT_NE("", client.readUntil("Got EOS from element \"pipeline0\"")) << client.output();
        client.stop();
    }
}

// Next to the recordings, the device's live stream: ffprobe reads the
// encoder's codec, size and rate from the live URL.
TEST_F(RtspPlaybackE2E, FfprobeReadsTheLiveStreamsFormat)
{
    testsupport::ChildProcess probe;
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-read_intervals",
                             "%+#60", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of", "default=nw=1",
                             url("cam/realmonitor?channel=1&subtype=0")}));
    probe.readUntil("\x01");
    const std::string out = probe.output();
    ASSERT_EQ(0, probe.wait()) << out;
    const auto kv = keyValues(out);
    ASSERT_NE(kv.end(), kv.find("nb_read_frames")) << out;
    EXPECT_EQ("h264", kv.find("codec_name")->second) << out;
    EXPECT_EQ("640", kv.find("width")->second) << out;
    EXPECT_EQ("360", kv.find("height")->second) << out;
    EXPECT_EQ("25/1", kv.find("r_frame_rate")->second) << out;
    // Every packet read is a whole picture.
    EXPECT_EQ("60", kv.find("nb_read_frames")->second) << out;
}

Json::Value encodeConfig(bool audio)
{
    Json::Value streams(Json::arrayValue);
    for (int stream = 0; stream < 2; ++stream) {
        Json::Value e;
        e["VideoEnable"] = true;
        e["AudioEnable"] = audio;
        e["Audio"]["Mix"] = false;
        e["Audio"]["Channels"].append(0);
        streams.append(e);
    }
    return streams;
}

// The picture size a client reads follows the encode configuration: after
// a change, the next client gets the new size and no audio track.
TEST_F(RtspPlaybackE2E, ClientsAfterAnEncodeChangeGetTheNewSize)
{
    const std::string live = url("cam/realmonitor?channel=1&subtype=0");
    struct Step {
        qzsim::SimVideoFormat format;
        bool audio;
        const char* width;
        const char* height;
        size_t streams;
    } steps[] = {
        {qzsim::SimVideoFormat{}, true, "640", "360", 2},
        {qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 352, 288, 25, 25, 300000, 4096}, false, "352", "288", 1},
        {qzsim::SimVideoFormat{}, true, "640", "360", 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.width);
        s_device->setVideoFormat(0, 0, step.format);
        s_device->setEncodeConfig(0, encodeConfig(step.audio));
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                 "stream=codec_type,width,height", "-of", "default=nw=1", live}));
        probe.readUntil("\x01");
        const std::string out = probe.output();
        ASSERT_EQ(0, probe.wait()) << out;
        const auto kv = keyValues(out);
        EXPECT_EQ(step.streams, kv.count("codec_type")) << out;
        ASSERT_NE(kv.end(), kv.find("width")) << out;
        EXPECT_EQ(step.width, kv.find("width")->second) << out;
        EXPECT_EQ(step.height, kv.find("height")->second) << out;
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
    }
}

// An encode change while a client plays: the description changes, that
// client's session ends (on the encoder's thread, inside the source's own
// event: the data source and the source go once the event is done), and the
// next client gets the new picture size.
TEST_F(RtspPlaybackE2E, EncodeChangeGivesClientsTheNewSize)
{
    const std::string live = url("cam/realmonitor?channel=1&subtype=0");
    s_device->setEncodeConfig(0, encodeConfig(true));
    const std::string file = (s_dir->path() / "before.mkv").string();
    testsupport::ChildProcess client;
    ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport", "tcp", "-i",
                              live, "-map", "0:v", "-c", "copy", file},
                             testsupport::ChildProcess::kStderr));
    // Pictures reached the file (about a second of them) before the change.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        return !error && size >= 64 * 1024;
    }));
    s_device->setVideoFormat(0, 0, qzsim::SimVideoFormat{qzsim::SimVideoCodec::kH264, 352, 288, 25, 25, 300000, 4096});
    s_device->setEncodeConfig(0, encodeConfig(false));
    // The server ends the session: ffmpeg ends by itself.
    client.readUntil("\x01");
    client.wait();
    auto before = testsupport::probeStream(file, "v:0", "width,height", s_dir->path() / "before.txt");
    EXPECT_EQ("640", before["width"]);
    EXPECT_EQ("360", before["height"]);

    testsupport::ChildProcess probe;
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                             "stream=codec_type,width,height", "-of", "default=nw=1", live}));
    probe.readUntil("\x01");
    const std::string out = probe.output();
    ASSERT_EQ(0, probe.wait()) << out;
    const auto kv = keyValues(out);
    EXPECT_EQ(1u, kv.count("codec_type")) << out;  // no audio any more
    EXPECT_EQ("352", kv.find("width")->second) << out;
    EXPECT_EQ("288", kv.find("height")->second) << out;

    s_device->setVideoFormat(0, 0, qzsim::SimVideoFormat{});
    s_device->setEncodeConfig(0, encodeConfig(true));
}

// The kit's RTSP playback player on a recording with B-frames and a key
// frame every two seconds, from a start time and with a seek between key
// frames: the record source starts at the key frame before, the server's
// answer says where, and the window shows first ffmpeg's picture of the
// asked time.
TEST_F(RtspPlaybackE2E, KitPlayerShowsThePictureOfTheAskedTimeFirst)
{
    const std::filesystem::path dir = s_dir->path() / "gop2";
    std::filesystem::create_directories(dir);
    qzsim::ClipRecording clip;
    ASSERT_TRUE(qzsim::makeClipRecording(dir, 8, kRecordStart, false, clip, 50))
        << testsupport::readText(dir / "ffmpeg.txt");
    std::filesystem::rename(clip.path, s_dir->path() / "root" / "gop2.kav");
    std::vector<double> keys;
    for (const auto& k : clip.keys) keys.push_back(k.second);
    ASSERT_EQ((std::vector<double>{0, 2, 4, 6}), keys);
    testsupport::FfmpegPictures frames;
    ASSERT_TRUE(frames.load(clip.clip, (dir / "clip.yuv").string(), 320, 240));
    ASSERT_EQ(200u, frames.count());

    for (const testsupport::PlaybackSeekCase c :
         {testsupport::PlaybackSeekCase{3, -1, 75, 25}, testsupport::PlaybackSeekCase{0, 5, 125, 25}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " seek " << c.seek);
        std::vector<int> shown;
        ASSERT_TRUE(testsupport::playRtspRecord(url("gop2.kav"), c, frames, &shown));
        EXPECT_TRUE(testsupport::firstShownIsTheAskedOne(shown, c, c.seek / 2 * 50));
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
