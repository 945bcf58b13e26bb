// Channels of other devices relayed through the server as an application
// starts it: channel 5 of a 4-input device comes from gst-rtsp-server (with
// a password), channel 6 from a second instance of our own server (this
// program run with --origin, a device of one input). ffprobe reads each
// relayed channel as it reads its origin, and the device password is in no
// line the server logs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_sources/remote_live_source.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// One program plays two parts: run plainly it is the test program, whose fixture keeps one
// simulated device and one server for the whole suite; run with --origin it is a child process
// that serves until its input ends. A test starts its origins first, writes their ports into the
// device's configuration with configure(), and only then asks the server for a relayed channel.
// probe() turns a URL into ffprobe's text and keyValues() makes two such texts comparable. Both
// parts create the network thread pool before startServer().
const char kUser[] = "relay";
// H.264 with a key frame a second (a relayed session begins at one) and PCMA.
const char kLaunch[] =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency "
    "key-int-max=25 ! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )";
// The first test searches the whole server log for this text, so it has to be a string that no log
// line holds by chance.
const char kPassword[] = "Pw-7xq2-origin";

// Our server on 127.0.0.1 without authentication; the port, 0 on failure.
int startServer()
{
    return qzsim::startLoopbackRtspServer(0, kAuthNone);
}

// The origin: serves until its input ends.
int runOrigin()
{
    // The exit codes tell the failures apart: 2 for the thread pool, 3 for the server.
    if (VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) return 2;
    qzsim::SimDevice device;
    const int port = startServer();
    if (port == 0) return 3;
    std::printf("origin port %d\n", port);
    // Into a pipe stdout is fully buffered. Without the flush the line would stay here while this
    // process blocks in read() and the parent waits for the port.
    std::fflush(stdout);
    char buffer[64];
    // The bytes are thrown away. End of input (0) or an error (-1) ends the loop, which is how the
    // parent asks for a shutdown.
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    // The server stops before the return destroys the local device.
    CStreamApp::instance()->StopSvr(true, true);
    CStreamApp::setServer(nullptr);
    return 0;
}

// Set by main() before the tests run, and used to start this program again as the origin.
std::string selfPath;

// A multimap, because ffprobe repeats each key once per stream. Equal keys keep the order they
// were read in, so comparing two maps also compares the order of the streams. The split is at the
// first '=': "codec_name=h264" gives codec_name and h264, and a line without '=' is dropped.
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

// ffprobe's view of a URL: the streams' facts, and 40 video frames counted.
struct Probe {
    std::string streams;
    std::string video;
};

// Two runs of ffprobe, one after the other. False when a run cannot start or exits with an error;
// the text read so far stays in out, so the caller can print it.
bool probe(const std::string& url, Probe& out)
{
    {
        testsupport::ChildProcess p;
        if (!p.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                      "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "default=nw=1", url}))
            return false;
        // The marker byte does not occur in ffprobe's text, so no match cuts the read short.
        // Reading comes before wait(), as a child blocked on a full pipe would never exit.
        p.readUntil("\x01");
        out.streams = p.output();
        if (p.wait() != 0) return false;
    }
    testsupport::ChildProcess p;
    // A live stream has no end, so the interval stops ffprobe after 40 packets. The count reaches
    // 40 only if every one of them decodes to a picture.
    if (!p.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-read_intervals", "%+#40",
                  "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                  "default=nw=1", url}))
        return false;
    p.readUntil("\x01");
    out.video = p.output();
    return p.wait() == 0;
}

class RtspRelayE2E : public ::testing::Test {
protected:
    // Without ffprobe this returns early and s_device stays null, which SetUp() takes as the sign
    // to skip and TearDownTestSuite() as nothing to stop.
    static void SetUpTestSuite()
    {
        if (!testsupport::haveProgram("ffprobe")) return;
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        // The device's own inputs take request channels 1 to 4, so remote index 0 is asked for as
        // 4 + 0 + 1 = 5 and index 1 as 6.
        spec.channels = 4;
        spec.remoteChannels = 4;
        s_device = new qzsim::SimDevice(spec);
        s_port = startServer();
        ASSERT_NE(0, s_port);
    }
    static void TearDownTestSuite()
    {
        // The server is stopped and unset while the device still exists; the device goes last.
        if (s_device != nullptr) {
            EXPECT_TRUE(CStreamApp::instance()->StopSvr(true, true));
            CStreamApp::setServer(nullptr);
        }
        delete s_device;
        s_device = nullptr;
    }
    void SetUp() override
    {
        if (s_device == nullptr) {
            QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
        }
    }
    void TearDown() override
    {
        // Sessions end some time after their client has gone, hence the wait. One left over would
        // upset the next test's session counts.
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
            << CSvrSessionBase::session_count() << " sessions left";
        if (HasFailure()) {
            const std::string all = m_log.all();
            // Prints the last 30000 characters: a log of 50000 starts at 20000. The size test
            // keeps the unsigned subtraction from wrapping on a shorter log.
            std::fprintf(stderr, "server log:\n%s\n", all.substr(all.size() > 30000 ? all.size() - 30000 : 0).c_str());
        }
    }

    // Remote channel 0 (request channel 5) is the gst device, 1 (request
    // channel 6) our own.
    void configure(int gstPort, int ourPort)
    {
        // The position in this array is the remote channel's index, and "Device" names the entry
        // of RemoteDevice that holds its address and login.
        Json::Value channels(Json::arrayValue);
        const char* names[] = {"gst", "ours"};
        for (const char* name : names) {
            Json::Value c;
            c["Enable"] = true;
            c["Device"] = name;
            c["Channel"] = 0;
            channels.append(c);
        }
        Json::Value devices;
        devices["gst"]["ProtocolType"] = "Rtsp";
        devices["gst"]["Address"] = "127.0.0.1";
        devices["gst"]["HttpPort"] = gstPort;
        devices["gst"]["UserName"] = kUser;
        devices["gst"]["Password"] = kPassword;
        devices["ours"]["ProtocolType"] = "Rtsp";
        devices["ours"]["Address"] = "127.0.0.1";
        devices["ours"]["HttpPort"] = ourPort;
        devices["ours"]["UserName"] = kUser;
        devices["ours"]["Password"] = kPassword;
        s_device->config().setConfig("RemoteChannel", channels);
        s_device->config().setConfig("RemoteDevice", devices);
    }

    static std::string url(const std::string& content)
    {
        return "rtsp://127.0.0.1:" + std::to_string(s_port) + "/" + content;
    }

    // Captured at debug level, so the password check covers the debug lines too. Each test has its
    // own capture.
    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_DEBUG};
    static qzsim::SimDevice* s_device;
    static int s_port;
};

qzsim::SimDevice* RtspRelayE2E::s_device = nullptr;
int RtspRelayE2E::s_port = 0;

TEST_F(RtspRelayE2E, RelayedChannelsReadLikeTheirOrigins)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    testsupport::GstRtspServer gst;
    testsupport::GstRtspServer::Options options;
    options.mount = "/cam/realmonitor";
    options.shared = true;
    options.authUser = kUser;
    options.authPassword = kPassword;
    options.launch = kLaunch;
    ASSERT_TRUE(gst.start(options));
    testsupport::ChildProcess origin;
    // The child's input has to stay open while it serves, since runOrigin() returns when it ends.
    ASSERT_TRUE(origin.start({selfPath, "--origin"}, testsupport::ChildProcess::kStdout, true));
    const int originPort = testsupport::portInLine(origin.readUntil("origin port"));
    ASSERT_NE(0, originPort) << origin.output();
    configure(gst.port(), originPort);

    struct Case {
        const char* name;
        std::string origin;
        std::string relayed;
    } cases[] = {
        {"gst-rtsp-server", gst.url(std::string(kUser) + ":" + kPassword),
         url("cam/realmonitor?channel=5&subtype=0")},
        {"our server", "rtsp://127.0.0.1:" + std::to_string(originPort) + "/cam/realmonitor?channel=1&subtype=0",
         url("cam/realmonitor?channel=6&subtype=0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe direct, relayed;
        ASSERT_TRUE(probe(c.origin, direct)) << direct.streams << direct.video;
        ASSERT_TRUE(probe(c.relayed, relayed)) << relayed.streams << relayed.video;
        const auto d = keyValues(direct.streams);
        const auto r = keyValues(relayed.streams);
        // Checked before the comparison, because two empty or partial outputs would also compare
        // equal.
        ASSERT_EQ(2u, d.count("codec_type")) << direct.streams;
        EXPECT_EQ(d, r) << "origin:\n" << direct.streams << "relayed:\n" << relayed.streams;
        EXPECT_EQ(keyValues(direct.video), keyValues(relayed.video))
            << "origin:\n" << direct.video << "relayed:\n" << relayed.video;
        EXPECT_EQ("40", keyValues(relayed.video).find("nb_read_frames")->second) << relayed.video;
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
    }
    // The log numbers remote channels from 1: request channel 5 is logged as 1, and 6 as 2.
    EXPECT_TRUE(m_log.contains("create remote live stream source ,channel=1, stream=0"));
    EXPECT_TRUE(m_log.contains("create remote live stream source ,channel=2, stream=0"));
    EXPECT_EQ(std::string::npos, m_log.all().find(kPassword)) << "the device's password is never logged";
    // Closing the input must come before wait(), or the origin would go on serving and never exit.
    // Exit code 0 shows that it went through its own shutdown.
    origin.closeInput();
    EXPECT_EQ(0, origin.wait()) << origin.output();
}

// The device's stream lost while a client plays the relayed channel: the
// source's event 4 ends the client's session (from inside the stream's own
// callback), and the source is deleted.
TEST_F(RtspRelayE2E, ALostOriginEndsTheRelayedSession)
{
    if (!testsupport::haveGstRtspServer() || !testsupport::haveProgram("ffmpeg")) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings or ffmpeg");
    }
    testsupport::GstRtspServer gst;
    testsupport::GstRtspServer::Options options;
    options.mount = "/cam/realmonitor";
    options.authUser = kUser;
    options.authPassword = kPassword;
    options.launch = kLaunch;
    ASSERT_TRUE(gst.start(options));
    // Only channel 5 is asked for here, so no second origin is started for channel 6.
    configure(gst.port(), 1);

    testsupport::ChildProcess client;
    ASSERT_TRUE(client.start({"ffmpeg", "-nostdin", "-loglevel", "info", "-rtsp_transport", "tcp", "-i",
                              url("cam/realmonitor?channel=5&subtype=0"), "-f", "null", "-"},
                             testsupport::ChildProcess::kStderr));
    // ffmpeg prints this line, at log level info, once it has opened its input, so the client is
    // known to be connected before the origin is stopped.
    ASSERT_NE("", client.readUntil("Output #0")) << client.output();
    ASSERT_EQ(1, CSvrSessionBase::session_count());
    gst.stop();
    EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
        << "the relayed session ends with its device's stream";
    // Waited for separately: the session count alone does not show that the source object was
    // deleted.
    EXPECT_TRUE(testsupport::waitUntil([] { return CRemoteLiveStreamSource::instances() == 0; }));
    EXPECT_TRUE(m_log.contains("maybe remote streamsource disconnect!"));
    // The exit code is not checked, as only the server's side of the loss is under test.
    client.wait();
    client.stop();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex

int main(int argc, char** argv)
{
    // Decided before GoogleTest starts, so that the child serves and does not run the tests again.
    if (argc > 1 && std::strcmp(argv[1], "--origin") == 0) {
        return Korvex::StreamApp::runOrigin();
    }
    char path[4096];
    // readlink() adds no terminating zero, so the string is built from the returned length. If it
    // fails, argv[0] is used, which may depend on the working directory.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    Korvex::StreamApp::selfPath = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
