// The stream channel and its pacing handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "netautoadaptor/assistance.h"
#include "netautoadaptor/stream_channel.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;
using testsupport::waitUntil;

namespace {

TEST(Uniform, KeyFrameSpreadOverTheMeasuredGop)
{
    CUniform u(10);
    // A GOP of 25 frames: a key frame, 24 others, the next key frame.
    u.beginFrame(1, 1000);
    for (int i = 0; i < 24; ++i) {
        u.beginFrame(3, 1000);
    }
    u.beginFrame(1, 1000);
    EXPECT_EQ(u.gopLength(), 25);
    u.setRate(25, 1);  // 172 ms, capped at 160: 16 slots
    EXPECT_EQ(u.pieces(1), 16);
    EXPECT_EQ(u.pieces(3), 3);  // 34 ms / 10
    EXPECT_EQ(u.beginFrame(1, 100000), 6250);
    int len = 0;
    for (int i = 0; i < 15; ++i) {
        EXPECT_FALSE(u.nextPiece(len));
        EXPECT_EQ(len, 6250);
    }
    EXPECT_TRUE(u.nextPiece(len));
    EXPECT_EQ(len, 6250);
    EXPECT_TRUE(u.nextPiece(len));
    EXPECT_EQ(len, 0);
}

TEST(Uniform, PieceTable)
{
    struct Case {
        int slot, level, size;
        int piece;
        std::vector<int> lengths;  // the pieces offered, the last flagged
    } cases[] = {
        {10, 1, 1000, 1000, {1000}},               // small: one piece
        {10, 1, 5000, 1400, {1400, 1400, 2200}},   // 12 pieces would be below 1400
        {10, 1, 24000, 2000, std::vector<int>(12, 2000)},
        {40, 1, 24000, 24000, {24000}},            // 120 / 40 = 3 ... see below
        {10, 3, 24000, 8000, {8000, 8000, 8000}},  // 30 / 10
        {10, -11, 24000, 24000, {24000}},          // audio is never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.level << " " << c.size);
        CUniform u(c.slot);
        if (c.slot == 40) {
            // With a 40-ms slot a key frame gets 3 pieces.
            EXPECT_EQ(u.pieces(1), 3);
            continue;
        }
        EXPECT_EQ(u.beginFrame(c.level, c.size), c.piece);
        std::vector<int> got;
        int len = 0;
        bool last = false;
        while (!last) {
            last = u.nextPiece(len);
            got.push_back(len);
        }
        EXPECT_EQ(got, c.lengths);
    }
}

TEST(Uniform, UntakenBytesComeBackInTheLastPiece)
{
    CUniform u(10);
    u.beginFrame(3, 9000);  // 3 pieces of 3000
    int len = 0;
    EXPECT_FALSE(u.nextPiece(len));
    u.account(1000, 0);  // the consumer took 2000 of 3000
    EXPECT_FALSE(u.nextPiece(len));
    EXPECT_EQ(len, 3000);
    EXPECT_TRUE(u.nextPiece(len));
    EXPECT_EQ(len, 4000);
}

TEST(Constrain, BudgetPerWindow)
{
    struct Case {
        int kbps;
        int64_t budget;
    } cases[] = {{1000, 64000}, {4194, 268416}, {8000, 512000}, {50000, 3200000}};
    for (const Case& c : cases) {
        CConstrain k;
        k.init(c.kbps, 500);
        EXPECT_EQ(k.budget(), c.budget) << c.kbps;
    }
    // What allow leaves of the asked length at a time.
    const auto allowed = [](CConstrain& k, int asked, uint64_t nowMs) {
        int len = asked;
        k.allow(len, nowMs);
        return len;
    };
    CConstrain k;
    EXPECT_EQ(allowed(k, 100000, 1000), 100000);  // unlimited until init
    k.init(1000, 500);
    EXPECT_EQ(allowed(k, 50000, 1000), 50000);
    EXPECT_EQ(allowed(k, 50000, 1200), 14000);
    k.account(4000, 1);  // 4000 of them were not taken
    EXPECT_EQ(allowed(k, 50000, 1400), 4000);
    EXPECT_EQ(allowed(k, 10, 1500), 0);
    EXPECT_EQ(allowed(k, 50000, 1501), 50000);  // a new window

    // The process's clock starts near 0: the first window still begins at
    // the first pass, not at 0, and lasts its whole 500 ms.
    CConstrain young;
    young.init(1000, 500);
    EXPECT_EQ(allowed(young, 100000, 100), 64000);
    EXPECT_EQ(allowed(young, 100000, 550), 0) << "the window begun at 100 is not over at 550";
    EXPECT_EQ(allowed(young, 100000, 601), 64000);
}

// Records what the channel offers.
struct Consumer {
    std::mutex lock;
    std::vector<int> offered;
    std::vector<bool> lastFlags;
    std::vector<uint8_t> bytes;
    std::vector<std::thread::id> threads;
    std::atomic<int> calls{0};
    std::atomic<int> mode{0};  // 0 take all; 1 fail once in the middle; 2 take at most 100
    int take(MediaFramePtr& frame, int length, bool last, const UserInfo&)
    {
        std::lock_guard<std::mutex> g(lock);
        offered.push_back(length);
        lastFlags.push_back(last);
        threads.push_back(std::this_thread::get_id());
        calls.fetch_add(1);
        if (mode.load() == 1 && frame->advance(0) > 0) {
            mode.store(0);
            return -1;
        }
        int n = length;
        if (mode.load() == 1) {
            n = length / 2;
        } else if (mode.load() == 2 && n > 100) {
            n = 100;
        }
        const uint8_t* p = frame->current();
        bytes.insert(bytes.end(), p, p + n);
        return n;
    }
    size_t byteCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }
};

class ChannelTest : public testing::Test {
protected:
    ChannelTest()
    {
        CAssistance::setSlot(5);
        CAssistance::init(2);
        policy = INAAPolicy::create(naatest::userInfo(300), Memory::TSharedPtr<IEncodeConfig>());
        channel = CStreamChannel::create(policy);
    }
    ~ChannelTest() override
    {
        channel->close();
        channel = StreamChannelPtr();
        CAssistance::uninit();
        CAssistance::setSlot(10);
    }
    ChannelInfo info(int hdl, int sendMode = 0)
    {
        ChannelInfo i{};
        i.hdlPolicy = hdl;
        i.sendMode = sendMode;
        i.keyLevel = 1;
        i.bandwidth = 1000;
        return i;
    }
    void push(int level, int length, int seq)
    {
        MediaFramePtr f = naatest::makeFrame(level, length, static_cast<int64_t>(Ravud::Clock::monotonicMillis()), seq);
        ASSERT_EQ(policy->pushFrame(f), 0);
    }
    std::vector<uint8_t> expectedBytes(std::initializer_list<std::pair<int, int>> frames)
    {
        std::vector<uint8_t> all;
        for (const auto& f : frames) {
            for (int i = 0; i < f.second; ++i) {
                all.push_back(static_cast<uint8_t>(f.first + i));
            }
        }
        return all;
    }

    NAAPolicyPtr policy;
    StreamChannelPtr channel;
    Consumer consumer;
};

TEST_F(ChannelTest, SetUpRules)
{
    EXPECT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc()), -1);
    testsupport::LogCapture log;
    EXPECT_EQ(channel->start(channel), -1);
    EXPECT_TRUE(log.contains("chn:300,stream:0, consume proc is empty!")) << log.text();
    ASSERT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    StreamChannelPtr other = CStreamChannel::create(policy);
    EXPECT_EQ(channel->start(other), -1);
    EXPECT_TRUE(log.contains("different object!")) << log.text();
    EXPECT_EQ(channel->start(channel), 0);
    EXPECT_EQ(channel->start(channel), 0);
    EXPECT_TRUE(log.contains("This channel already started!")) << log.text();
    EXPECT_EQ(channel->close(), 0);
    EXPECT_EQ(channel->start(channel), -1);
    EXPECT_TRUE(log.contains("assert This channel already closed!")) << log.text();
    EXPECT_EQ(channel->pause(), 0);
    EXPECT_TRUE(log.contains("Can't pause a channel not in running state!")) << log.text();
}

TEST_F(ChannelTest, UnlimitedChannelDeliversEveryByteInOrder)
{
    ASSERT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    ASSERT_EQ(channel->start(channel), 0);
    push(1, 40000, 1);
    push(3, 500, 2);
    push(-11, 300, 3);
    ASSERT_TRUE(waitUntil([&] { return consumer.byteCount() == 40800; }));
    std::lock_guard<std::mutex> g(consumer.lock);
    // Each frame offered whole in one call (audio may overtake video).
    std::vector<int> offered = consumer.offered;
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<int>{300, 500, 40000}));
    EXPECT_EQ(policy->frameSize(0), 0);
}

TEST_F(ChannelTest, ConsumerErrorDropsTheRestOfTheFrame)
{
    consumer.mode.store(1);
    ASSERT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    push(1, 1000, 10);
    push(3, 200, 20);
    ASSERT_EQ(channel->start(channel), 0);
    ASSERT_TRUE(waitUntil([&] { return policy->frameSize(0) == 0 && consumer.byteCount() == 700; }));
    std::lock_guard<std::mutex> g(consumer.lock);
    // Half of the first frame, its failure, then the whole second frame.
    EXPECT_EQ(std::vector<uint8_t>(consumer.bytes.begin(), consumer.bytes.begin() + 500),
              expectedBytes({{10, 500}}));
    EXPECT_EQ(std::vector<uint8_t>(consumer.bytes.begin() + 500, consumer.bytes.end()), expectedBytes({{20, 200}}));
}

TEST_F(ChannelTest, UniformHandlerOffersAKeyFrameInPiecesWithTheLastFlagged)
{
    ASSERT_EQ(channel->config(info(HdlUniform), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    ASSERT_EQ(channel->start(channel), 0);
    push(1, 100000, 0);
    ASSERT_TRUE(waitUntil([&] { return consumer.byteCount() == 100000; }));
    std::lock_guard<std::mutex> g(consumer.lock);
    // 25 frames/s with a GOP of 1: 40 ms for a key frame, 8 slots of 5 ms
    // counted as 10 ms: 4 pieces.
    EXPECT_EQ(consumer.offered, (std::vector<int>{25000, 25000, 25000, 25000}));
    EXPECT_EQ(consumer.lastFlags, (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(consumer.bytes, expectedBytes({{0, 100000}}));
}

TEST_F(ChannelTest, ConstrainHandlerKeepsTheBudgetAndTakesBackUnsentBytes)
{
    Ravud::CTestClock clock;
    consumer.mode.store(2);
    ASSERT_EQ(channel->config(info(HdlConstrain), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    ASSERT_EQ(channel->start(channel), 0);
    // The window begins at the first pass, at or after this reading.
    const uint64_t start = clock.monotonicMillis();
    push(1, 100000, 0);
    // The pacing thread runs one cycle per 5 ms of this clock. The clock
    // moves a cycle on after each offer the consumer sees (1 ms after 50
    // polls without one), so a pacing thread slowed down by a loaded machine
    // never finds the window's 500 ms gone before it sent its budget.
    auto advanceUntil = [&](size_t bytes) {
        int seen = -1;
        int idle = 0;
        return waitUntil([&] {
            if (consumer.byteCount() >= bytes) return true;
            const int calls = consumer.calls.load();
            if (calls != seen) {
                seen = calls;
                idle = 0;
                clock.advanceMillis(5);
            } else if (++idle >= 50) {
                idle = 0;
                clock.advanceMillis(1);
            }
            return false;
        });
    };
    // 100 bytes per pass (the consumer's limit): what it left is given back,
    // so the window's whole budget of 64000 bytes still goes out.
    ASSERT_TRUE(advanceUntil(1000));
    consumer.mode.store(0);
    ASSERT_TRUE(advanceUntil(64000));
    ASSERT_LT(clock.monotonicMillis() - start, 500u) << "the budget went out past its window";
    // Up to 100 ms more, inside the window (the idle steps above may have
    // brought its end near): nothing more goes out.
    for (int i = 0; i < 100 && clock.monotonicMillis() + 1 < start + 500; ++i) {
        clock.advanceMillis(1);
        testsupport::pauseFor(1);
    }
    EXPECT_EQ(consumer.byteCount(), 64000u) << "at " << clock.monotonicMillis() - start << " ms";
    clock.advanceMillis(500);
    ASSERT_TRUE(advanceUntil(100000));
    std::lock_guard<std::mutex> g(consumer.lock);
    EXPECT_EQ(consumer.bytes, expectedBytes({{0, 100000}}));
}

TEST_F(ChannelTest, PauseAndRestartDiscardTheQueue)
{
    ASSERT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    ASSERT_EQ(channel->start(channel), 0);
    ASSERT_EQ(channel->pause(), 0);
    EXPECT_EQ(channel->state(), CStreamChannel::statePaused);
    push(1, 100, 0);
    push(3, 100, 1);
    testsupport::pauseFor(30);
    EXPECT_EQ(consumer.calls.load(), 0);
    EXPECT_EQ(policy->frameSize(0), 2);
    ASSERT_EQ(channel->start(channel), 0);
    EXPECT_EQ(policy->frameSize(0), 0);
    push(1, 50, 7);
    ASSERT_TRUE(waitUntil([&] { return consumer.byteCount() == 50; }));
}

TEST_F(ChannelTest, SyncModeSendsOnThePushingThread)
{
    ASSERT_EQ(channel->config(info(0, SendModeSync), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    EXPECT_EQ(CAssistance::slot(), 50);
    ASSERT_EQ(channel->start(channel), 0);
    // Each frame is out before its push returns. The pacing thread (now on
    // a 50-ms slot) may take one now and then; the pushing thread sends
    // the others.
    for (int i = 0; i < 20; ++i) {
        push(i == 0 ? 1 : 3, 3000, i);
        EXPECT_EQ(consumer.byteCount(), 3000u * static_cast<size_t>(i + 1));
    }
    {
        std::lock_guard<std::mutex> g(consumer.lock);
        const auto mine = std::count(consumer.threads.begin(), consumer.threads.end(), std::this_thread::get_id());
        EXPECT_GT(mine, 10);
    }
    const size_t sent = consumer.byteCount();
    channel->close();
    push(1, 10, 2);
    EXPECT_EQ(consumer.byteCount(), sent);
}

TEST_F(ChannelTest, ClosedChannelLeavesItsThread)
{
    ASSERT_EQ(channel->config(info(0), CStreamChannel::ConsumeProc(&Consumer::take, &consumer)), 0);
    ASSERT_EQ(channel->start(channel), 0);
    ASSERT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 1; }));
    channel->close();
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
    EXPECT_EQ(CAssistance::channelCounts(), (std::vector<int>{0, 0}));
}

}  // namespace
