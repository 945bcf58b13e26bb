// Packets under the system policy with a counting memory operator, set
// before the storage is first used.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "memory/packet_manager.h"

using Korvex::Memory::CPacket;
using Korvex::Memory::CPacketManager;

namespace {

// Shared by all tests of the process and bumped from several threads, hence atomic. Tests compare
// against a value read beforehand, not an absolute count, so they do not depend on which tests ran
// earlier.
std::atomic<int> g_mallocs{0};
std::atomic<int> g_frees{0};
std::atomic<int> g_copies{0};
// The latest block from any thread, so it identifies a packet's block only while a single thread
// allocates.
std::atomic<void*> g_lastBlock{nullptr};

void* countingMalloc(size_t n)
{
    void* p = std::malloc(n);
    g_lastBlock.store(p);
    g_mallocs.fetch_add(1);
    return p;
}
void countingFree(void* p)
{
    // Freeing null releases nothing; leaving it out keeps the count equal to the blocks really
    // given back.
    if (p != nullptr) {
        g_frees.fetch_add(1);
    }
    std::free(p);
}
void* countingMemcpy(void* dst, const void* src, size_t len)
{
    g_copies.fetch_add(1);
    return std::memcpy(dst, src, len);
}

// Runs during static initialisation, before main starts the tests, because config is refused once
// the storage exists. The returned bool only gives the namespace-scope variable something to be
// initialised with.
const bool g_configured = [] {
    CPacketManager::MemoryOperator memop;
    memop.malloc = &countingMalloc;
    memop.free = &countingFree;
    memop.memcpy = &countingMemcpy;
    CPacketManager::config(CPacketManager::policyKeep, &memop, nullptr);
    return true;
}();

TEST(PacketStorage, OneAllocationPerPacketWithTheBodyInside)
{
    ASSERT_TRUE(g_configured);
    const int mallocs = g_mallocs.load();
    const int frees = g_frees.load();
    {
        // The inner scope ends both handles, so the single free can be checked right after it.
        CPacket packet(300, 40);
        ASSERT_TRUE(packet.valid());
        EXPECT_EQ(mallocs + 1, g_mallocs.load());
        uint8_t* block = static_cast<uint8_t*>(g_lastBlock.load());
        // Data at the block's start, the extra area behind it, in the same block.
        EXPECT_EQ(block, packet.getBuffer());
        EXPECT_GT(packet.getExtBuffer(), block);
        // The 256 bytes are slack on top of the 340 asked for; the bound only has to show that the
        // extra area lies near the data.
        EXPECT_LT(packet.getExtBuffer() + 40, block + 300 + 40 + 256);
        CPacket copy = packet;
        EXPECT_EQ(mallocs + 1, g_mallocs.load());
    }
    EXPECT_EQ(frees + 1, g_frees.load());
}

TEST(PacketStorage, PutBufferCopiesThroughTheMemoryOperator)
{
    CPacket packet(0, 0);
    const int copies = g_copies.load();
    CPacket big(64, 0);
    // A new packet starts with its size at the 64 bytes asked for, which is also its capacity, so
    // an append would find no room without this.
    big.resize(0);
    EXPECT_EQ(3u, big.putBuffer("abc", 3));
    EXPECT_EQ(copies + 1, g_copies.load());
}

TEST(PacketStorage, LastHandleFreesOnWhicheverThread)
{
    const int frees = g_frees.load();
    const int kThreads = 8;
    const int kRounds = 2000;
    CPacket packet(128, 8);
    ASSERT_TRUE(packet.valid());
    std::memset(packet.getBuffer(), 7, 128);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        // Capturing by value gives the thread a handle of its own before the reset below, so the
        // body cannot go away under a running thread.
        threads.emplace_back([packet, &mismatches] {
            for (int i = 0; i < kRounds; ++i) {
                CPacket copy(packet);
                CPacket other;
                other = copy;
                if (other.getBuffer()[i % 128] != 7) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    packet.reset();  // the threads' copies now own the body
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, mismatches.load());
    // 8 threads times 2000 rounds of copies and assignments must still end in exactly one free.
    EXPECT_EQ(frees + 1, g_frees.load());
}

// Threads make their copies of one shared packet writable and write them
// while others still read the original: no thread sees another's bytes.
TEST(PacketStorage, WritersOfASharedPacketGetTheirOwnBodies)
{
    const int kThreads = 6;
    CPacket packet(64, 8);
    ASSERT_TRUE(packet.valid());
    std::memset(packet.getBuffer(), 7, 64);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([packet, t, &mismatches] {
            for (int i = 0; i < 500; ++i) {
                // The captured handle keeps the body shared, so makeWritable has to copy in every
                // round.
                CPacket mine(packet);
                if (mine.getBuffer()[i % 64] != 7) {
                    mismatches.fetch_add(1);
                }
                if (!mine.makeWritable()) {
                    mismatches.fetch_add(1);
                    // Without a body of its own, the write below would land in the bytes the other
                    // threads are reading.
                    continue;
                }
                // The marks 100 to 105 differ from each other and from the original 7, so a body
                // shared by mistake can be told apart.
                std::memset(mine.getBuffer(), 100 + t, 64);
                if (mine.getBuffer()[63] != 100 + t) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(std::string(64, '\x07'), std::string(reinterpret_cast<char*>(packet.getBuffer()), 64));
}

TEST(PacketStorage, ConfigAfterCreationKeepsTheOperator)
{
    // Makes sure the storage exists before config is called, also when this test runs alone.
    CPacket first(8, 0);
    CPacketManager::MemoryOperator plain;
    // The unary plus turns the captureless lambda into a plain function pointer.
    plain.malloc = +[](size_t n) -> void* { return std::malloc(n); };
    plain.free = +[](void* p) { std::free(p); };
    plain.memcpy = +[](void* d, const void* s, size_t n) -> void* { return std::memcpy(d, s, n); };
    CPacketManager::config(CPacketManager::policyPool, &plain, nullptr);
    const int mallocs = g_mallocs.load();
    CPacket second(8, 0);
    // The count still rises, so the counting operator stayed in place; the pool size of 0 shows
    // that the policy did too.
    EXPECT_EQ(mallocs + 1, g_mallocs.load());
    EXPECT_EQ(0u, CPacketManager::instance()->getPoolSize());
}

}  // namespace
