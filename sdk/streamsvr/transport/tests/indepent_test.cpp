// The UDP transport and the independent channel over loopback sockets:
// header and raw mode, datagram sizes, the receive buffer growth, the SSRC
// filter and the frame consumer of a pacing thread.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "transport_test_util.h"

using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// Checks UDP channels from the outside: plain loopback sockets stand at the other end and compare
// the datagrams that really travel. Sending tests read them back from a socket, while receiving
// tests collect what the media callback delivers and poll until the expected number is there. The
// collector copies frames under a lock, because callbacks and the test body may run at the same
// time. It must outlive the channel that calls it, so a channel is destroyed before its collector
// goes.
class Received {
public:
    void onMedia(int channel, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_channels.push_back(channel);
        // The bytes are copied inside the call, so nothing here relies on the frame's buffer once
        // the callback has returned.
        m_frames.emplace_back(frame.getBuffer(), frame.getBuffer() + frame.size());
    }
    void onException(int) { ++exceptions; }
    // Returns a copy made under the lock, so a test can walk the list while more frames arrive.
    std::vector<Bytes> frames()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames.size();
    }
    std::vector<int> channels()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_channels;
    }
    std::atomic<int> exceptions{0};

private:
    // Guards both lists, which grow together: entry i of one belongs to entry i of the other.
    std::mutex m_lock;
    std::vector<Bytes> m_frames;
    std::vector<int> m_channels;
};

class IndepentTest : public ::testing::Test {
protected:
    void SetUp() override { quietLog(); }
    void TearDown() override { EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; })); }
};

TEST_F(IndepentTest, HeaderModeSendsOneDatagramPerPacket)
{
    int sink = udpSocket();
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    // With 0 in place of a socket the test hands over none of its own; the packets still reach
    // sink through the address and port.
    ASSERT_EQ(ch->addDataChannel(0, 4, "127.0.0.1", localPort(sink), true), 0);
    Bytes frame;
    const size_t sizes[] = {100, 200, 300};
    for (size_t n : sizes) {
        // rtpPacket adds 12 bytes of header, so n - 12 of payload makes a packet of n. The size
        // doubles as the sequence number, which makes the three packets differ in content as well.
        append(frame, interleaved(4, rtpPacket(n - 12, 9, static_cast<uint16_t>(n))));
    }
    CMediaFrame f = frameOf(frame);
    ASSERT_EQ(ch->sendMedia(f, 4, 1), 0);
    for (size_t n : sizes) {
        Bytes d = recvDatagram(sink);
        ASSERT_EQ(d.size(), n);
        // What arrives is the bare RTP packet: the 4 byte interleaved header serves to cut the
        // frame and is not sent.
        EXPECT_TRUE(d == rtpPacket(n - 12, 9, static_cast<uint16_t>(n)));
    }
    // sendMedia leaves the channel number on the frame as its stream number.
    EXPECT_EQ(f.getStreamNumber(), 4);

    // Frames that cannot be cut are refused whole.
    struct Bad {
        const char* name;
        // A well-formed start is '$', the channel and a two byte length with the high byte first.
        // {'$', 4, 0, 200, 1, 2, 3} announces 200 bytes where 3 follow, and 0x80, 0 reads as
        // 32768.
        Bytes bytes;
    } bad[] = {
        {"channel byte differs", interleaved(5, rtpPacket(10, 1, 1))},
        {"no dollar", Bytes{'#', 4, 0, 1, 0}},
        {"length past the frame", Bytes{'$', 4, 0, 200, 1, 2, 3}},
        {"zero length", Bytes{'$', 4, 0, 0}},
        {"length 32768 and above", Bytes{'$', 4, 0x80, 0, 1}},
        {"short header", Bytes{'$', 4}},
    };
    for (const Bad& b : bad) {
        CMediaFrame bf = frameOf(b.bytes);
        EXPECT_EQ(ch->sendMedia(bf, 4, 1), -1) << b.name;
    }
    CMediaFrame none = frameOf(rtpPacket(10, 1, 1));
    EXPECT_EQ(ch->sendMedia(none, 6, 1), -1) << "channel never added";
    CMediaFrame invalid;
    EXPECT_EQ(ch->sendMedia(invalid, 4, 1), -1);
    // Read once after all the refused frames, without waiting, so a datagram from one of them
    // would turn up here.
    EXPECT_TRUE(recvDatagram(sink, 0).empty()) << "nothing of a refused frame goes out";
    ch->destroy();
    close(sink);
}

TEST_F(IndepentTest, RawModeCutsWholeUnitsThatFitTheMtu)
{
    struct Case {
        int pktSize;
        int mtu;
        // The whole units that fit the MTU: 1460 / 188 is 7, and 7 * 188 = 1316. A unit larger
        // than the MTU is not split, so 2000 stays 2000.
        int payload;
    } cases[] = {
        {188, 1460, 1316},
        {2000, 1460, 2000},
        {100, 1000, 1000},
    };
    for (const Case& c : cases) {
        int sink = udpSocket();
        CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
        int zero = 0;
        // A PKTHDR of 0 selects raw mode, in which the frame carries no interleaved headers and is
        // cut by size alone.
        ASSERT_EQ(ch->setOption("PKTHDR", &zero, 4), 0);
        int v = c.pktSize;
        ASSERT_EQ(ch->setOption("PKTSIZE", &v, 4), 0);
        v = c.mtu;
        ASSERT_EQ(ch->setOption("MTU", &v, 4), 0);
        EXPECT_EQ(ch->getPayloadSize(), c.payload);
        ASSERT_EQ(ch->addDataChannel(0, 0, "127.0.0.1", localPort(sink), true), 0);
        // Two full payloads and a rest of 500, which is smaller than the payload in all three
        // cases and goes out as a short last datagram.
        Bytes data(static_cast<size_t>(c.payload) * 2 + 500);
        for (size_t i = 0; i < data.size(); ++i) {
            // The pattern repeats after 251 bytes, which divides none of the payload sizes, so
            // swapped datagrams would not compare equal.
            data[i] = static_cast<uint8_t>(i % 251);
        }
        CMediaFrame f = frameOf(data);
        ASSERT_EQ(ch->sendMedia(f, 0, 1), 0);
        Bytes joined;
        for (size_t expect : {size_t(c.payload), size_t(c.payload), size_t(500)}) {
            Bytes d = recvDatagram(sink);
            EXPECT_EQ(d.size(), expect) << c.pktSize;
            append(joined, d);
        }
        EXPECT_TRUE(joined == data);
        ch->destroy();
        close(sink);
    }
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(0);
    int bad = 0;
    EXPECT_EQ(ch->setOption("PKTSIZE", &bad, 4), -1);
    bad = -188;
    EXPECT_EQ(ch->setOption("PKTSIZE", &bad, 4), -1);
    // The two refused sizes have changed nothing: a channel without options still reports 1460.
    EXPECT_EQ(ch->getPayloadSize(), 1460);
    EXPECT_EQ(ch->setOption(nullptr, &bad, 4), -1);
    // An unknown option name is accepted and ignored, whereas a null name is an error.
    EXPECT_EQ(ch->setOption("Other", &bad, 4), 0);
    ch->destroy();
}

// The channel receiving on its own port; the test sends from a plain socket.
struct Listening {
    int fd;
    uint16_t port;
    CTransportChannelIndepent* ch;
    Received rec;
    explicit Listening(int channel = 2)
    {
        fd = udpSocket();
        // The port is read before the socket is handed to the channel, so the tests know where to
        // send.
        port = localPort(fd);
        ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendRecv);
        ch->setMediaCallback(ChannelMediaProc(&Received::onMedia, &rec));
        ch->setExceptionCallback(ChannelExceptionProc(&Received::onException, &rec));
        // No remote address is given, so datagrams from any sender are taken. EXPECT is used
        // because ASSERT returns from the function, which a constructor does not allow.
        EXPECT_EQ(ch->addDataChannel(fd, channel, nullptr, 0, true), 0);
    }
    // The body runs before the members are destroyed, so rec is still there for a callback that
    // comes during destroy.
    ~Listening() { ch->destroy(); }
};

TEST_F(IndepentTest, ReceiveBufferGrowsAfterAFullDatagram)
{
    int peer = udpSocket();
    struct Case {
        std::vector<size_t> sent;
        std::vector<size_t> delivered;
    } cases[] = {
        // A full datagram grows the buffer for the ones after it.
        {{4096, 6000, 100}, {4096, 6000, 100}},
        // A longer one is cut to the buffer, and the next fits.
        {{6000, 6000}, {4096, 6000}},
        // Growth is one step per full datagram.
        {{9000, 9000, 9000}, {4096, 8192, 9000}},
    };
    for (const Case& c : cases) {
        // A new channel for each case, because a buffer that has grown would carry over: the first
        // long datagram must meet the initial 4096 bytes. In the last case it then goes from 4096
        // to 8192 and on to room for 9000.
        Listening l;
        for (size_t n : c.sent) {
            sendTo(peer, l.port, rtpPacket(n - 12, 1, 1));
        }
        ASSERT_TRUE(waitFor([&] { return l.rec.size() == c.delivered.size(); }));
        std::vector<Bytes> got = l.rec.frames();
        for (size_t i = 0; i < c.delivered.size(); ++i) {
            EXPECT_EQ(got[i].size(), c.delivered[i]) << i;
        }
        EXPECT_EQ(l.rec.channels()[0], 2);
    }
    close(peer);
}

TEST_F(IndepentTest, SsrcFilterDropsOtherStreamsAndPassesShortDatagrams)
{
    int peer = udpSocket();
    Listening l;
    ASSERT_EQ(l.ch->setChannelOption(2, 6, 0x11223344), 0);
    EXPECT_EQ(l.ch->setChannelOption(2, 2, 5), 0) << "unsupported option: warned, ignored";
    EXPECT_EQ(l.ch->setChannelOption(8, 6, 1), -1) << "no such channel";
    sendTo(peer, l.port, rtpPacket(20, 0x55667788, 1));
    sendTo(peer, l.port, rtpPacket(20, 0x11223344, 2));
    // The SSRC sits in bytes 8 to 11 of an RTP header, so 8 bytes are too short to hold one and
    // the filter lets them through.
    sendTo(peer, l.port, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    // Differs from the wanted SSRC in the last bit alone, so the whole value has to be compared.
    sendTo(peer, l.port, rtpPacket(20, 0x11223345, 3));
    sendTo(peer, l.port, rtpPacket(30, 0x11223344, 4));
    // The last datagram sent is one that passes, so by the third arrival the two unwanted ones
    // sent before it have had their turn.
    ASSERT_TRUE(waitFor([&] { return l.rec.size() == 3; }));
    std::vector<Bytes> got = l.rec.frames();
    EXPECT_TRUE(got[0] == rtpPacket(20, 0x11223344, 2));
    EXPECT_EQ(got[1].size(), 8u);
    EXPECT_TRUE(got[2] == rtpPacket(30, 0x11223344, 4));
    close(peer);
}

TEST_F(IndepentTest, SendOnlyChannelNeverReceives)
{
    int fd = udpSocket();
    int peer = udpSocket();
    Received rec;
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    // Setting a media callback on a send-only channel succeeds; it is simply not called.
    EXPECT_EQ(ch->setMediaCallback(ChannelMediaProc(&Received::onMedia, &rec)), 0);
    // The last argument is false, so the socket remains the test's own, to read from and to close
    // after destroy.
    ASSERT_EQ(ch->addDataChannel(fd, 0, "127.0.0.1", localPort(peer), false), 0);
    sendTo(peer, localPort(fd), Bytes{1, 2, 3});
    // The datagram stays in the socket, which we still own.
    EXPECT_EQ(recvDatagram(fd).size(), 3u);
    ch->destroy();
    EXPECT_EQ(rec.size(), 0u);
    close(fd);
    close(peer);
}

TEST_F(IndepentTest, ChannelsCanBeRemovedAndAddedAgain)
{
    int sink = udpSocket();
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(0);
    EXPECT_EQ(ch->addDataChannel(0, -1, "127.0.0.1", localPort(sink), true), -1);
    EXPECT_EQ(ch->addDataChannel(0, 2, nullptr, 0, true), -1);
    EXPECT_EQ(ch->addDataChannel(0, 2, "not an address", 9, true), -1);
    // Works although three adds have just failed, two of them for channel 2: a failed add must not
    // leave the number taken. Adding it twice is then refused.
    ASSERT_EQ(ch->addDataChannel(0, 2, "127.0.0.1", localPort(sink), true), 0);
    EXPECT_EQ(ch->addDataChannel(0, 2, "127.0.0.1", localPort(sink), true), -1);
    EXPECT_EQ(ch->removeDataChannel(2), 0);
    EXPECT_EQ(ch->removeDataChannel(2), -1);
    CMediaFrame f = frameOf(interleaved(2, rtpPacket(10, 1, 1)));
    EXPECT_EQ(ch->sendMedia(f, 2, 1), -1);
    ASSERT_EQ(ch->addDataChannel(0, 2, "127.0.0.1", localPort(sink), true), 0);
    // The same frame that was refused while the channel was gone now goes out, as 10 + 12 = 22
    // bytes.
    EXPECT_EQ(ch->sendMedia(f, 2, 1), 0);
    EXPECT_EQ(recvDatagram(sink).size(), 22u);
    ch->destroy();
    close(sink);
}

TEST_F(IndepentTest, ConsumerSendsWholePacketsWithinTheAllowedLength)
{
    int sink = udpSocket();
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    ASSERT_EQ(ch->addDataChannel(0, 4, "127.0.0.1", localPort(sink), true), 0);
    Bytes frame;
    for (size_t n : {100, 200, 300}) {
        append(frame, interleaved(4, rtpPacket(n - 12, 9, 1)));
    }
    CMediaFrame f = frameOf(frame);
    // onSend is given no channel, so the frame has to carry its number beforehand.
    f.setStreamNumber(4);
    CNAAMediaFrameImpl w(f);
    // 350 bytes end inside the third packet: the first two go.
    EXPECT_EQ(ch->onSend(&w, 350, false), 308);
    EXPECT_EQ(recvDatagram(sink).size(), 100u);
    EXPECT_EQ(recvDatagram(sink).size(), 200u);
    // onSend does not move the wrapper on; the caller advances it by the returned count, and the
    // next call starts at the third packet.
    w.advance(308);
    // 100 bytes are less than the 304 of the next packet, so nothing goes out and the result is 0,
    // not an error.
    EXPECT_EQ(ch->onSend(&w, 100, false), 0);
    // With the all flag the allowed bytes count as written; nothing is cut.
    EXPECT_EQ(ch->onSend(&w, 100, true), 100);
    EXPECT_TRUE(recvDatagram(sink, 0).empty());
    // The third packet still goes out whole, which shows that the call with the all flag left the
    // position where it was.
    EXPECT_EQ(ch->onSend(&w, 304, false), 304);
    EXPECT_EQ(recvDatagram(sink).size(), 300u);
    EXPECT_EQ(ch->onSend(&w, static_cast<int>(frame.size()) + 1, true), -1) << "longer than the frame";
    ch->destroy();
    close(sink);
}

}  // namespace
