// Policies used from several threads at once while the manager joins,
// leaves, rebalances and reconfigures: the counters stay consistent and
// ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netautoadaptor/naa_manager.h"
#include "netautoadaptor/naa_policy_imp.h"
#include "naa_test_util.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

TEST(NAAConcurrency, PushPopWhileTheManagerRebalancesAndReconfigures)
{
    NAAPolicyPtr p = INAAPolicy::create(naatest::userInfo(50), Memory::TSharedPtr<IEncodeConfig>());
    ASSERT_TRUE(p);
    // Set by the pusher alone once its frames are through; the other three loops run until they
    // see it.
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::atomic<int> popped{0};
    const int kFrames = 20000;

    std::thread pusher([&] {
        for (int i = 0; i < kFrames; ++i) {
            // The test for 25 comes first: i = 0 and i = 75 give level 1, i = 3 gives -11, i = 4
            // gives 3 + 4 = 7.
            const int level = i % 25 == 0 ? 1 : (i % 3 == 0 ? -11 : 3 + i % 5);
            MediaFramePtr f = naatest::makeFrame(level, 200 + i % 700, i / 10, i);
            if (p->pushFrame(f) == 0) {
                accepted.fetch_add(1);
            }
        }
        stop.store(true);
    });
    std::thread popper([&] {
        // The popper goes on after stop until the queue is empty. Leaving at once would strand
        // accepted frames and break the comparison of the two counters.
        while (!stop.load() || p->frameSize(0) > 0) {
            MediaFramePtr f;
            if (p->popFrame(f) == 0) {
                popped.fetch_add(1);
            }
        }
    });
    std::thread churn([&] {
        int channel = 60;
        while (!stop.load()) {
            // Each pass creates a policy on a channel from 60 to 70 and drops it at the end of the
            // pass, so groups come and go and the share of channel 50 is recomputed under load.
            NAAPolicyPtr other = INAAPolicy::create(naatest::userInfo(channel), Memory::TSharedPtr<IEncodeConfig>());
            channel = channel == 70 ? 60 : channel + 1;
        }
    });
    std::thread control([&] {
        CNAAManagerImp* m = CNAAManagerImp::instance();
        int i = 0;
        while (!stop.load()) {
            m->setGroupStrategy(50, 0, i % 3);
            m->setGroupAlgorithm(50, 0, 8, i % 2, 0);
            NAAConfig c = defaultNAAConfig();
            c.threshold = 1000 + i % 500;
            m->configGroup(50, 0, c);
            LogLevel.store(0x11);
            uint32_t in = 0, out = 0;
            p->getRates(in, out);
            (void)p->frameDelay();
            ++i;
        }
    });
    pusher.join();
    popper.join();
    churn.join();
    control.join();
    EXPECT_EQ(p->frameSize(0), 0);
    EXPECT_EQ(p->dataLength(0), 0);
    // Refused frames are not counted in accepted, so the comparison holds however many of the
    // 20000 pushes were turned away.
    EXPECT_EQ(accepted.load(), popped.load());
    EXPECT_GT(accepted.load(), 0);
}

}  // namespace
