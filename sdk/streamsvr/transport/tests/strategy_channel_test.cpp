// Transport channels with a strategy: the independent channel's datagrams
// go out through the pacing thread (or the pushing thread in synchronous
// mode), and a failed interleaved connection pauses the strategy and
// empties its queue before the owner hears of it.
#include <gtest/gtest.h>

#include <atomic>

#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "transport_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// Makes an initialised strategy on the heap. The tests pass it to setTransStrategyProcessor and do
// not delete it themselves.
CTransportStrategy* newStrategy(int sendMode)
{
    CTransportStrategy* s = new CTransportStrategy;
    TransStrategyParam p{};
    p.sendMode = sendMode;
    p.transStrategy.streamStrategy = 1;
    EXPECT_EQ(s->init(p), 0);
    return s;
}

class StrategyChannelTest : public testing::Test {
protected:
    StrategyChannelTest()
    {
        quietLog();
        // Nothing logged: the connection failure is seen on several threads
        // at once, and the log's local-time stamp is not what is tested.
        m_previousLevel = CSvrLog::instance()->getLevel();
        // One above the error level silences errors too. The level is process-wide, so the
        // destructor puts the old one back, last of all, to keep the teardown quiet as well.
        CSvrLog::instance()->setLevel(SVR_LOG_ERR + 1);
        // Global set-up comes before a test creates its strategy; the destructor undoes it after
        // the test body has destroyed the channel.
        CTransportStrategy::globalInit(2, 1, 0, 5);
    }
    ~StrategyChannelTest() override
    {
        CTransportStrategy::globalDeinit();
        EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; }));
        CSvrLog::instance()->setLevel(m_previousLevel);
    }
    int m_previousLevel = 0;
};

TEST_F(StrategyChannelTest, IndependentChannelSendsDatagramsThroughTheStrategy)
{
    // Both send modes must deliver the same datagrams in the same order.
    for (int sendMode : {0, 2}) {
        SCOPED_TRACE(sendMode);
        int sink = udpSocket();
        CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
        ASSERT_EQ(ch->addDataChannel(0, 4, "127.0.0.1", localPort(sink), true), 0);
        int algorithm = 8;
        EXPECT_EQ(ch->setStrategy(0, &algorithm), -1);  // no strategy yet
        ASSERT_EQ(ch->setTransStrategyProcessor(newStrategy(sendMode)), 0);
        EXPECT_EQ(ch->setStrategy(0, &algorithm), 0);
        for (uint16_t seq = 0; seq < 5; ++seq) {
            // One frame carries two interleaved packets, with 100 and 50 bytes of payload. The
            // sink must get them as two datagrams, without the interleave headers.
            Bytes packets = interleaved(4, rtpPacket(100, 7, seq));
            append(packets, interleaved(4, rtpPacket(50, 7, static_cast<uint16_t>(seq + 100))));
            CMediaFrame f = frameOf(packets);
            f.setUserWord(seq == 0 ? 1 : 3);
            ASSERT_EQ(ch->sendMedia(f, 4, 1), 0);
        }
        for (uint16_t seq = 0; seq < 5; ++seq) {
            EXPECT_TRUE(recvDatagram(sink) == rtpPacket(100, 7, seq)) << seq;
            EXPECT_TRUE(recvDatagram(sink) == rtpPacket(50, 7, static_cast<uint16_t>(seq + 100))) << seq;
        }
        ch->destroy();
        close(sink);
    }
}

// Records how many frames were queued at the moment the owner is told of the failure; -1 means it
// was never told.
struct Failures {
    std::atomic<int> count{0};
    std::atomic<int> queuedAtFailure{-1};
    CTransportStrategy* strategy = nullptr;
    void onException(int)
    {
        // Stored before the count goes up, because the test waits for the count and then reads
        // this value.
        queuedAtFailure.store(strategy->frameSize(0));
        count.fetch_add(1);
    }
    void onCommand(CMediaFrame&) {}
};

TEST_F(StrategyChannelTest, FailedConnectionPausesTheStrategyAndEmptiesItsQueue)
{
    TcpPair pair(4096, 4096);
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
    ASSERT_EQ(ch->addInterleaveChannel(0), 0);
    Failures failures;
    CTransportStrategy* strategy = newStrategy(0);
    // Set before the callback is registered, since onException uses the pointer unchecked.
    failures.strategy = strategy;
    ASSERT_EQ(ch->setCommandCallback(ChannelCommandProc(&Failures::onCommand, &failures)), 0);
    ASSERT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&Failures::onException, &failures)), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    ASSERT_EQ(ch->setTransStrategyProcessor(strategy), 0);
    // Nobody reads: frames pile up in the policy.
    for (int i = 0; i < 200; ++i) {
        // With its 4-byte interleave header a frame is 1004 bytes, so the loop offers 200800 bytes
        // to a peer that reads nothing.
        CMediaFrame f = frameOf(interleaved(0, Bytes(1000, static_cast<uint8_t>(i))));
        f.setUserWord(i % 25 == 0 ? 1 : 3);
        ASSERT_EQ(ch->sendMedia(f, 0, 0), 0);
    }
    // Frames must be queued before the peer closes, or the 0 checked later would prove nothing.
    ASSERT_TRUE(waitFor([&] { return strategy->frameSize(0) > 0; }));
    pair.closePeer();
    // At least one, not exactly one, as several threads can notice the same broken connection.
    ASSERT_TRUE(waitFor([&] { return failures.count.load() >= 1; }));
    EXPECT_EQ(failures.queuedAtFailure.load(), 0);
    // Paused: later frames are dropped quietly.
    CMediaFrame late = frameOf(interleaved(0, Bytes(10, 1)));
    // The send still reports success, so the empty queue on the next line is what shows that the
    // frame was dropped.
    EXPECT_EQ(ch->sendMedia(late, 0, 0), 0);
    EXPECT_EQ(strategy->frameSize(0), 0);
    ch->destroy();
}

}  // namespace
