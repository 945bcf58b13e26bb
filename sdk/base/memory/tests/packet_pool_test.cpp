// Packets from the buddy pool: QZ_TEST_POLICY picks policy 2 (whole packets
// in the pool) or 3 (data areas in the pool, extra area and body from the
// system), set before the storage is first used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "memory/packet_manager.h"

using Korvex::Memory::CPacket;
using Korvex::Memory::CPacketManager;

namespace {

const size_t kTotal = 2 * 1024 * 1024;

// Set during static initialisation, since the first use of the storage fixes its policy. Both
// policies run the same tests, and only the expected capacities differ.
const bool g_configured = [] {
    CPacketManager::PoolParameter param;  // 2 MiB, 1024, 4
    CPacketManager::config(static_cast<CPacketManager::Policy>(QZ_TEST_POLICY), nullptr, &param);
    return true;
}();

// Serves as the leak check: once the handles of a test are gone, this must be back at its starting
// value.
size_t poolFree()
{
    return CPacketManager::instance()->getPoolFreeSize();
}

TEST(PacketPool, SizesComeInPowersOfTwoPages)
{
    ASSERT_TRUE(g_configured);
    EXPECT_EQ(kTotal, CPacketManager::instance()->getPoolSize());
    EXPECT_EQ(kTotal, poolFree());
    {
        // Ten bytes fit one 1024-byte page under either policy, and 1500 bytes need two.
        CPacket small(10, 0);
        ASSERT_TRUE(small.valid());
        EXPECT_EQ(kTotal - 1024, poolFree());
        CPacket twoPages(1500, 0);
        ASSERT_TRUE(twoPages.valid());
        EXPECT_EQ(kTotal - 1024 - 2048, poolFree());
        // The capacity is what the block really gives.
        if (QZ_TEST_POLICY == CPacketManager::policyPoolData) {
            EXPECT_EQ(2048u, twoPages.capacity());
        } else {
            // Here the packet's body shares the 2048-byte block with the data, so the data area
            // gets less than the whole block.
            EXPECT_GE(twoPages.capacity(), 1500u);
            EXPECT_LT(twoPages.capacity(), 2048u);
        }
    }
    EXPECT_EQ(kTotal, poolFree());
}

TEST(PacketPool, ExhaustionGivesEmptyPacketsAndEverythingReturns)
{
    std::vector<CPacket> held;
    for (;;) {
        CPacket packet(4000, 16);
        if (!packet.valid()) {
            break;
        }
        // The copy shares the body, so the block stays taken when the loop's own handle ends.
        held.push_back(packet);
        // Ends the test if the pool never runs dry; 2000 is far above the 512 packets expected.
        ASSERT_LT(held.size(), 2000u);
    }
    // 4000 bytes take a 4096-byte block under both policies, the extra area and body fitting in
    // the remainder where they live in the pool: 2 MiB / 4096 = 512.
    EXPECT_EQ(kTotal / 4096, held.size());
    EXPECT_EQ(0u, poolFree());
    EXPECT_FALSE(CPacket(kTotal + 1, 0).valid());
    held.clear();
    EXPECT_EQ(kTotal, poolFree());
    // The whole pool is one block again.
    CPacket whole(QZ_TEST_POLICY == CPacketManager::policyPoolData ? kTotal : kTotal - 512, 0);
    EXPECT_TRUE(whole.valid());
}

TEST(PacketPool, PoolToPoolCopies)
{
    CPacket a(100, 0);
    CPacket b(100, 0);
    ASSERT_TRUE(a.valid() && b.valid());
    std::memset(a.getBuffer(), 'x', 100);
    // b starts out full, at 100 bytes, so its length is dropped first; otherwise the append would
    // begin behind them.
    b.resize(0);
    EXPECT_EQ(100u, b.putBuffer(a.getBuffer(), 100));
    EXPECT_EQ(0, std::memcmp(a.getBuffer(), b.getBuffer(), 100));
}

// A copy made writable takes a body of its own from the pool and gives it
// back like any other.
TEST(PacketPool, MakeWritableCopiesWithinThePool)
{
    const size_t before = poolFree();
    {
        CPacket a(100, 16);
        ASSERT_TRUE(a.valid());
        std::memset(a.getBuffer(), 'x', 100);
        std::memset(a.getExtBuffer(), 'e', 16);
        CPacket b(a);
        ASSERT_TRUE(b.makeWritable());
        std::memset(b.getBuffer(), 'y', 100);
        std::memset(b.getExtBuffer(), 'f', 16);
        EXPECT_EQ(std::string(100, 'x'), std::string(reinterpret_cast<char*>(a.getBuffer()), 100));
        EXPECT_EQ(std::string(16, 'e'), std::string(reinterpret_cast<char*>(a.getExtBuffer()), 16));
        // Checked while both handles live: a and b hold separate blocks at this point.
        EXPECT_LT(poolFree(), before);
    }
    EXPECT_EQ(before, poolFree());
}

TEST(PacketPool, ThreadsShareThePool)
{
    const int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::vector<CPacket> mine;
            for (int i = 0; i < 500; ++i) {
                // Sizes run from 0 to 8999 bytes and extra areas from 0 to 2, so blocks of several
                // classes are split and merged at once. A size of 0 gives a packet without a byte
                // to write, hence the check below.
                CPacket p(static_cast<size_t>((i * 37 + t * 101) % 9000), t % 3);
                if (p.valid() && p.size() > 0) {
                    p.getBuffer()[0] = static_cast<uint8_t>(t);
                }
                mine.push_back(p);
                if (mine.size() > 8) {
                    // Dropping the oldest keeps at most eight packets per thread and returns
                    // blocks while the other threads are allocating.
                    mine.erase(mine.begin());
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Each thread's vector is destroyed before its join returns, so no packet is left and every
    // page must be back.
    EXPECT_EQ(kTotal, poolFree());
}

}  // namespace
