// The bit-rate and frame-rate algorithms: numbers in unsigned 32-bit.
#include <gtest/gtest.h>

#include "netautoadaptor/adjust_alg.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex::NetAutoAdaptor;

namespace {

VideoFmtArgs fmt(uint32_t bps, uint32_t fps)
{
    VideoFmtArgs f{};
    f.BitRate = bps;
    f.FPS = fps;
    return f;
}

struct AlgFixture : testing::Test {
    // The range is 512 to 4096 for the bit rate and 1 to 25 for the frame rate; the algorithm
    // starts at the maximum.
    AlgFixture() : options(naatest::userInfo(1, 0, 1)), bps(&options) { bps.init(fmt(512, 1), fmt(4096, 25)); }
    CSharedOptions options;
    CBPSAdjustAlg bps;
};

TEST_F(AlgFixture, DecreaseThenIncreasesWithTheAttemptMultiplier)
{
    VideoFmtArgs f = fmt(4096, 25);
    // The target is 31/32 of the bandwidth: 2000 * 31 / 32 = 1937.
    EXPECT_EQ(bps.decrease(2000, f), adjustApply);
    EXPECT_EQ(f.BitRate, 1937u);
    EXPECT_EQ(bps.lastCur(), 4096u);
    EXPECT_EQ(bps.current(), 1937u);
    // The expected steps fit (71 + a fifth of the distance to 4096) times the attempt number.
    // First 71 + 431 = 502, then 2 * (71 + 331) = 804, then 3 * (71 + 170) = 723. A fourth step
    // from 3966 would pass 4096 and is cut there.
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 2439u);
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 3243u);
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 3243u + 3u * (71u + 170u));
    // Never above the maximum; then at the bound.
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 4096u);
    EXPECT_EQ(bps.increase(0, f), adjustAtBound);
    EXPECT_EQ(bps.fidelity(), 100);
}

TEST_F(AlgFixture, DecreaseTable)
{
    // Each row separates the result from the stored target: in the third one the encoder already
    // runs at 1000, so nothing is applied, yet the target still moves to 1937.
    struct Case {
        uint32_t cur;       // set through a first decrease when below max
        uint32_t given;
        uint32_t bandwidth;
        int result;
        uint32_t target;    // m_cur after
    } cases[] = {
        {4096, 4096, 100, adjustApply, 512},      // clamped to the minimum
        {512, 512, 100, adjustAtBound, 512},      // already at the minimum
        {4096, 1000, 2000, adjustNoChange, 1937}, // target not below the encoder
        {4096, 4096, 100000, adjustNoChange, 4096},
        {4096, 4096, 0x08421085, adjustApply, 512},  // bandwidth × 31 wraps to 27: target 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cur << " " << c.given << " " << c.bandwidth);
        // A fresh object per row keeps the attempts and levels of one case out of the next.
        CBPSAdjustAlg a(&options);
        a.init(fmt(512, 1), fmt(4096, 25));
        if (c.cur < 4096) {
            VideoFmtArgs f = fmt(4096, 25);
            // Inverts the 31/32 factor, with 1 added against truncation: for 512 the bandwidth is
            // 529, and 529 * 31 / 32 is 512 again.
            a.decrease(c.cur * 32 / 31 + 1, f);
            ASSERT_EQ(a.current(), c.cur);
        }
        VideoFmtArgs f = fmt(c.given, 25);
        EXPECT_EQ(a.decrease(c.bandwidth, f), c.result);
        EXPECT_EQ(a.current(), c.target);
    }
}

TEST_F(AlgFixture, PathMemoryRemembersTheLevelsFallenFrom)
{
    const unsigned depth = 2;
    // The parameter is read only with state 1 and a size of 4.
    ASSERT_TRUE(options.setAlgorithm(ALG_PATH_MEMORY, 1, &depth, 4));
    VideoFmtArgs f = fmt(4096, 25);
    bps.decrease(3097, f);  // 4096 -> 3000
    ASSERT_EQ(f.BitRate, 3000u);
    bps.decrease(2065, f);  // 3000 -> 2000
    ASSERT_EQ(f.BitRate, 2000u);
    bps.decrease(1033, f);  // 2000 -> 1000; the stack is full: its top goes
    ASSERT_EQ(f.BitRate, 1000u);
    // The falls started from 4096, 3000 and 2000. With room for two, the last one replaces 3000,
    // and the increases then climb back through 2000 to 4096.
    EXPECT_EQ(bps.history(), (std::vector<uint32_t>{4096, 2000}));
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 2000u);
    EXPECT_EQ(bps.increase(0, f), adjustApply);
    EXPECT_EQ(f.BitRate, 4096u);
    // Both levels were used up by the climb, so this fall leaves just 4096. The repeated read
    // shows that history() doesn't consume it.
    bps.decrease(1033, f);
    bps.history();
    EXPECT_EQ(bps.history(), (std::vector<uint32_t>{4096}));
}

// After the decrease the rate is 1937. Number 16 with divisor 2 adds 2159 / 2 + 1 = 1080, giving
// 3017; with divisor 0 it adds 2160, which is cut to 4096.
TEST_F(AlgFixture, VariantTargets)
{
    struct Case {
        int alg;
        unsigned param;
        uint32_t expected;  // after decrease(2000) from 4096 and one increase
    } cases[] = {
        {16, 2, 1937 + (4096 - 1937) / 2 + 1},   // linear: step from the maximum
        {16, 0, 4096},  // divisor 0 counts as 1: one step to the top
        {3, 0, 3000},                             // straight to the bandwidth
        {1, 0, 1937 + 71 + 431},
        {6, 2, 1937 + (4096 - 4096) / 2 + 1},     // given 1937 < lastCur: the decrease's step
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        CSharedOptions o(naatest::userInfo(1));
        if (c.alg == 1) {
            ASSERT_TRUE(o.setAlgorithm(1, 1, nullptr, 0));
        } else if (c.alg == 3) {
            // State 2 enables number 3 without a parameter; state 1 would demand one.
            ASSERT_TRUE(o.setAlgorithm(3, 2, nullptr, 0));
        } else if (c.alg == 6) {
            ASSERT_TRUE(o.setAlgorithm(6, 1, nullptr, 0));
        } else {
            ASSERT_TRUE(o.setAlgorithm(c.alg, 1, &c.param, 4));
        }
        CBPSAdjustAlg a(&o);
        a.init(fmt(512, 1), fmt(4096, 25));
        VideoFmtArgs f = fmt(4096, 25);
        ASSERT_EQ(a.decrease(2000, f), adjustApply);
        a.increase(3000, f);
        if (c.alg == 6) {
            // cur - bandwidth wraps (1937 < 2000 is false: 4096 - 2000 = 2096
            // is not below 63): step (4096 - 1937) / 2 + 1 = 1080.
            EXPECT_EQ(a.step(), 1080u);
            EXPECT_EQ(f.BitRate, 1937u + 1080u);
        } else {
            EXPECT_EQ(f.BitRate, c.expected);
        }
    }
}

TEST_F(AlgFixture, RestoreAndFidelity)
{
    VideoFmtArgs f = fmt(4096, 25);
    // Already at the maximum, so there is nothing to restore.
    EXPECT_EQ(bps.restore(f), adjustNoChange);
    bps.decrease(2000, f);
    // Fidelity is the position within the range in percent, rounded down: 1425 * 100 / 3584 = 39.
    EXPECT_EQ(bps.fidelity(), static_cast<int>((1937u - 512u) * 100u / (4096u - 512u)));
    EXPECT_EQ(bps.restore(f), adjustApply);
    EXPECT_EQ(f.BitRate, 4096u);
    bps.decrease(100, f);
    EXPECT_EQ(bps.fidelity(), 0);
}

TEST_F(AlgFixture, FrameRateFollowsTheBitRate)
{
    // The inner bit-rate algorithm is handed over as a raw pointer and is not deleted here.
    CFPSAdjustAlg fps(&options, new CBPSAdjustAlg(&options));
    ASSERT_TRUE(fps.init(fmt(1000, 1), fmt(2000, 25)));
    VideoFmtArgs f = fmt(2000, 25);
    // Down to 1400 of 1000..2000: fidelity 40, frame rate 1 + 24 × 40 / 100.
    ASSERT_EQ(fps.decrease(1446, f), adjustApply);
    EXPECT_EQ(f.BitRate, 1400u);
    EXPECT_EQ(fps.fidelity(), 40);
    // 24 * 40 / 100 truncates to 9, plus the minimum of 1.
    EXPECT_EQ(f.FPS, 10u);
    // At the bit-rate minimum (fidelity 0) the frame rate stays.
    ASSERT_EQ(fps.decrease(10, f), adjustApply);
    EXPECT_EQ(f.BitRate, 1000u);
    EXPECT_EQ(f.FPS, 10u);
    ASSERT_EQ(fps.increase(0, f), adjustApply);
    // The expected value is computed from the fidelity after the step, so it checks the link
    // between the two rates and not the size of the step.
    EXPECT_EQ(f.FPS, 1 + 24 * static_cast<uint32_t>(fps.fidelity()) / 100);
    // Restore leaves the frame-rate word to the encoder's preset.
    const uint32_t before = f.FPS;
    EXPECT_EQ(fps.restore(f), adjustApply);
    EXPECT_EQ(f.BitRate, 2000u);
    EXPECT_EQ(f.FPS, before);
}

TEST_F(AlgFixture, FrameRateWithoutBrotherFails)
{
    CFPSAdjustAlg fps(&options, nullptr);
    // Capturing starts after construction, so the count below covers only the calls that follow.
    testsupport::LogCapture log;
    VideoFmtArgs f = fmt(2000, 25);
    EXPECT_FALSE(fps.init(fmt(1, 1), fmt(2, 2)));
    EXPECT_FALSE(fps.update(fmt(1, 1), fmt(2, 2)));
    EXPECT_EQ(fps.increase(1, f), adjustAtBound);
    EXPECT_EQ(fps.decrease(1, f), adjustAtBound);
    EXPECT_EQ(fps.restore(f), adjustAtBound);
    EXPECT_EQ(fps.fidelity(), 100);
    // One message for each of the six calls above, including fidelity(), which still answers 100.
    EXPECT_EQ(log.count("m_brother != NULL field."), 6) << log.text();
}

}  // namespace
