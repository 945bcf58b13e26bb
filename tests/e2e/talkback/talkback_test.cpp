// HTTP talkback as a device serves it: a stand-in for the device's web
// server accepts connections, asks the stream-app facade whether the first
// bytes are the media server's and hands them over; the service loader
// starts a talkback session on the simulated device's talk encoder and audio
// decoder. Our own client, a raw socket and curl talk to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/client.h"
#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "devicesim/sim_device.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "rtspsvr_talkback/talkback_client_session.h"
#include "rtspsvr_talkback/talkback_separator.h"
#include "rtspsvr_talkback/talkback_svr_session.h"
#include "streamapp_component/stream_app.h"
#include "streamframe/mediaframe.h"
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

typedef std::vector<uint8_t> Bytes;

// Thread-safe list of whole frames.
class Frames {
public:
    void add(const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.emplace_back(data, data + length);
    }
    std::vector<Bytes> all() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_frames.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Bytes> m_frames;
};

// Where got (in order) sits inside made as one run; -1 when it does not.
long runIn(const std::vector<Bytes>& made, const std::vector<Bytes>& got) {
    if (got.empty()) return -1;
    for (size_t start = 0; start + got.size() <= made.size(); ++start) {
        if (made[start] != got[0]) continue;
        bool all = true;
        for (size_t i = 1; i < got.size() && all; ++i) all = made[start + i] == got[i];
        if (all) return static_cast<long>(start);
    }
    return -1;
}

// The whole frames the talk encoder of audio input 0 makes, seen beside the
// session as a second consumer.
class EncoderTap {
public:
    bool start() {
        m_enc = Component::getComponentInstance<Media::IDevAudioEnc>(Component::ClassID(),
                                                                    Component::defaultServerInfo(), 0, 5);
        return m_enc && m_enc->start(Media::EncodeProc(&EncoderTap::onPiece, this));
    }
    void stop() {
        if (m_enc) m_enc->stop(Media::EncodeProc(&EncoderTap::onPiece, this));
        m_enc = Component::TComPtr<Media::IDevAudioEnc>();
    }
    ~EncoderTap() { stop(); }
    Frames frames;

private:
    void onPiece(int, Memory::CPacket& packet) {
        const Stream::CMediaFrame piece(packet);
        if (piece.beginsFrame()) m_joined.clear();
        m_joined.insert(m_joined.end(), packet.getBuffer(), packet.getBuffer() + packet.size());
        if (piece.endsFrame()) frames.add(m_joined.data(), m_joined.size());
    }
    Component::TComPtr<Media::IDevAudioEnc> m_enc;
    Bytes m_joined;
};

// The device's web server as far as talkback needs it: accepts on
// 127.0.0.1, reads a connection's first bytes until the facade can tell
// whose it is, and hands ours over.
class HandOffServer {
public:
    bool start() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || ::pipe(m_wake) != 0) {
            return false;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        if (m_thread.joinable()) {
            const char c = 'x';
            (void)::write(m_wake[1], &c, 1);
            m_thread.join();
        }
        for (int fd : {m_fd, m_wake[0], m_wake[1]}) {
            if (fd >= 0) ::close(fd);
        }
        m_fd = m_wake[0] = m_wake[1] = -1;
    }
    ~HandOffServer() { stop(); }
    int port() const { return m_port; }
    // Connections handed over (0), refused by the facade (-1), handed over
    // but refused by the server.
    std::atomic<int> handedOver{0}, notOurs{0}, refusedAfterHandOff{0};
    // When positive, the send buffer of connections handed over from now on.
    std::atomic<int> sendBuffer{0};

private:
    void run() {
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) return;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
        }
    }
    void serve(int c) {
        char buf[4096];
        int have = 0;
        int verdict = -2;
        while (verdict == -2 && have < static_cast<int>(sizeof buf)) {
            pollfd p[2] = {{c, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0 || p[1].revents != 0) break;
            const ssize_t n = ::recv(c, buf + have, sizeof buf - static_cast<size_t>(have), 0);
            if (n <= 0) break;
            have += static_cast<int>(n);
            verdict = CStreamApp::instance()->checkProtocol(buf, have);
        }
        if (verdict != 0) {
            ++notOurs;
            ::close(c);
            return;
        }
        ++handedOver;
        const int sendBytes = sendBuffer.load();
        if (sendBytes > 0) (void)::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
        // The server owns the handle from here, also when it refuses.
        if (CStreamApp::instance()->addNewConnectBuf(c, buf, have, nullptr) < 0) ++refusedAfterHandOff;
    }

    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
};

void setAuth(int type) {
    CStreamApp* app = CStreamApp::instance();
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        ASSERT_TRUE(app->setConfig(id, &type));
    }
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool sendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Exactly n bytes; false on end of stream or after the wait limit.
bool recvAll(int fd, uint8_t* out, size_t n) {
    size_t have = 0;
    while (have < n) {
        if (!testsupport::waitReadable(fd, 20000)) return false;
        const ssize_t r = ::recv(fd, out + have, n - have, 0);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
    }
    return true;
}

Bytes packet(const Bytes& frame, uint8_t channel) {
    const uint32_t n = static_cast<uint32_t>(frame.size());
    Bytes out = {'$', channel, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

class TalkbackE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        qzsim::SimDeviceSpec spec;
        spec.channels = 1;
        spec.extraDefinition["SerialNumber"] = "SIM0001";
        s_device = new qzsim::SimDevice(spec);
        installStreamAppServer();
        CStreamApp* app = CStreamApp::instance();
        ListenAddr addr;
        initListenAddr(addr);
        std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
        std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
        ASSERT_TRUE(app->setConfig(RtspSvrConfigListenAddr, &addr));
        setAuth(kAuthNone);
        ASSERT_EQ(0, app->StartSvr(0));
        s_web = new HandOffServer;
        ASSERT_TRUE(s_web->start());
    }
    static void TearDownTestSuite() {
        delete s_web;
        s_web = nullptr;
        EXPECT_TRUE(CStreamApp::instance()->StopSvr(true, true));
        CStreamApp::setServer(nullptr);
        delete s_device;
        s_device = nullptr;
    }
    void SetUp() override {
        s_device->setAudioOutputTap([this](const uint8_t* data, int length) {
            played.add(data, static_cast<size_t>(length));
        });
    }
    void TearDown() override {
        EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }))
            << CHttpTalkbackSvrSession::liveCount() << " talk sessions left";
        s_device->setAudioOutputTap(nullptr);
        CRtspServiceLoader::instance().setTalkbackEnabled(true);
        setAuth(kAuthNone);
        if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", m_log.all().c_str());
    }

    // Frames the encoder made, waited for until there are at least n.
    static std::vector<Bytes> waitFrames(EncoderTap& tap, size_t n) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return tap.frames.size() >= n; }));
        return tap.frames.all();
    }

    testsupport::SvrLogCapture m_log{Korvex::StreamSvr::SVR_LOG_INFO};
    Frames played;  // what the device's decoder was given

    static qzsim::SimDevice* s_device;
    static HandOffServer* s_web;
};

qzsim::SimDevice* TalkbackE2E::s_device = nullptr;
HandOffServer* TalkbackE2E::s_web = nullptr;

// The bytes on the wire: the exact reply head, then the encoder's frames as
// '$' packets on channel 0; a packet sent back is played as it was sent.
TEST_F(TalkbackE2E, RawConnectionGetsTheExactHeadAndPackets) {
    EncoderTap tap;
    ASSERT_TRUE(tap.start());
    const int fd = connectTo(s_web->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kTalkRequestHead, std::strlen(kTalkRequestHead)));
    const size_t headLength = std::strlen(kTalkReplyHead);
    Bytes head(headLength);
    ASSERT_TRUE(recvAll(fd, head.data(), head.size()));
    EXPECT_EQ(std::string(kTalkReplyHead), std::string(head.begin(), head.end()));

    std::vector<Bytes> got;
    for (int i = 0; i < 5; ++i) {
        uint8_t h[6];
        ASSERT_TRUE(recvAll(fd, h, sizeof h));
        ASSERT_EQ('$', h[0]);
        EXPECT_EQ(0, h[1]);  // audio input 0
        const uint32_t n = (uint32_t(h[2]) << 24) | (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) | h[5];
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, uint32_t(CHttpTalkbackStreamSeparator::kMaxPayload));
        Bytes body(n);
        ASSERT_TRUE(recvAll(fd, body.data(), n));
        got.push_back(body);
    }
    const std::vector<Bytes> made = waitFrames(tap, got.size());
    tap.stop();
    EXPECT_GE(runIn(made, got), 0) << "the packets are not the encoder's frames in order";

    // Two frames back in one write, the second split from the first.
    const Bytes both = [&] {
        Bytes b = packet(got[0], 0);
        const Bytes second = packet(got[1], 0);
        b.insert(b.end(), second.begin(), second.end());
        return b;
    }();
    ASSERT_TRUE(sendAll(fd, both.data(), both.size() - 3));
    ASSERT_TRUE(sendAll(fd, both.data() + both.size() - 3, 3));
    ASSERT_TRUE(testsupport::waitUntil([&] { return played.size() >= 2; }));
    const std::vector<Bytes> heard = played.all();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(got[0], heard[0]);
    EXPECT_EQ(got[1], heard[1]);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s_device->audioOutputStats().framesPlayed >= 2; }));
    ::close(fd);
}

// Our client and our server: the device's talk audio reaches the client's
// callback and the client's audio the decoder, byte-equal and in order.
TEST_F(TalkbackE2E, OurClientTalksBothWays) {
    EncoderTap tap;
    ASSERT_TRUE(tap.start());
    Frames received;
    std::atomic<int> failures{0};
    struct Sink {
        Frames* frames;
        std::atomic<int>* failures;
        void onData(StreamSvr::CMediaFrame& frame) {
            if (!frame.valid()) {
                ++*failures;
                return;
            }
            if (frame.getType() == 'A' && frame.getStreamNumber() == 0) frames->add(frame.getBuffer(), frame.size());
        }
    } sink{&received, &failures};
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto descriptorsBefore = openDescriptors();
    CHttpTalkbackClientSession* client = CHttpTalkbackClientSession::create();
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(client->attach(CHttpTalkbackClientSession::DataProc(&Sink::onData, &sink)));
    EXPECT_FALSE(client->sendMedia(reinterpret_cast<const uint8_t*>("x"), 1));  // not talking yet
    ASSERT_TRUE(client->start("127.0.0.1", s_web->port()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return client->talking(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return received.size() >= 10; }));
    const std::vector<Bytes> got = received.all();
    const std::vector<Bytes> made = waitFrames(tap, got.size());
    tap.stop();
    EXPECT_GE(runIn(made, got), 0) << "received frames are not the encoder's in order";

    // The device's own frames back to it: the decoder plays them.
    const size_t back = std::min<size_t>(got.size(), 10);
    for (size_t i = 0; i < back; ++i) ASSERT_TRUE(client->sendMedia(got[i].data(), static_cast<int>(got[i].size())));
    ASSERT_TRUE(testsupport::waitUntil([&] { return played.size() >= back; }));
    const std::vector<Bytes> heard = played.all();
    ASSERT_EQ(back, heard.size());
    for (size_t i = 0; i < back; ++i) EXPECT_EQ(got[i], heard[i]) << "frame " << i;
    EXPECT_EQ(0, failures.load());
    // The connection's channel owns the socket from the talk on: it closes
    // it once it stops reading, and so do the server's sessions.
    client->destroy();
    EXPECT_TRUE(testsupport::waitUntil([&] { return openDescriptors() <= descriptorsBefore; }))
        << openDescriptors() << " descriptors open, " << descriptorsBefore << " before the talk";
}

// A talk client that stops reading costs the device nothing: its audio is
// queued and dropped by the session's send strategy, never written on the
// encoder's thread, so the talk encoder keeps its pace for its other
// consumers and the session lives on until the client goes.
TEST_F(TalkbackE2E, StalledClientNeverHoldsUpTheEncoder) {
    // 48 kB of talk audio a second, so that small socket buffers fill at once.
    const qzsim::SimAudioFormat original = s_device->audioFormat(0, 5);
    qzsim::SimAudioFormat loud = original;
    loud.sampleRate = 48000;
    loud.frameSamples = 1920;
    s_device->setAudioFormat(0, 5, loud);
    s_web->sendBuffer = 4096;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int receiveBytes = 2048;
    ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s_web->port()));
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_TRUE(sendAll(fd, kTalkRequestHead, std::strlen(kTalkRequestHead)));
    Bytes head(std::strlen(kTalkReplyHead));
    ASSERT_TRUE(recvAll(fd, head.data(), head.size()));
    s_web->sendBuffer = 0;
    ASSERT_EQ(std::string(kTalkReplyHead), std::string(head.begin(), head.end()));
    // From here on the client reads nothing.
    EncoderTap tap;
    ASSERT_TRUE(tap.start());
    const auto tapBytes = [&] {
        size_t n = 0;
        for (const Bytes& f : tap.frames.all()) n += f.size();
        return n;
    };
    // Many times what the two buffers hold, well before the connection's
    // 30 s write stall limit would end the session.
    const size_t enough = 256 * 1024;
    EXPECT_TRUE(testsupport::waitUntil([&] { return tapBytes() >= enough; }, 25000))
        << tapBytes() << " bytes of talk audio made beside a stalled client";
    EXPECT_EQ(1, CHttpTalkbackSvrSession::liveCount());
    tap.stop();
    ::close(fd);
    s_device->setAudioFormat(0, 5, original);
    EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));
}

// Both sides come from the component registry, which the server's start
// filled: the client component talks to the server the loader made through
// its own factory; each reports its identity; a server session released
// without a connection ends, and one refusing a bad hand-off ends too.
TEST_F(TalkbackE2E, SessionsComeFromTheComponentRegistry) {
    Component::TComPtr<ITalkback> client = Component::createComponentObject<ITalkback>();
    ASSERT_TRUE(client);
    const Ravud::CVersion clientVersion = client->getVersion();
    EXPECT_STREQ("CTaklbackImpl", clientVersion.name);
    EXPECT_EQ(1, clientVersion.major);
    EXPECT_EQ(0, clientVersion.minor);

    Frames received;
    struct Sink {
        Frames* frames;
        void onData(StreamSvr::CMediaFrame& frame) {
            if (frame.valid() && frame.getType() == 'A') frames->add(frame.getBuffer(), frame.size());
        }
    } sink{&received};
    ASSERT_TRUE(client->attach(ITalkback::DataProc(&Sink::onData, &sink)));
    ASSERT_TRUE(client->start("127.0.0.1", s_web->port()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return client->talking(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return received.size() >= 3; }));
    const std::vector<Bytes> got = received.all();
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(client->sendMedia(got[i].data(), static_cast<int>(got[i].size())));
    ASSERT_TRUE(testsupport::waitUntil([&] { return played.size() >= 3; }));
    EXPECT_EQ(std::vector<Bytes>(got.begin(), got.begin() + 3), played.all());
    // The last reference ends the client; the server session follows.
    client = Component::TComPtr<ITalkback>();
    EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));

    {
        Component::TComPtr<IHttpTalkbackSvrSession> server =
            Component::createComponentObject<IHttpTalkbackSvrSession>();
        ASSERT_TRUE(server);
        const Ravud::CVersion serverVersion = server->getVersion();
        EXPECT_STREQ("CHttpTalkbackSvrSession", serverVersion.name);
        EXPECT_EQ(1, serverVersion.major);
        EXPECT_EQ(1, CHttpTalkbackSvrSession::liveCount());
    }
    EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    {
        Component::TComPtr<IHttpTalkbackSvrSession> server =
            Component::createComponentObject<IHttpTalkbackSvrSession>();
        ASSERT_TRUE(server);
        const std::string junk = "GET / HTTP/1.1\r\n\r\n";
        EXPECT_FALSE(server->handOff(pair[0], junk.data(), static_cast<int>(junk.size())));
        // A second hand-off to the same session is refused as well.
        EXPECT_FALSE(server->handOff(pair[0], junk.data(), static_cast<int>(junk.size())));
    }
    EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));
    // A refused handle stays the caller's: still open.
    EXPECT_EQ(1, ::write(pair[0], "x", 1));
    ::close(pair[0]);
    ::close(pair[1]);
}

// A client that gets no reply head never talks, and learns of the failure.
TEST_F(TalkbackE2E, ClientReportsARefusedConnection) {
    CRtspServiceLoader::instance().setTalkbackEnabled(false);
    std::atomic<int> failures{0};
    struct Sink {
        std::atomic<int>* failures;
        void onData(StreamSvr::CMediaFrame& frame) {
            if (!frame.valid()) ++*failures;
        }
    } sink{&failures};
    CHttpTalkbackClientSession* client = CHttpTalkbackClientSession::create();
    ASSERT_NE(nullptr, client);
    ASSERT_TRUE(client->attach(CHttpTalkbackClientSession::DataProc(&Sink::onData, &sink)));
    ASSERT_TRUE(client->start("127.0.0.1", s_web->port()));
    EXPECT_TRUE(testsupport::waitUntil([&] { return failures.load() > 0; }));
    EXPECT_FALSE(client->talking());
    client->destroy();
}

// With the setting off a talkback connection is closed unanswered and
// nothing of the device starts.
TEST_F(TalkbackE2E, SettingTurnsTalkbackOff) {
    CRtspServiceLoader::instance().setTalkbackEnabled(false);
    const int before = s_web->refusedAfterHandOff.load();
    const int fd = connectTo(s_web->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kTalkRequestHead, std::strlen(kTalkRequestHead)));
    uint8_t b;
    ASSERT_TRUE(testsupport::waitReadable(fd, 20000));
    EXPECT_EQ(0, ::recv(fd, &b, 1, 0));  // closed, no reply
    ::close(fd);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s_web->refusedAfterHandOff.load() > before; }));
    EXPECT_EQ(0, CHttpTalkbackSvrSession::liveCount());
}

// With Digest set, curl with the right password gets the reply head and
// talks; a wrong or missing password gets 401 and no audio moves either way.
TEST_F(TalkbackE2E, CurlDigest) {
    if (!testsupport::haveProgram("curl")) {
        QZ_SKIP_WITHOUT_PEER("curl not installed");
    }
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "secret", {"Monitor_01"});
    setAuth(kAuthDigest);
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("talkback_curl"));
    // Audio for the device: frames its own encoder made.
    EncoderTap tap;
    ASSERT_TRUE(tap.start());
    std::vector<Bytes> frames = waitFrames(tap, 3);
    tap.stop();
    frames.resize(3);
    Bytes upload;
    for (const Bytes& f : frames) {
        const Bytes p = packet(f, 0);
        upload.insert(upload.end(), p.begin(), p.end());
    }
    testsupport::writeFile(dir.path() / "up.bin", upload);
    const std::string url = "http://127.0.0.1:" + std::to_string(s_web->port()) + "/videotalk";

    struct Case {
        const char* user;  // nullptr: no credentials
        bool talks;
    } cases[] = {{"admin:secret", true}, {"admin:wrong", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user != nullptr ? c.user : "no credentials");
        played.clear();
        const std::string body = (dir.path() / "body.bin").string();
        std::remove(body.c_str());
        std::vector<std::string> argv = {"curl", "-sS", "-N", "-H", "Expect:", "--data-binary",
                                         "@" + (dir.path() / "up.bin").string(), "-D", "-", "-o", body};
        if (c.user != nullptr) {
            argv.insert(argv.end(), {"--digest", "-u", c.user});
        }
        argv.push_back(url);
        testsupport::ChildProcess curl;
        ASSERT_TRUE(curl.start(argv, testsupport::ChildProcess::kStdout));
        if (c.talks) {
            EXPECT_NE("", curl.readUntil("Content-Type:Audio/KXAV\r\n\r\n")) << curl.output();
            EXPECT_NE(std::string::npos, curl.output().find("401 Unauthorized")) << curl.output();
            EXPECT_NE(std::string::npos, curl.output().find("HTTP/1.1 200 OK")) << curl.output();
            // curl's audio is played, and the device's reaches curl.
            ASSERT_TRUE(testsupport::waitUntil([&] { return played.size() >= frames.size(); }));
            EXPECT_EQ(frames, played.all());
            ASSERT_TRUE(testsupport::waitUntil([&] {
                const Bytes got = testsupport::readFile(body);
                return got.size() > 6 && got[0] == '$';
            }));
            curl.stop();
        } else {
            curl.readUntil("\x01");
            EXPECT_EQ(0, curl.wait()) << curl.output();
            EXPECT_NE(std::string::npos, curl.output().find("401 Unauthorized")) << curl.output();
            EXPECT_EQ(std::string::npos, curl.output().find("200 OK")) << curl.output();
            EXPECT_TRUE(testsupport::readFile(body).empty());
            EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));
            EXPECT_EQ(0u, played.size());
        }
        EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));
    }
    // Refused logins leave their user-manager clients for the framework's
    // idle sweep.
    Ravud::CTestClock clock;
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

// Our client answers the Digest challenge with the credentials it was given.
TEST_F(TalkbackE2E, OurClientAnswersDigest) {
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "secret", {"Monitor_01"});
    setAuth(kAuthDigest);
    struct Case {
        const char* password;
        bool talks;
    } cases[] = {{"secret", true}, {"wrong", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        std::atomic<int> failures{0};
        struct Sink {
            std::atomic<int>* failures;
            void onData(StreamSvr::CMediaFrame& frame) {
                if (!frame.valid()) ++*failures;
            }
        } sink{&failures};
        CHttpTalkbackClientSession* client = CHttpTalkbackClientSession::create();
        ASSERT_NE(nullptr, client);
        client->setCredentials("admin", c.password);
        ASSERT_TRUE(client->attach(CHttpTalkbackClientSession::DataProc(&Sink::onData, &sink)));
        ASSERT_TRUE(client->start("127.0.0.1", s_web->port()));
        if (c.talks) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return client->talking(); }));
        } else {
            EXPECT_TRUE(testsupport::waitUntil([&] { return failures.load() > 0; }));
            EXPECT_FALSE(client->talking());
        }
        client->destroy();
        EXPECT_TRUE(testsupport::waitUntil([] { return CHttpTalkbackSvrSession::liveCount() == 0; }));
    }
    Ravud::CTestClock clock;
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

// An unset authentication type (a server whose types were never set; the
// options refuse to set it) serves nobody: no reply head, closed.
TEST_F(TalkbackE2E, UnsetAuthTypeRefuses) {
    RtspSvrConfig record = *currentRtspSvrConfig();
    record.RtspSvrConfigRtspAuthType = kAuthUnset;
    publishRtspSvrConfig(record);
    const int fd = connectTo(s_web->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, kTalkRequestHead, std::strlen(kTalkRequestHead)));
    std::string got;
    char buf[512];
    for (;;) {
        if (!testsupport::waitReadable(fd, 20000)) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(std::string::npos, got.find("200 OK")) << got;
    EXPECT_EQ(0u, played.size());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
