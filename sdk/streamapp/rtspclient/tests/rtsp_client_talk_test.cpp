// The audio back channel of a client session against a scripted server on
// 127.0.0.1: what the description makes of the talk medium, talk frames that
// leave as RTP on the talk medium's interleaved channel only after the PLAY
// answer, sessions that talk to servers with the same path kept apart, and
// talk frames sent while another thread closes the session.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "infra/clock.h"
#include "testsupport/scripted_server.h"
#include "streamapp_rtspclient/rtsp_client_session.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::VarEdovuradi::CNetThread;

// Leading medium that gives nothing to talk on. Placed before a talk medium it moves that one from
// index 0 to index 1, and so from interleaved channel 0 to channel 2.
const char kVideo[] =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
// Audio marked a=recvonly. The tests expect it never to be picked for talk, even though its codec,
// PCMA, would be usable: the direction decides, not the media type.
const char kAudioIn[] =
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=recvonly\r\na=control:trackID=1\r\n";

// Puts the session-level lines in front of the media. The media text must consist of whole m=
// sections that each end in CRLF, because it is appended as it is.
std::string describe(const std::string& media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + media;
}

// The a=sendonly line is what marks the medium as the one the client talks on; the direction is
// seen from the client's side. The track number only names the control URL, so callers keep it
// equal to the medium's position, e.g. 2 for the third medium.
std::string talkMedium(int payloadType, const std::string& rtpmap, int track) {
    return "m=audio 0 RTP/AVP " + std::to_string(payloadType) + "\r\na=rtpmap:" + std::to_string(payloadType) + " " +
           rtpmap + "\r\na=sendonly\r\na=control:trackID=" + std::to_string(track) + "\r\n";
}

CMediaFrame talkFrame(const std::string& bytes) {
    CMediaFrame frame(static_cast<int>(bytes.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    frame.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return frame;
}

// 20 ms of 8 kHz G.711, each frame its own bytes.
std::string frameBytes(int i) { return std::string(160, static_cast<char>('a' + i % 26)); }

class TalkTest : public ::testing::Test {
protected:
    // The thread pool and the parser component have to be up before a session is created. The
    // instance and transport counts are process-wide, so each test notes where they stand and
    // TearDown compares with that instead of with zero.
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, Korvex::StreamSvr::initStreamSvrParseCreaterComponent());
        m_before = CRtspClientSessionImpl::instances();
        m_transports = Korvex::StreamSvr::CTransport::liveCount();
        owner = new Owner;
    }
    // The order matters. Sessions post their messages to the owner, so they are released first and
    // the owner is finished and deleted only after the instance count has fallen back. Both counts
    // are polled, since the last references may go on another thread shortly after the holders are
    // destroyed.
    void TearDown() override {
        sessions.clear();
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }))
            << "a session was not freed";
        owner->finish();
        delete owner;
        EXPECT_TRUE(testsupport::waitUntil([&] { return Korvex::StreamSvr::CTransport::liveCount() == m_transports; }));
    }
    // A TCP session, a back-channel one unless said otherwise, described.
    CRtspClientSession* ready(ScriptedServer& server, bool backChannel = true, Owner* to = nullptr) {
        // The unique_ptr keeps the session until it is described, so each early return frees it
        // and leaves nothing in sessions.
        std::unique_ptr<CRtspClientSession> s(CRtspClientSession::create(RTSP_CLIENT_TCP, false));
        if (!s) return nullptr;
        if (backChannel && s->setOption(CRtspClientSession::OPT_BACK_CHANNEL, 0, nullptr) != 0) return nullptr;
        Owner* o = to != nullptr ? to : owner;
        // One owner may serve several sessions in turn, as in the tests that loop over cases.
        // Waiting for one READY more than were counted before the start keeps an earlier session's
        // message from passing for this one.
        const int described = o->count(MSG_RTSP_READY);
        if (s->start(server.url().c_str(), o->GetID(), 0, RtspMessageProc()) != 0) return nullptr;
        if (!o->waitFor(MSG_RTSP_READY, described + 1)) return nullptr;
        // The fixture owns the session and the caller gets a borrowed pointer, valid until
        // sessions is cleared. Growth of the vector moves only the unique_ptrs, so pointers handed
        // out earlier stay good.
        sessions.push_back(std::move(s));
        return sessions.back().get();
    }

    testsupport::SvrLogCapture log;
    Owner* owner = nullptr;
    std::vector<std::unique_ptr<CRtspClientSession>> sessions;
    int m_before = 0;
    int m_transports = 0;
};

// One description and the talk info expected from it. In rows with mediaIndex -1 the codec, clock
// rate and channels are not compared. In this table kind is 1 without a talk medium, 2 where talk
// is the only medium and 3 where other media come with it.
struct TalkCase {
    const char* name;
    std::string media;
    bool backChannel;
    int mediaIndex;  // -1: no talk medium
    int codec;
    int clockRate;
    int channels;
    int kind;
};

TEST_F(TalkTest, TheDescriptionDecidesTheTalkMedium) {
    // mediaIndex counts every m= section, not just audio: video, incoming audio and talk give 2.
    // With two sendonly media the first wins, so the PCMU at index 1 is expected and the PCMA at
    // index 2 is ignored. The last row has a usable talk medium but never sets the back channel
    // option.
    const TalkCase cases[] = {
        {"the only medium, PCMA", talkMedium(8, "PCMA/8000", 0), true, 0, 1, 8000, 1, 2},
        {"third of three, PCMU in stereo at 16 kHz", std::string(kVideo) + kAudioIn + talkMedium(97, "PCMU/16000/2", 2),
         true, 2, 0, 16000, 2, 3},
        {"another codec", std::string(kVideo) + talkMedium(98, "G726-32/8000", 1), true, 1, 4, 8000, 1, 3},
        {"the first of two", std::string(kVideo) + talkMedium(0, "PCMU/8000", 1) + talkMedium(8, "PCMA/8000", 2),
         true, 1, 0, 8000, 1, 3},
        {"nothing the server receives", std::string(kVideo) + kAudioIn, true, -1, 4, 0, 0, 1},
        {"no back channel asked for", talkMedium(8, "PCMA/8000", 0), false, -1, 4, 0, 0, 1},
    };
    for (const TalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.setSdp(describe(c.media));
        ASSERT_TRUE(server.start());
        CRtspClientSession* session = ready(server, c.backChannel);
        ASSERT_NE(nullptr, session);
        const RtspTalkInfo talk = session->impl()->talkInfo();
        EXPECT_EQ(c.mediaIndex != -1, talk.present);
        EXPECT_EQ(c.mediaIndex, talk.mediaIndex);
        EXPECT_EQ(c.kind, talk.dataSourceKind);
        if (c.mediaIndex != -1) {
            EXPECT_EQ(c.codec, talk.codec);
            EXPECT_EQ(c.clockRate, talk.clockRate);
            EXPECT_EQ(c.channels, talk.channels);
            // The session's path, then the talk channel id 0 and the letter E.
            const std::string end = "/live&talkbackChannelId=0E";
            // Checked with an ASSERT because the subtraction in the next line is unsigned: a URL
            // shorter than the ending would wrap to a huge position and substr would throw.
            ASSERT_GE(talk.dataSourceUrl.size(), end.size());
            // Only the ending is fixed. What comes before it differs between sessions, as
            // SessionsToTheSamePathTalkApart requires.
            EXPECT_EQ(end, talk.dataSourceUrl.substr(talk.dataSourceUrl.size() - end.size()));
        } else {
            EXPECT_TRUE(talk.dataSourceUrl.empty()) << talk.dataSourceUrl;
            CMediaFrame frame = talkFrame(frameBytes(0));
            EXPECT_EQ(-1, session->sendTalkFrame(frame));
            EXPECT_TRUE(log.contains("Invalid onvif talk media index -1 \n"));
        }
        // Frees the session while its server still exists; the server goes out of scope at the end
        // of this round.
        sessions.clear();
    }
}

// The RTP packets of one interleaved channel, checked as one talk stream:
// payload type, consecutive sequence numbers, payloads as sent.
void expectTalkStream(const std::vector<Packet>& packets, int payloadType, int first, int count) {
    // The exact count comes first: the loop indexes up to count, and one packet too many, such as
    // a frame that should have been dropped, has to fail as well.
    ASSERT_EQ(static_cast<size_t>(count), packets.size());
    for (int i = 0; i < count; ++i) {
        const std::string& p = packets[static_cast<size_t>(i)].bytes;
        // The payload is taken from byte 12, the length of an RTP header without CSRC entries or
        // extension, so a packet must be longer than that.
        ASSERT_GT(p.size(), 12u) << i;
        EXPECT_EQ(0x80, static_cast<uint8_t>(p[0]) & 0xC0) << "RTP version 2";
        // The mask removes the marker bit, which shares this byte with the payload type.
        EXPECT_EQ(payloadType, static_cast<uint8_t>(p[1]) & 0x7F) << i;
        if (i > 0) {
            const std::string& q = packets[static_cast<size_t>(i - 1)].bytes;
            const int seq = (static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]);
            const int before = (static_cast<uint8_t>(q[2]) << 8) | static_cast<uint8_t>(q[3]);
            // The sequence number is 16 bits wide and may start anywhere, so only the step is
            // checked and 65535 is followed by 0. The first packet has no predecessor to compare
            // with.
            EXPECT_EQ((before + 1) & 0xFFFF, seq) << i;
        }
        EXPECT_EQ(frameBytes(first + i), p.substr(12)) << i;
    }
}

// The channel is twice the medium's index, as each medium takes a channel pair: talk alone is on
// 0, talk as the third medium on 4.
struct StreamCase {
    const char* name;
    std::string media;
    int channel;  // the talk medium's interleaved channel
    int payloadType;
};

TEST_F(TalkTest, TalkFramesLeaveOnTheTalkChannelOnlyAfterThePlayAnswer) {
    const StreamCase cases[] = {
        {"the only medium", talkMedium(8, "PCMA/8000", 0), 0, 8},
        {"with video and audio", std::string(kVideo) + kAudioIn + talkMedium(0, "PCMU/8000", 2), 4, 0},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.setSdp(describe(c.media));
        ASSERT_TRUE(server.start());
        CRtspClientSession* session = ready(server);
        ASSERT_NE(nullptr, session);
        // Before PLAY the talk source is not running: the frame is dropped.
        CMediaFrame early = talkFrame(std::string(100, 'x'));
        // The result is not checked here. That the frame was dropped shows in the final
        // comparison, which allows exactly kFrames packets, none of them these 100 bytes of x.
        session->sendTalkFrame(early);
        // The owner is shared by both cases, so the second one must wait for its own PLAY answer
        // and not find the first one's.
        const int played = owner->count(MSG_RTSP_PLAY);
        ASSERT_EQ(0, session->play());
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, played + 1));
        // Fewer than 26, after which frameBytes starts its letters again, so a lost, doubled or
        // swapped frame shows in the payloads.
        const int kFrames = 20;
        for (int i = 0; i < kFrames; ++i) {
            CMediaFrame frame = talkFrame(frameBytes(i));
            EXPECT_EQ(0, session->sendTalkFrame(frame)) << i;
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.packets(c.channel).size() >= kFrames; }))
            << server.packets(c.channel).size();
        sessions.clear();
        // TEARDOWN follows the last talk frame on the same connection. Once the server has it, no
        // more packets can come and the exact comparison is final.
        EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
        expectTalkStream(server.packets(c.channel), c.payloadType, 0, kFrames);
        EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    }
}

// The application's frames carry no time: the talk's RTP time follows the
// moments they are handed over, on the medium's clock (8 kHz: 160 a 20 ms
// frame), and stays where it is for frames handed over together.
TEST_F(TalkTest, TalkRtpTimeFollowsTheClock) {
    ScriptedServer server;
    server.setSdp(describe(talkMedium(8, "PCMA/8000", 0)));
    ASSERT_TRUE(server.start());
    CRtspClientSession* session = ready(server);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, session->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    // Five steps for six frames. On the 8 kHz clock they must show as RTP time differences of 160,
    // 160, 320, 0 and 160.
    const int steps[] = {20, 20, 40, 0, 20};  // ms before each frame after the first
    {
        // The test clock lives only in this block: it starts after PLAY was answered and is gone
        // before the session is torn down.
        Korvex::Ravud::CTestClock clock;
        for (int i = 0; i <= 5; ++i) {
            if (i > 0) clock.advanceMillis(static_cast<uint64_t>(steps[i - 1]));
            CMediaFrame frame = talkFrame(frameBytes(i));
            EXPECT_EQ(0, session->sendTalkFrame(frame));
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.packets(0).size() >= 6; }));
    }
    const std::vector<Packet> packets = server.packets(0);
    ASSERT_EQ(6u, packets.size());
    // Bytes 4 to 7 hold the timestamp, high byte first. Going through uint8_t keeps a byte above
    // 0x7F from being sign-extended into the others.
    const auto rtpTime = [](const std::string& p) {
        return (static_cast<uint32_t>(static_cast<uint8_t>(p[4])) << 24) |
               (static_cast<uint32_t>(static_cast<uint8_t>(p[5])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(p[6])) << 8) | static_cast<uint8_t>(p[7]);
    };
    for (int i = 1; i <= 5; ++i) {
        // The difference is taken in uint32_t, so it is right even if the timestamp wraps past
        // zero between two packets. Example: 40 ms times 8 gives 320.
        EXPECT_EQ(static_cast<uint32_t>(steps[i - 1] * 8),
                  rtpTime(packets[static_cast<size_t>(i)].bytes) - rtpTime(packets[static_cast<size_t>(i - 1)].bytes))
            << i;
    }
}

// A pause and a resumed play keep one talk stream: every frame leaves once,
// numbered on from where it was.
TEST_F(TalkTest, ResumedPlayKeepsOneTalkStream) {
    ScriptedServer server;
    server.setSdp(describe(std::string(kVideo) + talkMedium(8, "PCMA/8000", 1)));
    ASSERT_TRUE(server.start());
    CRtspClientSession* session = ready(server);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, session->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    const int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
        CMediaFrame frame = talkFrame(frameBytes(i));
        EXPECT_EQ(0, session->sendTalkFrame(frame));
    }
    // Nothing waits for the first five frames to reach the server, so the count at the end also
    // shows that the pause loses none of them.
    ASSERT_EQ(0, session->pause());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PAUSE));
    ASSERT_EQ(0, session->play());
    // The count covers the whole test: the first PLAY answer is still in it, so the resumed one is
    // the second.
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY, 2));
    for (int i = kFrames; i < 2 * kFrames; ++i) {
        CMediaFrame frame = talkFrame(frameBytes(i));
        EXPECT_EQ(0, session->sendTalkFrame(frame));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.packets(2).size() >= 2 * kFrames; }));
    sessions.clear();
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    // One run over all ten frames: had the resumed play begun a new numbering, the step from the
    // fifth to the sixth packet would not be 1.
    expectTalkStream(server.packets(2), 8, 0, 2 * kFrames);
    EXPECT_FALSE(log.contains("setIFrame failed")) << "the talk source was started twice";
}

// Two devices that serve the same path: each gets its own session's talk.
TEST_F(TalkTest, SessionsToTheSamePathTalkApart) {
    ScriptedServer first;
    ScriptedServer second;
    for (ScriptedServer* s : {&first, &second}) {
        s->setSdp(describe(talkMedium(8, "PCMA/8000", 0)));
        ASSERT_TRUE(s->start());
    }
    // A second owner, so that each session's PLAY answer is counted apart. It has to outlast
    // session b, which is why sessions is cleared before finish is called on it.
    Owner other;
    CRtspClientSession* a = ready(first);
    ASSERT_NE(nullptr, a);
    CRtspClientSession* b = ready(second, true, &other);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->impl()->talkInfo().dataSourceUrl, b->impl()->talkInfo().dataSourceUrl);
    ASSERT_EQ(0, a->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    ASSERT_EQ(0, b->play());
    ASSERT_TRUE(other.waitFor(MSG_RTSP_PLAY));
    const int kFrames = 10;
    // The first server is sent the letters a to j and the second k to t. The ranges do not
    // overlap, so a frame that reached the wrong session would show by its bytes.
    for (int i = 0; i < kFrames; ++i) {
        CMediaFrame toFirst = talkFrame(frameBytes(i));
        EXPECT_EQ(0, a->sendTalkFrame(toFirst));
        CMediaFrame toSecond = talkFrame(frameBytes(kFrames + i));
        EXPECT_EQ(0, b->sendTalkFrame(toSecond));
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return first.packets(0).size() >= kFrames && second.packets(0).size() >= kFrames; }));
    sessions.clear();
    EXPECT_TRUE(first.waitFor(RTSP_METHOD_TEARDOWN));
    EXPECT_TRUE(second.waitFor(RTSP_METHOD_TEARDOWN));
    expectTalkStream(first.packets(0), 8, 0, kFrames);
    expectTalkStream(second.packets(0), 8, kFrames, kFrames);
    other.finish();
}

// A talker's thread keeps sending while another closes the session: the
// frames in delivery finish, later ones are refused, nothing is touched after
// it was freed.
TEST_F(TalkTest, TalkWhileTheSessionClosesFromAnotherThread) {
    ScriptedServer server;
    server.setSdp(describe(std::string(kVideo) + talkMedium(8, "PCMA/8000", 1)));
    ASSERT_TRUE(server.start());
    CRtspClientSession* session = ready(server);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, session->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    std::atomic<bool> closed{false};
    std::atomic<int> refused{0};
    std::thread talker([&] {
        // Runs on until close has returned and at least one frame was refused, so the test cannot
        // end without a send that met the closed session. The raw pointer stays valid throughout:
        // close leaves the holder in sessions, and TearDown frees it after the join.
        for (int i = 0; !closed.load() || refused.load() == 0; ++i) {
            CMediaFrame frame = talkFrame(frameBytes(i));
            if (session->sendTalkFrame(frame) != 0) refused.fetch_add(1);
        }
    });
    // Close while frames are on their way.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.packets(2).size() >= 5; }));
    session->close();
    // Set only after close has returned, so the talker is still sending through the whole of the
    // close.
    closed = true;
    talker.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

}  // namespace
}  // namespace rtspclienttest
