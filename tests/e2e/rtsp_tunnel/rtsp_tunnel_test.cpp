// RTSP tunnelled in HTTP through the server as an application starts it (the
// stream-app facade, the service loader with its default sessions and
// sources, the simulated device's encoders): ffmpeg and GStreamer play a
// channel through the tunnel, with and without Digest credentials; what
// ffmpeg recorded is read back with ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <poll.h>

#include "component/client.h"
#include "infra/base64.h"
#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Sets the same type for all three entries. The ASSERT inside returns from this helper only, so on
// a failure the calling test is marked failed but still runs on.
void setAuth(int type) {
    CStreamApp* app = CStreamApp::instance();
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        ASSERT_TRUE(app->setConfig(id, &type));
    }
}

// Only the tunnel's entry asks for credentials.
void setTunnelAuth(int type) {
    // setConfig takes the value by address, so the constant needs a variable of its own.
    const int none = kAuthNone;
    CStreamApp* app = CStreamApp::instance();
    ASSERT_TRUE(app->setConfig(RtspSvrConfigRtspAuthType, &none));
    ASSERT_TRUE(app->setConfig(RtspSvrConfigOnvifAuthType, &none));
    ASSERT_TRUE(app->setConfig(RtspSvrConfigRtspOverHttpAuthType, &type));
}

// The server and the device are built once and shared by all tests here, so a test that changes
// the configuration has to put it back before it ends.
class RtspTunnelE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        spec.channels = 1;
        spec.extraDefinition["SerialNumber"] = "SIM0001";
        s_device = new qzsim::SimDevice(spec);
        // The tests rely on an audio track: ffmpeg's "-map 0:a" ends in an error when the input
        // has none, and the ffprobe test expects an aac stream.
        qzsim::giveStreamsSound(*s_device, 0, true);
        // The server reports the port it listens on, with 0 for failure; url() and RawTunnel both
        // use the stored value.
        s_port = qzsim::startLoopbackRtspServer(0, kAuthNone);
        ASSERT_NE(0, s_port);
    }
    static void TearDownTestSuite() {
        CStreamApp* app = CStreamApp::instance();
        // The server stops first, because its sources draw on the simulated device, which may be
        // deleted only after that.
        EXPECT_TRUE(app->StopSvr(true, true));
        CStreamApp::setServer(nullptr);
        delete s_device;
        s_device = nullptr;
    }
    // Runs after the test body has returned, so the clients declared there are already destroyed
    // and their connections can wind down during the wait.
    void TearDown() override {
        // Every tunnelled session ends and is deleted (some seconds after
        // its end).
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
            << CSvrSessionBase::session_count() << " sessions left";
        // Also true when the wait just above failed, so left-over sessions print the log too.
        if (HasFailure()) {
            const std::string all = m_log.all();
            const size_t part = 20000;
            // A long log is cut to its two ends: of 50000 characters, 0 to 19999 and 30000 to
            // 49999 are printed. The tail is added only above 40000, so the two parts never
            // overlap.
            std::fprintf(stderr, "server log:\n%s\n...\n%s\n", all.substr(0, part).c_str(),
                         all.size() > 2 * part ? all.substr(all.size() - part).c_str() : "");
        }
    }

    // A fresh capture for each test, since gtest builds a new fixture object every time; as a
    // member it outlives TearDown, which still reads it.
    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_INFO};

    // Credentials go in unchanged, so a caller passes them with the closing "@", as in
    // "user:password@".
    static std::string url(const std::string& scheme = "rtsp", const std::string& credentials = "") {
        return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(s_port) +
               "/cam/realmonitor?channel=1&subtype=0";
    }

    static qzsim::SimDevice* s_device;
    static int s_port;
};

qzsim::SimDevice* RtspTunnelE2E::s_device = nullptr;
int RtspTunnelE2E::s_port = 0;

// ffmpeg records through the tunnel with stream copy; ffprobe reads back
// every picture and the audio.
TEST_F(RtspTunnelE2E, FfmpegRecordsThroughTheTunnel) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_tunnel_e2e"));
    // Used both as ffmpeg's stop count and as the number ffprobe must find, so the two cannot
    // drift apart.
    const int pictures = 50;
    const std::string file = (dir.path() / "tunnel.mkv").string();
    testsupport::ChildProcess client;
    // "-rtsp_transport http" selects the tunnel, and "-c copy" keeps the server's own encoded
    // pictures and sound, so the codecs and sizes checked below are those that were sent.
    ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport", "http", "-i",
                              url(), "-map", "0:v", "-map", "0:a", "-c", "copy", "-frames:v",
                              std::to_string(pictures), file},
                             testsupport::ChildProcess::kStderr));
    // Byte 1 does not occur in ffmpeg's messages, so nothing matches and the output is gathered to
    // its end before the exit status is taken.
    client.readUntil("\x01");
    ASSERT_EQ(0, client.wait()) << client.output();
    auto v = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir.path() / "v.txt");
    EXPECT_EQ("h264", v["codec_name"]);
    EXPECT_EQ("640", v["width"]);
    EXPECT_EQ("360", v["height"]);
    EXPECT_EQ(std::to_string(pictures), v["nb_read_frames"]);
    auto a = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,nb_read_frames", dir.path() / "a.txt");
    EXPECT_EQ("aac", a["codec_name"]);
    EXPECT_EQ("16000", a["sample_rate"]);
    // Recording stops on the picture count, so the number of audio frames is not fixed; some must
    // be there. An empty count becomes 0 in atoi and fails.
    EXPECT_GT(std::atoi(a["nb_read_frames"].c_str()), 0);
}

// ffprobe over the tunnel lists the channel's two streams.
TEST_F(RtspTunnelE2E, FfprobeListsTheStreamsThroughTheTunnel) {
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    testsupport::ChildProcess probe;
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "http", "-show_entries",
                             "stream=codec_type,codec_name", "-of", "csv=p=0", url()}));
    probe.readUntil("\x01");
    const std::string out = probe.output();
    ASSERT_EQ(0, probe.wait()) << out;
    // ffprobe prints the fields in its own order, codec_name before codec_type, whatever the order
    // in "-show_entries"; "p=0" leaves out the section name at the start of each line.
    EXPECT_EQ("h264,video\naac,audio\n", out);
}

// rtspsrc with an rtsph:// address decodes fifty pictures; the pipeline
// ends on its own.
TEST_F(RtspTunnelE2E, RtspsrcDecodesPicturesThroughTheTunnel) {
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("gst-launch-1.0 not installed");
    }
    testsupport::ChildProcess client;
    // The rtsph scheme makes rtspsrc use the HTTP tunnel. After 50 buffers fakesink signals end of
    // stream, which gst-launch reports on standard output, hence kStdout.
    ASSERT_TRUE(client.start({"gst-launch-1.0", "rtspsrc", "location=" + url("rtsph"), "!", "rtph264depay", "!",
                              "h264parse", "!", "avdec_h264", "!", "fakesink", "num-buffers=50"},
                             testsupport::ChildProcess::kStdout));
    EXPECT_NE("", client.readUntil("Got EOS from element \"pipeline0\"")) << client.output();
    client.stop();
}

// With Digest asked for on the tunnel's entry, the right password plays and
// a wrong one is refused, for both clients; the password never reaches the
// log.
TEST_F(RtspTunnelE2E, DigestCredentialsThroughTheTunnel) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or gst-launch-1.0 not installed");
    }
    // Has to live through all logins below and the idle sweep at the end, so it is declared before
    // everything that uses it.
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "secret", {"Monitor_01"});
    setTunnelAuth(kAuthDigest);
    struct Case {
        const char* password;
        bool plays;
    } cases[] = {{"secret", true}, {"wrong", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ffmpeg ") + c.password);
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "http", "-i",
                                  url("rtsp", std::string("admin:") + c.password + "@"), "-map", "0:v",
                                  "-frames:v", "10", "-f", "null", "-"},
                                 testsupport::ChildProcess::kStderr));
        client.readUntil("\x01");
        const int status = client.wait();
        EXPECT_EQ(c.plays, status == 0) << client.output();
        // A non-zero exit alone could come from any fault; the 401 shows that the server turned
        // the login down.
        if (!c.plays) {
            EXPECT_NE(std::string::npos, client.output().find("401")) << client.output();
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rtspsrc ") + c.password);
        testsupport::ChildProcess client;
        // rtspsrc takes the credentials as properties instead of in the address. The captured
        // stream follows the case: the end-of-stream message is on standard output, errors are on
        // standard error.
        ASSERT_TRUE(client.start({"gst-launch-1.0", "rtspsrc", "location=" + url("rtsph"), "user-id=admin",
                                  std::string("user-pw=") + c.password, "!", "rtph264depay", "!", "h264parse", "!",
                                  "avdec_h264", "!", "fakesink", "num-buffers=10"},
                                 c.plays ? testsupport::ChildProcess::kStdout : testsupport::ChildProcess::kStderr));
        if (c.plays) {
            EXPECT_NE("", client.readUntil("Got EOS from element \"pipeline0\"")) << client.output();
        } else {
            client.readUntil("\x01");
            EXPECT_NE(0, client.wait()) << client.output();
        }
        client.stop();
    }
    // A plain RTSP client is not asked: the tunnel's entry alone was set.
    {
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                  url(), "-map", "0:v", "-frames:v", "5", "-f", "null", "-"},
                                 testsupport::ChildProcess::kStderr));
        client.readUntil("\x01");
        EXPECT_EQ(0, client.wait()) << client.output();
    }
    // Checked after the last client, so the log covers accepted and refused logins alike.
    EXPECT_FALSE(m_log.contains("secret"));
    // The server is shared, and the other tests connect without credentials.
    setAuth(kAuthNone);
    EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
    Ravud::CTestClock clock;
    // Moves the clock 301 seconds on, so the clients left behind by the logins count as idle
    // without a real wait.
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

// A tunnel by hand: requests Base64 on the POST, answers read off the GET.
class RawTunnel {
public:
    // The GET goes first and its reply head is awaited before the POST is sent; the equal
    // x-sessioncookie joins the two connections into one tunnel.
    explicit RawTunnel(int port) {
        m_get = connectTo(port);
        m_post = connectTo(port);
        send(m_get, "GET /cam/realmonitor?channel=1&subtype=0 HTTP/1.0\r\nx-sessioncookie: raw1\r\n"
                    "Accept: application/x-rtsp-tunnelled\r\n\r\n");
        (void)readUntil("\r\n\r\n");
        // Drops the HTTP head, so that only RTSP answers collect here from now on.
        m_read.clear();
        send(m_post, "POST /cam/realmonitor?channel=1&subtype=0 HTTP/1.0\r\nx-sessioncookie: raw1\r\n"
                     "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n");
    }
    // Owns both sockets; closing them when the test body ends lets the session finish before
    // TearDown counts.
    ~RawTunnel() {
        ::close(m_get);
        ::close(m_post);
    }
    // The status line of the answer to the request (its CSeq is n).
    std::string ask(const std::string& request, int n, std::string* answer = nullptr) {
        const std::string text = request;
        std::string encoded(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(text.size()))), '\0');
        // The returned count includes the closing zero byte, which must not go on the wire: 3
        // bytes of text give 4 characters and a count of 5, cut back to 4.
        encoded.resize(static_cast<size_t>(
            Utils::base64Encode(&encoded[0], text.data(), static_cast<int>(text.size())) - 1));
        send(m_post, encoded);
        const std::string all = readUntil("CSeq: " + std::to_string(n) + "\r\n");
        // Earlier answers stay in the buffer, so the search finds the last matching CSeq and goes
        // back to the nearest status line. The line end in the pattern keeps "CSeq: 1" from
        // matching "CSeq: 12".
        const size_t cseq = all.rfind("CSeq: " + std::to_string(n) + "\r\n");
        const size_t start = cseq == std::string::npos ? std::string::npos : all.rfind("RTSP/1.0 ", cseq);
        // No answer gives an empty string, which fails the caller's comparison with a status line.
        if (start == std::string::npos) return "";
        if (answer != nullptr) *answer = all.substr(start);
        return all.substr(start, all.find("\r\n", start) - start);
    }

private:
    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    static void send(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Returns all that has been read, whether the text was found, the 30 seconds ran out or the
    // connection closed, so the caller has to search again.
    std::string readUntil(const std::string& needle) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_read.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{m_get, POLLIN, 0};
            // Waits in steps of 100 ms so that the time limit is checked even when nothing
            // arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_get, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            m_read.append(buffer, static_cast<size_t>(n));
        }
        return m_read;
    }
    int m_get = -1;
    int m_post = -1;
    std::string m_read;
};

// The tunnel carries media only inside its GET connection: a SETUP for UDP
// is refused (461) instead of being answered with ports that never receive
// anything.
TEST_F(RtspTunnelE2E, UdpSetupThroughTheTunnelIsRefused) {
    const std::string base = url();
    RawTunnel tunnel(s_port);
    std::string sdp;
    ASSERT_EQ("RTSP/1.0 200 OK", tunnel.ask("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
                                            1, &sdp));
    // Makes sure the description offers the track that the SETUP below names, so a refusal cannot
    // be due to an unknown track.
    const size_t control = sdp.find("a=control:trackID=0");
    ASSERT_NE(std::string::npos, control) << sdp;
    // "RTP/AVP" with client_port asks for UDP; media inside the connection would be "RTP/AVP/TCP"
    // with interleaved channels.
    EXPECT_EQ("RTSP/1.0 461 Unsupported transport",
              tunnel.ask("SETUP " + base + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                         "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n",
                         2));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
