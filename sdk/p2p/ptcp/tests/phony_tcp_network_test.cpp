// Two engines over a seeded lossy path: every packet arrives once, whole and
// in order, whatever the path does; a failure names its seed (set
// QZ_PTCP_SEED to replay one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "infra/clock.h"
#include "ptcp_test_util.h"
#include "testsupport/ptcp_pair.h"

using Korvex::Nyx::CPhonyTcp;
using Korvex::Ravud::CTestClock;
using testsupport::LossyLinkConfig;
using testsupport::PacketPattern;
using testsupport::PtcpPair;

namespace {

uint64_t seedOr(uint64_t fallback)
{
    const char* text = std::getenv("QZ_PTCP_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

LossyLinkConfig path(double loss, uint32_t delayMs)
{
    LossyLinkConfig c;
    c.loss = loss;
    c.duplicate = loss / 2;
    c.reorder = loss;
    c.delayMs = delayMs;
    c.reorderMs = delayMs / 2 + 5;
    return c;
}

struct LossCase {
    double loss;
    uint64_t packets;
};

class PtcpLossyPath : public ::testing::TestWithParam<LossCase> {};

}  // namespace

TEST_P(PtcpLossyPath, DeliversEveryPacketOnceInOrder)
{
    const LossCase& c = GetParam();
    for (uint64_t seed : {seedOr(11), seedOr(12), seedOr(13)}) {
        CTestClock clock;
        PtcpPair::Options options;
        options.seed = seed;
        options.aToB = path(c.loss, 20);
        options.bToA = path(c.loss, 20);
        PtcpPair pair(clock, options);
        ASSERT_TRUE(pair.open()) << pair.failure("no connection");
        // Sizes from tiny to above the segment size: packets are never split.
        PacketPattern pattern(seed, 12, 2000);
        std::string failure = pair.transfer(c.packets, pattern, 3600 * 1000);
        ASSERT_EQ(failure, "") << failure;
        EXPECT_EQ(pair.a().state(), CPhonyTcp::tcpEstablished);
        if (c.loss > 0) {
            EXPECT_GT(pair.a().snapshot().retransmissions, 0u) << pair.failure("nothing was resent");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, PtcpLossyPath,
                         ::testing::Values(LossCase{0.0, 3000}, LossCase{0.05, 3000},
                                           LossCase{0.20, 1500}));

TEST(PtcpPath, BothSidesConnectAtOnce)
{
    CTestClock clock;
    PtcpPair::Options options;
    options.seed = seedOr(21);
    PtcpPair pair(clock, options);
    ASSERT_TRUE(pair.open(true)) << pair.failure("no connection");
    EXPECT_EQ(pair.side(0).opened, true);
    EXPECT_EQ(pair.b().state(), CPhonyTcp::tcpEstablished);
    std::string failure = pair.transfer(200, PacketPattern(21, 100, 1400), 600000);
    EXPECT_EQ(failure, "") << failure;
}

TEST(PtcpPath, ConnectMessageLostTwiceStillConnects)
{
    CTestClock clock;
    PtcpPair::Options options;
    options.seed = seedOr(22);
    PtcpPair pair(clock, options);
    int dropped = 0;
    pair.tap = [&dropped](int from, std::vector<uint8_t>&) {
        if (from == 0 && dropped < 2) {
            ++dropped;
            return false;
        }
        return true;
    };
    ASSERT_TRUE(pair.open()) << pair.failure("no connection");
    EXPECT_EQ(dropped, 2);
    // First time-out 3000 ms, then 100 ms.
    EXPECT_GE(pair.a().snapshot().rto, 250u);
}

// Sequence numbers that start just below 2^32 (and a clock whose low 32 bits
// wrap during the transfer) keep delivering across the wrap.
TEST(PtcpPath, DeliversAcrossTheSequenceWrap)
{
    uint64_t seed = seedOr(31);
    CTestClock clock((0x100000000ull - 1000) * 1000, 0);
    PtcpPair::Options options;
    options.seed = seed;
    options.aToB = path(0.05, 10);
    options.bToA = path(0.05, 10);
    options.initialSequence = 0xFFFFFFFFu - 300000;
    PtcpPair pair(clock, options);
    ASSERT_TRUE(pair.open()) << pair.failure("no connection");
    std::string failure = pair.transfer(1200, PacketPattern(seed, 500, 1400), 3600 * 1000);
    ASSERT_EQ(failure, "") << failure;
    CPhonyTcp::Snapshot s = pair.a().snapshot();
    EXPECT_LT(s.sndUna, options.initialSequence) << "the sequence did not wrap";
    EXPECT_LT(pair.b().snapshot().rcvNxt, options.initialSequence);
    EXPECT_LT(static_cast<uint32_t>(clock.monotonicMillis()), 3000000u) << "the clock did not wrap";
}

// 100 MB at 5 % loss and 200 ms round trip, with a receive window of 1 MiB.
// Simulated time costs nothing, so this takes seconds also under the
// sanitizers; QZ_PTCP_BIG_MB chooses another size.
TEST(PtcpPath, LargeTransferAtFivePercentLossAndLongRoundTrip)
{
    const char* mbText = std::getenv("QZ_PTCP_BIG_MB");
    uint64_t megabytes = mbText != nullptr ? std::strtoull(mbText, nullptr, 10) : 100;
    uint64_t seed = seedOr(41);
    CTestClock clock;
    PtcpPair::Options options;
    options.seed = seed;
    options.aToB = path(0.05, 100);
    options.bToA = path(0.05, 100);
    options.recvBuffer = 1 << 20;
    options.sendBuffer = 1 << 21;
    PtcpPair pair(clock, options);
    ASSERT_TRUE(pair.open()) << pair.failure("no connection");
    PacketPattern pattern(seed, 1400, 1400);
    uint64_t packets = megabytes * 1000000 / 1400;
    uint64_t start = pair.now();
    std::string failure = pair.transfer(packets, pattern, 24ull * 3600 * 1000);
    ASSERT_EQ(failure, "") << failure;
    double seconds = static_cast<double>(pair.now() - start) / 1000.0;
    std::printf("%llu MB in %.1f simulated s (%.2f MB/s), %llu segments resent\n",
                static_cast<unsigned long long>(megabytes), seconds,
                static_cast<double>(megabytes) / seconds,
                static_cast<unsigned long long>(pair.a().snapshot().retransmissions));
}

// Broken and misplaced datagrams mixed into a lossy transfer (cut short,
// wrong tag, extension lengths past the end, far out of the window, replays
// of old segments): the transfer still delivers every packet once, and
// neither engine holds more than its buffers.
TEST(PtcpPath, HostileDatagramsAmongTheTrafficChangeNothing)
{
    uint64_t seed = seedOr(51);
    CTestClock clock;
    PtcpPair::Options options;
    options.seed = seed;
    options.aToB = path(0.05, 20);
    options.bToA = path(0.05, 20);
    PtcpPair pair(clock, options);
    testsupport::SeededRandom random(seed);
    std::vector<std::vector<uint8_t>> old[2];
    uint64_t injected = 0;
    pair.tap = [&](int from, std::vector<uint8_t>& datagram) {
        old[from].push_back(datagram);
        if (old[from].size() > 400) {
            old[from].erase(old[from].begin(), old[from].begin() + 200);
        }
        if (!random.chance(0.2)) {
            return true;
        }
        std::vector<uint8_t> bad = datagram;
        switch (random.next() % 6) {
        case 0:
            bad.resize(random.next() % 24);
            break;
        case 1:
            bad[random.next() % 4] ^= 0x20;
            break;
        case 2:  // extension block longer than the datagram
            bad[12] = 1;
            bad.resize(25);
            bad[24] = static_cast<uint8_t>(1 + random.next() % 255);
            break;
        case 3: {  // far out of the window
            uint32_t seq = (uint32_t(bad[4]) << 24 | uint32_t(bad[5]) << 16 | uint32_t(bad[6]) << 8 | bad[7]) +
                           0x10000000u + static_cast<uint32_t>(random.next() % 0x60000000u);
            bad[4] = static_cast<uint8_t>(seq >> 24);
            bad[5] = static_cast<uint8_t>(seq >> 16);
            bad[6] = static_cast<uint8_t>(seq >> 8);
            bad[7] = static_cast<uint8_t>(seq);
            break;
        }
        case 4:  // a gap list option that runs past its block
            bad.insert(bad.begin() + 24, {6, 0, 40, 1, 2, 3, 4});
            bad[12] = 1;
            break;
        default:  // an old segment, long after
            bad = old[from][random.next() % old[from].size()];
            break;
        }
        ++injected;
        pair.link(from).put(bad.data(), bad.size(), pair.now());
        return true;
    };
    ASSERT_TRUE(pair.open()) << pair.failure("no connection");
    PacketPattern pattern(seed, 12, 2000);
    uint64_t sent = 0;
    std::string failure;
    // In slices, checking the bounds in between.
    for (int slice = 0; slice < 20 && failure.empty(); ++slice) {
        sent += 150;
        failure = pair.transfer(sent, pattern, 3600 * 1000);
        for (CPhonyTcp* tcp : {&pair.a(), &pair.b()}) {
            CPhonyTcp::Snapshot s = tcp->snapshot();
            EXPECT_LE(s.aheadBytes, s.recvBufferSize);
            EXPECT_LE(s.recvHeld, s.recvBufferSize);
            EXPECT_LE(s.sendHeld, s.sendBufferSize);
            EXPECT_EQ(s.state, CPhonyTcp::tcpEstablished);
        }
    }
    ASSERT_EQ(failure, "") << failure;
    EXPECT_GT(injected, 100u);
}

// Random loss is no sign of congestion: at 5 % loss on both directions the
// sender keeps the path busy, moving at least an eighth of a receive buffer
// per round trip over the whole transfer, measured in simulated time. (A
// sender that counts data held behind each hole as still on the path, or
// waits for the timeout to resend a lost resend, stays far below.)
TEST(PtcpPath, FivePercentRandomLossKeepsTheWindowOpen)
{
    struct Case {
        uint32_t rttMs;
        uint64_t seed;
    };
    const int buffer = 4 << 20;
    for (const Case& c : {Case{200, seedOr(61)}, Case{20, seedOr(62)}}) {
        CTestClock clock;
        PtcpPair::Options options;
        options.seed = c.seed;
        options.aToB.loss = 0.05;
        options.aToB.delayMs = c.rttMs / 2;
        options.bToA = options.aToB;
        options.recvBuffer = buffer;
        options.sendBuffer = buffer;
        PtcpPair pair(clock, options);
        ASSERT_TRUE(pair.open()) << pair.failure("no connection");
        const uint64_t packets = 20000000 / 1400;
        uint64_t start = pair.now();
        std::string failure = pair.transfer(packets, PacketPattern(c.seed, 1400, 1400), 3600 * 1000);
        ASSERT_EQ(failure, "") << failure;
        double seconds = static_cast<double>(pair.now() - start) / 1000.0;
        double goodput = static_cast<double>(packets * 1400) / seconds;
        double floor = buffer / 8.0 / (c.rttMs / 1000.0);
        EXPECT_GE(goodput, floor) << pair.failure("round trip " + std::to_string(c.rttMs) + " ms: " +
                                                  std::to_string(goodput / 1e6) + " MB/s");
    }
}
