// Multicast as a viewer gets it: the RTSP server started through the
// stream-app facade over the simulated device, with the device's own
// configuration read through the configuration supplier (its default
// multicast groups), played by real clients inside a private network
// namespace whose loopback carries the groups.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_config/config_supplier.h"
#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// The server as the application starts it, with Digest logins. Made inside
// the namespace only, so the outer run of a test starts nothing.
class FacadeServer {
public:
    FacadeServer() {
        EXPECT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        CConfigSupplier::resetDefaultsForTest();
        qzsim::SimDeviceSpec spec;
        spec.channels = 2;
        spec.extraDefinition["SerialNumber"] = "SIM0001";
        m_device.reset(new qzsim::SimDevice(spec));
        qzsim::giveStreamsSound(*m_device, 0, true);
        // The encoder document the supplier reads.
        Json::Value encode(Json::arrayValue);
        for (Json::ArrayIndex channel = 0; channel < 2; ++channel) {
            encode[channel]["MainFormat"][0]["VideoEnable"] = true;
            encode[channel]["MainFormat"][0]["AudioEnable"] = true;
        }
        m_device->config().setReadConfig("Encode", encode);
        Json::Value ntp;
        ntp["TimeZone"] = 0;
        m_device->config().setConfig("NTP", ntp);
        m_supplier = CConfigSupplier::create();
        EXPECT_NE(nullptr, m_supplier);
        CRtspServiceLoader::instance().setConfigSupplier(m_supplier);

        m_users.addUser("admin", "s3cretPw", {"Monitor_01", "Monitor_02"});
        // The device's RTSP document names the port; the one given here is
        // only the fallback.
        m_port = qzsim::startLoopbackRtspServer(18554, kAuthDigest);
        m_started = m_port != 0;
        EXPECT_TRUE(m_started);
        EXPECT_EQ(554, m_port);
    }
    ~FacadeServer() {
        CStreamApp* app = CStreamApp::instance();
        EXPECT_TRUE(app->StopSvr(true, true));
        CStreamApp::setServer(nullptr);
        CRtspServiceLoader::instance().setConfigSupplier(nullptr);
        if (m_supplier != nullptr) m_supplier->destroy();
        m_device.reset();
        CConfigSupplier::resetDefaultsForTest();
        // Logins leave their user-manager clients for the framework's sweep.
        Ravud::CTestClock clock;
        clock.advanceMillis(301 * 1000);
        Component::CClientInstanceList::instance()->removeIdleClientInstance();
    }
    bool started() const { return m_started; }
    qzsim::SimDevice& device() { return *m_device; }
    std::string url(const std::string& credentials, const char* query) const {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(m_port) + "/cam/realmonitor?" + query;
    }

private:
    std::unique_ptr<qzsim::SimDevice> m_device;
    CConfigSupplier* m_supplier = nullptr;
    qzsim::SimUserManager m_users{"Login to SIM0001"};
    int m_port = 0;
    bool m_started = false;
};

// Bytes in a file so far; 0 when it is not there yet.
uintmax_t sizeOf(const std::filesystem::path& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

class RtspServerMulticastE2E : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) {
            const std::string all = m_log.all();
            const size_t part = 20000;
            std::fprintf(stderr, "server log:\n%s\n...\n%s\n", all.substr(0, part).c_str(),
                         all.size() > 2 * part ? all.substr(all.size() - part).c_str() : "");
        }
    }
    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_INFO};
};

// Three players of one stream with Digest credentials (two ffmpeg, one
// rtspsrc) ask for multicast: they share one multicast channel and one start
// of its source, and each records what it received from the device's default
// groups, which ffprobe and GStreamer read back. The channel is freed once
// the last one has left.
TEST_F(RtspServerMulticastE2E, PlayedByPeersFromOneSource) {
    RUN_IN_PRIVATE_NETNS();
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe") ||
        !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or gst-launch-1.0 not installed");
    }
    FacadeServer server;
    ASSERT_TRUE(server.started());
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_server_mcast"));
    const char* query = "channel=1&subtype=0&unicast=false";
    const std::string location = server.url("admin:s3cretPw@", query);
    CRtspMulticastService* service = CRtspMulticastService::instance();
    ASSERT_EQ(0u, service->channelCount());
    m_log.clear();

    // ffmpeg stops on "q" at its standard input and closes its file.
    const std::filesystem::path recordings[] = {dir.path() / "ffmpeg0.mkv", dir.path() / "ffmpeg1.mkv",
                                                dir.path() / "rtspsrc.mkv"};
    testsupport::ChildProcess ffmpeg[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ffmpeg[i].start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport",
                                     "udp_multicast", "-i", location, "-map", "0:v", "-map", "0:a", "-c", "copy",
                                     "-flush_packets", "1", recordings[i].string()},
                                    testsupport::ChildProcess::kStderr, true));
    }
    // rtspsrc ends on SIGINT with an end of stream (-e), so its file is whole.
    testsupport::ChildProcess gst;
    ASSERT_TRUE(gst.start({"gst-launch-1.0", "-e", "rtspsrc", "location=" + server.url("", query),
                           "protocols=udp-mcast", "user-id=admin", "user-pw=s3cretPw", "!", "rtph264depay", "!",
                           "h264parse", "!", "matroskamux", "!", "filesink", "buffer-mode=2",
                           "location=" + recordings[2].string()},
                          testsupport::ChildProcess::kStdout));
    // Each has recorded a good part of a second before the checks.
    for (const auto& file : recordings) {
        if (!testsupport::waitUntil([&] { return sizeOf(file) > 64 * 1024; })) {
            std::string said;
            for (testsupport::ChildProcess* client : {&ffmpeg[0], &ffmpeg[1], &gst}) {
                client->stop();
                client->readUntil("\x01", std::chrono::seconds(1));
                said += client->output() + "\n";
            }
            FAIL() << file << " " << sizeOf(file) << " bytes\n" << said;
        }
    }
    EXPECT_EQ(3, m_log.count("recv req:PLAY "));
    // One shared channel (with a unicast URL each session would send on its
    // own), and the device's encoders started once.
    EXPECT_EQ(1u, service->channelCount());
    EXPECT_EQ(1, server.device().videoEncoderStats(0, 0).consumers);
    EXPECT_EQ(1, server.device().audioEncoderStats(0, 0).consumers);
    // The groups are the device's defaults: video and audio of the first
    // stream on their ports, in every SETUP answer.
    const std::string log = m_log.all();
    EXPECT_EQ(3, m_log.count("multicast;destination=224.1.2.4;port=40000;ttl=64;")) << log;
    EXPECT_EQ(3, m_log.count("multicast;destination=224.1.2.4;port=40002;ttl=64;")) << log;

    for (auto& client : ffmpeg) {
        EXPECT_TRUE(client.writeInput("q"));
        client.closeInput();
        client.readUntil("\x01");
        EXPECT_EQ(0, client.wait()) << client.output();
    }
    ASSERT_EQ(0, ::kill(gst.pid(), SIGINT));
    EXPECT_NE("", gst.readUntil("Got EOS from element \"pipeline0\"")) << gst.output();
    // What rtspsrc reports while it shuts down after the end of stream is
    // not this test's subject; its file is.
    gst.readUntil("\x01");
    gst.wait();
    // Every player's TEARDOWN ends its session; the last one retires the
    // channel, which its session's end frees.
    EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return service->channelCount() == 0; }));

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(recordings[i].string());
        auto v = testsupport::probeStream(recordings[i].string(), "v:0", "codec_name,width,height,nb_read_frames",
                                          dir.path() / ("v" + std::to_string(i) + ".txt"));
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ("640", v["width"]);
        EXPECT_EQ("360", v["height"]);
        EXPECT_GE(std::atoi(v["nb_read_frames"].c_str()), 10);
        if (i < 2) {
            auto a = testsupport::probeStream(recordings[i].string(), "a:0", "codec_name,sample_rate,nb_read_frames",
                                              dir.path() / ("a" + std::to_string(i) + ".txt"));
            EXPECT_EQ("aac", a["codec_name"]);
            EXPECT_EQ("16000", a["sample_rate"]);
            EXPECT_GT(std::atoi(a["nb_read_frames"].c_str()), 0);
        }
        // GStreamer decodes every recording to its end.
        testsupport::ChildProcess decode;
        ASSERT_TRUE(decode.start({"gst-launch-1.0", "filesrc", "location=" + recordings[i].string(), "!",
                                  "matroskademux", "!", "h264parse", "!", "avdec_h264", "!", "fakesink"},
                                 testsupport::ChildProcess::kStdout));
        EXPECT_NE("", decode.readUntil("Got EOS from element \"pipeline0\"")) << decode.output();
        decode.readUntil("\x01");
        EXPECT_EQ(0, decode.wait()) << decode.output();
    }
}


}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
