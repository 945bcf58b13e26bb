#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "infra/random.h"

using namespace Korvex::Ravud;

TEST(Random, Rand15StaysInItsRangeAndVaries)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int v = Random::rand15();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 0x7fff);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 1500u);
}

TEST(Random, UniformCoversItsClosedRange)
{
    const struct {
        uint32_t low, high;
    } cases[] = {{0, 0}, {5, 5}, {9, 3}, {0, 3}, {100, 107}, {0xfffffffe, 0xffffffff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
        const uint32_t high = c.high < c.low ? c.low : c.high;
        std::set<uint32_t> seen;
        for (int i = 0; i < 500; ++i) {
            const uint32_t v = Random::uniform(c.low, c.high);
            ASSERT_GE(v, c.low);
            ASSERT_LE(v, high);
            seen.insert(v);
        }
        EXPECT_EQ(static_cast<size_t>(high - c.low) + 1, seen.size());
    }
}

TEST(Random, BytesFillTheBuffer)
{
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_TRUE(Random::bytes(a.data(), a.size()));
    ASSERT_TRUE(Random::bytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<unsigned char>(64, 0), a);
    EXPECT_TRUE(Random::bytes(nullptr, 0));
    EXPECT_FALSE(Random::bytes(nullptr, 4));
}

// A failed generator is reported and leaves no stale or guessable bytes
// behind for a caller that ignores the result.
TEST(Random, FailureIsReportedAndZeroesTheBuffer)
{
    std::vector<unsigned char> buf(32, 0xAA);
    {
        CRandomBytesFailure failing;
        EXPECT_FALSE(Random::bytes(buf.data(), buf.size()));
        EXPECT_EQ(std::vector<unsigned char>(32, 0), buf);
        // The non-secret generator is not affected.
        EXPECT_LE(Random::rand15(), 0x7fff);
    }
    EXPECT_TRUE(Random::bytes(buf.data(), buf.size()));
}

TEST(Random, ConcurrentDrawsShareOneGenerator)
{
    std::atomic<int> outOfRange{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const int v = Random::rand15();
                const uint32_t u = Random::uniform(10, 20);
                if (v < 0 || v > 0x7fff || u < 10 || u > 20) {
                    ++outOfRange;
                }
            }
            unsigned char key[16];
            if (!Random::bytes(key, sizeof(key))) {
                ++outOfRange;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, outOfRange.load());
}
