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

TEST(PortPair, BusyPairAboveTheRetryLimitFails)
{
    const int base = CPortPairAllocator::kLastRetry + 2;
    int held = holdPort(base);
    if (held < 0) {
        GTEST_SKIP() << "port " << base << " in use on this machine";
    }
    CPortPairAllocator a(base);
    int taken = 0, rtp = -7, rtcp = -7;
    EXPECT_EQ(a.take(&taken, &rtp, &rtcp), -1);
    EXPECT_EQ(taken, base);
    EXPECT_EQ(rtp, -7);
    close(held);
}

TEST(PortPair, CounterStartsAgainAfterTheLastPort)
{
    CPortPairAllocator a(CPortPairAllocator::kLastPort);
    int taken = 0, rtp = 0, rtcp = 0;
    (void)a.take(&taken, &rtp, &rtcp);
    EXPECT_EQ(taken, CPortPairAllocator::kLastPort);
    EXPECT_EQ(a.next(), CPortPairAllocator::kFirstPort);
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

TEST(PortPair, ProcessWideAllocatorGivesAPair)
{
    int taken = 0, rtp = 0, rtcp = 0;
    ASSERT_EQ(Korvex::StreamApp::getContinuousPair(&taken, &rtp, &rtcp), 0);
    EXPECT_GE(rtp, CPortPairAllocator::kFirstPort);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(rtcp, rtp + 1);
    int rtp2 = 0;
    ASSERT_EQ(Korvex::StreamApp::getContinuousPair(&taken, &rtp2, &rtcp), 0);
    EXPECT_GT(rtp2, rtp);
}

}  // namespace
