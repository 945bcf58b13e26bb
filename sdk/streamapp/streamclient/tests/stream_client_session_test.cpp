// The StreamClient face against a scripted RTSP server on 127.0.0.1: the
// calling order of the kit's players (start, state 2, media queries, play,
// pause, resume, seek, stop), the header texts, the back channel's
// "Require", the failure codes, and stop from inside the state callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/scripted_server.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_crypto/encrypt.h"
#include "streamsvr_crypto/mikey.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace {

using namespace Korvex::StreamApp;
using rtspclienttest::Request;
using rtspclienttest::ScriptedServer;
using Answer = ScriptedServer::Answer;

// What the callbacks saw.
class Calls {
public:
    // The C callback carries no object, so the user pointer given at create is the way back to the
    // Calls instance. That instance must outlive the handle.
    static void onState(int code, void* user) { static_cast<Calls*>(user)->state(code); }
    static void onText(const char* text, void* user) { static_cast<Calls*>(user)->text(text); }

    // Records the code and picks the handle to stop under the lock, but calls StreamClient_stop
    // after releasing it. m_lock is not recursive, so a callback that arrived on this thread
    // during the stop would otherwise deadlock in state() or text().
    void state(int code) {
        StreamClientHandle stopMe = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_states.push_back(code);
            // Without a call to stopAt(), m_handle is null, so even a code equal to the initial
            // m_stopAt of 0 stops nothing.
            if (code == m_stopAt) stopMe = m_handle;
        }
        if (stopMe != nullptr) {
            // The result is stored before m_stopped is set, so a test that waits for m_stopped can
            // then read the final m_stopResult.
            m_stopResult = StreamClient_stop(stopMe);
            m_stopped = true;
            m_afterStop = 0;
        } else if (m_stopped) {
            // Counts codes that arrive after a stop made from inside this callback. A stop called
            // by the test itself does not set m_stopped, so nothing is counted then.
            ++m_afterStop;
        }
    }
    void text(const char* t) {
        // Texts delivered while StreamClient_stop is still running are recorded but not counted,
        // because m_stopped is set after it returns.
        if (m_stopped) ++m_afterStop;
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.push_back(t);
    }
    // Returns a copy, so a test can walk the list while callbacks on other threads keep appending.
    std::vector<int> states() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_states;
    }
    // Takes the lock through states(), so it must not be called with m_lock held.
    int count(int code) {
        int n = 0;
        for (int c : states()) n += c == code ? 1 : 0;
        return n;
    }
    // Earlier arrivals count too, since nothing is ever cleared: a second PLAYING is awaited with
    // n = 2, a third with n = 3. A FAILED state does not end the wait early.
    bool waitFor(int code, int n = 1) {
        return testsupport::waitUntil([&] { return count(code) >= n; });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_texts;
    }
    // Call it between create and start: the handle must exist, and the awaited state may arrive as
    // soon as the session runs.
    void stopAt(int code, StreamClientHandle h) {
        std::lock_guard<std::mutex> g(m_lock);
        m_stopAt = code;
        m_handle = h;
    }

    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_afterStop{0};
    // Starts at -2, which is neither the 0 of success nor the -1 of a refused call, so a stop that
    // never ran cannot pass for either.
    std::atomic<int> m_stopResult{-2};

private:
    std::mutex m_lock;
    std::vector<int> m_states;
    std::vector<std::string> m_texts;
    int m_stopAt = 0;
    StreamClientHandle m_handle = nullptr;
};

// The C face's steps, on the fixture's handle or on a test's own.
int startHandle(StreamClientHandle h, const std::string& url, int connectType = 0) {
    StreamClientStartParam p{};
    // Bounded by the size of the field: a longer URL would be cut, yet still terminated.
    std::snprintf(p.url, sizeof p.url, "%s", url.c_str());
    p.connectType = connectType;
    return StreamClient_start(h, &p);
}
// The default start of -1 means no position: the PLAY request then has no Range header, which is
// how a session resumes. 0 is a real position and is sent as "npt=0.000000-".
int playHandle(StreamClientHandle h, float start = -1.0f, float speed = 1.0f, uint8_t mode = 0) {
    StreamClientPlayParam p{};
    p.start = start;
    p.speed = speed;
    p.mode = mode;
    return StreamClient_play(h, &p);
}
int setPsk(StreamClientHandle h, const std::string& psk, int level, int exchangeType = 0) {
    ::StreamClientEncryptParam e{};
    e.encryptLevel = level;
    e.keyExchangeType = exchangeType;
    // The copy is not bounded here, so psk must fit into e.psk. The length travels separately in
    // pskLen, and e{} leaves the rest of the field zero.
    std::memcpy(e.psk, psk.data(), psk.size());
    e.pskLen = static_cast<int32_t>(psk.size());
    // The size of the block is checked by the face; a block of another size is ignored, as
    // EncryptionOfTheWrongSizeIsIgnored shows.
    return StreamClient_setEncryptInfo(h, &e, sizeof e);
}

// Holds one handle for tests that need only one. Tests that loop over cases make their own handles
// and must destroy them before they end, because TearDown compares the session count of the whole
// process.
class StreamClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is shared by the tests of the process; without this a line logged by an
        // earlier test could satisfy or break a check here.
        log.clear();
        // What the stream application library registers for its users.
        ASSERT_EQ(0, Korvex::StreamSvr::initStreamSvrParseCreaterComponent());
        // The baseline for TearDown, which waits for the count to return to this value rather than
        // to zero.
        m_before = CRtspClientSessionImpl::instances();
    }
    void TearDown() override {
        // A test that destroys the handle itself must set it to null, or it would be destroyed a
        // second time here.
        if (handle != nullptr) {
            StreamClient_stop(handle);
            StreamClient_destroy(handle);
        }
        // Sessions are freed some time after the destroy call returns, so the count is polled
        // instead of read once.
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }))
            << "the session was not freed";
    }
    // frameProc stays null, so these sessions hand out no frames; tests that look at frames use
    // Observer. With withMsg false, calls.texts() stays empty.
    void create(int flag = 0, bool withMsg = true) {
        StreamClientCallbacks cbs{};
        cbs.stateProc = &Calls::onState;
        cbs.flag = flag;
        handle = withMsg ? StreamClient_createWithMsg(&cbs, &calls, &Calls::onText) : StreamClient_create(&cbs, &calls);
        // A failed ASSERT returns from create() only; the calling test goes on.
        ASSERT_NE(nullptr, handle);
    }
    int start(const std::string& url, int connectType = 0) { return startHandle(handle, url, connectType); }
    int play(float start, float speed = 1.0f, uint8_t mode = 0) { return playHandle(handle, start, speed, mode); }
    // The texts of the requests of a method, in order.
    static std::vector<std::string> requestsOf(ScriptedServer& server, int method) {
        std::vector<std::string> out;
        // The result can be empty, so callers that index it first wait for a state or a request
        // that implies the method was sent.
        for (const Request& r : server.requests()) {
            if (r.method == method) out.push_back(r.text);
        }
        return out;
    }

    // Reactor threads may still log while a closed session winds down: the
    // capture lives as long as the process.
    static testsupport::SvrLogCapture& sharedLog() {
        // Only the pointer is static, so no destructor runs at process exit while another thread
        // may be logging.
        static testsupport::SvrLogCapture* capture = new testsupport::SvrLogCapture;
        return *capture;
    }
    testsupport::SvrLogCapture& log = sharedLog();
    // The handle's callbacks write into this member. TearDown runs before members are destroyed,
    // so the handle is gone before calls is.
    Calls calls;
    StreamClientHandle handle = nullptr;
    int m_before = 0;
};

// Walks one handle through its whole life. Each step waits for the state of the step before, since
// start, play and pause return before the server has answered.
TEST_F(StreamClientSessionTest, PlayerOrderFromReadyToStop) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    // -1 means that there is no session; 0 would mean a session that has no description yet.
    EXPECT_EQ(-1, StreamClient_getMediaCount(handle));
    EXPECT_EQ(-1, play(0)) << "not started";
    ASSERT_EQ(0, start(server.url()));
    // A race by design of the test: the description may or may not have arrived when start
    // returns, so 0 and the final 2 are both accepted.
    const int early = StreamClient_getMediaCount(handle);
    EXPECT_TRUE(early == 0 || early == 2) << early;
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    EXPECT_EQ(2, StreamClient_getMediaCount(handle));
    // Preset to -1, a value the checks below do not expect, so a call that returns 0 without
    // writing is noticed.
    int out[2] = {-1, -1};
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 0, out));
    EXPECT_EQ(0, out[0]) << "video";
    EXPECT_EQ(0, out[1]) << "no direction attribute";
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 1, out));
    EXPECT_EQ(1, out[0]) << "audio";
    // The description has media 0 and 1. An index outside that range, here 2 and below -1, still
    // returns 0 and reports the failure as 3 in both fields.
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 2, out));
    EXPECT_EQ(3, out[0]) << "beyond the description";
    EXPECT_EQ(3, out[1]);
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, -1, out));
    EXPECT_EQ(3, out[0]);
    const char* sdp = StreamClient_getSdp(handle);
    ASSERT_NE(nullptr, sdp);
    EXPECT_NE(nullptr, std::strstr(sdp, "m=audio 0 RTP/AVP 8"));
    EXPECT_EQ(-1, StreamClient_enableMedia(handle, -1));
    // The log text is matched exactly, including the blank before the line end.
    EXPECT_TRUE(log.contains("invalid mediaIndex -1 \n"));

    // No medium enabled: PLAY sets up every one first.
    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    // Two media in the description, hence two SETUP requests, although enableMedia was not called
    // with a valid index.
    EXPECT_EQ(2, server.count(RTSP_METHOD_SETUP));
    StreamClient_pause(handle);
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PAUSED));
    ASSERT_EQ(0, play(-1.0f));  // resume
    // The first PLAYING is still in the record, so the resume is seen as the second one, and the
    // seek below as the third.
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING, 2));
    ASSERT_EQ(0, play(10.0f, 2.0f, 0));  // seek, faster
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING, 3));

    const std::vector<std::string> plays = requestsOf(server, RTSP_METHOD_PLAY);
    ASSERT_EQ(3u, plays.size());
    // The three PLAY requests in order are the first play (-1), the resume (-1) and the seek (10).
    // Only the seek names a position, written with six decimals.
    EXPECT_EQ(std::string::npos, plays[0].find("Range:")) << plays[0];
    EXPECT_EQ(std::string::npos, plays[1].find("Range:")) << "resume: " << plays[1];
    EXPECT_NE(std::string::npos, plays[2].find("Range: npt=10.000000-\r\n")) << plays[2];
    EXPECT_NE(std::string::npos, plays[2].find("Speed: 2.000")) << plays[2];
    EXPECT_EQ(std::string::npos, requestsOf(server, RTSP_METHOD_PAUSE)[0].find("Range:"));
    EXPECT_EQ(0, calls.count(STREAM_CLIENT_STATE_FAILED));

    // The raw texts: the requests after the first and the answers.
    int describes = 0;
    // "DESCRIBE " is nine characters long; the blank keeps a longer word from matching. One hit
    // shows that the text callback also gets the requests the client sends.
    for (const std::string& t : calls.texts()) describes += t.compare(0, 9, "DESCRIBE ") == 0 ? 1 : 0;
    EXPECT_EQ(1, describes);

    ASSERT_EQ(0, StreamClient_stop(handle));
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    // The text from getSdp goes with the session, so sdp above must not be used from here on.
    EXPECT_EQ(nullptr, StreamClient_getSdp(handle)) << "gone with the session";
    EXPECT_EQ(-1, StreamClient_getMediaCount(handle));
    // A handle cannot be started again after a stop; a new session needs a new handle.
    EXPECT_EQ(-1, start(server.url())) << "a stopped handle is only destroyed";
    StreamClient_destroy(handle);
    // Keeps TearDown from stopping and destroying the handle a second time.
    handle = nullptr;
}

TEST_F(StreamClientSessionTest, EnabledMediaOnlyAreSetUp) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    // Enabling one medium switches off the "set up all" behaviour of play, so track 0 gets no
    // SETUP at all.
    EXPECT_EQ(0, StreamClient_enableMedia(handle, 1));
    ASSERT_EQ(0, play(0.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    const std::vector<std::string> setups = requestsOf(server, RTSP_METHOD_SETUP);
    ASSERT_EQ(1u, setups.size());
    // The text up to "RTSP/1.0" ties the match to the request line, where the track's control URL
    // stands.
    EXPECT_NE(std::string::npos, setups[0].find("trackID=1 RTSP/1.0"));
    // Start 0 is sent as a position, unlike -1, which leaves the Range header out.
    EXPECT_NE(std::string::npos, requestsOf(server, RTSP_METHOD_PLAY)[0].find("Range: npt=0.000000-\r\n"));
}

TEST_F(StreamClientSessionTest, HeaderTextsGoWithEveryRequest) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    // Both texts are set before start, because the first requests leave as soon as the session
    // connects and are checked as well.
    ASSERT_EQ(0, StreamClient_setUserAgent(handle, "Player/1.0"));
    ASSERT_EQ(0, StreamClient_setConnectType(handle, "p2p"));
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    const std::vector<Request> requests = server.requests();
    // Five is the least a played session sends: OPTIONS, DESCRIBE, two SETUPs and PLAY. The check
    // also keeps the loop below from passing on an empty list.
    ASSERT_GE(requests.size(), 5u);
    for (const Request& r : requests) {
        EXPECT_NE(std::string::npos, r.text.find("User-Agent: Player/1.0\r\n")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("Rtsp Client/3.0")) << "replaced: " << r.text;
        EXPECT_NE(std::string::npos, r.text.find("Connect-Type: p2p\r\n")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("Require:")) << "no back channel asked for";
    }
}

TEST_F(StreamClientSessionTest, BackChannelAsksWithDescribeOnly) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create(STREAM_CLIENT_FLAG_BACK_CHANNEL);
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    int withRequire = 0;
    for (const Request& r : server.requests()) {
        const bool has = r.text.find("Require: www.onvif.org/ver20/backchannel\r\n") != std::string::npos;
        // Tests both directions at once: a DESCRIBE must carry the header, and a request of
        // another method must not.
        EXPECT_EQ(r.method == RTSP_METHOD_DESCRIBE, has) << r.text;
        withRequire += has ? 1 : 0;
    }
    // Rules out a pass without any DESCRIBE, and a DESCRIBE that was sent twice.
    EXPECT_EQ(1, withRequire);
}

TEST_F(StreamClientSessionTest, FailuresArriveOnceAsTheirCodes) {
    struct Case {
        int status;  // answer to DESCRIBE
        int code;
    } cases[] = {{503, STREAM_CLIENT_STATE_BUSY}, {404, STREAM_CLIENT_STATE_FAILED}, {403, STREAM_CLIENT_STATE_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedServer server;
        ASSERT_TRUE(server.start([&](const Request& r) {
            // Only DESCRIBE gets the error status; a default Answer leaves the other requests to
            // the server's usual reply.
            return r.method == RTSP_METHOD_DESCRIBE ? Answer::code(c.status) : Answer();
        }));
        Calls local;
        StreamClientCallbacks cbs{};
        cbs.stateProc = &Calls::onState;
        StreamClientHandle h = StreamClient_create(&cbs, &local);
        ASSERT_NE(nullptr, h);
        // The start succeeds although the session will fail: the status arrives later, through the
        // state callback.
        ASSERT_EQ(0, startHandle(h, server.url()));
        ASSERT_TRUE(local.waitFor(c.code));
        // Compares the whole list, so a READY before the failure or a second failure code would
        // show.
        EXPECT_EQ((std::vector<int>{c.code}), local.states());
        // 0 and not -1: the failed session still belongs to the handle, it just never got a
        // description.
        EXPECT_EQ(0, StreamClient_getMediaCount(h)) << "no description";
        StreamClientPlayParam play{};
        EXPECT_EQ(-1, StreamClient_play(h, &play)) << "no media to play";
        StreamClient_stop(h);
        // Must come before the end of the loop body, because the callbacks write into local.
        StreamClient_destroy(h);
    }
}

TEST_F(StreamClientSessionTest, ServerAnnouncementsBecomeUserCodesAndFinish) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    // Here the server sends a request to the client. Content-Length is taken from the body, and
    // each announcement uses a CSeq of its own.
    auto announce = [&](const std::string& body, int cseq) {
        return server.send("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nContent-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    };
    ASSERT_TRUE(announce("OffLine: UserCode:12\r\n", 50));
    // The user code is raised by 100: "UserCode:12" arrives as 12 + 100 = 112, apart from the
    // face's own small state codes.
    ASSERT_TRUE(calls.waitFor(112));
    ASSERT_TRUE(announce("OffLine: File Over\r\n", 51));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_FINISHED));
    // 2 is READY and 5 is FINISHED. A user code does not end the session, since the announcement
    // after it is still delivered.
    EXPECT_EQ((std::vector<int>{2, 112, 5}), calls.states());
}

TEST_F(StreamClientSessionTest, ConnectTypesChooseThePacketType) {
    // On a description offering the maker's packetization: 0 takes it, 3
    // fixes RTP, 4 fixes private frames in RTP over TCP.
    const std::string kxSdp = rtspclienttest::twoMediaSdp("a=packetization-supported:KX\r\n");
    for (int type : {0, 3, 4}) {
        SCOPED_TRACE(type);
        ScriptedServer server;
        server.setSdp(kxSdp);
        ASSERT_TRUE(server.start());
        Calls local;
        StreamClientCallbacks cbs{};
        cbs.stateProc = &Calls::onState;
        StreamClientHandle h = StreamClient_create(&cbs, &local);
        ASSERT_EQ(0, startHandle(h, server.url(), type));
        ASSERT_TRUE(local.waitFor(STREAM_CLIENT_STATE_READY));
        // Enabling a medium sends its SETUP at once, without a play, so the Transport header can
        // be checked right here.
        ASSERT_EQ(0, StreamClient_enableMedia(h, 0));
        ASSERT_TRUE(server.waitFor(RTSP_METHOD_SETUP));
        const std::string setup = requestsOf(server, RTSP_METHOD_SETUP)[0];
        // Type 0 expects KX/AVP/TCP, type 3 RTP/AVP/TCP and type 4 KX/RTP/TCP. The closing
        // semicolon makes the match cover the whole transport name.
        const char* expected = type == 0 ? "Transport: KX/AVP/TCP;" : type == 3 ? "Transport: RTP/AVP/TCP;"
                                                                               : "Transport: KX/RTP/TCP;";
        EXPECT_NE(std::string::npos, setup.find(expected)) << setup;
        StreamClient_stop(h);
        StreamClient_destroy(h);
    }
}

TEST_F(StreamClientSessionTest, EncryptionOfTheWrongSizeIsIgnored) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    std::vector<char> block(1000, 0);
    // The call returns 0 even though the block is 44 bytes short of the 1044 needed, so the log
    // line below is the only sign that it was ignored.
    ASSERT_EQ(0, StreamClient_setEncryptInfo(handle, block.data(), 1000));
    ASSERT_EQ(0, start(server.url())) << "the session starts, unencrypted";
    EXPECT_TRUE(log.contains("Invalid parameter, optLen=1000, need 1044 bytes \n"));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
}

// Frames as the frame callback hands them out.
class Frames {
public:
    void add(const char* data, int len) {
        std::lock_guard<std::mutex> g(m_lock);
        // Copies by length and not up to a zero byte, since frames are binary, and keeps the bytes
        // beyond the callback.
        m_frames.emplace_back(data, static_cast<size_t>(len));
    }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_frames;
};

// Both callbacks share the one user pointer.
struct Observer {
    // Frames and states are registered with a single user pointer, so it has to be the Observer
    // and not one of its members.
    static void onState(int code, void* user) { static_cast<Observer*>(user)->calls.state(code); }
    static void onFrame(const char* data, int len, void* user) { static_cast<Observer*>(user)->frames.add(data, len); }
    Calls calls;
    Frames frames;
};

// A whole private frame of the given type with a body of bodyLength bytes.
std::string privateFrame(int letter, int bodyLength, int fill) {
    using namespace Korvex::StreamSvr;
    KxFrameBuilder builder;
    // The type and the picture size go into the builder first; expand_len then gives the total
    // size and where the body starts, and the header is written into the finished buffer last.
    kxframe_build_header(&builder);
    kxframe_type_from_frame(&builder, letter);
    kxframe_set_size(&builder, 320, 240);
    int headerLength = 0;
    const uint32_t total = expand_len(&builder, bodyLength, &headerLength);
    std::string frame(total, '\0');
    // The pattern steps by 7 modulo 256: a fill of 3 gives 3, 10, 17 and so on, repeating after
    // 256 bytes. RTP chunks of 1400 bytes are no multiple of that, so neighbouring chunks that
    // were swapped or lost change the content.
    for (int i = 0; i < bodyLength; ++i) frame[static_cast<size_t>(headerLength + i)] = static_cast<char>(fill + i * 7);
    kxframe_write_header(&builder, reinterpret_cast<uint8_t*>(&frame[0]), total);
    return frame;
}

// A private I frame encrypted with the key of its sender, as the device
// sends it.
std::string encryptedFrame(const std::string& plain, const unsigned char tek[16]) {
    Korvex::StreamSvr::CMediaFrame in(static_cast<int>(plain.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    in.putBuffer(plain.data(), static_cast<int>(plain.size()));
    Korvex::StreamSvr::CMediaFrame out;
    // The function takes a non-const key, hence the cast. An empty string stands for failure, and
    // the caller must check for it before sending.
    if (private_frame_encrypt(in, out, const_cast<unsigned char*>(tek), 0) != 0) return std::string();
    return std::string(reinterpret_cast<const char*>(out.getBuffer()), out.size());
}

// The private frame behind the 6-byte interleave header (packet type 0).
std::string interleavedFrame(int channel, const std::string& frame) {
    std::string packet = "$";
    packet += static_cast<char>(channel);
    const uint32_t n = static_cast<uint32_t>(frame.size());
    // Four length bytes, highest first: 1000 becomes 00 00 03 E8. The two-byte length of ordinary
    // RTSP interleaving ends at 65535 and could not hold the 100000-byte frame sent below.
    for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((n >> shift) & 0xff);
    return packet + frame;
}

// The private frame cut into interleaved RTP packets (packet type 9), the
// last one marked.
std::string rtpFrame(int channel, const std::string& frame, uint32_t ssrc, uint16_t& sequence, uint32_t timestamp) {
    // 3000 bytes give packets of 1400, 1400 and 200 bytes, with the marker on the third. An empty
    // frame gives no packet at all.
    const size_t chunk = 1400;
    std::string out;
    for (size_t at = 0; at < frame.size(); at += chunk) {
        const size_t n = std::min(chunk, frame.size() - at);
        const bool last = at + n >= frame.size();
        std::string rtp(12, '\0');
        // RTP version 2 without padding, extension or contributing sources.
        rtp[0] = static_cast<char>(0x80);
        // The top bit is the marker and the lower seven are payload type 96, so the last packet of
        // a frame has 0xE0 here and the others 0x60.
        rtp[1] = static_cast<char>((last ? 0x80 : 0) | 96);
        rtp[2] = static_cast<char>(sequence >> 8);
        rtp[3] = static_cast<char>(sequence & 0xff);
        // Passed by reference, so the numbering runs on from one frame to the next without a gap;
        // it wraps at 65535 like RTP's own.
        ++sequence;
        for (int i = 0; i < 4; ++i) {
            rtp[4 + i] = static_cast<char>((timestamp >> (24 - 8 * i)) & 0xff);
            rtp[8 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xff);
        }
        rtp += frame.substr(at, n);
        out += '$';
        out += static_cast<char>(channel);
        // The ordinary interleave header: two length bytes that cover the RTP header too. A full
        // chunk is 1400 + 12 = 1412 bytes, sent as 05 84.
        out += static_cast<char>(rtp.size() >> 8);
        out += static_cast<char>(rtp.size() & 0xff);
        out += rtp;
    }
    return out;
}

// The device's side of a MIKEY exchange with its pre-shared key: the offer
// and the key of the video sender.
struct Device {
    // setupWithSsrc() announces these same two values. They must agree with the senders added
    // below, or the client would derive another key than the device.
    static const uint32_t kVideoSsrc = 0x11223344;
    static const uint32_t kAudioSsrc = 0x55667788;
    Korvex::StreamSvr::Mikey mikey;
    std::string offer;
    unsigned char videoTek[16] = {};

    // Uses EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    explicit Device(const std::string& psk) {
        using Korvex::StreamSvr::Mikey;
        EXPECT_EQ(0, mikey.SetMikeyConfig(Mikey::kExchangePsk, psk.data(), static_cast<int>(psk.size())));
        mikey.AddSender(kVideoSsrc);
        mikey.AddSender(kAudioSsrc);
        char text[4096];
        // In and out: the size of the buffer before the call, the length of the message after it.
        int n = sizeof text;
        EXPECT_EQ(0, mikey.InitiatorCreateMessage(text, &n));
        offer.assign(text, static_cast<size_t>(n));
        int len = 16;
        // Only the video key is derived here. The talk test asks mikey for the audio key later,
        // which is why the object is kept as a member.
        EXPECT_EQ(0, mikey.GenerateTEK(kVideoSsrc, videoTek, &len));
    }
};

// SETUP answered with the Transport the client asked for plus the sender's
// SSRC, from which the client derives the key of the track.
ScriptedServer::Script setupWithSsrc() {
    return [](const Request& r) {
        if (r.method != RTSP_METHOD_SETUP) return Answer();
        // Takes the client's whole Transport line, from its name up to the line end, and returns
        // it with ";ssrc=" added, so the same script serves each connect type.
        const size_t from = r.text.find("Transport: ");
        const size_t to = r.text.find("\r\n", from);
        const bool audio = r.text.find("trackID=1 RTSP/1.0") != std::string::npos;
        char ssrc[16];
        // Eight hex digits with leading zeros: the video track answers "11223344".
        std::snprintf(ssrc, sizeof ssrc, "%08X", audio ? Device::kAudioSsrc : Device::kVideoSsrc);
        // A raw answer is sent as written, so it has to carry the CSeq of the request and a
        // Session header itself.
        return Answer::raw("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) +
                           "\r\nSession: 12345678;timeout=60\r\n" + r.text.substr(from, to - from) + ";ssrc=" + ssrc +
                           "\r\n\r\n");
    };
}

// A server that offers MIKEY with its pre-shared key: the client's key
// decides whether the session plays or fails with state 7.
TEST_F(StreamClientSessionTest, EncryptedSessionChecksTheKeyAtPlay) {
    // Repeated in each test that uses encryption, so each also works when run alone.
    Korvex::StreamApp::registerClientEncryptCreater();
    const std::string serverKey = "the key of the device";
    struct Case {
        std::string key;
        int connectType;
        int code;
    } cases[] = {{"not the key of the device", 0, STREAM_CLIENT_STATE_KEY_REFUSED},
                 {"not the key of the device", 4, STREAM_CLIENT_STATE_KEY_REFUSED},
                 {serverKey, 0, STREAM_CLIENT_STATE_PLAYING},
                 {serverKey, 4, STREAM_CLIENT_STATE_PLAYING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + ", connect type " + std::to_string(c.connectType));
        Device device(serverKey);  // a fresh offer: the client refuses one it has seen
        ScriptedServer server;
        server.setSdp(rtspclienttest::twoMediaSdp("a=packetization-supported:KX\r\na=key-mgmt:mikey " + device.offer +
                                                  "\r\n"));
        ASSERT_TRUE(server.start());
        Calls local;
        StreamClientCallbacks cbs{};
        cbs.stateProc = &Calls::onState;
        StreamClientHandle h = StreamClient_create(&cbs, &local);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, setPsk(h, c.key, 2));
        ASSERT_EQ(0, startHandle(h, server.url(), c.connectType));
        // READY arrives with the wrong key as well: the key plays no part in the description step,
        // and its refusal shows only after play.
        ASSERT_TRUE(local.waitFor(STREAM_CLIENT_STATE_READY));
        ASSERT_EQ(0, playHandle(h));
        // Waits for any second state rather than for c.code, so a wrong outcome shows in the
        // comparison below instead of as a timeout.
        ASSERT_TRUE(testsupport::waitUntil([&] { return local.states().size() >= 2; }));
        EXPECT_EQ((std::vector<int>{STREAM_CLIENT_STATE_READY, c.code}), local.states());
        StreamClient_stop(h);
        StreamClient_destroy(h);
    }
    // The wrong key contains this text too ("not the key of the device"), so the one search covers
    // both keys.
    EXPECT_FALSE(log.contains("the key of the device")) << "the key is never logged";
}

// The maker's packetization over the connection, both framings, plain and
// encrypted: every frame reaches the frame callback as it left the encoder.
TEST_F(StreamClientSessionTest, PrivateFramesReachTheFrameCallbackDecrypted) {
    Korvex::StreamApp::registerClientEncryptCreater();
    const std::string psk = "the key of the device";
    struct Case {
        int connectType;
        bool encrypted;
    } cases[] = {{0, true}, {4, true}, {0, false}, {4, false}};
    const std::vector<std::string> plain = {privateFrame('I', 100000, 3), privateFrame('I', 1000, 5),
                                            privateFrame('I', 3000, 9)};
    for (const Case& c : cases) {
        SCOPED_TRACE("connect type " + std::to_string(c.connectType) + (c.encrypted ? ", encrypted" : ", plain"));
        // Built in the plain cases as well, but its offer enters the description only when the
        // case is encrypted.
        Device device(psk);  // a fresh offer: the client refuses one it has seen
        ScriptedServer server;
        std::string extra = "a=packetization-supported:KX\r\n";
        if (c.encrypted) extra += "a=key-mgmt:mikey " + device.offer + "\r\n";
        server.setSdp(rtspclienttest::twoMediaSdp(extra));
        // The client needs the SSRC from the SETUP answer to derive the track's key; the usual
        // answer would not be enough for the encrypted cases.
        ASSERT_TRUE(server.start(setupWithSsrc()));
        Observer observer;
        Calls& local = observer.calls;
        Frames& frames = observer.frames;
        StreamClientCallbacks cbs{};
        cbs.frameProc = &Observer::onFrame;
        cbs.stateProc = &Observer::onState;
        StreamClientHandle h = StreamClient_create(&cbs, &observer);
        ASSERT_NE(nullptr, h);
        if (c.encrypted) {
            ASSERT_EQ(0, setPsk(h, psk, 1, Korvex::StreamSvr::Mikey::kExchangePsk));
        }
        ASSERT_EQ(0, startHandle(h, server.url(), c.connectType));
        ASSERT_TRUE(local.waitFor(STREAM_CLIENT_STATE_READY));
        ASSERT_EQ(0, playHandle(h));
        // Any second state ends the wait; the comparison below then tells PLAYING from a refused
        // key and prints the log.
        const bool playing = testsupport::waitUntil([&] { return local.states().size() >= 2; });
        ASSERT_TRUE(playing);
        ASSERT_EQ((std::vector<int>{STREAM_CLIENT_STATE_READY, STREAM_CLIENT_STATE_PLAYING}), local.states())
            << log.all();
        std::string bytes;
        uint16_t sequence = 100;
        uint32_t timestamp = 9000;
        for (const std::string& f : plain) {
            const std::string sent = c.encrypted ? encryptedFrame(f, device.videoTek) : f;
            ASSERT_FALSE(sent.empty());
            if (c.encrypted) {
                // If encryption left the frame unchanged, the comparison at the end would prove
                // nothing about decryption.
                ASSERT_NE(f, sent);
            }
            // The timestamp moves only on the RTP branch: 12600, 16200 and 19800 for the three
            // frames. A step of 3600 is 1/25 s on the 90 kHz video clock.
            bytes += c.connectType == 4 ? rtpFrame(0, sent, Device::kVideoSsrc, sequence, timestamp += 3600)
                                        : interleavedFrame(0, sent);
        }
        // All three frames go out in one send, so the client has to find the frame boundaries in
        // the byte stream by itself.
        ASSERT_TRUE(server.send(bytes));
        const bool arrived = testsupport::waitUntil([&] { return frames.frames().size() >= plain.size(); });
        // The session ends before the checks, so a failed ASSERT below cannot return while
        // callbacks still write into observer.
        StreamClient_stop(h);
        StreamClient_destroy(h);
        // Also guards the loop below, which indexes got up to the number of frames sent.
        ASSERT_TRUE(arrived) << frames.frames().size() << " frames";
        const std::vector<std::string> got = frames.frames();
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i].size(), got[i].size()) << i;
            // Compared inside EXPECT_TRUE, so a failure does not print a 100000-byte frame.
            EXPECT_TRUE(plain[i] == got[i]) << "frame " << i << " differs";
        }
        EXPECT_EQ(0, local.count(STREAM_CLIENT_STATE_FAILED));
    }
}

// An audio frame of the talker as the kit's talkers send it: a private frame
// of G.711 A-law.
std::string talkFrame(int bodyLength, int fill) {
    using namespace Korvex::StreamSvr;
    KxFrameBuilder builder;
    kxframe_build_header(&builder);
    kxframe_type_from_frame(&builder, 'A');
    kxframe_set_encode(&builder, 14);
    kxframe_set_audio(&builder, 1, sdp_sample_rate_to_code(8000));
    int headerLength = 0;
    const uint32_t total = expand_len(&builder, bodyLength, &headerLength);
    std::string frame(total, '\0');
    // A step of 3 here: a fill of 7 gives 7, 10, 13 and so on, wrapping at 256.
    for (int i = 0; i < bodyLength; ++i) frame[static_cast<size_t>(headerLength + i)] = static_cast<char>(fill + i * 3);
    kxframe_write_header(&builder, reinterpret_cast<uint8_t*>(&frame[0]), total);
    return frame;
}

// A talker on an encrypted session with the maker's packetization: the talk
// audio leaves as the device reads it, as it was sent when the description
// does not ask for encrypted audio, encrypted with the key of the talk
// track's SSRC when it says "audio-encrypt".
TEST_F(StreamClientSessionTest, TalkAudioIsEncryptedOnlyWhenTheDescriptionAsks) {
    Korvex::StreamApp::registerClientEncryptCreater();
    const std::string psk = "the key of the device";
    // A-law takes one byte a sample, so 320 bytes are 40 ms at 8000 Hz.
    const std::string talk = talkFrame(320, 7);
    for (bool audioEncrypt : {false, true}) {
        SCOPED_TRACE(audioEncrypt ? "audio-encrypt" : "plain audio");
        Device device(psk);  // a fresh offer: the client refuses one it has seen
        ScriptedServer server;
        server.setKxFraming(true);
        std::string session = "a=packetization-supported:KX\r\na=key-mgmt:mikey " + device.offer + "\r\n";
        if (audioEncrypt) session += "a=audio-encrypt:1\r\n";
        // The extra attributes stand before the first "m=" line, which makes them apply to the
        // session and not to one medium.
        server.setSdp("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + session +
                      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
                      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\na=control:trackID=1\r\n");
        ASSERT_TRUE(server.start(setupWithSsrc()));
        Calls local;
        StreamClientCallbacks cbs{};
        cbs.stateProc = &Calls::onState;
        cbs.flag = STREAM_CLIENT_FLAG_BACK_CHANNEL;
        StreamClientHandle h = StreamClient_create(&cbs, &local);
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, setPsk(h, psk, 1, Korvex::StreamSvr::Mikey::kExchangePsk));
        ASSERT_EQ(0, startHandle(h, server.url()));
        ASSERT_TRUE(local.waitFor(STREAM_CLIENT_STATE_READY));
        ASSERT_EQ(0, playHandle(h));
        // Kept in a variable and asserted after the destroy, so a failure does not leave a session
        // running with a pointer to local.
        const bool playing = local.waitFor(STREAM_CLIENT_STATE_PLAYING);
        // Sent only once PLAYING has arrived: the face refuses talk data before the PLAY answer.
        if (playing) StreamClient_sendTalkData(h, talk.data(), static_cast<int>(talk.size()));
        // The talk track is the second: interleaved channel 2.
        const bool sent = playing && testsupport::waitUntil([&] { return !server.packets(2).empty(); });
        StreamClient_stop(h);
        StreamClient_destroy(h);
        ASSERT_TRUE(playing) << log.all();
        ASSERT_TRUE(sent);
        const std::vector<rtspclienttest::Packet> packets = server.packets(2);
        // One call to sendTalkData leaves as one packet; the frame is neither split nor repeated.
        ASSERT_EQ(1u, packets.size());
        if (!audioEncrypt) {
            // Without "audio-encrypt" the bytes must be identical, even though the session has a
            // key and its MIKEY exchange took place.
            EXPECT_TRUE(talk == packets[0].bytes) << "the talk frame went out changed";
            continue;
        }
        unsigned char tek[16] = {};
        int length = sizeof tek;
        // The device derives the key from its own side of the exchange, for the SSRC that the
        // SETUP answer gave to trackID=1.
        ASSERT_EQ(0, device.mikey.GenerateTEK(Device::kAudioSsrc, tek, &length));
        Korvex::StreamSvr::CMediaFrame in(static_cast<int>(talk.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
        in.putBuffer(talk.data(), static_cast<int>(talk.size()));
        Korvex::StreamSvr::CMediaFrame out;
        ASSERT_EQ(0, private_frame_encrypt(in, out, tek, 1));
        const std::string expected(reinterpret_cast<const char*>(out.getBuffer()), out.size());
        EXPECT_TRUE(talk != packets[0].bytes) << "the talk frame went out in the clear";
        // A comparison byte by byte works because the same frame under the same key encrypts to
        // the same bytes; a random part in the encryption would break it.
        EXPECT_TRUE(expected == packets[0].bytes) << "not encrypted with the talk track's key";
    }
    EXPECT_FALSE(log.contains(psk)) << "the key is never logged";
}

TEST_F(StreamClientSessionTest, StopFromInsideTheStateCallbackEndsEveryCallback) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    // Set before start, since READY could otherwise arrive before the callback knows that it has
    // to stop.
    calls.stopAt(STREAM_CLIENT_STATE_READY, handle);
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls.m_stopped.load(); }));
    EXPECT_EQ(0, calls.m_stopResult.load());
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    // Waits until the session is freed before the server speaks again, so the message below meets
    // a client that is really gone.
    EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
    // The server goes on talking; nothing reaches the caller any more.
    server.send("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 60\r\nContent-Type: text/parameters\r\n"
                "Content-Length: 20\r\n\r\nOffLine: File Over\r\n");
    // The handle still exists after the stop but refuses to play. It is left for TearDown, which
    // stops it a second time and destroys it.
    EXPECT_EQ(-1, play(-1.0f));
    EXPECT_EQ(0, calls.m_afterStop.load());
    EXPECT_EQ((std::vector<int>{STREAM_CLIENT_STATE_READY}), calls.states());
}

TEST_F(StreamClientSessionTest, DestroyWithoutStopEndsTheSession) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    create();
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    StreamClient_destroy(handle);
    handle = nullptr;
    // Destroy alone must still say goodbye to the server, as an explicit stop does.
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
}

TEST_F(StreamClientSessionTest, ClosedPortFailsOnce) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    // The server is started only to obtain a port, and the URL is taken before it stops.
    const std::string url = server.url();
    server.stop();  // nothing listens there now
    create();
    // The start itself succeeds, because the refused connection is reported through the state
    // callback. A name that does not resolve behaves differently and fails the start.
    ASSERT_EQ(0, start(url));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_FAILED));
    EXPECT_EQ((std::vector<int>{STREAM_CLIENT_STATE_FAILED}), calls.states());
}

// A server name that does not resolve (".invalid" never does) fails the
// start itself, once, over either transport: the session is freed and no
// state reaches the caller.
TEST_F(StreamClientSessionTest, UnknownHostNameFailsTheStartOnce) {
    for (int type : {STREAM_CLIENT_CONNECT_TCP, STREAM_CLIENT_CONNECT_UDP}) {
        SCOPED_TRACE(type);
        create();
        // Cleared for each transport, because the counts below expect exactly one line per start.
        log.clear();
        EXPECT_EQ(-1, start("rtsp://admin:pw@name.invalid:554/live", type));
        EXPECT_EQ(1, log.count("iptype = -1 \n")) << log.all();
        EXPECT_EQ(1, log.count("start client failed! url: ")) << log.all();
        // The URL holds a user name and a password, and the failed start logs a URL; the
        // credentials must not be in it.
        EXPECT_FALSE(log.contains("admin:pw"));
        ASSERT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
        // Checked after the session is freed, when no late callback can follow. calls is shared by
        // both rounds, so it has to stay empty throughout.
        EXPECT_TRUE(calls.states().empty());
        EXPECT_EQ(-1, StreamClient_getMediaCount(handle)) << "no session is kept";
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        // The next round's create() overwrites handle, and TearDown must find it null after the
        // last round.
        handle = nullptr;
    }
}

}  // namespace
