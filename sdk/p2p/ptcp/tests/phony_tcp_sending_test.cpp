// The sending side against a scripted peer: round-trip estimation,
// duplicate acknowledgements, the retransmission timer, gap lists, window
// probes and the send step's use of the window. Time moves only with the
// test clock.
#include <gtest/gtest.h>

#include <memory>

#include "infra/clock.h"
#include "ptcp_test_util.h"

using namespace ptcptest;
using Korvex::Memory::CPacket;
using Korvex::Nyx::CPhonyTcp;
using Korvex::Ravud::CTestClock;

namespace {

class SendingPtcp : public ::testing::Test {
protected:
    CTestClock clock{1000000ull * 1000, 0};
    Recorder peer;
    std::unique_ptr<CPhonyTcp> tcp{new CPhonyTcp(&peer)};
    uint32_t peerSeq = 4;

    uint32_t now() const { return static_cast<uint32_t>(clock.monotonicMillis()); }
    bool feed(const Seg& s)
    {
        Bytes b = s.bytes();
        return tcp->notifyPacket(b.data(), b.size());
    }
    void establish()
    {
        ASSERT_EQ(tcp->connect(), 0);
        Seg c;
        c.flags = 0x02;
        c.ack = 4;
        c.payload = {0, 3, 1, 0};
        ASSERT_TRUE(feed(c));
        ASSERT_EQ(tcp->state(), CPhonyTcp::tcpEstablished);
        tick(10);  // the delayed acknowledgement of the connect message
        peer.sent.clear();
    }
    void tick(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            clock.advanceMillis(10);
            tcp->notifyClock(now());
        }
    }
    // A bare acknowledgement from the peer.
    bool ackFromPeer(uint32_t ack, uint32_t echo = 0, uint16_t window = 0xFFFF, Bytes ext = {})
    {
        Seg a;
        a.seq = peerSeq;
        a.ack = ack;
        a.tsecr = echo;
        a.window = window;
        a.ext = ext;
        return feed(a);
    }
    // Sequence numbers of the segments with payload sent from index first on.
    std::vector<uint32_t> dataSent(size_t first = 0) const
    {
        std::vector<uint32_t> seqs;
        for (const Bytes& d : peer.withPayloadFrom(first)) {
            seqs.push_back(be32(d, 4));
        }
        return seqs;
    }
};

}  // namespace

TEST_F(SendingPtcp, RoundTripSamplesTable)
{
    struct Case {
        uint32_t rtt;
        uint32_t srtt;
        uint32_t rttvar;
        uint32_t rto;
    };
    // First samples: below 20 ms a sample counts half; the timeout is
    // srtt + 4 * rttvar, at least 250.
    const Case cases[] = {
        {100, 100, 50, 300},
        {15, 7, 3, 250},
        {19, 9, 4, 250},
        {20, 20, 10, 250},
        {400, 400, 200, 1200},
        {20000, 20000, 10000, 60000},
    };
    for (const Case& c : cases) {
        peer.sent.clear();
        tcp.reset(new CPhonyTcp(&peer));
        establish();
        uint32_t sentAt = now();
        ASSERT_EQ(tcp->send(filled(100, 1)), 100);
        clock.advanceMillis(c.rtt);
        ASSERT_TRUE(ackFromPeer(104, sentAt));
        CPhonyTcp::Snapshot s = tcp->snapshot();
        EXPECT_EQ(s.srtt, c.srtt) << c.rtt;
        EXPECT_EQ(s.rttvar, c.rttvar) << c.rtt;
        EXPECT_EQ(s.rto, c.rto) << c.rtt;
    }
}

TEST_F(SendingPtcp, LaterSamplesAreSmoothed)
{
    establish();
    uint32_t seq = 4;
    for (uint32_t rtt : {100u, 200u}) {
        uint32_t sentAt = now();
        ASSERT_EQ(tcp->send(filled(100, 1)), 100);
        seq += 100;
        clock.advanceMillis(rtt);
        ASSERT_TRUE(ackFromPeer(seq, sentAt));
    }
    CPhonyTcp::Snapshot s = tcp->snapshot();
    EXPECT_EQ(s.rttvar, (3u * 50 + 100) / 4);
    EXPECT_EQ(s.srtt, (7u * 100 + 200) / 8);
    EXPECT_EQ(s.rto, 112u + 4 * 62);
}

TEST_F(SendingPtcp, ThirdDuplicateAckStartsRecoveryAndResendsTheFirstRecord)
{
    establish();
    uint32_t mss = tcp->snapshot().mss;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tcp->send(filled(1000, static_cast<uint8_t>(i))), 1000);
    }
    EXPECT_EQ(dataSent(), (std::vector<uint32_t>{4, 1004, 2004}));
    size_t mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(4));
    ASSERT_TRUE(ackFromPeer(4));
    EXPECT_EQ(tcp->snapshot().dupAcks, 2u);
    ASSERT_TRUE(ackFromPeer(4));
    CPhonyTcp::Snapshot s = tcp->snapshot();
    EXPECT_EQ(s.dupAcks, 3u);
    EXPECT_EQ(s.ssthresh, 8 * mss);  // 3000 in flight is less
    EXPECT_EQ(s.cwnd, 16 * mss);
    EXPECT_TRUE(dataSent(mark).empty());
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{4}));
    // Acknowledging all leaves recovery.
    ASSERT_TRUE(ackFromPeer(3004));
    EXPECT_EQ(tcp->snapshot().dupAcks, 0u);
}

TEST_F(SendingPtcp, DataSegmentsAndIdleAcksDoNotCountAsDuplicates)
{
    establish();
    ASSERT_TRUE(ackFromPeer(4));  // nothing in flight
    EXPECT_EQ(tcp->snapshot().dupAcks, 0u);
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    for (int i = 0; i < 3; ++i) {
        Seg d;
        d.seq = peerSeq;
        d.ack = 4;
        d.payload = Bytes(10, 1);
        peerSeq += 10;
        ASSERT_TRUE(feed(d));
    }
    EXPECT_EQ(tcp->snapshot().dupAcks, 0u);
}

TEST_F(SendingPtcp, ConnectingTimeoutIs3000ThenAtMost100)
{
    uint32_t start = now();
    ASSERT_EQ(tcp->connect(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    tick(2990);
    EXPECT_EQ(peer.sent.size(), 1u);
    tick(10);
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(now() - start, 3000u);
    EXPECT_EQ(tcp->snapshot().rto, 100u);
    tick(100);
    EXPECT_EQ(peer.sent.size(), 3u);
    tick(100);
    EXPECT_EQ(peer.sent.size(), 4u);
    EXPECT_EQ(tcp->snapshot().rto, 100u);
    for (const Bytes& d : peer.sent) {
        EXPECT_EQ(Bytes(d.begin() + 24, d.end()), (Bytes{0, 3, 1, 0})) << "the same connect message";
        EXPECT_EQ(d[13], 0x02);
        EXPECT_EQ(be32(d, 4), 0u);
    }
}

TEST_F(SendingPtcp, TimeoutResendsTheFirstRecordAndDoublesUntilAcknowledged)
{
    establish();
    uint32_t rto = tcp->snapshot().rto;
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    ASSERT_EQ(tcp->send(filled(100, 2)), 100);
    size_t mark = peer.sent.size();
    tick(rto);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{4}));
    EXPECT_EQ(tcp->snapshot().rto, 2 * rto);
    // An acknowledgement of everything stops the timer.
    ASSERT_TRUE(ackFromPeer(204));
    mark = peer.sent.size();
    tick(20000);
    EXPECT_TRUE(dataSent(mark).empty());
    EXPECT_EQ(tcp->snapshot().unackedRecords, 0u);
}

TEST_F(SendingPtcp, GapListResendsMarkedRecordsOncePerQuietTime)
{
    establish();
    uint32_t sentAt = now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tcp->send(filled(1000, static_cast<uint8_t>(i))), 1000);
    }
    clock.advanceMillis(100);
    ASSERT_TRUE(ackFromPeer(1004, sentAt));  // srtt 100
    ASSERT_EQ(tcp->snapshot().srtt, 100u);
    // The second record (1004) is missing, the third arrived.
    Bytes gaps = gapBlock(1004, {{0, 999}});
    size_t mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gaps));
    EXPECT_TRUE(dataSent(mark).empty());
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{1004}));
    mark = peer.sent.size();
    clock.advanceMillis(40);
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gaps));
    tick(10);
    EXPECT_TRUE(dataSent(mark).empty()) << "resent again within the round trip";
    clock.advanceMillis(60);
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gaps));
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{1004}));
}

TEST_F(SendingPtcp, ControlByteTwoCarriesAGapListToo)
{
    establish();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(tcp->send(filled(500, static_cast<uint8_t>(i))), 500);
    }
    Seg a;
    a.seq = peerSeq;
    a.ack = 4;
    a.control = 2;
    a.ext = gapBlock(4, {{0, 499}});
    size_t mark = peer.sent.size();
    ASSERT_TRUE(feed(a));
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{4}));
}

TEST_F(SendingPtcp, GapCoveringOnlyPartOfARecordMarksNothing)
{
    establish();
    ASSERT_EQ(tcp->send(filled(500, 1)), 500);
    size_t mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(4, 0, 0xFFFF, gapBlock(4, {{0, 100}, {300, 200}})));
    tick(10);
    EXPECT_TRUE(dataSent(mark).empty());
}

TEST_F(SendingPtcp, ZeroWindowIsProbedAndClosesAfter15SecondsOfSilence)
{
    establish();
    ASSERT_TRUE(ackFromPeer(4, 0, 0));
    EXPECT_EQ(tcp->snapshot().sndWnd, 0u);
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    size_t mark = peer.sent.size();
    EXPECT_TRUE(dataSent(mark).empty()) << "nothing goes into a closed window";
    uint32_t lastHeard = now();
    while (peer.closedCount == 0 && now() - lastHeard < 60000) {
        tick(10);
    }
    EXPECT_EQ(peer.closedError, 10053);
    EXPECT_GE(now() - lastHeard, 15000u);
    EXPECT_LT(now() - lastHeard, 15000u + 60000u);
    // Probes went out: bare segments one below the next unsent byte.
    int probes = 0;
    for (size_t i = mark; i < peer.sent.size(); ++i) {
        if (peer.sent[i].size() == 24 && be32(peer.sent[i], 4) == 3) {
            ++probes;
        }
    }
    EXPECT_GE(probes, 2);
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpClosed);
    PtcpLogLines log;
    tick(10);
    EXPECT_TRUE(log.contains("ptcp enter Closed status!"));
}

TEST_F(SendingPtcp, AnsweredProbesKeepTheConnection)
{
    establish();
    ASSERT_TRUE(ackFromPeer(4, 0, 0));
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    for (int i = 0; i < 40 && peer.closedCount == 0; ++i) {
        tick(1000);
        ASSERT_TRUE(ackFromPeer(4, 0, 0));
    }
    EXPECT_EQ(peer.closedCount, 0);
    // The window opens: the queued packet goes out.
    size_t mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(4, 0, 0xFFFF));
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{4}));
}

TEST_F(SendingPtcp, PacketLargerThanTheUsableWindowGoesWholeAndEndsTheStep)
{
    establish();
    ASSERT_TRUE(ackFromPeer(4, 0, 4000));
    CPacket packets[2] = {filled(3000, 1), filled(500, 2)};
    int sent = 0;
    size_t mark = peer.sent.size();
    EXPECT_EQ(tcp->writev(packets, 2, &sent), 3500);
    EXPECT_EQ(sent, 2);
    std::vector<Bytes> data = peer.withPayloadFrom(mark);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].size(), 24u + 3000u);
    // 1000 usable of 4000: the held-back packet and the next one go.
    ASSERT_EQ(tcp->send(filled(10, 3)), 10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{4, 3004, 3504}));
    // 490 usable of 4000 is less than a quarter: a packet larger than that waits.
    ASSERT_EQ(tcp->send(filled(1000, 4)), 1000);
    EXPECT_EQ(dataSent(mark).size(), 3u);
    EXPECT_EQ(tcp->snapshot().unsentRecords, 1u);
}

TEST_F(SendingPtcp, FullSendBufferRefusesAndReportsWritableLater)
{
    establish();
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optSendBuffer, 3000), 0);
    ASSERT_EQ(tcp->send(filled(2000, 1)), 2000);
    EXPECT_EQ(tcp->send(filled(1001, 2)), -1);
    EXPECT_EQ(peer.writable, 0);
    ASSERT_TRUE(ackFromPeer(2004));
    EXPECT_EQ(peer.writable, 1);
    EXPECT_EQ(tcp->send(filled(1001, 2)), 1001);
}

TEST_F(SendingPtcp, AcknowledgementOffAPacketBoundaryClosesTheConnection)
{
    PtcpLogLines log;
    establish();
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    ASSERT_EQ(tcp->send(filled(100, 2)), 100);
    EXPECT_FALSE(ackFromPeer(154));
    EXPECT_TRUE(log.contains("len[50] is less than packet size[100]"));
    EXPECT_EQ(peer.closedError, 10053);
}

TEST_F(SendingPtcp, FailedTransmissionClosesTheConnection)
{
    establish();
    peer.writeResult = -1;
    EXPECT_EQ(tcp->send(filled(100, 1)), 100);  // queued; its transmission failed
    EXPECT_EQ(peer.closedError, 10053);
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpClosed);
}

TEST_F(SendingPtcp, DelayedAcknowledgementWaitsForTheAckDelay)
{
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optAckDelay, 50), 0);
    establish();
    tick(50);  // the connect message's acknowledgement
    Seg d;
    d.seq = 4;
    d.ack = 4;
    d.payload = Bytes(10, 1);
    size_t mark = peer.sent.size();
    ASSERT_TRUE(feed(d));
    EXPECT_EQ(peer.sent.size(), mark);
    tick(40);
    EXPECT_EQ(peer.sent.size(), mark);
    tick(10);
    ASSERT_EQ(peer.sent.size(), mark + 1);
    EXPECT_EQ(be32(peer.last(), 8), 14u);
    // A second segment while one is pending is acknowledged at once.
    d.seq = 14;
    ASSERT_TRUE(feed(d));
    mark = peer.sent.size();
    d.seq = 24;
    ASSERT_TRUE(feed(d));
    ASSERT_EQ(peer.sent.size(), mark + 1);
    EXPECT_EQ(be32(peer.last(), 8), 34u);
}

// Records the peer reports holding behind a hole have left the path: they
// make room in the congestion window, though the peer's window still counts
// them until the hole is filled.
TEST_F(SendingPtcp, RecordsHeldBehindAHoleMakeRoomInTheCongestionWindow)
{
    establish();
    const uint32_t mss = tcp->snapshot().mss;
    const uint32_t k = tcp->snapshot().cwnd / mss;
    ASSERT_GE(k, 4u);
    for (uint32_t i = 0; i < k + 8; ++i) {
        ASSERT_EQ(tcp->send(filled(mss, static_cast<uint8_t>(i))), static_cast<int>(mss));
    }
    ASSERT_EQ(dataSent().size(), k) << "the congestion window holds " << k;
    // The first and the last sent are missing, those between arrived.
    auto offset = [mss](uint32_t records) { return static_cast<uint16_t>(records * mss); };
    size_t mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(4, 0, 0xFFFF,
                            gapBlock(4, {{0, static_cast<uint16_t>(offset(1) - 1)},
                                         {offset(k - 1), static_cast<uint16_t>(offset(k) - 1)}})));
    // One new record per held one, plus one for the duplicate
    // acknowledgement (only that one if held data stayed on the path).
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < k - 1; ++i) {
        expected.push_back(4 + (k + i) * mss);
    }
    EXPECT_EQ(dataSent(mark), expected);
}

// A resend that a gap list still names after something sent later than it
// has arrived was lost too: it goes again at the next clock step, even
// within the quiet time after a gap resend.
TEST_F(SendingPtcp, ResendNamedMissingAfterALaterSendArrivedGoesAgainAtOnce)
{
    establish();
    uint32_t sentAt = now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tcp->send(filled(1000, static_cast<uint8_t>(i))), 1000);
    }
    clock.advanceMillis(100);
    ASSERT_TRUE(ackFromPeer(1004, sentAt));  // srtt and shortest round trip 100
    // 1004 missing, 2004 held.
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gapBlock(1004, {{0, 999}})));
    tick(10);
    size_t mark = peer.sent.size();
    ASSERT_EQ(dataSent(), (std::vector<uint32_t>{4, 1004, 2004, 1004}));
    // Two more, well after the resend.
    tick(30);
    ASSERT_EQ(tcp->send(filled(1000, 3)), 1000);
    ASSERT_EQ(tcp->send(filled(1000, 4)), 1000);
    ASSERT_EQ(dataSent(mark), (std::vector<uint32_t>{3004, 4004}));
    mark = peer.sent.size();
    clock.advanceMillis(10);
    // 1004 still missing though 3004, sent after its resend, arrived; 4004
    // missing. A resend of a lost resend goes twice.
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gapBlock(1004, {{0, 999}, {3000, 3999}})));
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{1004, 1004, 4004}));
    // The same list again within the quiet time resends nothing: no news.
    mark = peer.sent.size();
    ASSERT_TRUE(ackFromPeer(1004, 0, 0xFFFF, gapBlock(1004, {{0, 999}, {3000, 3999}})));
    tick(10);
    EXPECT_TRUE(dataSent(mark).empty());
}

// Nothing at all comes back: the first record the peer does not hold goes
// again after two round trips and the acknowledgement delay, long before
// the retransmission timeout, and the probes back off.
TEST_F(SendingPtcp, SilentPathIsProbedBeforeTheTimeout)
{
    establish();
    uint32_t sentAt = now();
    ASSERT_EQ(tcp->send(filled(100, 1)), 100);
    clock.advanceMillis(20);
    ASSERT_TRUE(ackFromPeer(104, sentAt));  // srtt 20, rto 250
    ASSERT_EQ(tcp->snapshot().rto, 250u);
    ASSERT_EQ(tcp->send(filled(100, 2)), 100);
    ASSERT_EQ(tcp->send(filled(100, 3)), 100);
    size_t mark = peer.sent.size();
    // 2 * 20 + 80.
    tick(110);
    EXPECT_TRUE(dataSent(mark).empty());
    tick(10);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{104}));
    EXPECT_EQ(tcp->snapshot().timeouts, 0u);
    EXPECT_EQ(tcp->snapshot().probes, 1u);
    // The next probe waits twice as long; the timeout comes first now.
    mark = peer.sent.size();
    tick(130);
    EXPECT_EQ(tcp->snapshot().probes, 1u);
    EXPECT_EQ(tcp->snapshot().timeouts, 1u);
    EXPECT_EQ(dataSent(mark), (std::vector<uint32_t>{104}));
}

// A hole holds the peer's window in place: with half of that window in use
// a gap resend goes twice, with less once.
TEST_F(SendingPtcp, GapResendGoesTwiceWhenHalfThePeersWindowIsInUse)
{
    struct Case {
        uint16_t window;
        size_t copies;
    };
    for (const Case& c : {Case{0xFFFF, 1}, Case{5000, 1}, Case{4000, 2}}) {
        SCOPED_TRACE(c.window);
        tcp.reset(new CPhonyTcp(&peer));
        peer.sent.clear();
        establish();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(tcp->send(filled(1000, static_cast<uint8_t>(i))), 1000);
        }
        ASSERT_TRUE(ackFromPeer(1004));
        // 1004 missing, 2004 held: 2000 in flight.
        size_t mark = peer.sent.size();
        ASSERT_TRUE(ackFromPeer(1004, 0, c.window, gapBlock(1004, {{0, 999}})));
        tick(10);
        EXPECT_EQ(dataSent(mark), std::vector<uint32_t>(c.copies, 1004));
    }
}
