#include "streamapp_session/port_pair.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

using Korvex::StreamApp::CPortPairAllocator;

namespace {

// Holds a UDP port on the any-address without address reuse, so a probe of
// it fails; -1 when the port is taken already.
int holdPort(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A range no other test of the suite probes.
const int kBase = 23000;

TEST(PortPair, ConsecutiveEvenPairsFromTheCounter)
{
    CPortPairAllocator a(kBase);
    int taken = 0, rtp = 0, rtcp = 0;
    ASSERT_EQ(a.take(&taken, &rtp, &rtcp), 0);
    EXPECT_EQ(taken, kBase);
    EXPECT_EQ(rtp, kBase);
    EXPECT_EQ(rtcp, kBase + 1);
    ASSERT_EQ(a.take(&taken, &rtp, &rtcp), 0);
    EXPECT_EQ(rtp, kBase + 2);
    EXPECT_EQ(rtcp, kBase + 3);
    EXPECT_EQ(a.next(), kBase + 4);
}

TEST(PortPair, BusyPortSkipsThePair)
{
    // Either port of the pair being busy moves on to the next pair.
    for (int offset : {0, 1}) {
        const int base = kBase + 100 + offset * 10;
        int held = holdPort(base + offset);
        if (held < 0) {
            GTEST_SKIP() << "port " << base + offset << " in use on this machine";
        }
        CPortPairAllocator a(base);
        int taken = 0, rtp = 0, rtcp = 0;
        EXPECT_EQ(a.take(&taken, &rtp, &rtcp), 0);
        EXPECT_EQ(rtp, base + 2) << offset;
        EXPECT_EQ(rtcp, base + 3) << offset;
        EXPECT_EQ(a.next(), base + 4) << offset;
        close(held);
    }
}

// Holds a UDP port on the any-address with address reuse on, as our own
// receiving sockets may; -1 when the port is taken already.
int holdPortReusing(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(PortPair, PortHeldWithAddressReuseIsBusy)
{
    const int base = kBase + 400;
    int held = holdPortReusing(base + 1);
    if (held < 0) {
        GTEST_SKIP() << "port " << base + 1 << " in use on this machine";
    }
    CPortPairAllocator a(base);
    int taken = 0, rtp = 0, rtcp = 0;
    ASSERT_EQ(a.take(&taken, &rtp, &rtcp), 0);
    EXPECT_EQ(rtp, base + 2);
    close(held);
}

TEST(PortPair, CounterStartsAgainAfterTheLastPair)
{
    const int base = kBase + 500;
    CPortPairAllocator a(base, base + 4);
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) {
        int taken = 0, rtp = 0, rtcp = 0;
        ASSERT_EQ(a.take(&taken, &rtp, &rtcp), 0) << i;
        got.push_back(rtp);
    }
    EXPECT_EQ(got, (std::vector<int>{base, base + 2, base + 4, base}));
}

TEST(PortPair, DefaultRangeWrapsPastTheRetryLimit)
{
    CPortPairAllocator a(CPortPairAllocator::kFirstPort, CPortPairAllocator::kLastRetry,
                         CPortPairAllocator::kLastRetry);
    int taken = 0, rtp = 0, rtcp = 0;
    (void)a.take(&taken, &rtp, &rtcp);
    EXPECT_EQ(taken, CPortPairAllocator::kLastRetry);
    EXPECT_EQ(a.next(), CPortPairAllocator::kFirstPort);
    EXPECT_LE(rtcp, 65535);
}

TEST(PortPair, FailsAfterOneFullCycleWithoutAFreePair)
{
    // Two pairs in the range, one port of each held: every pair is tried
    // once, then the call gives up and the counter stands where it began.
    const int base = kBase + 600;
    int held1 = holdPort(base + 1);
    int held2 = holdPort(base + 2);
    if (held1 < 0 || held2 < 0) {
        if (held1 >= 0) close(held1);
        if (held2 >= 0) close(held2);
        GTEST_SKIP() << "ports near " << base << " in use on this machine";
    }
    CPortPairAllocator a(base, base + 2);
    int taken = 0, rtp = -7, rtcp = -7;
    EXPECT_EQ(a.take(&taken, &rtp, &rtcp), -1);
    EXPECT_EQ(rtp, -7);
    EXPECT_EQ(a.next(), base);
    close(held2);
    // A freed pair is found by the next call.
    ASSERT_EQ(a.take(&taken, &rtp, &rtcp), 0);
    EXPECT_EQ(rtp, base + 2);
    close(held1);
}

TEST(PortPair, NullOutputsRefused)
{
    CPortPairAllocator a(kBase + 200);
    int v = 0;
    EXPECT_EQ(a.take(nullptr, &v, &v), -1);
    EXPECT_EQ(a.take(&v, nullptr, &v), -1);
    EXPECT_EQ(a.take(&v, &v, nullptr), -1);
    EXPECT_EQ(a.next(), kBase + 200);
}

TEST(PortPair, ThreadsNeverShareAPair)
{
    CPortPairAllocator a(kBase + 300);
    const int kThreads = 8, kEach = 20;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&a, &got, t] {
            for (int i = 0; i < kEach; ++i) {
                int taken = 0, rtp = 0, rtcp = 0;
                if (a.take(&taken, &rtp, &rtcp) == 0) {
                    got[t].push_back(rtp);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<int> all;
    size_t count = 0;
    for (const std::vector<int>& v : got) {
        count += v.size();
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(all.size(), count);
    for (int p : all) {
        EXPECT_EQ(p % 2, 0);
    }
}

TEST(PortPair, ProcessWideAllocatorStartsAt10000)
{
    // The first pair of the process is 10000/10001 unless another program
    // holds one of them; the next pair follows it.
    static bool first = true;
    int taken = 0, rtp = 0, rtcp = 0;
    ASSERT_EQ(Korvex::StreamApp::getContinuousPair(&taken, &rtp, &rtcp), 0);
    EXPECT_GE(rtp, CPortPairAllocator::kFirstPort);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(rtcp, rtp + 1);
    if (first && rtp != CPortPairAllocator::kFirstPort) {
        int a = holdPort(CPortPairAllocator::kFirstPort);
        int b = holdPort(CPortPairAllocator::kFirstPort + 1);
        const bool bothFree = a >= 0 && b >= 0;
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        EXPECT_FALSE(bothFree) << "10000/10001 were free but " << rtp << " was given";
    }
    first = false;
    int rtp2 = 0;
    ASSERT_EQ(Korvex::StreamApp::getContinuousPair(&taken, &rtp2, &rtcp), 0);
    EXPECT_GE(rtp2, rtp + 2);
}

}  // namespace
