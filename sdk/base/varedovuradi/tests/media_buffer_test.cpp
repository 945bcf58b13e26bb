// The media buffer and its stream senders over socket pairs: what a client
// receives, when frames are freed, key-frame start, side data, stalls and
// failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "media_test_util.h"
#include "reactor_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/net.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/media_buffer.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::VarEdovuradi;
using namespace mediatest;

namespace {

// Senders made through attach() are remembered here and closed in TearDown. That runs after the
// test body has returned, so the buffer and the socket pairs, locals of the body, are already gone
// by then and Close() comes last for such a sender.
class MediaBufferTest : public ::testing::Test {
protected:
    void SetUp() override { reactortest::startPool(); }

    // A sender on the pair's server end, attached to buf.
    CMediaStreamSender* attach(CMediaBuffer& buf, SockPair& p) {
        // The stream is set before Attach, so the buffer has a usable sender from its first pass
        // on. The pair has to outlive the attachment, because the sender is given just a pointer
        // to p.server.
        CMediaStreamSender* s = CMediaStreamSender::Create();
        EXPECT_NE(nullptr, s);
        s->SetStream(&p.server);
        EXPECT_EQ(0, buf.Attach(s));
        m_senders.push_back(s);
        return s;
    }

    void TearDown() override {
        for (CMediaStreamSender* s : m_senders) s->Close();
    }

    std::vector<CMediaStreamSender*> m_senders;
};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Sets the lowest level of channel 0 to 1 (with no sender, the frame is
// dropped at once).
void seedKeyLevel(CMediaBuffer& buf) { putFrame(buf, makeFrame(0, 1, 10), 0, 1); }

TEST_F(MediaBufferTest, WithoutSendersOnlyTheFrameBeingFilledIsKept) {
    CMediaBuffer buf;
    for (uint32_t seq = 1; seq <= 5; ++seq) {
        // putFrame hands back a counter of the frame's packets that are still alive; 0 means that
        // the buffer has freed them all. The frame count may still be 1 afterwards, for the empty
        // frame that waits to be filled.
        auto live = putFrame(buf, makeFrame(seq, 3, 3000), 0, 3);
        EXPECT_EQ(0, live->load()) << "frame " << seq << " was kept";
        EXPECT_LE(buf.FrameCount(), 1);
        EXPECT_EQ(0, buf.BufferedBytes());
    }
    // A frame still being filled stays.
    auto part = std::make_shared<std::atomic<int>>(0);
    std::vector<uint8_t> bytes(500, 7);
    // The third argument of Put marks the end of a frame. With 0 here the 500 bytes stay in an
    // open frame, which is kept even though no sender is attached; the loop above passed complete
    // frames, which went at once.
    buf.Put(new TestPacket(bytes.data(), bytes.size(), part), 500, 0, MakeLevelWord(0, 3));
    EXPECT_EQ(1, buf.FrameCount());
    EXPECT_EQ(500, buf.BufferedBytes());
    EXPECT_EQ(1, part->load());
}

TEST_F(MediaBufferTest, EveryAttachedSenderGetsTheWholeStreamInOrder) {
    CMediaBuffer buf;
    SockPair a, b;
    makePair(a, 0);
    makePair(b, 0);
    attach(buf, a);
    attach(buf, b);
    std::string expected;
    // Frames 1 and 11 are level 1, the others level 4. The bodies grow from 1300 to 7000 bytes and
    // go in as pieces of 700, so a frame spans several packets and the order of the pieces is
    // tested too.
    for (uint32_t seq = 1; seq <= 20; ++seq) {
        auto f = makeFrame(seq, seq % 10 == 1 ? 1 : 4, 1000 + seq * 300);
        expected += str(f);
        putFrame(buf, f, 0, seq % 10 == 1 ? 1 : 4, 700);
    }
    // Nothing is read until the 20 frames are in, and no extra send pass follows. The sockets must
    // therefore hold the whole stream, 83000 body bytes plus the headers, or the comparison fails.
    EXPECT_EQ(expected, drain(a.client));
    EXPECT_EQ(expected, drain(b.client));
    // Everything was sent: nothing but the empty frame being filled is left.
    EXPECT_EQ(0, buf.BufferedBytes());
    EXPECT_LE(buf.FrameCount(), 1);
}

TEST_F(MediaBufferTest, LateSenderStartsAtTheNextFrameOfTheLowestLevel) {
    struct Case {
        const char* name;
        int channel;
        bool seedKey;        // a level-1 frame went by before the sender came
        std::vector<int> levels;
        int firstSent;       // index into levels of the first frame sent
    };
    // In the first case a level 1 frame was seen earlier, so the two level 3 frames are passed
    // over and sending starts at index 2. In the last case the seed went to channel 0, which says
    // nothing about channel 2, so the first level 6 frame there will do.
    const Case cases[] = {
        {"waits for the key frame", 0, true, {3, 3, 1, 3}, 2},
        {"no level below 10 seen yet: starts at once", 0, false, {5, 3, 1}, 0},
        {"level 0 counts as 1", 0, true, {4, 0, 4}, 1},
        {"channels keep their own lowest level", 2, true, {6, 6}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaBuffer buf;
        if (c.seedKey) seedKeyLevel(buf);
        SockPair p;
        makePair(p, 0);
        CMediaStreamSender* s = attach(buf, p);
        std::string expected;
        for (size_t i = 0; i < c.levels.size(); ++i) {
            auto f = makeFrame(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(c.levels[i]), 2000);
            putFrame(buf, f, c.channel, c.levels[i]);
            // Up to its starting frame the sender has no position and the client sees no bytes.
            // From that frame on everything is expected, whatever its level: in the first case the
            // level 3 frame after the key frame arrives as well.
            if (static_cast<int>(i) < c.firstSent) {
                EXPECT_FALSE(s->IsPositioned());
                EXPECT_EQ("", drain(p.client));
            } else {
                expected += str(f);
            }
        }
        EXPECT_EQ(expected, drain(p.client));
        // The buffer and the pair end with this round of the loop while the sender lives on until
        // TearDown, so it is taken out of the buffer first.
        buf.Detach(s);
    }
}

// A frame nobody took ages out after 10 * (11 - level) + 1 send passes: the
// pass of its completion and the retries after it.
TEST_F(MediaBufferTest, UntakenFramesAgeOutByLevel) {
    struct Case {
        int level;
        int passes;
    };
    // Levels are held to 1 through 10 before the formula is used: 12 behaves like 10 and gives 10
    // * 1 + 1 = 11 passes, 0 behaves like 1 and gives 10 * 10 + 1 = 101. Level 9 gives 10 * 2 + 1
    // = 21.
    const Case cases[] = {{10, 11}, {12, 11}, {9, 21}, {5, 61}, {1, 101}, {0, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        CMediaBuffer buf;
        SockPair p;
        makePair(p, 4096);
        attach(buf, p);
        // The sender gets stuck in a large first frame and so never takes
        // the frame under test.
        auto big = putFrame(buf, makeFrame(1, 1, 1 << 20), 0, 1, 1 << 16);
        // The level written into the frame's bytes stays 5 in all cases. Aging goes by the level
        // given to putFrame, which is why the results differ from case to case.
        auto t = putFrame(buf, makeFrame(2, 5, 100), 0, c.level);
        // Completing the frame was pass 1, so the check at the top of round n sees the state after
        // n passes, and the Put below it runs pass n + 1. For level 10 the frame is still there
        // after passes 1 to 10 and gone after the 11th.
        for (int pass = 1; pass < c.passes; ++pass) {
            ASSERT_EQ(1, t->load()) << "aged after " << pass << " passes";
            // A Put without a packet adds no data and just runs one more send pass. The tests use
            // it as the retry that a steady producer would cause.
            buf.Put(nullptr, 0, 0, 0);
        }
        EXPECT_EQ(0, t->load()) << "still there after " << c.passes << " passes";
        // The frame a sender stands in never ages.
        EXPECT_LT(0, big->load());
    }
}

// A complete frame without bytes must neither stop aging nor make a sender
// skip the frames behind it.
TEST_F(MediaBufferTest, EmptyCompleteFrameBlocksNothing) {
    CMediaBuffer buf;
    SockPair stuckPair, slowPair;
    makePair(stuckPair, 4096);
    makePair(slowPair, 4096);
    attach(buf, stuckPair);
    attach(buf, slowPair);
    auto first = makeFrame(1, 1, 1 << 18);
    auto big = putFrame(buf, first, 0, 1, 1 << 14);
    auto empty = std::make_shared<std::atomic<int>>(0);
    uint8_t none = 0;
    // A packet of length 0 with the end mark set completes a frame that has no bytes. It lies
    // between the big frame, which both clients are still in, and a normal frame behind it.
    buf.Put(new TestPacket(&none, 0, empty), 0, 1, MakeLevelWord(0, 3));
    auto after = makeFrame(2, 3, 500);
    putFrame(buf, after, 0, 3);
    // The slow client reads on: it gets the frame behind the empty one too.
    std::string got = drain(slowPair.client);
    for (int i = 0; i < 5000 && got.size() < first.size() + after.size(); ++i) {
        buf.Put(nullptr, 0, 0, 0);
        got += drain(slowPair.client);
    }
    // The comparison sits inside EXPECT_TRUE so that a failure prints the size and not a quarter
    // of a megabyte of frame data.
    EXPECT_TRUE(got == str(first) + str(after)) << got.size() << " bytes";
    // The stuck client keeps its big frame; the empty frame ages out like
    // any other.
    for (int i = 0; i < 120; ++i) buf.Put(nullptr, 0, 0, 0);
    // Level 3 lasts 10 * 8 + 1 = 81 passes, so 120 more are enough for the empty frame and the one
    // behind it. What may remain is the big frame the stuck client stands in and the frame being
    // filled, hence the limit of 2 below.
    EXPECT_EQ(0, empty->load());
    EXPECT_LT(0, big->load());
    EXPECT_LE(buf.FrameCount(), 2);
}

TEST_F(MediaBufferTest, SideDataWaitsForTheEndOfAHalfSentFrame) {
    CMediaBuffer buf;
    SockPair p;
    makePair(p, 8192);
    CMediaStreamSender* s = attach(buf, p);
    const std::string before = makeSide("before");
    // Queued before there is a frame, so it has to reach the client ahead of the first frame's
    // bytes.
    ASSERT_TRUE(s->put_other_data(before.data(), static_cast<int>(before.size())));
    auto frame = makeFrame(1, 1, 200000);
    putFrame(buf, frame, 0, 1, 4000);
    std::string got = drain(p.client);
    // This is the condition the test depends on: had the frame gone out whole, the reply would
    // follow it anyway and nothing would be shown about waiting.
    ASSERT_LT(got.size(), before.size() + frame.size()) << "the frame should be half sent";
    const std::string reply = makeSide("reply");
    ASSERT_TRUE(s->put_other_data(reply.data(), static_cast<int>(reply.size())));
    // The number of rounds is bounded, so a sender that stops making progress ends in a failed
    // comparison and not in an endless loop.
    for (int i = 0; i < 10000 && got.size() < before.size() + frame.size() + reply.size(); ++i) {
        buf.Put(nullptr, 0, 0, 0);
        got += drain(p.client);
    }
    EXPECT_EQ(before + str(frame) + reply, got);
    EXPECT_EQ(0, s->GetSideDataLength());
}

TEST_F(MediaBufferTest, SideDataThatDoesNotFitIsRefusedWhole) {
    CMediaStreamSender* s = CMediaStreamSender::Create();
    ASSERT_NE(nullptr, s);
    testsupport::LogCapture log;
    const std::string big(4000, 'x');
    // The sender has no stream and is in no buffer, so queued bytes stay put and the length can be
    // checked. The limit is 4096: 4000 + 97 is one too many and leaves the length at 4000, while
    // 4000 + 96 fits exactly.
    EXPECT_TRUE(s->put_other_data(big.data(), 4000));
    EXPECT_FALSE(s->put_other_data(big.data(), 97));
    EXPECT_EQ(4000, s->GetSideDataLength());
    EXPECT_TRUE(log.contains("does not fit"));
    EXPECT_TRUE(s->put_other_data(big.data(), 96));
    EXPECT_EQ(4096, s->GetSideDataLength());
    EXPECT_FALSE(s->put_other_data(big.data(), 1));
    EXPECT_FALSE(s->put_other_data(nullptr, 5));
    s->Close();
}

TEST_F(MediaBufferTest, StalledSenderCountsOneStallPerPassAndLogsEveryHundredth) {
    CMediaBuffer buf;
    SockPair p;
    makePair(p, 4096);
    CMediaStreamSender* s = attach(buf, p);
    putFrame(buf, makeFrame(1, 1, 1 << 20), 0, 1, 1 << 16);
    // A stall is a pass in which the socket takes nothing. The pass that completed this frame
    // still filled the small socket buffer, so the count starts from 0.
    EXPECT_EQ(0, s->GetStallCount()) << "the first write took part of the frame";
    testsupport::LogCapture log;
    // With nobody reading, each of the 250 passes is a stall. The log lines come at stalls 100 and
    // 200, which makes two.
    for (int i = 0; i < 250; ++i) buf.Put(nullptr, 0, 0, 0);
    EXPECT_EQ(250, s->GetStallCount());
    EXPECT_EQ(2, log.count("MediaStreamSender net warnning"));
    // Once the socket takes bytes again the count starts over.
    drain(p.client);
    buf.Put(nullptr, 0, 0, 0);
    EXPECT_EQ(0, s->GetStallCount());
}

// A sender that goes away in the middle of a frame must not pin that frame.
TEST_F(MediaBufferTest, RemovedSenderReleasesTheFrameItStoodIn) {
    for (bool peerCloses : {true, false}) {
        SCOPED_TRACE(peerCloses ? "write fails" : "detached");
        CMediaBuffer buf;
        SockPair fast, slow;
        makePair(fast, 0);
        makePair(slow, 4096);
        attach(buf, fast);
        CMediaStreamSender* stuck = attach(buf, slow);
        auto bigFrame = makeFrame(1, 1, 1 << 20);
        auto big = putFrame(buf, bigFrame, 0, 1, 1 << 16);
        // The fast client takes the whole frame; the slow one stays in it.
        size_t got = drain(fast.client).size();
        // The slow client is not read at all here, so the frame stays pinned on its account after
        // the fast one has it whole.
        for (int i = 0; i < 100000 && got < bigFrame.size(); ++i) {
            buf.Put(nullptr, 0, 0, 0);
            got += drain(fast.client).size();
        }
        ASSERT_EQ(bigFrame.size(), got);
        ASSERT_LT(0, big->load());
        // The two ways out differ in who removes the sender. After the peer closes, the next pass
        // fails to write and the buffer drops the sender itself; otherwise Detach does it. In both
        // cases a further Detach finds nothing and returns -1.
        if (peerCloses) {
            ::close(slow.client);
            slow.client = -1;
            buf.Put(nullptr, 0, 0, 0);
        } else {
            ASSERT_EQ(0, buf.Detach(stuck));
        }
        EXPECT_EQ(1, buf.SenderCount());
        // One more frame goes through before the check, so the big frame need not be freed at the
        // very moment its sender leaves, but it must be gone once the stream has moved on.
        putFrame(buf, makeFrame(2, 3, 100), 0, 3);
        EXPECT_EQ(0, big->load()) << "the frame stays pinned by a sender that is gone";
        EXPECT_EQ(-1, buf.Detach(stuck));
    }
}

TEST_F(MediaBufferTest, SendProcedureGetsEachWholeFrameWithItsInformation) {
    struct Call {
        CMediaPacket* info;
        int value;
        int64_t size;
    };
    struct Recorder {
        std::vector<Call> calls;
        void onFrame(CMediaPacket* info, int value, int64_t size) { calls.push_back({info, value, size}); }
    } rec;
    CMediaBuffer buf;
    SockPair p;
    makePair(p, 0);
    CMediaStreamSender* s = attach(buf, p);
    ASSERT_TRUE(s->AttachSendProc(CMediaStreamSender::SendProc(&Recorder::onFrame, &rec)));
    auto infoLive = std::make_shared<std::atomic<int>>(0);
    uint8_t tag[80] = {1};
    TestPacket* info = new TestPacket(tag, sizeof(tag), infoLive);
    // The information is set before the frame's data and goes with the next frame. The second
    // frame gets none, so its call below carries a null pointer.
    buf.SetFrameInfo(info, 7);
    putFrame(buf, makeFrame(1, 1, 5000), 0, 1);
    putFrame(buf, makeFrame(2, 3, 300), 0, 3);
    ASSERT_EQ(2u, rec.calls.size());
    // The packet has been freed by now, as the counter below confirms, so the pointers are
    // compared and not followed.
    EXPECT_EQ(info, rec.calls[0].info);
    EXPECT_EQ(7, rec.calls[0].value);
    EXPECT_EQ(static_cast<int64_t>(kHeader + 5000), rec.calls[0].size);
    EXPECT_EQ(nullptr, rec.calls[1].info);
    EXPECT_EQ(static_cast<int64_t>(kHeader + 300), rec.calls[1].size);
    // The information went with its frame.
    EXPECT_EQ(0, infoLive->load());
    EXPECT_FALSE(s->AttachSendProc(CMediaStreamSender::SendProc()));
}

TEST_F(MediaBufferTest, ClearForgetsSendersAndFramesAndTheBufferWorksAfter) {
    CMediaBuffer buf;
    SockPair p;
    makePair(p, 4096);
    CMediaStreamSender* s = attach(buf, p);
    auto big = putFrame(buf, makeFrame(1, 1, 1 << 20), 0, 1, 1 << 16);
    {
        testsupport::LogCapture log;
        // The sender is still attached and in the middle of the big frame. Clear logs that, drops
        // the sender and frees the frame in spite of it.
        buf.Clear();
        EXPECT_TRUE(log.contains("not null"));
    }
    EXPECT_EQ(0, big->load());
    EXPECT_EQ(0, buf.SenderCount());
    EXPECT_EQ(0, buf.BufferedBytes());
    SockPair q;
    makePair(q, 0);
    // The same sender goes back in with a fresh stream. The client on it must get frame 2 from its
    // first byte, with nothing left over from the big frame.
    s->SetStream(&q.server);
    ASSERT_EQ(0, buf.Attach(s));
    auto f = makeFrame(2, 1, 3000);
    putFrame(buf, f, 0, 1);
    EXPECT_EQ(str(f), drain(q.client));
}

TEST_F(MediaBufferTest, DatagramSenderSendsEachFrameAsOneDatagram) {
    CSockDgram rx, tx;
    CSockAddrIPv4 any;
    // Port 0 lets the system choose a free port; GetLocalAddr then reads the chosen one for the
    // sending socket.
    ASSERT_EQ(0, any.SetAddr("127.0.0.1", 0));
    ASSERT_EQ(0, rx.Open(&any));
    CSockAddrIPv4 rxAddr;
    ASSERT_EQ(0, rx.GetLocalAddr(rxAddr));
    ASSERT_EQ(0, tx.Open(&any));
    ASSERT_EQ(0, tx.SetRemote(&rxAddr));
    CMediaBuffer buf;
    CMediaStreamSender* s = CMediaStreamSender::Create();
    s->SetStream(&tx);
    ASSERT_EQ(0, buf.Attach(s));
    const std::string side = makeSide("hello");
    ASSERT_TRUE(s->put_other_data(side.data(), static_cast<int>(side.size())));
    auto f = makeFrame(1, 1, 3000);
    // The frame goes in as pieces of 1000 bytes and must still arrive as one datagram, so the
    // sender has to join them. The side data queued before it comes first, as a datagram of its
    // own.
    putFrame(buf, f, 0, 1, 1000);
    char got[65536];
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::waitReadable(rx.GetHandle(), 10); }, 20000));
    int n = rx.Recv(got, sizeof(got));
    // A failed Recv turns into an empty string, so the test fails in the comparison and does not
    // build a string from a negative length.
    EXPECT_EQ(side, std::string(got, static_cast<size_t>(n > 0 ? n : 0)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::waitReadable(rx.GetHandle(), 10); }, 20000));
    n = rx.Recv(got, sizeof(got));
    EXPECT_EQ(str(f), std::string(got, static_cast<size_t>(n > 0 ? n : 0)));
    // This sender was not made through attach(), so TearDown does not know it and it must be
    // detached and closed here.
    buf.Detach(s);
    s->Close();
}

TEST_F(MediaBufferTest, TraceLinesOnlyWhileTheSwitchIsOn) {
    struct Console {
        std::string text;
        void onText(const char* t, size_t n) { text.append(t, n); }
    } console;
    attachTraceConsole(TraceConsole(&Console::onText, &console));
    CMediaBuffer buf;
    SockPair p;
    makePair(p, 0);
    attach(buf, p);
    putFrame(buf, makeFrame(1, 1, 100), 0, 1);
    // The console is attached already, yet nothing arrives: without a switch the put and send
    // paths stay silent.
    EXPECT_EQ("", console.text);
    setTraceSwitch(traceBuffer, 1);
    setTraceSwitch(traceSender, 1);
    putFrame(buf, makeFrame(2, 3, 100), 0, 3);
    // Switches and console are put back before the checks. The console is a local object and must
    // not be called once the test body has ended.
    setTraceSwitch(traceBuffer, 0);
    setTraceSwitch(traceSender, 0);
    detachTraceConsole();
    EXPECT_NE(std::string::npos, console.text.find(" put ")) << console.text;
    EXPECT_NE(std::string::npos, console.text.find(" send: ")) << console.text;
    EXPECT_NE(std::string::npos, console.text.find("\r\n"));
    EXPECT_EQ(std::string::npos, console.text.find("\r\r"));
}

}  // namespace
