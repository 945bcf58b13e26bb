// Real clients against the DESCRIBE and SETUP handlers: a small listener
// hands every request of a connection to a server session and writes its
// answers back. ffprobe and GStreamer must accept the description and every
// Transport answer: the proof is that they go on to PLAY (answered here by
// the test; streaming is not part of these handlers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_multicast/multicast_channel.h"
#include "scripted_session.h"
#include "streamsvr_mediasession/stream_source.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using scripted::noAuthConfig;

// What a camera's source describes: H.264, AAC, the back-channel track and
// an ONVIF metadata track. Plain clients get the first two.
const char kSdp[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:trackID=5\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=sendonly\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=control:trackID=4\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "a=recvonly\r\n";

// The description a made source reports; the camera one unless a test
// streams real media.
std::mutex g_sdpLock;
// Read and written only under g_sdpLock, because serving threads read it while they answer
// DESCRIBE. The fan-out test replaces it before its listener exists.
std::string g_sdp = kSdp;

// Returns a copy, so the lock is released before the caller parses the text.
std::string sourceSdp() {
    std::lock_guard<std::mutex> guard(g_sdpLock);
    return g_sdp;
}

// A live source without a camera. The session code creates and owns the instances, so the tests
// reach them through the static members, which all instances share.
class PeerSource : public StreamSvr::ILiveStreamSource {
public:
    // The newest source that has not been described yet. init() sets it and
    // deal_describe_request() takes it and puts null back, so a later DESCRIBE that reuses the
    // source finds nothing to do.
    static std::atomic<PeerSource*> fresh;
    // made counts init() calls and starts, below, counts start() calls. Both run on for the whole
    // process, so a test has to compare against values it took earlier.
    static std::atomic<int> made;
    static std::atomic<int> starts;
    // Where the test's feeder delivers frames once the source was started.
    static std::mutex frameLock;
    // One slot for all sources, guarded by frameLock: a later start() replaces the callback and
    // stop() on any instance empties it. This fits tests in which one source streams at a time.
    static StreamSvr::StreamFrameProc frames;
    StreamSvr::StreamEventProc proc;
    // Only keeps the event callback and reports nothing itself. The description follows from
    // deal_describe_request(), outside this call.
    int init(const StreamSvr::StreamEventProc& p) override {
        proc = p;
        ++made;
        // Published after proc is stored, so whoever takes the pointer from fresh can call proc at
        // once.
        fresh = this;
        return 0;
    }
    int start(const StreamSvr::StreamFrameProc& p) override {
        ++starts;
        std::lock_guard<std::mutex> guard(frameLock);
        // Set under the lock because the feeder tests and calls this object from its own thread.
        frames = p;
        return 0;
    }
    // A stopped source delivers nothing more: the feeder calls under the lock.
    void stop() override {
        std::lock_guard<std::mutex> guard(frameLock);
        frames = StreamSvr::StreamFrameProc();
    }
    int getPacketType() override { return 2; }
    // stop() waits for frameLock, so a delivery in progress has ended and the slot is empty before
    // the object goes away. Calling this from inside the frame callback would deadlock, since the
    // feeder holds that lock during the call.
    void destroy() override {
        stop();
        delete this;
    }
};
std::atomic<PeerSource*> PeerSource::fresh{nullptr};
std::atomic<int> PeerSource::made{0};
std::atomic<int> PeerSource::starts{0};
std::mutex PeerSource::frameLock;
StreamSvr::StreamFrameProc PeerSource::frames;

// Allocated with new because destroy() ends with delete this. The argument is ignored, so whatever
// is requested gets the same kind of source.
StreamSvr::ILiveStreamSource* makePeerSource(const char*) { return new PeerSource(); }

// Maps each URL to itself. snprintf writes at most capacity bytes including the terminating zero,
// so a longer URL is cut rather than written past the buffer.
bool mapSame(const char* url, char* out, int capacity) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s", url);
    return true;
}

// One client connection: its requests go to the session, its answers to the
// socket.
class PeerSession : public CSvrSessionBase {
public:
    // What the test reads while the connection is still served.
    struct Record {
        // Raised at the start of the PLAY handler, while setups needs the lock. One Record belongs
        // to the listener and is shared by all its connections, so the numbers are totals per
        // listener.
        std::atomic<int> plays{0};
        std::mutex lock;
        // Complete answer texts in the order they were sent, not only their Transport lines.
        std::vector<std::string> setups;
    };
    // Borrows both arguments: serve() closes the socket, and the listener keeps the record alive
    // until every serving thread has been joined.
    PeerSession(int fd, Record& record) : m_fd(fd), m_record(record) {}
    // Both calls happen here, while the object is still a PeerSession. Once this body is done and
    // the base destructor runs, virtual calls no longer reach the overrides of this class.
    ~PeerSession() override {
        stop_requests();
        release_media();
    }
    // Sends the whole message or fails: returns length when every byte was written and -1 on the
    // first error. It may be called from several threads.
    int send_msg(const char* text, int length) override {
        const std::string message(text, static_cast<size_t>(length));
        // The leading line break makes this match only at the start of a header line. The answer
        // is recorded before it is sent, so by the time the client reacts to it the test can
        // already see it.
        if (message.find("\r\nTransport: ") != std::string::npos) {
            std::lock_guard<std::mutex> guard(m_record.lock);
            m_record.setups.push_back(message);
        }
        // Held for the whole loop, so that a second message cannot slip in between two partial
        // writes of this one.
        std::lock_guard<std::mutex> guard(m_sendLock);
        for (int done = 0; done < length;) {
            // send() may take only a part. With 1000 bytes of which 600 are taken, done becomes
            // 600 and the next round offers the remaining 400. MSG_NOSIGNAL turns writing to a
            // closed connection into an error return; the SIGPIPE sent otherwise would end the
            // test process.
            const ssize_t n = ::send(m_fd, text + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
            if (n <= 0) return -1;
            done += static_cast<int>(n);
        }
        return length;
    }
    // Only counts the request to close. The connection itself ends when the client hangs up or the
    // listener shuts the socket down.
    void exit(bool) override { ++exits; }
    std::atomic<int> exits{0};

protected:
    // The base handler runs first because it is what can lead to a new source, which init() then
    // leaves in fresh. The description is delivered afterwards on the same thread, through the
    // callback the source was given.
    int deal_describe_request(uint32_t cseq) override {
        const int result = CSvrSessionBase::deal_describe_request(cseq);
        // A source made now describes itself, as a camera's does shortly after.
        if (PeerSource* source = PeerSource::fresh.exchange(nullptr)) {
            StreamApp::SdpInfo info;
            info.set(sourceSdp().c_str(), 1);
            source->proc(0, &info);
            source->proc(12, &info);
        }
        return result;
    }
    // The connection's own transport is not this test's subject.
    int update_transport(int) override { return 0; }
    // What the PLAY handler does for a shared channel: start it (once for
    // all its users) and stream after the answer.
    int deal_play_request(uint32_t cseq) override {
        // Counted before the answer goes out, so a client that exits right after its PLAY answer
        // has been counted already.
        ++m_record.plays;
        // Without a multicast channel the request is only counted and answered, and no media
        // follows. That is enough for the TCP and UDP tests, which look no further than PLAY.
        if (m_multicast_channel != nullptr) {
            StreamSvr::MediaPlayRequest request;
            StreamSvr::MediaPlayInfo info;
            m_multicast_channel->playMedia(request, &info);
        }
        answerRequest(cseq, RTSP_METHOD_PLAY, 200, true);
        if (m_multicast_channel != nullptr) {
            m_multicast_channel->startStreaming(StreamSvr::SessionFrameProc());
        }
        return 0;
    }

private:
    int m_fd;
    Record& m_record;
    std::mutex m_sendLock;
};

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
class TestListener {
public:
    // The port is left at zero in the address, so the kernel picks a free one and getsockname()
    // reads it back. On failure m_port stays 0 and no thread is started; tests can check port()
    // for that.
    TestListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
        // Started in the body, not in the initialisers: the loop uses m_lock, m_clients and
        // m_serving, which are declared after m_accept and must be constructed before it runs.
        m_accept = std::thread([this] { acceptLoop(); });
    }
    // The order matters. Shutting the listening socket down wakes the blocked accept, and joining
    // that thread first means no new client can appear while the existing ones are being ended.
    ~TestListener() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        // Not joinable when the constructor gave up before starting the thread; join() would throw
        // then.
        if (m_accept.joinable()) m_accept.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Makes a blocked recv() return, so that each serve() leaves its loop and can be
            // joined below.
            for (int fd : m_clients) ::shutdown(fd, SHUT_RDWR);
        }
        // Read without the lock, since the accept thread was the only one that added entries and
        // it has ended.
        for (std::thread& t : m_serving) t.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int plays() const { return m_record.plays.load(); }
    // Hands out a copy, because serving threads may still append while the test looks at the
    // answers.
    std::vector<std::string> setupsSeen() {
        std::lock_guard<std::mutex> guard(m_record.lock);
        return m_record.setups;
    }

private:
    void acceptLoop() {
        while (!m_stop) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The usual way out: the destructor's shutdown makes accept4 fail. Any other failure
            // ends the loop as well, without a retry.
            if (fd < 0) return;
            std::lock_guard<std::mutex> guard(m_lock);
            m_clients.push_back(fd);
            // fd is captured by value, as the local variable is gone in the next round while the
            // thread still needs it.
            m_serving.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Requests end at their blank line; interleaved data ('$', channel,
    // length) is skipped.
    void serve(int fd) {
        PeerSession session(fd, m_record);
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            // One recv() may bring several messages or only part of one. This loop takes out every
            // complete message and leaves the rest in buffer for the next read.
            for (;;) {
                if (!buffer.empty() && buffer[0] == '$') {
                    if (buffer.size() < 4) break;
                    // The length field is big-endian and excludes the four header bytes: 0x01 0x2C
                    // means 300, so 304 bytes are dropped. The casts matter where char is signed,
                    // as a byte of 0x80 or more would otherwise turn negative.
                    const size_t length = 4 + ((static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]));
                    if (buffer.size() < length) break;
                    buffer.erase(0, length);
                    continue;
                }
                const size_t end = buffer.find("\r\n\r\n");
                if (end == std::string::npos) break;
                // The blank line stays part of the message. A request body is not catered for: its
                // bytes would be taken as the start of the next request.
                const std::string message = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                session.recv_request(message.data(), static_cast<int>(message.size()));
            }
        }
        ::close(fd);
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    // Shared by reference with each PeerSession. The serving threads are joined in the
    // destructor's body, before members are destroyed, so no session outlives it.
    PeerSession::Record m_record;
    std::thread m_accept;
    // Guards m_clients and m_serving while the accept thread is adding to them.
    std::mutex m_lock;
    std::vector<int> m_clients;
    std::vector<std::thread> m_serving;
};

// The configuration the tests here start from: no authentication, URLs mapped to themselves,
// PeerSource as the live source and one multicast group each for video and audio.
RtspSvrConfig peerConfig() {
    RtspSvrConfig c = noAuthConfig();
    c.RtspSvrConfigUrlMapProc = UrlMapProc(&mapSame);
    c.liveStreamCreateProc = LiveSourceCreateProc(&makePeerSource);
    c.multicastConfig.resizeRtp(1);
    // Video and audio get identical settings first. Only the audio port is changed after the loop,
    // to 42010, so that a test can tell from the port which group a SETUP answer names.
    for (MulticastGroupConfig* g : {&c.multicastConfig.m_rtp_multicast[0], &c.multicastConfig.m_rtp_multicast_audio[0]}) {
        g->enable = true;
        g->channel = 0;
        g->streamType = "Main";
        g->localAddrType = "IPV4";
        g->multicastAddr = "239.5.5.5";
        g->port = 42000;
        g->ttl = 1;
    }
    c.multicastConfig.m_rtp_multicast_audio[0].port = 42010;
    return c;
}

class PeerTest : public ::testing::Test {
protected:
    // The published configuration is global to the process, so each test gets a fresh one here and
    // TearDown() puts the plain one back, also when a test left early through an ASSERT.
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(peerConfig());
    }
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }
};

// Carries no user or password; DigestCredentials adds them to the URL for ffprobe itself and
// passes them to rtspsrc as properties.
std::string url(int port, const char* query = "channel=1&subtype=0") {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?" + query;
}

// ffprobe lists the streams of the description without waiting for media.
struct ProbeCase {
    // Used as it stands for ffprobe's -rtsp_transport and for rtspsrc's protocols property, so it
    // has to be a word both programs accept.
    const char* transport;
    const char* query;
    const char* answerHas;  // in one of the SETUP answers' Transport
};

TEST_F(PeerTest, FfprobeTakesTheDescriptionAndTheTransports) {
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    const ProbeCase cases[] = {
        {"tcp", "channel=1&subtype=0", "RTP/AVP/TCP"},
        {"udp", "channel=1&subtype=0", "RTP/AVP/UDP"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.transport);
        // A new listener per case, so that the PLAY count and the recorded answers start from
        // nothing.
        TestListener listener;
        ASSERT_GT(listener.port(), 0);
        testsupport::ChildProcess probe;
        // The csv=p=0 writer leaves out the section name, so each stream is a bare line such as
        // h264,video, which is what the checks below search for.
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", c.transport, "-nofind_stream_info",
                                 "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                                 url(listener.port(), c.query)}));
        // Its whole output: it ends when ffprobe does.
        probe.readUntil("\x01");
        const std::string out = probe.output();
        EXPECT_EQ(0, probe.wait()) << out;
        // Exactly the two tracks the answer keeps.
        EXPECT_NE(std::string::npos, out.find("h264,video")) << out;
        EXPECT_NE(std::string::npos, out.find("aac,audio")) << out;
        // The back-channel track of kSdp would be listed as pcm_alaw and the metadata track as
        // data, so either word means a track was not filtered out.
        EXPECT_EQ(std::string::npos, out.find("pcm_alaw")) << out;
        EXPECT_EQ(std::string::npos, out.find("data")) << out;
        EXPECT_EQ(1, listener.plays());
        const std::vector<std::string> answers = listener.setupsSeen();
        ASSERT_EQ(2u, answers.size());
        for (const std::string& answer : answers) {
            // Position 0 means that the answer begins with this status line, not merely that it
            // contains it.
            EXPECT_EQ(0u, answer.find("RTSP/1.0 200 OK\r\n")) << answer;
            EXPECT_NE(std::string::npos, answer.find(c.answerHas)) << answer;
        }
    }
}

// Digest-protected: with the right password ffprobe and rtspsrc reach PLAY,
// with a wrong one they never do.
TEST_F(PeerTest, DigestCredentials) {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe or gst-launch-1.0 not installed");
    }
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    qzsim::SimDevice device{spec};
    qzsim::SimUserManager users("Login to SIM0001");
    users.addUser("admin", "secret", {"Monitor_01", "Monitor_02"});
    // Starts from the fixture's configuration and changes only the authentication type, then
    // replaces the one SetUp() published.
    RtspSvrConfig config = peerConfig();
    config.RtspSvrConfigRtspAuthType = kAuthDigest;
    publishRtspSvrConfig(config);
    struct Case {
        const char* password;
        bool plays;
    } cases[] = {{"secret", true}, {"wrong", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        TestListener listener;
        const std::string location = "rtsp://admin:" + std::string(c.password) + "@127.0.0.1:" +
                                     std::to_string(listener.port()) + "/cam/realmonitor?channel=1&subtype=0";
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-nofind_stream_info",
                                 "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", location}));
        probe.readUntil("\x01");
        const std::string out = probe.output();
        const int status = probe.wait();
        // One check covers both cases: the exit status must be zero with the right password and
        // anything else with the wrong one.
        EXPECT_EQ(c.plays, status == 0) << out;
        EXPECT_EQ(c.plays, out.find("h264,video") != std::string::npos) << out;
        EXPECT_EQ(c.plays ? 1 : 0, listener.plays());
    }
    // rtspsrc with the same credentials.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rtspsrc ") + c.password);
        TestListener listener;
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url(listener.port()),
                                  "protocols=tcp", "user-id=admin", std::string("user-pw=") + c.password, "!",
                                  "fakesink"},
                                 testsupport::ChildProcess::kStderr));
        if (c.plays) {
            EXPECT_TRUE(testsupport::waitUntil([&] { return listener.plays() >= 1; })) << client.output();
        } else {
            // Refused: the client gives up on its own.
            client.readUntil("\x01");
            EXPECT_NE(0, client.wait()) << client.output();
            EXPECT_EQ(0, listener.plays());
        }
        client.stop();
    }
    publishRtspSvrConfig(peerConfig());
    // Refused logins leave their clients for the framework's idle sweep.
    Ravud::CTestClock clock;
    // Moves the test clock on by 301 seconds, so the sweep below can see the refused clients as
    // idle without any real waiting.
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

// rtspsrc sets every track up and goes on to PLAY; it then waits for media,
// so the test stops it once the PLAY came.
TEST_F(PeerTest, RtspsrcTakesTheTransports) {
    if (!testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("gst-launch-1.0 not installed");
    }
    const ProbeCase cases[] = {
        {"tcp", "channel=1&subtype=0", "RTP/AVP/TCP"},
        {"udp", "channel=1&subtype=0", "RTP/AVP/UDP"},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.transport);
        TestListener listener;
        ASSERT_GT(listener.port(), 0);
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url(listener.port(), c.query),
                                  std::string("protocols=") + c.transport, "!", "fakesink"},
                                 testsupport::ChildProcess::kStderr));
        // PLAY comes after the SETUP answers on the same connection and each of those is recorded
        // before it is sent, so once a PLAY is counted the list read below is complete.
        EXPECT_TRUE(testsupport::waitUntil([&] { return listener.plays() >= 1; })) << client.output();
        client.stop();
        const std::vector<std::string> answers = listener.setupsSeen();
        ASSERT_EQ(2u, answers.size());
        for (const std::string& answer : answers) {
            EXPECT_EQ(0u, answer.find("RTSP/1.0 200 OK\r\n")) << answer;
            EXPECT_NE(std::string::npos, answer.find(c.answerHas)) << answer;
        }
    }
}

// Multicast needs a route for the groups: inside a private namespace whose
// loopback carries them.
TEST_F(PeerTest, MulticastAnswersAreTaken) {
    // Comes before any listener or client is created, so that their sockets belong to the private
    // namespace.
    RUN_IN_PRIVATE_NETNS();
    const bool ffprobe = testsupport::haveProgram("ffprobe");
    const bool gst = testsupport::haveProgram("gst-launch-1.0");
    if (!ffprobe || !gst) {
        QZ_SKIP_WITHOUT_PEER("ffprobe or gst-launch-1.0 not installed");
    }
    // The unicast=false part is what sets these requests apart from those of the TCP and UDP
    // tests.
    const char* query = "channel=1&subtype=0&unicast=false";
    {
        TestListener listener;
        testsupport::ChildProcess probe;
        ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-rtsp_transport", "udp_multicast", "-nofind_stream_info",
                                 "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                                 url(listener.port(), query)}));
        probe.readUntil("\x01");
        const std::string out = probe.output();
        EXPECT_EQ(0, probe.wait()) << out;
        EXPECT_NE(std::string::npos, out.find("h264,video")) << out;
        EXPECT_NE(std::string::npos, out.find("aac,audio")) << out;
        EXPECT_EQ(1, listener.plays());
        const std::vector<std::string> answers = listener.setupsSeen();
        ASSERT_EQ(2u, answers.size());
        // Each track on its group's port.
        EXPECT_NE(std::string::npos, answers[0].find("multicast;destination=239.5.5.5;port=42000")) << answers[0];
        // The checks go by position: the first recorded SETUP has to be the video track and the
        // second the audio track, which is the order of the description.
        EXPECT_NE(std::string::npos, answers[1].find("multicast;destination=239.5.5.5;port=42010")) << answers[1];
    }
    {
        TestListener listener;
        testsupport::ChildProcess client;
        ASSERT_TRUE(client.start({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url(listener.port(), query),
                                  "protocols=udp-mcast", "!", "fakesink"},
                                 testsupport::ChildProcess::kStderr));
        EXPECT_TRUE(testsupport::waitUntil([&] { return listener.plays() >= 1; })) << client.output();
        client.stop();
        const std::vector<std::string> answers = listener.setupsSeen();
        ASSERT_EQ(2u, answers.size());
        for (const std::string& answer : answers) {
            EXPECT_EQ(0u, answer.find("RTSP/1.0 200 OK\r\n")) << answer;
            // Only the group address is checked here, not the port, so it does not matter which
            // track rtspsrc sets up first.
            EXPECT_NE(std::string::npos, answer.find("multicast;destination=239.5.5.5;")) << answer;
        }
    }
}

// RTP that ffmpeg makes (H.264 with B-frames), wrapped as the source's
// interleaved packets and handed to whichever source was started.
class RtpFeeder {
public:
    // The kernel picks the port, as in TestListener. The feeder has to exist before ffmpeg is
    // started, because that port goes into ffmpeg's output URL.
    RtpFeeder() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // run() looks at m_stop at least every 100 ms when no packets come, so the join is short. The
    // socket is closed only after the thread that reads it has ended.
    ~RtpFeeder() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // Counts packets handed to a started source; those that arrive while no source is started are
    // not included.
    int fed() const { return m_fed.load(); }

private:
    void run() {
        // Four bytes are kept free in front, so the datagram is received straight into its final
        // place and only the header has to be filled in.
        unsigned char packet[65536 + 4];
        while (!m_stop) {
            if (!testsupport::waitReadable(m_fd, 100)) continue;
            const ssize_t n = ::recv(m_fd, packet + 4, 65536, 0);
            if (n <= 0) continue;
            packet[0] = '$';
            packet[1] = 0;
            // The length goes high byte first: a packet of 1400 bytes gives 0x05 0x78, as 5 * 256
            // + 120 = 1400. This is the same framing that serve() skips on the way in.
            packet[2] = static_cast<unsigned char>(n >> 8);
            packet[3] = static_cast<unsigned char>(n);
            StreamSvr::CMediaFrame frame(static_cast<int>(n) + 4, 0);
            frame.putBuffer(packet, static_cast<int>(n) + 4);
            // Already packed: every packet may start the stream.
            frame.setType('I');
            frame.setMediaIndex(0);
            // Held across the callback, not just while testing it: stop() then cannot return, nor
            // destroy() delete the source, in the middle of a delivery.
            std::lock_guard<std::mutex> guard(PeerSource::frameLock);
            // ffmpeg sends from the moment it starts, so packets that come before start() or after
            // stop() are dropped here.
            if (PeerSource::frames.empty()) continue;
            PeerSource::frames(0, frame);
            ++m_fed;
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_fed{0};
    std::thread m_thread;
};

// Gives an empty string when the file cannot be opened, so a caller can poll for a file that does
// not exist yet. Binary mode keeps the line ends as they were written.
std::string readFile(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// Several clients of one multicast stream: one data source, one start, and
// every client decodes the same RTP from the group.
TEST_F(PeerTest, MulticastFanOutFromOneSource) {
    RUN_IN_PRIVATE_NETNS();
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("gst-launch-1.0")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg or gst-launch-1.0 not installed");
    }
    char folder[] = "/tmp/qz_mcast_XXXXXX";
    // mkdtemp() writes the chosen name over the X characters, which is why folder is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    const std::string sdpFile = std::string(folder) + "/source.sdp";
    RtpFeeder feeder;
    testsupport::ChildProcess producer;
    // -re sends at playing speed instead of as fast as possible. With -g 25 at 25 pictures a
    // second a key frame comes at least once a second, so a client that joins late soon finds a
    // place to start. +global_header moves the parameter sets out of the stream, which lets the
    // SDP carry them as sprop.
    ASSERT_TRUE(producer.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=25", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast",
                                "-g", "25", "-bf", "2", "-flags", "+global_header", "-f", "rtp", "-payload_type", "96", "-sdp_file", sdpFile,
                                "rtp://127.0.0.1:" + std::to_string(feeder.port())},
                               testsupport::ChildProcess::kStderr));
    std::string made;
    // The file may be missing or half written at first, so this polls until both the rtpmap and
    // the parameter sets are there.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        made = readFile(sdpFile);
        return made.find("a=rtpmap:96 H264/90000") != std::string::npos && made.find("sprop") != std::string::npos;
    })) << made;
    {
        std::lock_guard<std::mutex> guard(g_sdpLock);
        // The control line goes at the very end and so belongs to the video section, the last one
        // in ffmpeg's file. It gives the track the name a client uses in SETUP.
        g_sdp = made.substr(0, made.find("m=video")) +
                made.substr(made.find("m=video")) + "a=control:trackID=0\r\n";
    }
    // Taken before the holder asks for the channel, so a source made by that request is counted
    // too.
    const int madeBefore = PeerSource::made.load();
    const int startsBefore = PeerSource::starts.load();
    // Holds the channel for the whole run, so that a client done early does
    // not take it (and its source) away from one still starting.
    class Holder : public StreamSvr::IMediaEventObserver {
    public:
        int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }
    } holder;
    // Has no unicast parameter although the clients' URLs do. The holder keeps their channel alive
    // only if their sessions arrive at this same key.
    const char* key = "cam/realmonitor?channel=1&subtype=0";
    CRtspMulticastService* service = CRtspMulticastService::instance();
    ASSERT_NE(nullptr, service->getMediaSession(key, &holder));
    {
        TestListener listener;
        const std::string location = url(listener.port(), "channel=1&subtype=0&unicast=false");
        testsupport::ChildProcess a, b, gst;
        for (testsupport::ChildProcess* client : {&a, &b}) {
            // Fifty frames are two seconds of video at 25 a second. The null output throws the
            // pictures away after decoding, so a clean exit shows that the stream was received and
            // could be decoded.
            ASSERT_TRUE(client->start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                       "udp_multicast", "-i", location, "-frames:v", "50", "-f", "null", "-"},
                                      testsupport::ChildProcess::kStderr));
        }
        // Runs without -q and captures standard output, because the end-of-stream message waited
        // for below is printed there and -q would suppress it. num-buffers=50 is what makes the
        // sink end the stream.
        ASSERT_TRUE(gst.start({"gst-launch-1.0", "rtspsrc", "location=" + location, "protocols=udp-mcast", "!",
                               "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink", "num-buffers=50"},
                              testsupport::ChildProcess::kStdout));
        for (testsupport::ChildProcess* client : {&a, &b}) {
            client->readUntil("\x01");
            EXPECT_EQ(0, client->wait()) << client->output();
        }
        // Fifty decoded pictures end the pipeline; what rtspsrc says while it
        // shuts down (PAUSE and TEARDOWN are not this server's yet) is not
        // this test's subject.
        EXPECT_NE("", gst.readUntil("Got EOS from element \"pipeline0\"")) << gst.output();
        gst.stop();
        // One PLAY for each of the two ffmpeg clients and one for rtspsrc.
        EXPECT_EQ(3, listener.plays());
        EXPECT_GT(feeder.fed(), 0);
    }
    // The listener's scope has ended, so its sessions have released the channel and the holder is
    // the last user. It must let go before channelCount() is checked for zero below.
    service->delMediaSession(key, &holder);
    service->destroyMediaSession(key, &holder);
    producer.stop();
    // One source for all, started once.
    EXPECT_EQ(madeBefore + 1, PeerSource::made.load());
    // Three clients and the holder, yet one start: the later PLAY requests joined a source that
    // was already running.
    EXPECT_EQ(startsBefore + 1, PeerSource::starts.load());
    EXPECT_EQ(0u, CRtspMulticastService::instance()->channelCount());
    // The file goes first, since rmdir() removes only an empty folder.
    std::remove(sdpFile.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
