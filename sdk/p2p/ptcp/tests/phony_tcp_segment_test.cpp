// The engine against a scripted peer: segment bytes, connection set-up and
// option negotiation, the receiving side, and malformed datagrams.
#include <gtest/gtest.h>

#include <set>

#include <memory>
#include <string>

#include "infra/clock.h"
#include "ptcp_test_util.h"

using namespace ptcptest;
using Korvex::Memory::CPacket;
using Korvex::Nyx::CPhonyTcp;
using Korvex::Ravud::CTestClock;

namespace {

const uint32_t kStart = 1000000;  // the test clock's milliseconds at the start

class ScriptedPtcp : public ::testing::Test {
protected:
    CTestClock clock{static_cast<uint64_t>(kStart) * 1000, 0};
    Recorder peer;
    std::unique_ptr<CPhonyTcp> tcp{new CPhonyTcp(&peer)};

    uint32_t now() const { return static_cast<uint32_t>(clock.monotonicMillis()); }
    bool feed(const Seg& s)
    {
        Bytes b = s.bytes();
        return tcp->notifyPacket(b.data(), b.size());
    }
    static Seg connectFromPeer(Bytes payload = {0, 3, 1, 0})
    {
        Seg c;
        c.flags = 0x02;
        c.payload = payload;
        c.tsval = 0x11223344;
        return c;
    }
    // The engine connects and the peer's connect message answers it.
    void establish()
    {
        ASSERT_EQ(tcp->connect(), 0);
        Seg c = connectFromPeer();
        c.ack = 4;
        ASSERT_TRUE(feed(c));
        ASSERT_EQ(tcp->state(), CPhonyTcp::tcpEstablished);
        peer.sent.clear();
    }
    void tick(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 10) {
            clock.advanceMillis(10);
            tcp->notifyClock(now());
        }
    }
    // Data from the peer at sequence seq (4 is the first data byte).
    bool dataFromPeer(uint32_t seq, size_t size, uint8_t value)
    {
        Seg d;
        d.seq = seq;
        d.ack = tcp->snapshot().sndNxt;
        d.payload = Bytes(size, value);
        return feed(d);
    }
    std::vector<uint8_t> readAll()
    {
        std::vector<uint8_t> firstBytes;
        CPacket p;
        while (tcp->recv(p, false) > 0) {
            firstBytes.push_back(p.getBuffer()[0]);
        }
        return firstBytes;
    }
};

}  // namespace

TEST_F(ScriptedPtcp, ConnectMessageBytes)
{
    ASSERT_EQ(tcp->connect(), 0);
    ASSERT_EQ(peer.sent.size(), 1u);
    Bytes expected = {0x50, 0x54, 0x43, 0x50,  // "PTCP"
                      0, 0, 0, 0,              // sequence
                      0, 0, 0, 0,              // acknowledgement
                      0x00,                    // no extension block
                      0x02,                    // control segment
                      0xFF, 0xFF,              // window 65535, scale 0
                      0x00, 0x0F, 0x42, 0x40,  // time stamp: the clock, 1000000
                      0, 0, 0, 0,              // nothing to echo yet
                      0x00, 0x03, 0x01, 0x00};  // connect, window scale option, scale 0
    EXPECT_EQ(peer.sent[0], expected);
    EXPECT_EQ(tcp->connect(), -1);
}

TEST_F(ScriptedPtcp, DataSegmentBytes)
{
    establish();
    clock.advanceMillis(5);
    ASSERT_EQ(tcp->send(packetOf({'a', 'b', 'c'})), 3);
    ASSERT_EQ(peer.sent.size(), 1u);
    Bytes expected = {0x50, 0x54, 0x43, 0x50, 0, 0, 0, 4,  // sequence 4: after the connect message
                      0, 0, 0, 4,                           // the peer's connect message taken
                      0x00, 0x00, 0xFF, 0xFF,
                      0x00, 0x0F, 0x42, 0x45,               // 1000005
                      0x11, 0x22, 0x33, 0x44,               // the peer's time stamp echoed
                      'a', 'b', 'c'};
    EXPECT_EQ(peer.sent[0], expected);
}

TEST_F(ScriptedPtcp, SegmentAheadIsAcknowledgedWithGapListAndDeliveredWhenTheHoleFills)
{
    establish();
    ASSERT_TRUE(dataFromPeer(4 + 100, 100, 2));   // hole [4, 104)
    ASSERT_TRUE(dataFromPeer(4 + 300, 50, 4));    // hole [204, 304)
    ASSERT_EQ(peer.sent.size(), 2u);  // each acknowledged at once
    Bytes ack = peer.sent[1];
    ASSERT_EQ(ack.size(), 24u + 15u);
    EXPECT_EQ(ack[12], 1);
    Bytes block(ack.begin() + 24, ack.end());
    Bytes expectedBlock = {14, 0, 12,               // L = option length + 2; gap list of 12
                           4, 0, 0, 0,              // base (little-endian): the next expected byte
                           0, 0, 99, 0,             // gap [0, 99]
                           200, 0, 0x2B, 0x01};     // gap [200, 299]
    EXPECT_EQ(block, expectedBlock);
    EXPECT_EQ(be32(ack, 8), 4u);

    EXPECT_TRUE(readAll().empty());
    ASSERT_TRUE(dataFromPeer(4, 100, 1));
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(dataFromPeer(204, 100, 3));
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(tcp->snapshot().rcvNxt, 354u);
    EXPECT_EQ(tcp->snapshot().aheadRecords, 0u);
}

// 63 holes: the list holds the first 62; the next list starts where that one
// stopped, and the one after at the acknowledgement again.
TEST_F(ScriptedPtcp, GapListHoldsAtMost62GapsAndTheNextGoesOn)
{
    establish();
    for (uint32_t k = 0; k < 63; ++k) {
        ASSERT_TRUE(dataFromPeer(4 + 20 * k + 10, 10, static_cast<uint8_t>(k)));
    }
    Bytes ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(ack[24], 254);
    EXPECT_EQ(ack[26], 4 + 4 * 62);
    EXPECT_EQ(ack.size(), 24u + 255u);
    EXPECT_EQ(le32(ack, 24 + 3), 4u);
    // The last gap listed is the 62nd hole.
    EXPECT_EQ(le32(ack, 24 + 3 + 4 + 4 * 61), (20u * 61) | ((20u * 61 + 9) << 16));

    ASSERT_TRUE(dataFromPeer(4 + 20 * 63 + 10, 10, 63));
    ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(ack[26], 4 + 4 * 2);
    EXPECT_EQ(le32(ack, 24 + 3), 4u + 20 * 62);
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (9u << 16));
    EXPECT_EQ(le32(ack, 24 + 11), 20u | (29u << 16));

    ASSERT_TRUE(dataFromPeer(4 + 20 * 64 + 10, 10, 64));
    ack = peer.last();
    EXPECT_EQ(ack[26], 4 + 4 * 62);
    EXPECT_EQ(le32(ack, 24 + 3), 4u);
}

// Holes spread wider than 64 KiB are all named within a few lists.
TEST_F(ScriptedPtcp, HolesBeyondOneSpanAreNamedByTheFollowingLists)
{
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 1 << 20), 0);
    establish();
    // Ten bytes every 20000 from 14 on: holes start at 4, 24, 20024, 40024
    // and 60024, the last past 64 KiB from the acknowledgement.
    std::set<uint32_t> holes{4};
    for (uint32_t k = 0; k < 5; ++k) {
        if (k > 0) holes.insert(24 + 20000 * (k - 1));
        ASSERT_TRUE(dataFromPeer(4 + 20000 * k + 10, 10, static_cast<uint8_t>(k)));
    }
    std::set<uint32_t> named;
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(dataFromPeer(4 + 20000 * 4 + 20 + round, 1, 9));
        const Bytes ack = peer.last();
        if (ack[12] != 1) continue;
        const uint32_t base = le32(ack, 24 + 3);
        for (uint32_t g = 0; g < (ack[26] - 4u) / 4u; ++g) {
            const uint32_t gap = le32(ack, 24 + 7 + 4 * g);
            named.insert(base + (gap & 0xFFFF));
        }
    }
    for (uint32_t h : holes) EXPECT_TRUE(named.count(h)) << "hole at " << h << " never named";
}

// A hole longer than 64 KiB (a burst of losses) is named up to 64 KiB from
// where it starts, whether it starts at the acknowledgement or behind held
// data; the list after it goes on past the hole.
TEST_F(ScriptedPtcp, HoleLongerThanOneSpanIsNamedInPart)
{
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 1 << 20), 0);
    establish();
    ASSERT_TRUE(dataFromPeer(4 + 100000, 10, 1));
    Bytes ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    ASSERT_EQ(ack[26], 4 + 4);
    EXPECT_EQ(le32(ack, 24 + 3), 4u);
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (0xFFFFu << 16));

    // Held 4..13, the long hole, held data, a second long hole.
    ASSERT_TRUE(dataFromPeer(4, 10, 0));
    ASSERT_TRUE(dataFromPeer(4 + 200000, 10, 2));
    ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(le32(ack, 24 + 3), 14u);
    ASSERT_EQ(ack[26], 4 + 4);
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (0xFFFFu << 16));
    // The next list starts after the first long hole.
    ASSERT_TRUE(dataFromPeer(4 + 200000 + 20, 10, 3));
    ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(le32(ack, 24 + 3), 4u + 100000 + 10);
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (0xFFFFu << 16));
}

// A hole shorter than 64 KiB that runs past the end of a list's span is not
// cut there: the list stops before it and the next one names it whole.
TEST_F(ScriptedPtcp, HoleAcrossTheSpanEndIsNamedWholeByTheNextList)
{
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 1 << 20), 0);
    establish();
    ASSERT_TRUE(dataFromPeer(4 + 60000, 10, 1));   // hole 4..60003
    ASSERT_TRUE(dataFromPeer(4 + 90000, 10, 2));   // hole 60014..90003, across 64 KiB from 4
    Bytes ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(le32(ack, 24 + 3), 4u);
    ASSERT_EQ(ack[26], 4 + 4) << "the list stops before the hole it cannot hold";
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (59999u << 16));
    ASSERT_TRUE(dataFromPeer(4 + 90000 + 20, 10, 3));
    ack = peer.last();
    ASSERT_EQ(ack[12], 1);
    EXPECT_EQ(le32(ack, 24 + 3), 4u + 60010);
    EXPECT_EQ(le32(ack, 24 + 7), 0u | (29989u << 16));
}

TEST_F(ScriptedPtcp, OldDuplicateIsAcknowledgedAtOnceWithoutGapListAndNotDeliveredAgain)
{
    establish();
    ASSERT_TRUE(dataFromPeer(4, 10, 1));
    ASSERT_TRUE(dataFromPeer(4 + 30, 10, 3));  // something ahead, so a gap list could follow
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{1}));
    size_t before = peer.sent.size();
    ASSERT_TRUE(dataFromPeer(4, 10, 1));
    ASSERT_EQ(peer.sent.size(), before + 1);
    Bytes ack = peer.last();
    EXPECT_EQ(ack.size(), 24u);
    EXPECT_EQ(ack[12], 0);
    EXPECT_EQ(be32(ack, 8), 14u);
    EXPECT_TRUE(readAll().empty());
}

TEST_F(ScriptedPtcp, ReceiveBufferOf200001BecomesScaleTwo)
{
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 200001), 0);
    int size = 0;
    ASSERT_EQ(tcp->getOption(CPhonyTcp::optRecvBuffer, &size), 0);
    EXPECT_EQ(size, 200000);
    EXPECT_EQ(tcp->snapshot().recvScale, 2u);
    ASSERT_EQ(tcp->connect(), 0);
    Bytes syn = peer.last();
    EXPECT_EQ(syn[27], 2);                          // the connect message's scale
    EXPECT_EQ(be32(syn, 12) & 0xFFFF, 50000u);      // free space / 4
}

TEST_F(ScriptedPtcp, PeerWithoutWindowScaleSwitchesScalingOff)
{
    PtcpLogLines log;
    ASSERT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 200001), 0);
    ASSERT_TRUE(feed(connectFromPeer({0, 1, 0})));  // connect, no-op, end
    EXPECT_TRUE(log.contains("Peer doesn't support window scaling"));
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpSynReceived);
    CPhonyTcp::Snapshot s = tcp->snapshot();
    EXPECT_EQ(s.recvBufferSize, 65535u);
    EXPECT_EQ(s.recvScale, 0u);
    EXPECT_EQ(s.sendScale, 0u);
    Bytes reply = peer.last();
    ASSERT_EQ(reply.size(), 28u);
    EXPECT_EQ(reply[27], 0);  // our connect message, sent with the same step, says scale 0
    EXPECT_EQ(be32(reply, 8), 3u);
}

TEST_F(ScriptedPtcp, ConnectWithoutControlCodeIsRefused)
{
    PtcpLogLines log;
    EXPECT_FALSE(feed(connectFromPeer({0})));
    EXPECT_TRUE(log.contains("Missing control code"));
    EXPECT_FALSE(feed(connectFromPeer({7, 3, 1, 0})));
    EXPECT_TRUE(log.contains("Unknown control code:7"));
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpListen);
    EXPECT_TRUE(peer.sent.empty());
    // The listening engine still takes a sound connect message.
    EXPECT_TRUE(feed(connectFromPeer()));
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpSynReceived);
}

TEST_F(ScriptedPtcp, ListeningSideIsEstablishedByTheFirstPlainSegment)
{
    ASSERT_TRUE(feed(connectFromPeer({0, 3, 1, 5})));
    EXPECT_EQ(tcp->snapshot().sendScale, 5u);
    EXPECT_EQ(peer.opened, 0);
    EXPECT_EQ(tcp->send(filled(10, 1)), -1);  // not established yet
    Seg ack;
    ack.seq = 4;
    ack.ack = 4;
    ack.window = 100;  // scaled by 5
    ASSERT_TRUE(feed(ack));
    EXPECT_EQ(peer.opened, 1);
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpEstablished);
    EXPECT_EQ(tcp->snapshot().sndWnd, 3200u);
    EXPECT_EQ(tcp->snapshot().mss, 1428u);
}

// Datagrams a sound peer never sends: each is dropped and the connection
// goes on delivering.
TEST_F(ScriptedPtcp, MalformedDatagramsAreDropped)
{
    establish();
    Seg good;
    good.seq = 4;
    good.ack = 4;
    good.payload = Bytes(10, 1);
    Bytes sound = good.bytes();

    struct Case {
        const char* what;
        Bytes bytes;
        bool result;
    };
    Bytes wrongTag = sound;
    wrongTag[0] = 'X';
    Bytes extPastEnd = sound;
    extPastEnd[12] = 1;
    extPastEnd.resize(24);
    extPastEnd.push_back(5);  // five extension bytes announced, none there
    Bytes controlOnly = Bytes(sound.begin(), sound.begin() + 24);
    controlOnly[12] = 1;      // extension announced, length byte missing
    Seg badGap = good;
    badGap.ext = {6, 0, 9, 0, 0, 0, 0, 0};  // gap list longer than its block
    Seg shortGapOption = good;
    shortGapOption.ext = {4, 0, 2, 0, 0};   // too short for a base
    Bytes big(65536, 0);
    std::vector<Case> cases = {
        {"23 bytes", Bytes(sound.begin(), sound.begin() + 23), true},
        {"empty", Bytes(), true},
        {"wrong tag", wrongTag, true},
        {"extension length past the end", extPastEnd, true},
        {"no extension length byte", controlOnly, true},
        {"gap list past its block", badGap.bytes(), true},
        {"65536 bytes", big, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcp->notifyPacket(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size()),
                  c.result)
            << c.what;
        EXPECT_EQ(tcp->state(), CPhonyTcp::tcpEstablished) << c.what;
        EXPECT_EQ(tcp->snapshot().rcvNxt, 4u) << c.what;
    }
    // A short option that is not a gap list is skipped like any other.
    EXPECT_TRUE(feed(shortGapOption));
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{1}));
    EXPECT_TRUE(dataFromPeer(14, 10, 2));
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{2}));
}

// Sequence numbers far outside the window, overlapping packets and echoes
// from the future: nothing is stored beyond the receive buffer, and the
// connection goes on.
TEST_F(ScriptedPtcp, HostileSequencesAndEchoesChangeNothingLasting)
{
    establish();
    ASSERT_TRUE(dataFromPeer(4 + 65535, 10, 9));      // beyond the window
    ASSERT_TRUE(dataFromPeer(4 + 0x80000000u, 10, 9));  // half the sequence space away
    ASSERT_TRUE(dataFromPeer(4 - 100, 10, 9));         // behind
    EXPECT_EQ(tcp->snapshot().aheadRecords, 0u);
    ASSERT_TRUE(dataFromPeer(4 + 100, 100, 5));
    ASSERT_TRUE(dataFromPeer(4 + 150, 100, 9));  // overlaps the stored one
    ASSERT_TRUE(dataFromPeer(4 + 50, 100, 9));   // overlaps it from in front
    ASSERT_TRUE(dataFromPeer(4 + 100, 60, 9));   // same place, other length
    EXPECT_EQ(tcp->snapshot().aheadRecords, 1u);
    EXPECT_EQ(tcp->snapshot().aheadBytes, 100u);
    Seg future;
    future.seq = 4 + 200;
    future.ack = 4;
    future.tsecr = now() + 100000;
    ASSERT_TRUE(feed(future));
    ASSERT_TRUE(dataFromPeer(4, 100, 4));
    EXPECT_EQ(readAll(), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpEstablished);
}

TEST_F(ScriptedPtcp, ResetClosesWithConnectionReset)
{
    establish();
    Seg reset;
    reset.seq = 4;
    reset.ack = 4;
    reset.flags = 0x04;
    EXPECT_FALSE(feed(reset));
    EXPECT_EQ(peer.closedError, 10054);
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpClosed);
    PtcpLogLines log;
    EXPECT_FALSE(dataFromPeer(4, 10, 1));
    EXPECT_TRUE(log.contains("ptcp is close!"));
    EXPECT_EQ(peer.closedCount, 1);
    EXPECT_EQ(tcp->send(filled(10, 1)), -1);
}

TEST_F(ScriptedPtcp, OptionsTable)
{
    struct Case {
        int option;
        int set;
        int setResult;
        int get;
        int getResult;
    };
    const Case cases[] = {
        {CPhonyTcp::optNoDelay, 5, 0, 1, 0},
        {CPhonyTcp::optAckDelay, 10, 0, 10, 0},
        {CPhonyTcp::optRecvBuffer, 100000, 0, 100000, 0},
        {CPhonyTcp::optSendBuffer, 50000, 0, 50000, 0},
        {CPhonyTcp::optPacketMode, 1, 0, 0, -1},
        {9, 1, -1, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcp->setOption(c.option, c.set), c.setResult) << c.option;
        int value = -7;
        EXPECT_EQ(tcp->getOption(c.option, &value), c.getResult) << c.option;
        if (c.getResult == 0) {
            EXPECT_EQ(value, c.get) << c.option;
        }
    }
    EXPECT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 0), -1);
    EXPECT_EQ(tcp->setOption(CPhonyTcp::optRecvBuffer, 0x7FFFFFFF), -1);  // beyond scale 14
    int free = 0;
    ASSERT_EQ(tcp->getOption(CPhonyTcp::optSendSpace, &free), 0);
    EXPECT_EQ(free, 50000);
}

// While both sides send, each side's bare acknowledgements run ahead of the
// other's next expected byte; answering them at once made the two sides
// acknowledge each other's acknowledgements for as long as both had data in
// flight. Only segments that tell something new are answered at once.
TEST_F(ScriptedPtcp, BareAcknowledgementAheadIsNotAnswered)
{
    establish();
    ASSERT_TRUE(dataFromPeer(4, 10, 1));
    tick(100);  // the delayed acknowledgement goes out
    const uint32_t next = tcp->snapshot().rcvNxt;
    ASSERT_EQ(next, 14u);
    struct Case {
        const char* what;
        uint32_t seq;
        size_t payload;
        size_t answers;
    };
    const Case cases[] = {
        {"bare, peer has data in flight", next + 1400, 0, 0},
        {"bare, far ahead", next + 60000, 0, 0},
        {"bare, in order", next, 0, 0},
        {"window probe: one below the next byte", next - 1, 0, 1},
        {"data ahead: gap list", next + 100, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = peer.sent.size();
        Seg s;
        s.seq = c.seq;
        s.ack = tcp->snapshot().sndNxt;
        s.payload = Bytes(c.payload, 7);
        ASSERT_TRUE(feed(s));
        EXPECT_EQ(peer.sent.size(), before + c.answers);
    }
    EXPECT_EQ(tcp->state(), CPhonyTcp::tcpEstablished);
}

// Acknowledgement numbers that name nothing sent: half the sequence space away
// passed both signed comparisons at once and closed the connection with its
// send side wrecked (found by the fuzz target).
TEST_F(ScriptedPtcp, AcknowledgementOfUnsentDataChangesNothing)
{
    establish();
    // With nothing in flight and with 100 bytes in flight.
    for (int inFlight : {0, 100}) {
        if (inFlight > 0) {
            CPacket p(static_cast<size_t>(inFlight), 0);
            ASSERT_EQ(tcp->send(p), inFlight);
        }
        const CPhonyTcp::Snapshot before = tcp->snapshot();
        ASSERT_EQ(before.sndNxt - before.sndUna, static_cast<uint32_t>(inFlight));
        for (uint32_t offset : {0x80000000u, 0x80000000u + inFlight, inFlight + 1u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
            SCOPED_TRACE(std::to_string(inFlight) + " in flight, ack at +" + std::to_string(offset));
            Seg s;
            s.seq = 4;
            s.ack = before.sndUna + offset;
            EXPECT_TRUE(feed(s));
            const CPhonyTcp::Snapshot after = tcp->snapshot();
            EXPECT_EQ(after.state, CPhonyTcp::tcpEstablished);
            EXPECT_EQ(after.sndUna, before.sndUna);
            EXPECT_EQ(after.unackedRecords, before.unackedRecords);
        }
    }
    // The real acknowledgement still counts.
    const CPhonyTcp::Snapshot before = tcp->snapshot();
    Seg ack;
    ack.seq = 4;
    ack.ack = before.sndNxt;
    ASSERT_TRUE(feed(ack));
    EXPECT_EQ(tcp->snapshot().sndUna, before.sndNxt);
    EXPECT_EQ(tcp->snapshot().unackedRecords, 0u);
}
