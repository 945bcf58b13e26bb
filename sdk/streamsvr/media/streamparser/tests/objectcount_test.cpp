// The live-parser list under parsers made and destroyed on many threads.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "streamsvr_streamparser/streamparser.h"

using namespace Korvex::StreamSvr;

namespace {

TEST(ObjectCount, ParsersOnManyThreadsAreCountedAndRemoved)
{
    // Compared with a starting count and not with zero, since other parsers in the process may be
    // alive.
    const size_t before = CStreamParser::liveCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Declared inside the loop, so both parsers are destroyed in each round and
                // creation and removal overlap between threads.
                std::vector<std::unique_ptr<CStreamParser>> held;
                // Adding t makes neighbouring threads ask for different first arguments, 1 or 2,
                // in the same round.
                held.emplace_back(CStreamParser::Create(1 + (i + t) % 2, 6));
                held.emplace_back(CStreamParser::Create(7, 1 + i % 3));
                for (const auto& p : held) {
                    ASSERT_TRUE(p);
                    ASSERT_TRUE(CStreamParser::isLive(p.get()));
                }
                // Only this thread's own two are certain; the other threads' parsers come and go
                // meanwhile.
                ASSERT_GE(CStreamParser::liveCount(), 2u);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(before, CStreamParser::liveCount());
}

TEST(ObjectCount, DestroyedParserIsNoLongerLive)
{
    CStreamParser* parser = CStreamParser::Create(2, 1);
    ASSERT_NE(nullptr, parser);
    // The address outlives the object, so isLive() has to look it up by value and must not read
    // through it.
    const void* address = parser;
    EXPECT_TRUE(CStreamParser::isLive(parser));
    delete parser;
    EXPECT_FALSE(CStreamParser::isLive(static_cast<const CStreamParser*>(address)));
}

}  // namespace
