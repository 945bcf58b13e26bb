/*
 * Drives the buddy pool through allocate and free and watches the freeSize and freeBlocks
 * counters, which show how the region is split at that moment. Each test builds a Pool of a chosen
 * page count, so addresses can be compared with base() and the counters start from the initial
 * carving. The single-threaded tests follow carving, splitting and merging step by step. The last
 * one lets eight threads share a pool and expects one merged block once they have all been joined.
 */
#include "buddy_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

using Korvex::Memory::CBuddyPool;

namespace {

const size_t kPage = 1024;

// A pool over its own page-aligned region.
class Pool {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, which pages * kPage is by
    // construction.
    explicit Pool(size_t pages) : m_region(static_cast<uint8_t*>(std::aligned_alloc(kPage, pages * kPage)))
    {
        m_pool.init(m_region, pages, kPage);
    }
    ~Pool() { std::free(m_region); }
    CBuddyPool& operator*() { return m_pool; }
    CBuddyPool* operator->() { return &m_pool; }

private:
    uint8_t* m_region;
    CBuddyPool m_pool;
};

TEST(BuddyPool, CarvesLargestBlocksFirst)
{
    struct Case {
        size_t pages;
        std::vector<size_t> blocks;  // free blocks per class
    };
    // The counts are the binary digits of the page count, lowest class first: 6 = 4 + 2 gives {0,
    // 1, 1}, and 2048 = 2^11 gives a single block in class 11.
    const Case cases[] = {
        {2048, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {6, {0, 1, 1}},
        {7, {1, 1, 1}},
        {1, {1}},
    };
    for (const Case& c : cases) {
        Pool pool(c.pages);
        const std::vector<size_t>& expected = c.blocks;
        ASSERT_EQ(expected.size(), static_cast<size_t>(pool->classCount())) << c.pages;
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(expected[k], pool->freeBlocks(static_cast<int>(k))) << c.pages << " class " << k;
        }
        EXPECT_EQ(c.pages * kPage, pool->freeSize());
    }
}

TEST(BuddyPool, SplitsToTheSmallestFittingClass)
{
    struct Case {
        size_t request;
        size_t real;
    };
    // A request of 0 still takes a page. 4097 bytes need five pages and get eight.
    const Case cases[] = {{0, 1024}, {1, 1024}, {1024, 1024}, {1025, 2048},
                          {4096, 4096}, {4097, 8192}, {2 * 1024 * 1024, 2 * 1024 * 1024}};
    for (const Case& c : cases) {
        Pool pool(2048);  // 2 MiB
        size_t real = 0;
        void* p = pool->allocate(c.request, real);
        ASSERT_NE(nullptr, p) << c.request;
        EXPECT_EQ(c.real, real) << c.request;
        EXPECT_EQ(pool->base(), p) << "first block starts the region";
        EXPECT_EQ(2048 * kPage - c.real, pool->freeSize());
        // One split per class between the whole pool and the block, each
        // leaving one free half behind.
        for (int k = 0; k < pool->classCount(); ++k) {
            const size_t pages = size_t(1) << k;
            // For 4097 the block has 8 pages, so classes 3 to 10 each keep one free half: 8 + 16 +
            // ... + 1024 = 2040 pages, which is 2048 less the 8 handed out.
            const bool half = pages >= c.real / kPage && pages < 2048;
            EXPECT_EQ(half ? 1u : 0u, pool->freeBlocks(k)) << c.request << " class " << k;
        }
        pool->free(p);
        EXPECT_EQ(2048 * kPage, pool->freeSize());
        EXPECT_EQ(1u, pool->freeBlocks(11)) << "merged back into one block";
    }
}

TEST(BuddyPool, MergesOnlyWithAFreeBuddyOfTheSameClass)
{
    Pool pool(4);
    size_t real = 0;
    void* a = pool->allocate(1, real);  // page 0
    void* b = pool->allocate(1, real);  // page 1
    void* c = pool->allocate(2048, real);  // pages 2-3
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(0u, pool->freeSize());
    // With 1 + 1 + 2 pages out, not even one byte can be had.
    EXPECT_EQ(nullptr, pool->allocate(1, real));
    pool->free(a);
    EXPECT_EQ(1u, pool->freeBlocks(0));
    pool->free(c);  // buddy of pages 2-3 is pages 0-1, not free as a whole
    EXPECT_EQ(1u, pool->freeBlocks(0));
    EXPECT_EQ(1u, pool->freeBlocks(1));
    pool->free(b);  // 0+1 merge, then with 2-3
    EXPECT_EQ(0u, pool->freeBlocks(0));
    EXPECT_EQ(0u, pool->freeBlocks(1));
    EXPECT_EQ(1u, pool->freeBlocks(2));
    pool->free(nullptr);
    EXPECT_EQ(4 * kPage, pool->freeSize());
}

TEST(BuddyPool, BlocksOfAnUnevenPoolDoNotMergeOverTheEnd)
{
    Pool pool(6);  // blocks of 4 and 2 pages
    size_t real = 0;
    void* two = pool->allocate(2048, real);
    ASSERT_NE(nullptr, two);
    // Pages 0-3 form the class 2 block and pages 4-5 the class 1 block, so two pages come from the
    // exact fit at the end and the larger block stays whole.
    EXPECT_EQ(pool->base() + 4 * kPage, two);
    void* four = pool->allocate(4096, real);
    ASSERT_NE(nullptr, four);
    EXPECT_EQ(nullptr, pool->allocate(1, real));
    pool->free(two);
    pool->free(four);
    // The buddy of pages 4-5 would be pages 6-7, past the region's end, so two separate blocks
    // remain.
    EXPECT_EQ(1u, pool->freeBlocks(2));
    EXPECT_EQ(1u, pool->freeBlocks(1));
    // Six pages are free, but five round up to eight, more than the largest block.
    EXPECT_EQ(nullptr, pool->allocate(5 * kPage, real));
}

TEST(BuddyPool, RandomTrafficFromThreadsEndsWithEverythingFree)
{
    Pool pool(512);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, t] {
            std::mt19937 rng(t);
            std::vector<std::pair<uint8_t*, size_t>> held;
            for (int i = 0; i < 3000; ++i) {
                if (held.size() < 6 && rng() % 2 == 0) {
                    size_t real = 0;
                    // Null is a normal answer here: 19999 bytes round up to 32 pages, and eight
                    // threads holding six such blocks would want 1536 of the 512 pages.
                    auto* p = static_cast<uint8_t*>(pool->allocate(rng() % 20000, real));
                    if (p != nullptr) {
                        // Real is at least one page, so both ends exist. The last byte is compared
                        // before the free, and a block overlapping another thread's could show up
                        // there as a foreign number.
                        p[0] = p[real - 1] = static_cast<uint8_t>(t);
                        held.emplace_back(p, real);
                    }
                } else if (!held.empty()) {
                    const size_t i2 = rng() % held.size();
                    EXPECT_EQ(t, held[i2].first[held[i2].second - 1]);
                    pool->free(held[i2].first);
                    held.erase(held.begin() + static_cast<long>(i2));
                }
            }
            for (auto& h : held) {
                pool->free(h.first);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(512 * kPage, pool->freeSize());
    // 512 = 2^9 pages, so a fully merged pool is one block of class 9.
    EXPECT_EQ(1u, pool->freeBlocks(9));
}

}  // namespace
