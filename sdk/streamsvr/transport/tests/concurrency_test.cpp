// Sending, receiving and destroying at once, for the thread sanitizer: media
// and commands from two threads while the peer floods the connection, then
// destroy while bytes still arrive (or while the peer closes). No callback
// may run after destroy has returned.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "transport_test_util.h"

using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// Runs a channel's sends, receive callbacks and teardown against each other over real sockets,
// with a sink counting what the callbacks deliver. A round sets the callbacks, starts the traffic
// threads, waits until enough has arrived, joins the threads that call the channel and then
// destroys it. The sink's destroyed flag is raised only once destroy has returned, so a callback
// that begins later is counted in late, which must stay 0. The counters are atomic because
// callbacks, sender threads and the test body touch them at the same time.
struct Sink {
    std::atomic<int> commands{0};
    std::atomic<int> packets{0};
    std::atomic<int> exceptions{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};

    void note()
    {
        if (destroyed.load()) {
            ++late;
        }
    }
    void onCommand(CMediaFrame&)
    {
        note();
        ++commands;
    }
    void onMedia(int, CMediaFrame& frame)
    {
        note();
        // Touch the bytes: they must stay valid during the call.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < frame.size(); ++i) {
            sum = static_cast<uint8_t>(sum + frame.getBuffer()[i]);
        }
        (void)sum;
        ++packets;
    }
    void onException(int code)
    {
        note();
        lastException = code;
        ++exceptions;
    }
    std::atomic<int> lastException{0};
};

// The peer: writes packets and messages, and drains what we send.
class FloodingPeer {
public:
    // Both threads start in the constructor body, when m_stop is already initialised. stop() has
    // to run before the object goes away, because destroying a std::thread that is still joinable
    // ends the process.
    explicit FloodingPeer(int fd) : m_fd(fd)
    {
        m_writer = std::thread([this] {
            Bytes chunk;
            for (int i = 0; i < 20; ++i) {
                // Channels cycle through 0 to 3 while the test adds 0 and 2, so 10 of the 20
                // packets in a chunk are for channels that were never added. Payloads run from 200
                // to 770 bytes, which varies where packet boundaries fall in the reads.
                append(chunk, interleaved(i % 4, rtpPacket(200 + i * 30, 1, static_cast<uint16_t>(i))));
            }
            append(chunk, std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));
            while (!m_stop.load()) {
                // A full socket buffer gives EAGAIN and is tried again at once, which keeps the
                // pressure up. Other errors, such as the connection being gone, end the thread,
                // and MSG_NOSIGNAL turns a broken pipe into such an error instead of a signal that
                // would kill the test.
                if (::send(m_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                    break;
                }
            }
        });
        m_reader = std::thread([this] {
            uint8_t buf[65536];
            while (!m_stop.load()) {
                pollfd p{m_fd, POLLIN, 0};
                // The 5 ms timeout lets the loop notice m_stop when nothing arrives. A recv of 0
                // means the other side has closed, so there is nothing more to drain.
                if (poll(&p, 1, 5) > 0 && recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) {
                    break;
                }
            }
        });
    }
    void stop()
    {
        m_stop.store(true);
        m_writer.join();
        m_reader.join();
    }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
    std::thread m_reader;
};

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { quietLog(); }
    // Polled rather than read once, so a transport may be released slightly after the test body
    // ends, but one that stays alive fails the test.
    void TearDown() override { EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; })); }
};

TEST_F(ConcurrencyTest, InterleavedSendReceiveAndDestroy)
{
    for (int round = 0; round < 6; ++round) {
        // Rounds 0, 2 and 4 destroy under a running flood; 1, 3 and 5 also have the peer shut the
        // connection down just before.
        const bool peerCloses = round % 2 == 1;
        TcpPair pair;
        Sink sink;
        CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
        ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
        ch->setCommandCallback(ChannelCommandProc(&Sink::onCommand, &sink));
        ch->setMediaCallback(ChannelMediaProc(&Sink::onMedia, &sink));
        ch->setExceptionCallback(ChannelExceptionProc(&Sink::onException, &sink));
        ch->addInterleaveChannel(0);
        ch->addInterleaveChannel(2);
        ASSERT_EQ(ch->setStreamSeparator(new CRtspSeparator, true), 0);

        FloodingPeer peer(pair.peer);
        std::atomic<bool> stopSending{false};
        std::thread media([&] {
            CMediaFrame f(1004, MEDIA_MEMORY_PACKET);
            // 988 bytes of payload, 12 of RTP header and 4 of interleaved header fill the 1004
            // byte frame exactly.
            Bytes p = interleaved(2, rtpPacket(988, 2, 2));
            f.putBuffer(p.data(), static_cast<int>(p.size()));
            // The loop also ends at the first failed send, so a broken connection cannot keep this
            // thread spinning.
            while (!stopSending.load() && ch->sendMedia(f, 2, 1) == 0) {
            }
        });
        std::thread commands([&] {
            const std::string text = "GET_PARAMETER rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 9\r\n\r\n";
            CMediaFrame f(static_cast<int>(text.size()), MEDIA_MEMORY_PACKET);
            f.putBuffer(text.data(), static_cast<int>(text.size()));
            // At most 200 (12 KB): the commands that wait behind a packet
            // are capped at 64 KiB, and past that the connection rightly
            // fails; with a slow peer an endless loop reached it.
            for (int i = 0; i < 200 && !stopSending.load() && ch->sendCommand(f) >= 0; ++i) {
            }
        });
        // Both kinds of traffic must be flowing before teardown, or destroy would have nothing to
        // race with. The message prints the counters because a timeout alone would not tell a
        // stalled flood from a failed connection.
        ASSERT_TRUE(waitFor([&] { return sink.packets.load() > 200 && sink.commands.load() > 5; })) << sink.packets.load() << " packets, " << sink.commands.load() << " commands, " << sink.exceptions.load() << " exceptions, last " << sink.lastException.load() << ", round " << round;
        stopSending.store(true);
        // Both senders call ch, so they are joined before destroy; the race under test is with the
        // receiving side.
        media.join();
        commands.join();
        // shutdown ends both directions but leaves the descriptor open, so the peer's threads can
        // go on using it until peer.stop().
        if (peerCloses) {
            // The close races the destroy below.
            shutdown(pair.peer, SHUT_RDWR);
        }
        ch->destroy();
        sink.destroyed.store(true);
        // The peer is stopped after the flag is set, so it may still be writing in the very window
        // where a late callback would show up.
        peer.stop();
        EXPECT_EQ(sink.late.load(), 0);
        // A round may end with no exception or with one; a lost connection must not be reported
        // twice.
        EXPECT_LE(sink.exceptions.load(), 1);
    }
}

TEST_F(ConcurrencyTest, IndependentSendReceiveRemoveAndDestroy)
{
    for (int round = 0; round < 4; ++round) {
        Sink sink;
        // All three sockets exist before a channel is added, because the channels name each
        // other's ports.
        int a = udpSocket();
        int b = udpSocket();
        int c = udpSocket();
        CTransportChannelIndepent* ch = CTransportChannelIndepent::create(0);
        ch->setMediaCallback(ChannelMediaProc(&Sink::onMedia, &sink));
        ch->setExceptionCallback(ChannelExceptionProc(&Sink::onException, &sink));
        // 0 and 4 send to each other; 2 sends to 0, whose connected socket
        // drops what does not come from 4.
        ASSERT_EQ(ch->addDataChannel(a, 0, "127.0.0.1", localPort(c), true), 0);
        ASSERT_EQ(ch->addDataChannel(b, 2, "127.0.0.1", localPort(a), true), 0);
        ASSERT_EQ(ch->addDataChannel(c, 4, "127.0.0.1", localPort(a), true), 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int channel : {0, 2, 4}) {
            // channel is captured by value, since the loop variable is gone by the time the thread
            // reads it; the rest outlives the join.
            senders.emplace_back([&, channel] {
                Bytes p = interleaved(channel, rtpPacket(300, 3, 3));
                CMediaFrame f(static_cast<int>(p.size()), MEDIA_MEMORY_PACKET);
                f.putBuffer(p.data(), static_cast<int>(p.size()));
                while (!stop.load()) {
                    // The result is ignored on purpose: once channel 2 is removed its sender keeps
                    // calling, so sends to a missing channel run alongside the live ones.
                    ch->sendMedia(f, channel, 1);
                }
            });
        }
        ASSERT_TRUE(waitFor([&] { return sink.packets.load() > 200; }));
        // One channel goes while the other keeps running.
        EXPECT_EQ(ch->removeDataChannel(2), 0);
        // Read after the removal, so the growth waited for next is counted with channel 2 already
        // gone.
        const int before = sink.packets.load();
        ASSERT_TRUE(waitFor([&] { return sink.packets.load() > before; })) << "0 and 4 still exchange";
        stop.store(true);
        for (std::thread& t : senders) {
            t.join();
        }
        ch->destroy();
        sink.destroyed.store(true);
        EXPECT_EQ(sink.late.load(), 0);
    }
}

}  // namespace
