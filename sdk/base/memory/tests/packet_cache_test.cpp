// The per-thread block cache of the system policy: size classes always
// cover the size asked, packets keep their exact capacity whatever block
// they got, and blocks handed between threads stay intact. (Builds with
// AddressSanitizer leave the cache out; the ThreadSanitizer run uses it.)
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "packet_manager_internal.h"

using Korvex::Memory::CPacket;
namespace mem = Korvex::Memory;

namespace {

TEST(BlockClass, CoversTheSizeWithinAnEighthAndStaysInRange)
{
    int lastClass = -1;
    size_t lastSize = 0;
    for (size_t n = 1; n <= mem::kMaxCachedBlock; n += (n < 4096 ? 1 : n / 61)) {
        size_t classSize = 0;
        const int c = mem::blockClassOf(n, &classSize);
        ASSERT_GE(c, 0) << n;
        ASSERT_LT(c, mem::kBlockClasses) << n;
        ASSERT_GE(classSize, n) << n;
        if (n > mem::kMinBlockClass) {
            ASSERT_LE(classSize - n, n / 8) << n;
        }
        // One size per class, classes in order of size.
        ASSERT_GE(c, lastClass) << n;
        if (c == lastClass) {
            ASSERT_EQ(classSize, lastSize) << n;
        } else {
            ASSERT_GT(classSize, lastSize) << n;
        }
        lastClass = c;
        lastSize = classSize;
    }
    size_t top = 0;
    EXPECT_EQ(mem::kBlockClasses - 1, mem::blockClassOf(mem::kMaxCachedBlock, &top));
    EXPECT_EQ(mem::kMaxCachedBlock, top);
}

TEST(BlockCache, ReusedBlocksKeepTheExactCapacityAndWholeAreas)
{
    const size_t sizes[] = {1, 63, 64, 65, 100, 1500, 4096, 65536, 70000, (size_t(2) << 20) - 200,
                            size_t(2) << 20, (size_t(2) << 20) + 1};
    for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
            CPacket p(size, 40);
            ASSERT_TRUE(p.valid()) << size;
            EXPECT_EQ((size + 7) / 8 * 8, p.capacity()) << size;
            std::memset(p.getBuffer(), 0x11, p.capacity());
            std::memset(p.getExtBuffer(), 0x22, 40);
            EXPECT_EQ(0x11, p.getBuffer()[p.capacity() - 1]);
        }
    }
}

TEST(BlockCache, PacketsMadeOnOneThreadAndDroppedOnAnother)
{
    const int kRounds = 3000;
    std::vector<CPacket> handed(kRounds);
    std::atomic<int> ready{0};
    std::thread maker([&] {
        for (int i = 0; i < kRounds; ++i) {
            CPacket p(static_cast<size_t>(64 + (i % 37) * 41), 8);
            std::memset(p.getBuffer(), i & 0xff, p.size());
            handed[i] = p;
            ready.store(i + 1, std::memory_order_release);
        }
    });
    std::atomic<int> bad{0};
    std::thread dropper([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (ready.load(std::memory_order_acquire) <= i) {
                std::this_thread::yield();
            }
            CPacket p = handed[i];
            handed[i].reset();
            for (size_t k = 0; k < p.size(); ++k) {
                if (p.getBuffer()[k] != (i & 0xff)) {
                    bad.fetch_add(1);
                    break;
                }
            }
            // The dropper's own packets reuse what it dropped.
            CPacket mine(p.size(), 8);
            std::memset(mine.getBuffer(), 0x5a, mine.size());
        }
    });
    maker.join();
    dropper.join();
    EXPECT_EQ(0, bad.load());
}

// Two threads hand packets both ways while each keeps a copy for a while,
// so the last release falls on either thread, races the other's, and
// blocks travel from one thread's cache to the other's. Every packet must
// still hold the bytes its maker wrote when its reader looks.
TEST(BlockCache, PacketsCrossBothWaysWithCopiesDroppedOnEitherSide)
{
    const int kPackets = 4000;
    const size_t sizes[] = {1, 100, 1400, 4000, 9000, 70000, (size_t(2) << 20) + 10};
    struct Lane {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<CPacket> queue;
    };
    Lane lanes[2];
    std::atomic<int> bad{0};
    auto run = [&](int self) {
        Lane& out = lanes[self];
        Lane& in = lanes[1 - self];
        std::vector<CPacket> kept;
        for (int i = 0; i < kPackets; ++i) {
            const size_t size = sizes[static_cast<size_t>(i * 7 + self) % (sizeof(sizes) / sizeof(sizes[0]))];
            CPacket p(size, 16);
            ASSERT_TRUE(p.valid());
            const uint8_t mark = static_cast<uint8_t>(i * 2 + self);
            std::memset(p.getBuffer(), mark, p.size());
            p.getExtBuffer()[0] = mark;
            kept.push_back(p);
            {
                std::lock_guard<std::mutex> g(out.lock);
                out.queue.push_back(std::move(p));
            }
            out.ready.notify_one();
            // Drop the oldest kept copies now and then, racing the reader's.
            if (kept.size() > 8) {
                kept.erase(kept.begin(), kept.begin() + 5);
            }
            CPacket got;
            {
                std::unique_lock<std::mutex> g(in.lock);
                in.ready.wait(g, [&] { return !in.queue.empty(); });
                got = std::move(in.queue.front());
                in.queue.pop_front();
            }
            const uint8_t want = got.getExtBuffer()[0];
            for (size_t k = 0; k < got.size(); k += 61) {
                if (got.getBuffer()[k] != want) {
                    bad.fetch_add(1);
                    break;
                }
            }
        }
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
