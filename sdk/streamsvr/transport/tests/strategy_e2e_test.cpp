// Adaptive sending end to end: an interleaved channel with a strategy sends
// video and audio to a reader on the loopback that takes less than the
// stream's rate. The test clock drives the frames, the pacing threads and
// the policy's measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "streamsvr/rtspseparator.h"
#include "netautoadaptor/assistance.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "transport_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;
using namespace trtest;

namespace {

// Runs an interleaved channel with a CTransportStrategy over a loopback TCP pair and judges it by
// the bytes that reach the peer. Each packet carries its sequence in the payload. The first test
// lets Received split the stream and compares the result with the sets that were sent; the second
// parses in its own loop, because packets and commands are mixed there. In both, the strategy is
// initialised and handed to the channel before media is sent, and the channel is destroyed before
// globalDeinit.
struct Received {
    Bytes pending;
    std::vector<std::pair<char, uint32_t>> frames;  // type, sequence

    // Takes stream bytes cut at any point. Whole packets are recorded and a partial tail stays in
    // pending for the next call: an audio packet of 204 bytes that arrives as 100 and 104 yields
    // nothing at first, then one entry.
    void feed(const uint8_t* p, size_t n)
    {
        pending.insert(pending.end(), p, p + n);
        size_t at = 0;
        while (pending.size() - at >= 4) {
            EXPECT_EQ(pending[at], '$');
            const size_t len = (static_cast<size_t>(pending[at + 2]) << 8) | pending[at + 3];
            if (pending.size() - at < 4 + len) {
                break;
            }
            const uint8_t* payload = &pending[at + 4];
            uint32_t seq = 0;
            std::memcpy(&seq, payload + 1, 4);
            frames.emplace_back(static_cast<char>(payload[0]), seq);
            at += 4 + len;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    std::set<uint32_t> of(char type) const
    {
        std::set<uint32_t> s;
        for (const auto& f : frames) {
            if (f.first == type) {
                s.insert(f.second);
            }
        }
        return s;
    }
};

// Builds a whole interleaved packet whose payload is the type letter, the sequence in host byte
// order and filler, so size must be at least 5. Channel 2 with size 200 gives 204 bytes that start
// '$', 2, 0, 200. The level travels as the user word, not in the bytes.
CMediaFrame packet(int channel, char type, uint32_t seq, size_t size, int level)
{
    Bytes payload(size, static_cast<uint8_t>(seq));
    payload[0] = static_cast<uint8_t>(type);
    std::memcpy(&payload[1], &seq, 4);
    Bytes b = interleaved(channel, payload);
    CMediaFrame f(static_cast<int>(b.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(b.data(), static_cast<int>(b.size()));
    f.setUserWord(level);
    return f;
}

// Never blocks and stops early when the socket is empty, closed or failing, so the caller sets the
// reader's pace through the limit.
size_t readSome(int fd, size_t most, Received& into)
{
    uint8_t buf[65536];
    size_t got = 0;
    while (got < most) {
        const ssize_t r = recv(fd, buf, std::min(sizeof(buf), most - got), MSG_DONTWAIT);
        if (r <= 0) {
            break;
        }
        into.feed(buf, static_cast<size_t>(r));
        got += static_cast<size_t>(r);
    }
    return got;
}

TEST(StrategyEndToEnd, SlowReaderKeepsDelayBoundedDropsPFramesFirstAndKeepsAudio)
{
    quietLog();
    Ravud::CTestClock clock;
    ASSERT_EQ(CTransportStrategy::globalInit(2, 1, 0, 5), 0);
    TcpPair pair(4096, 4096);
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
    ASSERT_EQ(ch->addInterleaveChannel(0), 0);
    ASSERT_EQ(ch->addInterleaveChannel(2), 0);

    EXPECT_EQ(ch->setTransStrategyProcessor(nullptr), -1);
    CTransportStrategy* strategy = new CTransportStrategy;
    TransStrategyParam p{};
    p.transStrategy.streamStrategy = 5;
    p.transStrategy.policy = 0x100;
    p.transStrategy.maxQueueDelay = 3000;
    p.transStrategy.threshold = 1000;
    ASSERT_EQ(strategy->init(p), 0);
    // A channel takes one strategy: the second is refused and stays the test's to delete, while
    // the accepted one is left to the channel and used here only until ch->destroy().
    ASSERT_EQ(ch->setTransStrategyProcessor(strategy), 0);
    CTransportStrategy* second = new CTransportStrategy;
    EXPECT_EQ(ch->setTransStrategyProcessor(second), -1);
    delete second;
    int defaultDrops = 0;
    EXPECT_EQ(ch->setStrategy(2, &defaultDrops), 0);

    Received rx;
    const int kSteps = 15 * 25;  // 15 s at 25 frames per second
    uint32_t sentAudio = 0;
    std::set<uint32_t> sentI, sentP;
    int64_t worstDelay = 0;
    for (int i = 0; i < kSteps; ++i) {
        // The pacing thread catches up on the 8 slots of each step (or has
        // nothing to send).
        clock.advanceMillis(40);
        // Waiting until pacing has served up to the new time lets each step build on the finished
        // result of the one before; without it the outcome would hang on thread scheduling. In
        // step 0 nothing has been queued yet.
        if (i > 0) {
            const int64_t now = static_cast<int64_t>(Ravud::Clock::monotonicMicros());
            ASSERT_TRUE(testsupport::waitUntil([&] { return NetAutoAdaptor::CAssistance::servedUntil() >= now; }));
        }
        const bool key = i % 25 == 0;
        CMediaFrame video = packet(0, key ? 'I' : 'P', static_cast<uint32_t>(i), key ? 6000 : 3000, key ? 1 : 3);
        ASSERT_EQ(ch->sendMedia(video, 0, 0), 0);
        (key ? sentI : sentP).insert(static_cast<uint32_t>(i));
        CMediaFrame audio = packet(2, 'A', static_cast<uint32_t>(i), 200, -11);
        ASSERT_EQ(ch->sendMedia(audio, 2, 0), 0);
        ++sentAudio;
        // The reader takes 1200 bytes per 40 ms (30 KB/s against ~83 KB/s).
        readSome(pair.peer, 1200, rx);
        // Step 150 is 6 s into the run; the delay while the queue first builds up is not held to
        // the limit.
        if (i >= 6 * 25) {
            worstDelay = std::max(worstDelay, strategy->policy()->frameDelay());
        }
    }
    // Drain at full speed.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Pacing follows the test clock, so the drain has to move it on itself. It is over when
        // the queue and pending are empty and one more read brings nothing; bytes from that read
        // are still recorded in rx.
        clock.advanceMillis(5);
        readSome(pair.peer, 1 << 20, rx);
        return strategy->frameSize(0) == 0 && rx.pending.empty() && rx.frames.size() > 0 &&
               readSome(pair.peer, 1 << 20, rx) == 0;
    }));
    ch->destroy();
    CTransportStrategy::globalDeinit();
    EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; }));

    EXPECT_LE(worstDelay, 3000);
    EXPECT_EQ(rx.of('I'), sentI);
    EXPECT_EQ(rx.of('A').size(), sentAudio);
    const std::set<uint32_t> gotP = rx.of('P');
    // Fewer than sent shows that the strategy did drop; more than zero shows that it did not
    // starve P frames altogether.
    EXPECT_LT(gotP.size(), sentP.size());
    EXPECT_GT(gotP.size(), 0u);
    // Video in order.
    uint32_t last = 0;
    // Sequence 0 could not pass a greater-than check against the initial 0, hence the flag.
    bool first = true;
    for (const auto& f : rx.frames) {
        if (f.first == 'A') {
            continue;
        }
        if (!first) {
            EXPECT_GT(f.second, last);
        }
        last = f.second;
        first = false;
    }
}

// The header travels in the frame's extra packet, as the server's RTP
// packets carry it. A small socket and a slow reader cut writes anywhere;
// commands sent meanwhile must still land between whole packets.
TEST(StrategyEndToEnd, HeaderAndBodyStayWholeAroundCommandsOnASmallSocket)
{
    quietLog();
    ASSERT_EQ(CTransportStrategy::globalInit(1, 1, 0, 1), 0);
    TcpPair pair(4096, 4096);
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ASSERT_EQ(ch->setInterleaveChannelSock(pair.ours, true), 0);
    ASSERT_EQ(ch->addInterleaveChannel(0), 0);
    CTransportStrategy* strategy = new CTransportStrategy;
    TransStrategyParam p{};
    p.sendMode = 1;
    p.transStrategy.streamStrategy = 5;
    p.transStrategy.maxQueueDelay = 3000;
    p.transStrategy.maxDataLength = 8192;
    p.transStrategy.threshold = 1000;
    ASSERT_EQ(strategy->init(p), 0);
    ASSERT_EQ(ch->setTransStrategyProcessor(strategy), 0);

    const int kPackets = 300;
    const std::string command = "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    int commands = 0;
    for (int i = 0; i < kPackets; ++i) {
        // Sizes run from 60 to 2959 and follow from the index, so the reader can work out the
        // expected length from the sequence alone: index 3 gives 60 + 2931 % 2900 = 91.
        Bytes payload(static_cast<size_t>(60 + (i * 977) % 2900), static_cast<uint8_t>(i));
        const uint32_t seq = static_cast<uint32_t>(i);
        std::memcpy(&payload[0], &seq, 4);
        const Bytes header = {'$', 0, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        CMediaFrame f = frameOf(payload);
        Korvex::Memory::CPacket extra(header.size(), 0);
        std::memcpy(extra.getBuffer(), header.data(), header.size());
        extra.resize(header.size());
        f.setExtraPacket(extra);
        f.setUserWord(i % 25 == 0 ? 1 : 3);
        ASSERT_EQ(ch->sendMedia(f, 0, 0), 0);
        if (i % 50 == 25) {
            CMediaFrame c = frameOf(command);
            // Whatever the socket does not take now waits in the transport.
            ASSERT_GE(ch->sendCommand(c), 0);
            ++commands;
        }
    }

    // Read slowly and take the stream apart: a packet, or a whole command.
    Bytes stream;
    std::vector<uint32_t> seqs;
    int gotCommands = 0;
    bool broken = false;
    size_t at = 0;
    const bool done = testsupport::waitUntil([&] {
        uint8_t buf[1000];
        const ssize_t r = recv(pair.peer, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            stream.insert(stream.end(), buf, buf + r);
        }
        while (!broken && at < stream.size()) {
            // At an item boundary '$' means a packet and anything else has to be the command. A
            // command written inside a packet would shift the bytes after it and show up as a
            // wrong channel, length or text.
            if (stream[at] == '$') {
                if (stream.size() - at < 4) break;
                const size_t len = (static_cast<size_t>(stream[at + 2]) << 8) | stream[at + 3];
                if (stream.size() - at < 4 + len) break;
                uint32_t seq = 0;
                std::memcpy(&seq, &stream[at + 4], 4);
                broken = stream[at + 1] != 0 || len != 60 + (seq * 977) % 2900;
                seqs.push_back(seq);
                at += 4 + len;
            } else {
                if (stream.size() - at < command.size()) break;
                broken = std::string(stream.begin() + static_cast<long>(at),
                                     stream.begin() + static_cast<long>(at + command.size())) != command;
                ++gotCommands;
                at += command.size();
            }
        }
        // Broken framing ends the wait at once; done being false therefore means that something
        // did not arrive in time.
        return broken || (static_cast<int>(seqs.size()) == kPackets && gotCommands == commands);
    });
    // Teardown comes ahead of the final ASSERTs, which leave the function on failure and would
    // otherwise skip it.
    ch->destroy();
    CTransportStrategy::globalDeinit();
    EXPECT_TRUE(waitFor([] { return CTransport::liveCount() == 0; }));
    ASSERT_TRUE(done) << seqs.size() << " packets, " << gotCommands << " commands";
    ASSERT_FALSE(broken) << "at byte " << at;
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(seqs[static_cast<size_t>(i)], static_cast<uint32_t>(i));
    }
}

}  // namespace
