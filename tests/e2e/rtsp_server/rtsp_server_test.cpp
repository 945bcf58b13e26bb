// The RTSP server as an application starts it: the stream-app facade, the
// service loader with its default sessions and sources, the simulated
// device's encoders. Real clients play its channels over TCP and UDP; what
// they received is read back with ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_session/svr_session_base.h"
#include "sslsvr/openssl_session.h"
#include "sslsvr/ssl_svr_standin.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/digest_answer.h"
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

// Puts the same login scheme on all three authentication entries, so a test need not care which of
// them its connection goes through. The server is shared by the whole suite, so a test that
// changes the scheme has to set kAuthNone again before it ends. A failing ASSERT returns from this
// helper only, and the calling test goes on with the failure recorded.
void setAuth(int type) {
    CStreamApp* app = CStreamApp::instance();
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        ASSERT_TRUE(app->setConfig(id, &type));
    }
}

// The fixture shares one simulated device and one running server among its tests, while the
// fixture object itself, and with it the log capture, is new for each test. What a test changes on
// the server (login scheme, URL filters, listen addresses) therefore outlives it, and TearDown
// checks that at least no session is carried over.
class RtspServerE2E : public ::testing::Test {
protected:
    // Runs once before the first test. The device gets its channels and sound before the server
    // starts, so the first client already finds both. A failed ASSERT here ends only this
    // function.
    static void SetUpTestSuite() {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        spec.channels = 2;
        spec.extraDefinition["SerialNumber"] = "SIM0001";
        s_device = new qzsim::SimDevice(spec);
        // The main streams: H.264 and AAC; the extra streams keep G.711 A-law.
        qzsim::giveStreamsSound(*s_device, 0, true);
        // With port 0 the caller leaves the choice of port to the helper, and the returned value
        // is the one the URLs must use; a return of 0 means that no server came up. The loader is
        // then asked for its own port, which shows that it is the loader's listener that answers
        // there.
        s_port = qzsim::startLoopbackRtspServer(0, kAuthNone);
        ASSERT_NE(0, s_port);
        ASSERT_EQ(s_port, CRtspServiceLoader::instance().listenPort());
    }
    // The order matters: the server is stopped while the device still exists, because its sources
    // take their media from that device's encoders. Only after the facade has let go of its server
    // is the device deleted.
    static void TearDownTestSuite() {
        CStreamApp* app = CStreamApp::instance();
        EXPECT_TRUE(app->StopSvr(true, true));
        CStreamApp::setServer(nullptr);
        delete s_device;
        s_device = nullptr;
    }
    // Clients leave at their own pace, so the session count is polled instead of read once. The
    // wait comes before the failure check on purpose: a session that stays behind is itself a
    // failure and so gets the server log printed as well.
    void TearDown() override {
        // Every client's session ends and is deleted.
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }))
            << CSvrSessionBase::session_count() << " sessions left";
        if (HasFailure()) {
            const std::string all = m_log.all();
            // Keeps a long log readable by printing only its two ends: of 50000 characters the
            // first 20000 and the last 20000 appear, with the dots standing for the 10000 between
            // them.
            const size_t part = 20000;
            std::fprintf(stderr, "server log:\n%s\n...\n%s\n", all.substr(0, part).c_str(),
                         all.size() > 2 * part ? all.substr(all.size() - part).c_str() : "");
        }
    }

    // GoogleTest builds a new fixture object for every test, so the capture covers one test only.
    // checkLogins, which plays many clients within one test, clears it between them.
    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_INFO};

    // The credentials go in front of the host exactly as given, so the caller supplies the closing
    // at sign too, as in "user:password@"; an empty string yields a URL without a login. Channels
    // count from 1, and subtype 0 is the main stream, 1 the extra stream.
    static std::string url(int channel, const std::string& credentials = "", int subtype = 0) {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(s_port) +
               "/cam/realmonitor?channel=" + std::to_string(channel) + "&subtype=" + std::to_string(subtype);
    }

    // A member, not a free function, because it needs the fixture's log and URLs; the Digest and
    // the Basic test both run through it.
    void checkLogins(int authType);

    // Static because the suite's set-up and tear-down run without a fixture object. The suite owns
    // the device: set-up creates it, tear-down deletes it and resets the pointer.
    static qzsim::SimDevice* s_device;
    static int s_port;
};

qzsim::SimDevice* RtspServerE2E::s_device = nullptr;
int RtspServerE2E::s_port = 0;

// ffmpeg records a channel with stream copy; ffprobe reads the file back.
TEST_F(RtspServerE2E, FfmpegRecordsBothChannelsOverTcpAndUdp) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or ffprobe not installed");
    }
    // The main stream carries AAC, the extra stream G.711 A-law.
    struct Case {
        const char* transport;
        int subtype;
        // Sizes and rates are kept as text because ffprobe's answers come back as text. Comparing
        // a const char* with a std::string in EXPECT_EQ compares the characters, not the
        // addresses.
        const char* width;
        const char* height;
        const char* audioCodec;
        const char* sampleRate;
    } cases[] = {
        {"tcp", 0, "640", "360", "aac", "16000"},
        {"udp", 0, "640", "360", "aac", "16000"},
        {"tcp", 1, "320", "180", "pcm_alaw", "8000"},
        {"udp", 1, "320", "180", "pcm_alaw", "8000"},
    };
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsp_server_e2e"));
    const int pictures = 50;
    for (const Case& c : cases) {
        // The name, for example "udp1", keeps the files of the four runs apart in the one
        // directory and labels the failures of its run.
        const std::string name = std::string(c.transport) + std::to_string(c.subtype);
        SCOPED_TRACE(name);
        const std::string file = (dir.path() / (name + ".mkv")).string();
        testsupport::ChildProcess client;
        // Both -map options are mandatory selections, so ffmpeg fails if the server offers no
        // video or no audio. Stream copy matters: the file then holds the server's own codecs and
        // sizes, not something ffmpeg encoded. The picture limit makes ffmpeg finish by itself and
        // close the file properly.
        ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_transport",
                                  c.transport, "-i", url(1, "", c.subtype), "-map", "0:v", "-map", "0:a", "-c",
                                  "copy", "-frames:v", std::to_string(pictures), file},
                                 testsupport::ChildProcess::kStderr));
        // The marker is a control character that ffmpeg's messages do not contain, so this does
        // not stop at a match but reads on while the client runs. Reading before waiting also
        // keeps the child from blocking on a full pipe. The other tests use the same idiom.
        client.readUntil("\x01");
        ASSERT_EQ(0, client.wait()) << client.output();
        auto v = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames",
                                          dir.path() / (name + "v.txt"));
        EXPECT_EQ("h264", v["codec_name"]);
        EXPECT_EQ(c.width, v["width"]);
        EXPECT_EQ(c.height, v["height"]);
        // Copying with a limit of 50 pictures has to give exactly 50 in the file. For audio only a
        // count above zero is asked, since how many audio frames fall into that span depends on
        // codec and timing.
        EXPECT_EQ(std::to_string(pictures), v["nb_read_frames"]);
        auto a = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,nb_read_frames",
                                          dir.path() / (name + "a.txt"));
        EXPECT_EQ(c.audioCodec, a["codec_name"]);
        EXPECT_EQ(c.sampleRate, a["sample_rate"]);
        EXPECT_GT(std::atoi(a["nb_read_frames"].c_str()), 0);
    }
}

// ffprobe lists exactly the channel's two streams (the back-channel track a
// client did not ask for is not offered).
TEST_F(RtspServerE2E, FfprobeListsTheChannelsStreams) {
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        testsupport::ChildProcess probe;
        // The csv writer with p=0 leaves out the section names, so each stream becomes one bare
        // line and the whole output can be compared as one string.
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                                 "stream=codec_type,codec_name", "-of", "csv=p=0", url(1)}));
        probe.readUntil("\x01");
        const std::string out = probe.output();
        ASSERT_EQ(0, probe.wait()) << out;
        // ffprobe prints the fields in its own order, codec name before type, whatever order the
        // request had. Comparing the complete text also fails on a third stream or on a swapped
        // track order.
        EXPECT_EQ("h264,video\naac,audio\n", out);
    }
}

// rtsps: the device's TLS server (our stand-in on OpenSSL, with a
// certificate of a throw-away CA made by the openssl command) ends TLS and
// hands the plain connection to the RTSP server; ffprobe plays through it
// and openssl verifies the chain against the CA.
TEST_F(RtspServerE2E, FfprobePlaysOverTls) {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("openssl")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe or openssl not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("rtsps"));
    const std::string d = dir.path().string() + "/";
    // The extension file names the loopback address as an IP subject alternative name. The
    // -verify_ip check below matches against that entry; the address in the common name would not
    // be enough.
    testsupport::writeFile(dir.path() / "ext.cnf",
                           {'s', 'u', 'b', 'j', 'e', 'c', 't', 'A', 'l', 't', 'N', 'a', 'm', 'e', '=', 'I', 'P',
                            ':', '1', '2', '7', '.', '0', '.', '0', '.', '1', '\n'});
    // Makes the self-signed CA. The -nodes option leaves the keys unencrypted, so neither openssl
    // nor the server asks for a passphrase, which would hang a test.
    ASSERT_TRUE(testsupport::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key", "-out",
                                         d + "ca.pem", "-days", "1", "-subj", "/CN=qz throw-away CA"}));
    ASSERT_TRUE(testsupport::runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "srv.key", "-out",
                                         d + "srv.csr", "-subj", "/CN=127.0.0.1"}));
    // The CA signs the server's request. The extensions come from the file passed here, since the
    // request carries no alternative name, and the serial file is created on the spot because a
    // fresh CA has none.
    ASSERT_TRUE(testsupport::runProgram({"openssl", "x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.pem",
                                         "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "srv.pem", "-days",
                                         "1", "-extfile", d + "ext.cnf"}));
    qzplatform::SslSvrSettings settings;
    settings.certificateFile = d + "srv.pem";
    settings.keyFile = d + "srv.key";
    // Called with the plain side of a connection whose TLS has been ended. No bytes have been read
    // from it yet, hence the null buffer and length 0; the RTSP server reads the first request
    // itself.
    settings.handOff = [](int handle) { return CStreamApp::instance()->addNewConnectBuf(handle, nullptr, 0); };
    // The registration has to exist before startSsl is called, and its server's port and
    // connection count are what the test looks at later. As a local it lasts until the test ends,
    // beyond stopSsl.
    qzplatform::SslSvrRegistration tls(settings);

    CStreamApp* app = CStreamApp::instance();
    ListenAddr addr;
    initListenAddr(addr);
    // This IPv6 address comes from the range reserved for documentation, so no interface of the
    // machine has it and listening on it cannot succeed. That forces the fall back to the IPv4
    // address.
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    // No IPv6 listener: the IPv4 one takes over.
    std::snprintf(addr.sslAddrV6, sizeof addr.sslAddrV6, "%s", "2001:db8::1");
    std::snprintf(addr.sslAddrV4, sizeof addr.sslAddrV4, "%s", "127.0.0.1");
    ASSERT_TRUE(app->setConfig(RtspSvrConfigListenAddr, &addr));
    EXPECT_EQ(-1, app->startSsl(0, 0));  // no port
    const int port = qzsim::freeLoopbackPort();
    ASSERT_EQ(0, app->startSsl(0, port));
    ASSERT_EQ(port, tls.server().port());

    // The second row is the counter-check: without the CA file the same server must be rejected,
    // which shows that the first row passes because of the chain and not because openssl accepts
    // anything.
    struct Verify {
        bool withCa;
        bool ok;
    } verifies[] = {{true, true}, {false, false}};
    for (const Verify& v : verifies) {
        SCOPED_TRACE(v.withCa ? "with the CA" : "without the CA");
        // By default s_client reports a verification error and carries on; -verify_return_error
        // turns it into a failed handshake and a non-zero exit status, which is what the loop
        // compares.
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-verify_return_error", "-verify_ip", "127.0.0.1", "-brief"};
        if (v.withCa) argv.insert(argv.end(), {"-CAfile", d + "ca.pem"});
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start(argv, testsupport::ChildProcess::kStderr, true));
        // With its input at an end s_client leaves after the handshake instead of waiting for
        // something to send.
        client.closeInput();
        client.readUntil("\x01");
        EXPECT_EQ(v.ok, client.wait() == 0) << client.output();
    }

    testsupport::ChildProcess probe;
    // No transport option is needed here, since with rtsps the media travel inside the TLS
    // connection itself.
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                             "csv=p=0", "rtsps://127.0.0.1:" + std::to_string(port) +
                                            "/cam/realmonitor?channel=1&subtype=0"}));
    probe.readUntil("\x01");
    const std::string out = probe.output();
    EXPECT_EQ(0, probe.wait()) << out;
    EXPECT_EQ("h264,video\naac,audio\n", out);

    // A web server sharing its TLS port: it completes TLS itself, reads
    // ffprobe's first request, learns from the facade that it is the media
    // server's and hands the connection, TLS session and all, to the loader,
    // which passes it to the running TLS server.
    {
        // From here the test plays the web server: it holds its own TLS context with the same
        // certificate and key, separate from the TLS server that startSsl brought up.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_chain_file(ctx, (d + "srv.pem").c_str()));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, (d + "srv.key").c_str(), SSL_FILETYPE_PEM));
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port is left at 0, so the kernel picks a free one, and getsockname below reads it
        // back into the same structure for the URL. Listening starts before ffprobe does, so its
        // connect cannot be refused.
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, ::listen(listener, 4));
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length));
        testsupport::ChildProcess shared;
        ASSERT_TRUE(shared.start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                                  "csv=p=0", "rtsps://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                                                 "/cam/realmonitor?channel=1&subtype=0"}));
        // Bounds the wait to 20 seconds; accept4 on its own would block for good if ffprobe ended
        // before connecting.
        ASSERT_TRUE(testsupport::waitReadable(listener, 20000));
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(c, 0);
        SSL* ssl = SSL_new(ctx);
        // SSL_new holds its own reference to the context, so the test's can go at once and no
        // later early return has to free it.
        SSL_CTX_free(ctx);
        ASSERT_NE(nullptr, ssl);
        ASSERT_EQ(1, SSL_set_fd(ssl, c));
        ASSERT_EQ(1, SSL_accept(ssl));
        std::string first;
        char buf[1024];
        // The first pass asks with no bytes at all and gets a non-zero answer, which starts the
        // reading. Each round appends what TLS delivered and asks again with everything so far,
        // until 0 says that the request is the media server's. The request may thus arrive in
        // several pieces.
        while (app->checkProtocol(first.data(), static_cast<int>(first.size())) != 0) {
            // The handshake may have read the request already.
            ASSERT_TRUE(SSL_has_pending(ssl) == 1 || testsupport::waitReadable(c, 20000))
                << "have " << first.size() << ": " << first << "\nffprobe: " << shared.output();
            const int n = SSL_read(ssl, buf, sizeof buf);
            ASSERT_GT(n, 0);
            first.append(buf, static_cast<size_t>(n));
        }
        std::shared_ptr<VarEdovuradi::CSock> stream = qzplatform::makeOpenSslStream(c, ssl);
        // The bytes collected in first have already been taken out of the TLS stream and cannot be
        // read from it again, so they are handed over together with the connection. Without them
        // the server would wait for a request that ffprobe has already sent.
        ASSERT_EQ(0, CRtspServiceLoader::instance().addNewConnect(stream, first.data(),
                                                                  static_cast<int>(first.size()), nullptr));
        // Gives up the test's share of the connection, so that it cannot keep the connection alive
        // once the server is done with it.
        stream.reset();
        shared.readUntil("\x01");
        const std::string sharedOut = shared.output();
        EXPECT_EQ(0, shared.wait()) << sharedOut;
        EXPECT_EQ("h264,video\naac,audio\n", sharedOut);
    }
    app->stopSsl(true);
    // Both values are read without polling: stopSsl has to have closed the listener and ended its
    // connections by the time it returns.
    EXPECT_EQ(0, tls.server().port());
    EXPECT_EQ(0, tls.server().connections());
}

// rtspsrc decodes fifty pictures over each transport; the pipeline ends on
// its own.
TEST_F(RtspServerE2E, RtspsrcDecodesPicturesOverTcpAndUdp) {
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("gst-launch-1.0 not installed");
    }
    for (const char* transport : {"tcp", "udp"}) {
        for (int channel : {1, 2}) {
            SCOPED_TRACE(std::string(transport) + std::to_string(channel));
            testsupport::ChildProcess client;
            // The sink ends the pipeline after 50 buffers, and they reach it only through the
            // decoder. The end-of-stream message therefore proves fifty decoded pictures, not
            // merely fifty received ones.
            ASSERT_TRUE(client.start({"gst-launch-1.0", "rtspsrc", "location=" + url(channel),
                                      std::string("protocols=") + transport, "!", "rtph264depay", "!", "h264parse",
                                      "!", "avdec_h264", "!", "fakesink", "num-buffers=50"},
                                     testsupport::ChildProcess::kStdout));
            // readUntil gives an empty string when the text did not come. Once the message is
            // there the result is settled, so the client is stopped and its exit status is not
            // looked at.
            EXPECT_NE("", client.readUntil("Got EOS from element \"pipeline0\"")) << client.output();
            client.stop();
        }
    }
}

// The URL forms clients use besides the native one reach their channel and
// stream through the server's URL filter: a short path the application
// registered, "media/<channel>/<subtype>", "PSIA/Streaming/channels/<n>",
// the bare "/" and the bare host. An unknown path passes unchanged and
// finds no stream.
TEST_F(RtspServerE2E, UrlFormsReachTheirStreams) {
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    // Registers the short path for channel 1, subtype 1, which is why its row below expects the
    // extra stream. Nothing here takes the filter out again, so it stays on the shared server for
    // the tests that follow.
    ASSERT_EQ(0, CStreamApp::instance()->addUrlFilter(1, 1, "/extra"));
    const std::string host = "rtsp://127.0.0.1:" + std::to_string(s_port);
    // One line per stream with codec and width. Audio has no width, so its line is the codec
    // alone. The width tells the main stream (640) from the extra one (320).
    const std::string mainStream = "h264,640\naac\n";
    const std::string extraStream = "h264,320\npcm_alaw\n";
    struct Case {
        std::string path;
        std::string streams;  // "" when the client gets no stream
    } cases[] = {
        {"/extra", extraStream},
        {"/media/1/0", mainStream},
        {"/media/1/1", extraStream},
        {"/PSIA/Streaming/channels/101", extraStream},
        {"/", mainStream},
        {"", mainStream},
        {"/unknown", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const bool plays = !c.streams.empty();
        testsupport::ChildProcess probe;
        // For a path that should fail, stderr is captured instead of stdout, so that a surprise
        // comes with ffprobe's own message.
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                 "stream=codec_name,width", "-of", "csv=p=0", host + c.path},
                                plays ? testsupport::ChildProcess::kStdout : testsupport::ChildProcess::kStderr));
        probe.readUntil("\x01");
        const int status = probe.wait();
        EXPECT_EQ(plays, status == 0) << probe.output();
        if (plays) {
            EXPECT_EQ(c.streams, probe.output());
        }
    }
}

// With credentials asked for by one scheme: ffmpeg, ffprobe and rtspsrc,
// each over TCP and UDP, play with the right password; with a wrong one they
// are answered 401, never reach PLAY and end on their own. The server's log
// holds neither password nor its Base64 form.
void RtspServerE2E::checkLogins(int authType) {
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe") ||
        !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or gst-launch-1.0 not installed");
    }
    // The user and the scheme are set up before the first client connects. The text given here is
    // also the realm, as the Digest test below uses it to compute its answers.
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "s3cretPw", {"Monitor_01", "Monitor_02"});
    setAuth(authType);
    // The trailing blank belongs to the search text: it makes the match in the challenge cover the
    // whole scheme word.
    const char* scheme = authType == kAuthBasic ? "Basic " : "Digest ";
    const char* otherScheme = authType == kAuthBasic ? "Digest " : "Basic ";
    enum Client { kFfmpeg, kFfprobe, kRtspsrc };
    struct Case {
        Client client;
        const char* transport;
        const char* password;
        bool plays;
    } cases[] = {
        {kFfmpeg, "tcp", "s3cretPw", true},   {kFfmpeg, "tcp", "wr0ngPw", false},
        {kFfmpeg, "udp", "s3cretPw", true},   {kFfmpeg, "udp", "wr0ngPw", false},
        {kFfprobe, "tcp", "s3cretPw", true},  {kFfprobe, "tcp", "wr0ngPw", false},
        {kFfprobe, "udp", "s3cretPw", true},  {kFfprobe, "udp", "wr0ngPw", false},
        {kRtspsrc, "tcp", "s3cretPw", true},  {kRtspsrc, "tcp", "wr0ngPw", false},
        {kRtspsrc, "udp", "s3cretPw", true},  {kRtspsrc, "udp", "wr0ngPw", false},
    };
    // Indexed by the Client values, so the order has to follow the enum.
    const char* names[] = {"ffmpeg", "ffprobe", "rtspsrc"};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(names[c.client]) + " " + c.transport + " " + c.password);
        // Each case is judged by its own log lines, so a PLAY or a 401 of the case before must be
        // gone. Clearing is sound at this point because the previous round waited until its
        // sessions had ended.
        m_log.clear();
        // ffmpeg and ffprobe take the login from the URL, whereas rtspsrc gets the plain URL and
        // the login as separate properties.
        const std::string withCredentials = url(1, std::string("admin:") + c.password + "@");
        // A refused client reports on stderr; a playing one is read on the
        // output that shows its media.
        const auto output = c.plays && c.client != kFfmpeg ? testsupport::ChildProcess::kStdout
                                                            : testsupport::ChildProcess::kStderr;
        testsupport::ChildProcess client;
        switch (c.client) {
            case kFfmpeg:
                ASSERT_TRUE(client.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                          c.transport, "-i", withCredentials, "-map", "0:v", "-frames:v", "10",
                                          "-f", "null", "-"},
                                         output));
                break;
            case kFfprobe:
                ASSERT_TRUE(client.start({"ffprobe", "-v", "error", "-rtsp_transport", c.transport,
                                          "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                                          withCredentials},
                                         output));
                break;
            case kRtspsrc:
                ASSERT_TRUE(client.start({"gst-launch-1.0", "rtspsrc", "location=" + url(1),
                                          std::string("protocols=") + c.transport, "user-id=admin",
                                          std::string("user-pw=") + c.password, "!", "rtph264depay", "!",
                                          "h264parse", "!", "avdec_h264", "!", "fakesink", "num-buffers=10"},
                                         output));
                break;
        }
        // A playing rtspsrc is judged by its end-of-stream message and then stopped. All other
        // cases run to their end, and the exit status must be 0 exactly when the password is
        // right.
        if (c.client == kRtspsrc && c.plays) {
            EXPECT_NE("", client.readUntil("Got EOS from element \"pipeline0\"")) << client.output();
            client.stop();
        } else {
            client.readUntil("\x01");
            const int status = client.wait();
            EXPECT_EQ(c.plays, status == 0) << client.output();
            if (c.client == kFfprobe && c.plays) {
                EXPECT_EQ("h264,video\naac,audio\n", client.output());
            }
            if (!c.plays && c.client != kRtspsrc) {
                EXPECT_NE(std::string::npos, client.output().find("401")) << client.output();
            }
        }
        // Waits for the session to end before the log is read, so the checks see the complete
        // exchange and nothing late slips into the next case.
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
        // Every client first asks without credentials and is challenged by
        // the entry's scheme alone; a refused one never gets to PLAY (rtspsrc
        // tries the same password until the server closes).
        const std::string log = m_log.all();
        // Together with the sequence number 1 this pins the refusal to a connection's very first
        // request, the one sent without credentials.
        EXPECT_NE(std::string::npos, log.find("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n")) << log;
        EXPECT_NE(std::string::npos, log.find(std::string("WWW-Authenticate: ") + scheme)) << log;
        EXPECT_EQ(std::string::npos, log.find(std::string("WWW-Authenticate: ") + otherScheme)) << log;
        EXPECT_EQ(c.plays, log.find("recv req:PLAY ") != std::string::npos) << log;
        // The Base64 forms are searched without their closing padding, so a logged copy is found
        // whether or not the padding was kept.
        for (const char* secret : {"s3cretPw", "wr0ngPw", "YWCqfL95yrAfcjB2FLh", "YWMtvK40a2CizexLid"}) {
            EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
        }
    }
    // The URL's own login ("authbasic=" with the Base64 of user:password, no
    // user in the authority) is Basic: only an entry that takes Basic takes it.
    {
        SCOPED_TRACE("ffprobe authbasic=");
        m_log.clear();
        // The same URL runs under both schemes: on the Basic server it plays, on the Digest server
        // it has to be refused, since a Basic login does not answer a Digest challenge.
        const bool plays = authType == kAuthBasic;
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                 "stream=codec_type,codec_name", "-of", "csv=p=0",
                                 url(1) + "&authbasic=YWCqfL95yrAfcjB2FLh="},
                                plays ? testsupport::ChildProcess::kStdout : testsupport::ChildProcess::kStderr));
        probe.readUntil("\x01");
        EXPECT_EQ(plays, probe.wait() == 0) << probe.output();
        if (plays) {
            EXPECT_EQ("h264,video\naac,audio\n", probe.output());
        }
        EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
        const std::string log = m_log.all();
        // The request line reached the log with the value masked.
        EXPECT_NE(std::string::npos, log.find("&authbasic=*** RTSP/1.0")) << log;
        EXPECT_EQ(std::string::npos, log.find("YWCqfL95yrAfcjB2FLh")) << log;
    }
    // The following tests connect without a login to the same server, so the open setting has to
    // be back before this returns.
    setAuth(kAuthNone);
    // Refused logins leave their user-manager clients for the framework's
    // idle sweep.
    Ravud::CTestClock clock;
    // Moves the test clock 301 seconds ahead, so the leftover clients count as idle, and the next
    // line runs the sweep directly. No real time passes.
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

TEST_F(RtspServerE2E, DigestCredentials) { checkLogins(kAuthDigest); }

// Basic only where the entry is Basic: the clients answer the Basic
// challenge (Digest is never offered there).
TEST_F(RtspServerE2E, BasicCredentialsOnABasicOnlyServer) { checkLogins(kAuthBasic); }

// A connection of our own to the server: one request, its answer's head.
class RawConnection {
public:
    // A constructor cannot return a failure, so a refused connection leaves the descriptor at -1;
    // callers check open() before they ask.
    explicit RawConnection(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawConnection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }
    // The answer's head and body; "" when none came.
    std::string ask(const std::string& request) {
        // MSG_NOSIGNAL turns a connection the server has closed into an error return; without it
        // SIGPIPE would end the whole test program. A partial send counts as a failure too.
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return "";
        }
        std::string got;
        size_t end = std::string::npos;
        size_t want = 0;
        // Reads until the head is complete and the body it announces has arrived. Until the blank
        // line is found want stays 0 and only end keeps the loop going. A timeout, an error or a
        // close on the way gives an empty string, not a partial answer.
        while (end == std::string::npos || got.size() < want) {
            if (!testsupport::waitReadable(m_fd, static_cast<int>(testsupport::kWaitLimit.count()))) return "";
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            got.append(buffer, static_cast<size_t>(n));
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = got.find("Content-Length: ");
                // The total is the head, the four characters of the blank line and the body: with
                // the blank line at 100 and a Content-Length of 50, want is 154. A header found
                // only behind the blank line belongs to the body and is ignored, and without one
                // the answer ends at 104.
                want = end + 4 + (at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0);
            }
        }
        return got;
    }

private:
    int m_fd = -1;
};

int statusOf(const std::string& answer) {
    // Skips the nine characters of the protocol prefix, so "RTSP/1.0 401 Unauthorized" gives 401.
    // Anything else, including the empty string of a failed ask, gives 0 and so equals no real
    // status.
    return answer.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// A Digest answer belongs to the connection whose challenge it answers: the
// same Authorization line that passes on its own connection is refused on
// another, which then passes with an answer to its own nonce.
TEST_F(RtspServerE2E, DigestAnswerBelongsToItsConnection) {
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "s3cretPw", {"Monitor_01", "Monitor_02"});
    setAuth(kAuthDigest);
    const std::string uri = url(1);
    // Builds the request with or without a login; an empty authorization leaves the whole header
    // line out, which is how the challenge is provoked.
    const auto describe = [&](int cseq, const std::string& authorization) {
        return "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
               (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
               "Accept: application/sdp\r\n\r\n";
    };
    // Password, realm and URI stay the same for both connections; only the nonce is replaced
    // before each call of header(). The URI has to equal the one in the request line, as it enters
    // the digest.
    testsupport::DigestAnswer answer;
    answer.password = "s3cretPw";
    answer.realm = "Login to SIM0001";
    answer.uri = uri;
    {
        RawConnection first(s_port);
        RawConnection second(s_port);
        // Both connections are open before the first challenge is sent, so the second one really
        // is a different, simultaneous connection and not a successor.
        ASSERT_TRUE(first.open() && second.open());
        const std::string challenge = first.ask(describe(1, ""));
        ASSERT_EQ(401, statusOf(challenge)) << challenge;
        answer.nonce = testsupport::nonceOf(challenge);
        ASSERT_EQ(32u, answer.nonce.size()) << challenge;
        const std::string firstLine = answer.header();
        EXPECT_EQ(200, statusOf(first.ask(describe(2, firstLine))));
        // The other connection: the first connection's answer is refused
        // and its own challenge carries another nonce.
        const std::string refused = second.ask(describe(1, firstLine));
        ASSERT_EQ(401, statusOf(refused)) << refused;
        const std::string own = testsupport::nonceOf(refused);
        EXPECT_EQ(32u, own.size()) << refused;
        EXPECT_NE(answer.nonce, own);
        // The refused attempt must not spoil the connection: with the nonce of its own challenge
        // the same user passes on it. This also shows that the refusal was about the nonce and not
        // about the login.
        answer.nonce = own;
        EXPECT_EQ(200, statusOf(second.ask(describe(2, answer.header()))));
    }
    setAuth(kAuthNone);
    // Both connections were closed at the end of the block above, so their sessions can end and
    // the count can reach zero.
    EXPECT_TRUE(testsupport::waitUntil([] { return CSvrSessionBase::session_count() == 0; }));
    Ravud::CTestClock clock;
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

// The kit's own RTSP client: it reaches PLAY and hands out whole frames of
// both media, over the connection and over UDP.
struct Received {
    // The client's callbacks are plain functions with a user pointer, so these static members turn
    // that pointer back into the object given to StreamClient_create.
    static void onFrame(const char* data, int len, void* user) { static_cast<Received*>(user)->add(data, len); }
    static void onState(int code, void* user) {
        Received* r = static_cast<Received*>(user);
        std::lock_guard<std::mutex> g(r->lock);
        r->states.push_back(code);
    }
    void add(const char* data, int len) {
        StreamSvr::KxFrameInfo info;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
        std::lock_guard<std::mutex> g(lock);
        // Each delivery has to parse as one whole frame. What does not is counted as invalid, the
        // letter A counts as audio, and every other letter counts as video.
        if (StreamSvr::kxframe_parse(p, len, &info) != StreamSvr::KXFRAME_OK) {
            ++invalid;
        } else if (StreamSvr::kxframe_frame_letter(info.header.type, info.header.subType) == 'A') {
            ++audio;
        } else {
            ++video;
        }
    }
    // Searches the whole history, not just the latest state, so a state that was passed quickly
    // between two polls is still found.
    bool has(int state) {
        std::lock_guard<std::mutex> g(lock);
        for (int s : states) {
            if (s == state) return true;
        }
        return false;
    }
    template <class P>
    bool check(P pred) {
        // Holds the lock while the predicate runs, so it sees the video and audio counts of one
        // moment. The predicate must not call has() or check() itself: the mutex is not recursive.
        std::lock_guard<std::mutex> g(lock);
        return pred(*this);
    }
    // Guards all the fields below, which the callbacks change while the test thread polls them.
    std::mutex lock;
    std::vector<int> states;
    int video = 0;
    int audio = 0;
    int invalid = 0;
};

TEST_F(RtspServerE2E, OurStreamClientPlaysOverTcpAndUdp) {
    for (int connect : {STREAM_CLIENT_CONNECT_TCP, STREAM_CLIENT_CONNECT_UDP}) {
        SCOPED_TRACE(connect);
        // Declared before the handle because the client keeps writing into it; stop and destroy
        // come before it leaves scope.
        Received received;
        StreamClientCallbacks cbs{};
        cbs.frameProc = &Received::onFrame;
        cbs.stateProc = &Received::onState;
        StreamClientHandle h = StreamClient_create(&cbs, &received);
        ASSERT_NE(nullptr, h);
        StreamClientStartParam p{};
        std::snprintf(p.url, sizeof p.url, "%s", url(1).c_str());
        p.connectType = connect;
        ASSERT_EQ(0, StreamClient_start(h, &p));
        // Starting only sets the connection going. Progress arrives through the state callback, so
        // play waits for the ready state.
        EXPECT_TRUE(testsupport::waitUntil([&] { return received.has(STREAM_CLIENT_STATE_READY); }));
        StreamClientPlayParam play{};
        play.start = -1.0f;
        play.speed = 1.0f;
        EXPECT_EQ(0, StreamClient_play(h, &play));
        EXPECT_TRUE(testsupport::waitUntil([&] { return received.has(STREAM_CLIENT_STATE_PLAYING); }));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return received.check([](Received& r) { return r.video >= 50 && r.audio >= 10; }); }));
        // The client is stopped and destroyed before the totals are judged, so the checks below
        // look at final numbers.
        StreamClient_stop(h);
        StreamClient_destroy(h);
        std::lock_guard<std::mutex> g(received.lock);
        EXPECT_EQ(0, received.invalid);
        EXPECT_GE(received.video, 50);
        EXPECT_GE(received.audio, 10);
        // The recorded history is checked in full, so a failure state that came after the playing
        // state counts as well.
        for (int s : received.states) EXPECT_NE(STREAM_CLIENT_STATE_FAILED, s);
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
