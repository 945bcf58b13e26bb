// The TCP transport and the interleaved channel over real loopback sockets:
// an RTSP peer's mixed text and '$' packets, commands around half-written
// packets, a peer that closes, broken streams and the send watchdog.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "varedovuradi/media_receiver.h"
#include "transport_test_util.h"

using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

struct Event {
    char kind;  // 'C' command, 'M' media, 'E' exception
    int channel;
    Bytes bytes;
};

// Records what a channel or transport hands out, in order.
class Recorder {
public:
    void onCommand(CMediaFrame& frame)
    {
        // A message frame carries a NUL after the message.
        const uint8_t* p = frame.getBuffer();
        add({'C', -1, Bytes(p, p + frame.size() - 1)});
        if (stopOn != nullptr && std::string(reinterpret_cast<const char*>(p)).find("TEARDOWN") == 0) {
            stopOn->stop();
        }
    }
    void onMedia(int channel, CMediaFrame& frame)
    {
        const uint8_t* p = frame.getBuffer();
        add({'M', channel, Bytes(p, p + frame.size())});
    }
    void onException(int code) { add({'E', code, Bytes()}); }
    void onData(int channel, CMediaFrame& frame)
    {
        if (!frame.valid()) {
            onException(channel);
        } else if (channel == -1) {
            onCommand(frame);
        } else {
            onMedia(channel, frame);
        }
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events.size();
    }
    int exceptions()
    {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const Event& e : m_events) {
            n += e.kind == 'E';
        }
        return n;
    }

    CTransportChannelInterleave* stopOn = nullptr;

private:
    void add(Event e)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(std::move(e));
    }
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// An interleaved channel over our end of the pair, receiving into rec.
CTransportChannelInterleave* openChannel(int fd, Recorder& rec, bool copyOptimizing = false)
{
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    EXPECT_EQ(ch->setInterleaveChannelSock(fd, true), 0);
    EXPECT_EQ(ch->setCommandCallback(ChannelCommandProc(&Recorder::onCommand, &rec)), 0);
    EXPECT_EQ(ch->setMediaCallback(ChannelMediaProc(&Recorder::onMedia, &rec)), 0);
    EXPECT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&Recorder::onException, &rec)), 0);
    int on = copyOptimizing ? 1 : 0;
    EXPECT_EQ(ch->setOption("TransportRtpPacketOptimizing", &on, 4), 0);
    EXPECT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    return ch;
}

class InterleaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quietLog();
    }
    void TearDown() override
    {
        // The reactor deletes closed transports; none may outlive the test.
        EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; }));
    }
};

// What an RTSP server sends in a PLAY exchange: replies and packets mixed.
struct Piece {
    char kind;
    int channel;
    Bytes bytes;
};

std::vector<Piece> mixedStream()
{
    std::vector<Piece> pieces;
    auto text = [&](const std::string& s) { pieces.push_back({'C', -1, Bytes(s.begin(), s.end())}); };
    auto packet = [&](int ch, size_t n, uint16_t seq) {
        pieces.push_back({'M', ch, interleaved(ch, rtpPacket(n, 0x01020304, seq))});
    };
    text("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n");
    packet(0, 1388, 1);
    packet(0, 1388, 2);
    packet(1, 40, 0);
    text("GET_PARAMETER rtsp://127.0.0.1/stream RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    packet(2, 200, 7);
    packet(0, 5, 3);
    text("RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 10\r\n\r\n0123456789");
    packet(3, 60000, 9);
    packet(0, 1, 4);
    return pieces;
}

TEST_F(InterleaveTest, MixedTextAndPacketsArriveInOrderWithTheirChannels)
{
    for (bool copyOptimizing : {false, true}) {
        TcpPair pair;
        Recorder rec;
        CTransportChannelInterleave* ch = openChannel(pair.ours, rec, copyOptimizing);
        const std::vector<Piece> pieces = mixedStream();
        Bytes stream;
        for (const Piece& p : pieces) {
            append(stream, p.bytes);
        }
        // Written in uneven slices, so pieces straddle reads.
        size_t at = 0;
        for (size_t step = 1; at < stream.size(); step = step * 3 % 1999 + 1) {
            const size_t n = std::min(step, stream.size() - at);
            writeAll(pair.peer, stream.data() + at, n);
            at += n;
        }
        ASSERT_TRUE(waitFor([&] { return rec.size() >= pieces.size(); })) << rec.size();
        const std::vector<Event> got = rec.events();
        ASSERT_EQ(got.size(), pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(got[i].kind, pieces[i].kind) << i;
            EXPECT_EQ(got[i].channel, pieces[i].channel) << i;
            EXPECT_TRUE(got[i].bytes == pieces[i].bytes) << "piece " << i << " copyOptimizing " << copyOptimizing;
        }
        ch->destroy();
    }
}

// With receiving limited to the channels added, packets on any other are
// dropped; replies and the added channels' packets arrive as before.
TEST_F(InterleaveTest, OnlyAddedChannelsReceiveWhenAsked)
{
    for (bool limited : {false, true}) {
        TcpPair pair;
        Recorder rec;
        CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
        ch->setReceiveAddedOnly(limited);
        ASSERT_EQ(ch->addInterleaveChannel(0), 0);
        ASSERT_EQ(ch->addInterleaveChannel(1), 0);
        const std::vector<Piece> pieces = mixedStream();
        Bytes stream;
        size_t expected = 0;
        for (const Piece& p : pieces) {
            append(stream, p.bytes);
            expected += !limited || p.channel <= 1 ? 1 : 0;
        }
        const std::string last = "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n";
        append(stream, Bytes(last.begin(), last.end()));
        ++expected;
        writeAll(pair.peer, stream.data(), stream.size());
        ASSERT_TRUE(waitFor([&] {
            const std::vector<Event> got = rec.events();
            return !got.empty() && got.back().bytes == Bytes(last.begin(), last.end());
        }));
        const std::vector<Event> got = rec.events();
        EXPECT_EQ(got.size(), expected) << "limited " << limited;
        for (const Event& e : got) {
            if (limited) {
                EXPECT_LE(e.channel, 1) << "a packet of channel " << e.channel;
            }
        }
        ch->destroy();
    }
}

// A burst larger than the separator's item list, with nothing after it (the
// end of a stream, or a sender that pauses): every packet is delivered, not
// only those of the first list.
TEST_F(InterleaveTest, BurstWithNothingAfterItIsDeliveredWhole)
{
    TcpPair pair;
    Recorder rec;
    Bytes stream;
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        append(stream, interleaved(i % 2, rtpPacket(100, 1, static_cast<uint16_t>(i))));
    }
    writeAll(pair.peer, stream);
    CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
    ASSERT_TRUE(waitFor([&] { return rec.size() == static_cast<size_t>(count); })) << rec.size();
    const std::vector<Event> got = rec.events();
    for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(got[i].bytes == interleaved(i % 2, rtpPacket(100, 1, static_cast<uint16_t>(i)))) << i;
    }
    ch->destroy();
}

TEST_F(InterleaveTest, ReceiveIntervalThrottlesOnATimerAndStillDeliversEverything)
{
    TcpPair pair;
    Recorder rec;
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
    ASSERT_EQ(ch->setMediaCallback(ChannelMediaProc(&Recorder::onMedia, &rec)), 0);
    ASSERT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&Recorder::onException, &rec)), 0);
    int interval = 20;
    ASSERT_EQ(ch->setOption("RecvInteval", &interval, 4), 0);
    ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        append(stream, interleaved(i % 4, rtpPacket(1000, 1, static_cast<uint16_t>(i))));
    }
    std::thread writer([&] { writeAll(pair.peer, stream); });
    ASSERT_TRUE(waitFor([&] { return rec.size() == 300; })) << rec.size();
    writer.join();
    const std::vector<Event> got = rec.events();
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(got[i].bytes == interleaved(i % 4, rtpPacket(1000, 1, static_cast<uint16_t>(i)))) << i;
    }
    pair.closePeer();
    ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; }));
    ch->destroy();
}

// Transports are polled every 20 ms of the clock; with a receive interval
// a read follows the one before only once the interval has passed.
TEST_F(InterleaveTest, ReceiveIntervalReadsAtMostOncePerIntervalOfTheClock)
{
    Korvex::Ravud::CTestClock clock;
    TcpPair pair;
    Recorder rec;
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    t->setDataProc(TransportDataProc(&Recorder::onData, &rec));
    ASSERT_EQ(t->setStreamSeparator(new CRtspSeparator, true), 0);
    int interval = 200;
    ASSERT_EQ(t->setOption(transportOptLowSpeedRecv, &interval, 4), 0);
    auto* receiver = dynamic_cast<Korvex::VarEdovuradi::CMediaStreamReceiver*>(t);
    ASSERT_NE(receiver, nullptr);
    t->startRecv();
    Korvex::VarEdovuradi::CMediaRecvHandler* handler = receiver->GetHandler();
    ASSERT_NE(handler, nullptr);
    // The first pass runs when the loop starts; the second is due two periods
    // after the (staggered) base, which may lie ahead of now. Move the clock
    // there, so that from then on every 20 ms brings exactly one pass.
    ASSERT_TRUE(waitFor([&] { return handler->PassCount() >= 1; }));
    const int64_t secondDue = handler->BaseTime() + 2 * 20000;
    const int64_t now = static_cast<int64_t>(Korvex::Ravud::Clock::monotonicMicros());
    if (secondDue > now) clock.advanceMicros(static_cast<uint64_t>(secondDue - now));
    ASSERT_TRUE(waitFor([&] { return handler->PassCount() >= 2; }));
    // One more pass of the receive handler, 20 ms of the clock later.
    auto pass = [&] {
        const uint64_t before = handler->PassCount();
        clock.advanceMillis(20);
        return waitFor([&] { return handler->PassCount() > before; });
    };
    writeAll(pair.peer, interleaved(0, rtpPacket(100, 1, 1)));
    for (int i = 0; i < 100 && rec.size() < 1; ++i) {
        ASSERT_TRUE(pass());
    }
    ASSERT_EQ(rec.size(), 1u);
    // The read happened less than 20 ms before now: the next one is due no
    // sooner than 180 ms from now and no later than 220 ms.
    writeAll(pair.peer, interleaved(0, rtpPacket(100, 1, 2)));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pass());
        EXPECT_EQ(rec.size(), 1u) << "read again after " << (i + 1) * 20 << " ms";
    }
    for (int i = 0; i < 3 && rec.size() < 2; ++i) {
        ASSERT_TRUE(pass());
    }
    EXPECT_EQ(rec.size(), 2u);
    t->stopRecv();
    t->close();
    ASSERT_TRUE(pass());
}

// A stream that brings more than a slot's worth in one pass is read as its
// bytes come: with the clock standing still no slot ever comes, yet later
// packets arrive (a sender would otherwise wait on a full socket buffer
// until the next slot).
TEST_F(InterleaveTest, BusyStreamIsReadAsItsBytesComeWithoutWaitingForASlot)
{
    Korvex::Ravud::CTestClock clock;
    TcpPair pair;
    Recorder rec;
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    // Ends the transport before the recorder goes, also when an assertion
    // leaves the test early.
    struct Closer {
        CTransport* t;
        ~Closer()
        {
            t->stopRecv();
            t->close();
        }
    } closer{t};
    t->setDataProc(TransportDataProc(&Recorder::onData, &rec));
    ASSERT_EQ(t->setStreamSeparator(new CRtspSeparator, true), 0);
    // 84 000 bytes wait in the socket before receiving starts, so the first
    // pass (at once, without a slot) reads them all.
    Bytes burst;
    for (int i = 0; i < 60; ++i) {
        append(burst, interleaved(0, rtpPacket(1384, 1, static_cast<uint16_t>(i))));
    }
    writeAll(pair.peer, burst);
    t->startRecv();
    ASSERT_TRUE(waitFor([&] { return rec.size() == 60; }));
    // The clock stands still from here on.
    for (uint16_t seq = 60; seq < 63; ++seq) {
        writeAll(pair.peer, interleaved(0, rtpPacket(100, 1, seq)));
        ASSERT_TRUE(waitFor([&] { return rec.size() == seq + 1u; })) << "packet " << seq;
    }
}

TEST_F(InterleaveTest, PeerCloseGivesExactlyOneException)
{
    TcpPair pair;
    Recorder rec;
    CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
    writeAll(pair.peer, interleaved(0, rtpPacket(100, 1, 1)));
    ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
    pair.closePeer();
    ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; }));
    // Sending on the dead connection fails and reports nothing more.
    CMediaFrame cmd = frameOf(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n"));
    for (int i = 0; i < 50; ++i) {
        if (ch->sendCommand(cmd) < 0) {
            break;
        }
    }
    ch->destroy();
    const std::vector<Event> got = rec.events();
    EXPECT_EQ(rec.exceptions(), 1);
    EXPECT_EQ(got.back().kind, 'E');
    EXPECT_LT(got.back().channel, 0);
}

TEST_F(InterleaveTest, BrokenStreamsFailOnceAndStrayBytesAreSkipped)
{
    struct Case {
        const char* name;
        Bytes input;
        int packets;     // delivered before the outcome
        bool exception;  // the connection is reported failed
        Bytes first;     // written and delivered before the input
    };
    Bytes zeroLength{'$', 0, 0, 0};
    append(zeroLength, interleaved(0, rtpPacket(20, 1, 1)));
    Bytes endless;
    append(endless, std::string("RTSP/1.0 200 OK\r\n"));
    endless.resize(40000, 'a');
    Bytes stray;
    append(stray, std::string("xyz\x01\x02"));
    // After stray bytes a packet is believed once the next one starts.
    append(stray, interleaved(0, rtpPacket(20, 1, 1)));
    append(stray, interleaved(0, rtpPacket(20, 1, 2)));
    Bytes goodThenZero{'$', 4, 0, 0};
    // The separator judges a header once a byte follows it.
    append(goodThenZero, interleaved(4, rtpPacket(30, 1, 2)));
    const Case cases[] = {
        {"zero-length packet", zeroLength, 0, true, {}},
        {"header that never ends fills the buffer", endless, 0, true, {}},
        {"stray bytes before packets", stray, 2, false, {}},
        {"packet then zero length", goodThenZero, 1, true, interleaved(4, rtpPacket(30, 1, 1))},
    };
    for (const Case& c : cases) {
        TcpPair pair;
        Recorder rec;
        CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
        if (!c.first.empty()) {
            writeAll(pair.peer, c.first);
            ASSERT_TRUE(waitFor([&] { return static_cast<int>(rec.size()) == c.packets; })) << c.name;
        }
        writeAll(pair.peer, c.input.data(), c.input.size());
        if (c.exception) {
            ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; })) << c.name;
        } else {
            ASSERT_TRUE(waitFor([&] { return static_cast<int>(rec.size()) == c.packets; })) << c.name;
        }
        // More bytes after a failure are never delivered.
        writeAll(pair.peer, interleaved(0, rtpPacket(10, 1, 2)));
        if (!c.exception) {
            ASSERT_TRUE(waitFor([&] { return static_cast<int>(rec.size()) == c.packets + 1; })) << c.name;
        }
        ch->destroy();
        int packets = 0;
        for (const Event& e : rec.events()) {
            packets += e.kind == 'M';
        }
        EXPECT_EQ(packets, c.exception ? c.packets : c.packets + 1) << c.name;
        EXPECT_EQ(rec.exceptions(), c.exception ? 1 : 0) << c.name;
    }
}

// A reader thread that collects exactly n bytes from the peer's end.
struct Reader {
    Bytes got;
    std::thread thread;
    Reader(int fd, size_t n) : thread([this, fd, n] { got = readExactly(fd, n); }) {}
    void join() { thread.join(); }
};

TEST_F(InterleaveTest, CommandSentMidPacketGoesRightAfterThatPacket)
{
    TcpPair pair(4096, 4096);
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    ASSERT_NE(t, nullptr);
    const Bytes body = rtpPacket(65000 - 12, 5, 5);
    const Bytes header = {'$', 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    const std::string cmd = "SET_PARAMETER rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 7\r\n\r\n";

    ASSERT_EQ(t->send(reinterpret_cast<const char*>(header.data()), 4, transportSendLeading), 4);
    int sent = t->send(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()), transportSendLast);
    ASSERT_GE(sent, 0);
    ASSERT_LT(sent, static_cast<int>(body.size())) << "the socket took the whole packet; the test needs it to stall";
    // The packet is half on the wire: the command waits and counts as taken.
    EXPECT_EQ(t->send(cmd.data(), static_cast<int>(cmd.size()), transportSendCommand), static_cast<int>(cmd.size()));

    Reader reader(pair.peer, 4 + body.size() + cmd.size());
    while (sent < static_cast<int>(body.size())) {
        const int n = t->send(reinterpret_cast<const char*>(body.data()) + sent, static_cast<int>(body.size()) - sent,
                              transportSendLast);
        ASSERT_GE(n, 0);
        sent += n;
        if (n == 0) {
            pollfd p{pair.ours, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
    reader.join();
    Bytes expected = header;
    append(expected, body);
    append(expected, cmd);
    ASSERT_EQ(reader.got.size(), expected.size());
    EXPECT_TRUE(reader.got == expected);
    t->close();
}

TEST_F(InterleaveTest, LargeCommandIsFlushedInPartsAndMediaWaitsForIt)
{
    TcpPair pair(4096, 4096);
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    ASSERT_NE(t, nullptr);
    // Fill the path first so that the command cannot go out whole.
    const Bytes filler(200000, 'f');
    int filled = 0;
    for (;;) {
        const int n = t->sendRaw(reinterpret_cast<const char*>(filler.data()), static_cast<int>(filler.size()));
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    std::string cmd = "ANNOUNCE rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 10000\r\n\r\n";
    cmd.resize(cmd.size() + 10000, 'v');
    const int first = t->send(cmd.data(), static_cast<int>(cmd.size()), transportSendCommand);
    EXPECT_GE(first, 0);
    EXPECT_LT(first, static_cast<int>(cmd.size()));
    // Media while the command waits: the command goes first, so none of the
    // media bytes are written.
    const Bytes header = {'$', 0, 0, 20};
    EXPECT_EQ(t->send(reinterpret_cast<const char*>(header.data()), 4, transportSendLeading), 0);

    // Without any further send the reactor flushes the rest once the peer reads.
    Bytes got = readExactly(pair.peer, static_cast<size_t>(filled) + cmd.size());
    ASSERT_EQ(got.size(), static_cast<size_t>(filled) + cmd.size());
    EXPECT_TRUE(std::equal(cmd.begin(), cmd.end(), got.begin() + filled));

    const Bytes body = rtpPacket(8, 1, 1);
    ASSERT_EQ(t->send(reinterpret_cast<const char*>(header.data()), 4, transportSendLeading), 4);
    ASSERT_EQ(t->send(reinterpret_cast<const char*>(body.data()), 20, transportSendLast), 20);
    Bytes media = readExactly(pair.peer, 24);
    Bytes expected = header;
    append(expected, body);
    EXPECT_TRUE(media == expected);
    t->close();
}

TEST_F(InterleaveTest, CommandBeyondTheBufferCapFailsTheConnectionInsteadOfCuttingIt)
{
    TcpPair pair(4096, 4096);
    Recorder rec;
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    t->setDataProc(TransportDataProc(&Recorder::onData, &rec));
    ASSERT_EQ(t->setStreamSeparator(new CRtspSeparator, true), 0);
    t->startRecv();
    const Bytes filler(200000, 'f');
    while (t->sendRaw(reinterpret_cast<const char*>(filler.data()), static_cast<int>(filler.size())) > 0) {
    }
    std::string cmd(70000, 'c');
    EXPECT_EQ(t->send(cmd.data(), static_cast<int>(cmd.size()), transportSendCommand), -1);
    EXPECT_EQ(t->send("x", 1, transportSendCommand), -1);
    ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; }));
    t->stopRecv();
    t->close();
    // Nothing of the refused command reached the wire.
    shutdown(pair.ours, SHUT_RDWR);
    Bytes got = readExactly(pair.peer, 1 << 22, 2000);
    EXPECT_EQ(std::string(got.begin(), got.end()).find('c'), std::string::npos);
}

TEST_F(InterleaveTest, StalledSocketFailsAfterThirtySecondsOfTheClock)
{
    Korvex::Ravud::CTestClock clock;
    TcpPair pair(4096, 4096);
    Recorder rec;
    CTransport* t = CTransport::create(CTransport::sockTypeTcp, pair.ours, true);
    t->setDataProc(TransportDataProc(&Recorder::onData, &rec));
    ASSERT_EQ(t->setStreamSeparator(new CRtspSeparator, true), 0);
    t->startRecv();
    const Bytes body(60000, 'b');
    // Packets until the socket takes nothing: the stall starts now.
    int n;
    do {
        n = t->send(reinterpret_cast<const char*>(body.data()), static_cast<int>(body.size()), transportSendLast);
        ASSERT_GE(n, 0);
    } while (n > 0);
    clock.advanceMillis(29999);
    EXPECT_EQ(t->send(reinterpret_cast<const char*>(body.data()), 10, transportSendLast), 0);
    EXPECT_EQ(rec.exceptions(), 0);
    clock.advanceMillis(1);
    EXPECT_EQ(t->send(reinterpret_cast<const char*>(body.data()), 10, transportSendLast), -1);
    EXPECT_EQ(t->send("OPTIONS", 7, transportSendCommand), -1);
    // The receive side reports the failure although no byte arrives.
    ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; }));
    t->stopRecv();
    t->close();
}

TEST_F(InterleaveTest, SendMediaRetriesUntilTheWatchdogEndsIt)
{
    Korvex::Ravud::CTestClock clock;
    TcpPair pair(4096, 4096);
    Recorder rec;
    CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
    ASSERT_EQ(ch->addInterleaveChannel(0), 0);
    Bytes packet = interleaved(0, rtpPacket(60000, 3, 3));
    CMediaFrame frame = frameOf(packet);
    std::atomic<int> result{1};
    std::atomic<int> calls{0};
    std::thread sender([&] {
        int r = 0;
        while (r == 0) {
            r = ch->sendMedia(frame, 0, 1);
            ++calls;
        }
        result.store(r);
    });
    // While the clock stands still the sender keeps waiting; once it moves
    // past the watchdog the call fails.
    ASSERT_TRUE(waitFor([&] {
        clock.advanceMillis(1000);
        return result.load() != 1;
    }, 60000));
    sender.join();
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(waitFor([&] { return rec.exceptions() == 1; }));
    EXPECT_EQ(ch->sendMedia(frame, 0, 1), -1);
    ch->destroy();
    EXPECT_EQ(rec.exceptions(), 1);
}

TEST_F(InterleaveTest, SendMediaWritesTheExtraPacketFirstAndRefusesWhatItMust)
{
    TcpPair pair;
    Recorder rec;
    CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
    Bytes payload = rtpPacket(988, 8, 8);
    Bytes header = {'$', 2, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    CMediaFrame frame = frameOf(payload);
    Korvex::Memory::CPacket extra(header.size(), 0);
    memcpy(extra.getBuffer(), header.data(), header.size());
    frame.setExtraPacket(extra);

    EXPECT_EQ(ch->sendMedia(frame, 2, 1), -1) << "channel not enabled";
    ASSERT_EQ(ch->addInterleaveChannel(2), 0);
    EXPECT_EQ(ch->addInterleaveChannel(-1), -1);
    EXPECT_EQ(ch->sendMedia(frame, -2, 1), -1);
    CMediaFrame invalid;
    EXPECT_EQ(ch->sendMedia(invalid, 2, 1), -1);
    ASSERT_EQ(ch->sendMedia(frame, 2, 1), 0);
    Bytes got = readExactly(pair.peer, header.size() + payload.size());
    Bytes expected = header;
    append(expected, payload);
    EXPECT_TRUE(got == expected);

    // Set-once setters refuse a second call; an empty exception procedure
    // clears it and a new one is taken.
    EXPECT_EQ(ch->setCommandCallback(ChannelCommandProc(&Recorder::onCommand, &rec)), -1);
    EXPECT_EQ(ch->setMediaCallback(ChannelMediaProc(&Recorder::onMedia, &rec)), -1);
    EXPECT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&Recorder::onException, &rec)), -1);
    EXPECT_EQ(ch->setExceptionCallback(ChannelExceptionProc()), 0);
    EXPECT_EQ(ch->setExceptionCallback(ChannelExceptionProc(&Recorder::onException, &rec)), 0);
    EXPECT_EQ(ch->setInterleaveChannelSock(pair.ours, false), -1);
    EXPECT_EQ(ch->setOption("NoSuchOption", nullptr, 0), -1);
    int one = 1;
    EXPECT_EQ(ch->setStrategy(1, &one), 0);
    char bypass = 0;
    EXPECT_EQ(ch->getStrategy(1, &bypass), 0);
    EXPECT_EQ(bypass, 1);
    EXPECT_EQ(ch->getStrategy(3, &bypass), -1);
    ch->destroy();

    // A channel that never got a socket is destroyed without error.
    CTransportChannelInterleave* empty = CTransportChannelInterleave::create();
    CMediaFrame cmd = frameOf(std::string("OPTIONS * RTSP/1.0\r\n\r\n"));
    EXPECT_EQ(empty->sendCommand(cmd), -1);
    EXPECT_EQ(empty->sendMedia(frame, 2, 1), -1);
    CRtspSeparator unused;
    EXPECT_EQ(empty->setStreamSeparator(&unused, false), -1);
    empty->destroy();
}

TEST_F(InterleaveTest, StopFromInsideTheCommandCallbackEndsSending)
{
    TcpPair pair;
    Recorder rec;
    CTransportChannelInterleave* ch = openChannel(pair.ours, rec);
    rec.stopOn = ch;
    writeAll(pair.peer, std::string("TEARDOWN rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 8\r\n\r\n"));
    ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
    CMediaFrame cmd = frameOf(std::string("RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n"));
    ASSERT_TRUE(waitFor([&] { return ch->sendCommand(cmd) == -1; }));
    ch->destroy();
    EXPECT_EQ(rec.exceptions(), 0);
}

// An adapter that drops packets of media index 1 and doubles the others.
class Doubler : public IMediaAdapter {
public:
    int input(int mediaIndex, CMediaFrame& frame) override
    {
        if (mediaIndex == 1) {
            return 0;
        }
        m_pending = 2;
        m_frame = frame;
        return 1;
    }
    int output(int, CMediaFrame& out) override
    {
        if (m_pending == 0) {
            return -1;
        }
        --m_pending;
        out = m_frame;
        return 1;
    }
    void destroy() override { delete this; }

private:
    int m_pending = 0;
    CMediaFrame m_frame;
};

TEST_F(InterleaveTest, MediaAdapterSeesEveryReceivedPacket)
{
    for (bool copyOptimizing : {false, true}) {
        TcpPair pair;
        Recorder rec;
        CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
        ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
        ASSERT_EQ(ch->setMediaCallback(ChannelMediaProc(&Recorder::onMedia, &rec)), 0);
        ASSERT_EQ(ch->setMediaAdapter(new Doubler), 0);
        Doubler second;
        EXPECT_EQ(ch->setMediaAdapter(&second), -1);
        int on = copyOptimizing ? 1 : 0;
        ASSERT_EQ(ch->setOption("TransportRtpPacketOptimizing", &on, 4), 0);
        ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);
        Bytes stream = interleaved(2, rtpPacket(50, 1, 1));  // media index 1: dropped
        const Bytes kept = interleaved(1, rtpPacket(60, 1, 2));
        append(stream, kept);
        writeAll(pair.peer, stream.data(), stream.size());
        ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }));
        for (const Event& e : rec.events()) {
            EXPECT_EQ(e.channel, 1);
            EXPECT_TRUE(e.bytes == kept);
        }
        ch->destroy();
    }
}

}  // namespace
