// The manager of policies: budget, shares per group, group operations.
#include <gtest/gtest.h>

#include "infra/print_log.h"
#include "netautoadaptor/naa_manager.h"
#include "netautoadaptor/naa_policy_imp.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

// 67108864 bytes. Shares use integer division, so three groups get 22369621 bytes each and the
// remainder is not handed out.
const uint32_t kBudget = 0x4000000;

NAAPolicyPtr make(int channel, int stream = 0)
{
    return INAAPolicy::create(naatest::userInfo(channel, stream, 1), Memory::TSharedPtr<IEncodeConfig>());
}

// The cast result is used unchecked, so the pointer must hold a CNAAPolicyImp, which create()
// returns in these tests.
uint32_t capacity(const NAAPolicyPtr& p) { return dynamic_cast<CNAAPolicyImp*>(p.get())->bufferCapacity(); }

TEST(NAAManager, SharesTheBudgetPerGroup)
{
    CNAAManagerImp* m = CNAAManagerImp::instance();
    // All shares below assume that no group is left over from an earlier test, so the test stops
    // here if one is.
    ASSERT_EQ(m->groupCount(), 0);
    // No pooled allocation in force: 64 MiB.
    EXPECT_EQ(m->totalBudget(), kBudget);
    NAAPolicyPtr a1 = make(1);
    EXPECT_EQ(capacity(a1), kBudget);
    NAAPolicyPtr b1 = make(2);
    // A new group also shrinks the policies that already exist: a1 drops from the full budget to
    // half of it when channel 2 appears.
    EXPECT_EQ(capacity(a1), kBudget / 2);
    EXPECT_EQ(capacity(b1), kBudget / 2);
    // Same channel, other stream: another group.
    NAAPolicyPtr c1 = make(2, 1);
    EXPECT_EQ(m->groupCount(), 3);
    EXPECT_EQ(capacity(a1), kBudget / 3);
    // Same group: the current share, no rebalance.
    NAAPolicyPtr a2 = make(1);
    EXPECT_EQ(m->groupCount(), 3);
    EXPECT_EQ(capacity(a2), kBudget / 3);
    // A policy that chose its own size keeps it.
    NAAConfig own = defaultNAAConfig();
    own.maxDataLength = 100;
    // maxDataLength counts in units of 1024 bytes, so 100 becomes a capacity of 102400 bytes.
    ASSERT_EQ(b1->config(own), 0);
    EXPECT_EQ(capacity(b1), 100u * 1024u);
    // Leaving a group that keeps a policy changes nothing ...
    a2.reset();
    EXPECT_EQ(m->groupCount(), 3);
    EXPECT_EQ(capacity(c1), kBudget / 3);
    // ... emptying one rebalances the rest.
    c1.reset();
    EXPECT_EQ(m->groupCount(), 2);
    // The group of b1 still counts in the division although b1 ignores its share. With two groups
    // left a1 gets half the budget, not the budget less what b1 holds.
    EXPECT_EQ(capacity(a1), kBudget / 2);
    EXPECT_EQ(capacity(b1), 100u * 1024u);
    a1.reset();
    b1.reset();
    EXPECT_EQ(m->groupCount(), 0);
    // With no group at all the share is the whole budget, so the division never sees a zero count.
    EXPECT_EQ(m->share(), kBudget);
}

TEST(NAAManager, MissingPoliciesAndGroupsAreRefused)
{
    CNAAManagerImp* m = CNAAManagerImp::instance();
    testsupport::LogCapture log;
    EXPECT_EQ(m->join(nullptr), -1);
    EXPECT_EQ(m->leave(nullptr), -1);
    EXPECT_TRUE(log.contains("policy != NULL field.")) << log.text();
    // A policy in no group.
    CNAAPolicyImp loose(naatest::userInfo(77));
    // Built directly and not through create(), which is the step that joins a policy to its group,
    // so there is nothing to leave.
    EXPECT_EQ(m->leave(&loose), -1);
    NAAPolicyPtr p = make(78);
    EXPECT_EQ(m->setGroupStrategy(79, 0, 1), -1);
    EXPECT_EQ(m->setGroupAlgorithm(79, 0, 8, 1, 0), -1);
    EXPECT_EQ(m->configGroup(79, 0, defaultNAAConfig()), -1);
    EXPECT_EQ(m->dumpGroup(79, 0), -1);
    // A negative channel means every group and succeeds, whereas channel 79 above is looked up and
    // not found.
    EXPECT_EQ(m->dumpGroup(-1, 0), 0);
    // Only the group of channel 78 exists: the failed operations on channel 79 must not have
    // created one.
    EXPECT_EQ(m->groupCount(), 1);
}

TEST(NAAManager, GroupOperationsReachEveryPolicyOfTheGroup)
{
    CNAAManagerImp* m = CNAAManagerImp::instance();
    NAAPolicyPtr a = make(5);
    NAAPolicyPtr b = make(5);
    NAAPolicyPtr other = make(6);
    auto imp = [](const NAAPolicyPtr& p) { return dynamic_cast<CNAAPolicyImp*>(p.get()); };
    EXPECT_EQ(m->setGroupStrategy(5, 0, 2), 0);
    EXPECT_EQ(imp(a)->bufferStrategy(), 2);
    EXPECT_EQ(imp(b)->bufferStrategy(), 2);
    // Channel 6 is a group of its own and keeps strategy 0, which shows that the operation stops
    // at the group it was given.
    EXPECT_EQ(imp(other)->bufferStrategy(), 0);
    EXPECT_EQ(m->setGroupAlgorithm(5, 0, 32, 1, 2), 0);
    EXPECT_TRUE(imp(a)->options().enabled(32));
    EXPECT_TRUE(imp(b)->options().enabled(32));
    EXPECT_FALSE(imp(other)->options().enabled(32));
    NAAConfig c = defaultNAAConfig();
    c.threshold = 1000;
    EXPECT_EQ(m->configGroup(5, 0, c), 0);
    NAAConfig got;
    b->getConfig(got);
    EXPECT_EQ(got.threshold, 1000);
    other->getConfig(got);
    // got still held 1000 from b, so reading 2000 proves both that getConfig filled it in and that
    // the other group kept its threshold.
    EXPECT_EQ(got.threshold, 2000);

    Ravud::setPrintLogLevel(4);
    {
        testsupport::LogCapture log;
        EXPECT_EQ(m->dumpGroup(5, 0), 0);
        // Both policies have uid 1 and so print the same prefix; two hits mean that each of them
        // was dumped.
        EXPECT_EQ(log.count("UI[5:0:1]Algorithm:"), 2) << log.text();
        EXPECT_EQ(log.count("UI[6:0:1]Algorithm:"), 0);
    }
    {
        testsupport::LogCapture log;
        EXPECT_EQ(m->dumpGroup(-1, -1), 0);
        EXPECT_EQ(log.count("UI[5:0:1]Algorithm:"), 2);
        EXPECT_EQ(log.count("UI[6:0:1]Algorithm:"), 1);
    }
    {
        testsupport::LogCapture log;
        EXPECT_EQ(m->setLogLevel(0x1f), 0);
        EXPECT_EQ(LogLevel.load(), 0x1fu);
        EXPECT_TRUE(log.contains("level:0x1f")) << log.text();
        m->setLogLevel(0x11);
    }
    Ravud::setPrintLogLevel(3);
}

TEST(NAAManager, ArrayRemovalMovesTheLastElement)
{
    // Each element stores its own position in the vector, so it can be removed by index without a
    // search. Append and remove have to keep that number in step with the vector.
    struct Item : CArrayItem<0> {
    };
    std::vector<Item*> v;
    Item a, b, c;
    CArrayItem<0>::append(v, &a);
    CArrayItem<0>::append(v, &b);
    CArrayItem<0>::append(v, &c);
    EXPECT_EQ(c.arrayIndex(), 2);
    // From [a, b, c] the last element fills the gap, giving [c, b]. Its stored index must change
    // from 2 to 0, and the removed element gets -1. The order of the elements is not kept.
    EXPECT_EQ(CArrayItem<0>::remove(v, 0), &a);
    EXPECT_EQ(a.arrayIndex(), -1);
    EXPECT_EQ(v[0], &c);
    EXPECT_EQ(c.arrayIndex(), 0);
    // Two elements are left, so 5 and -1 are both out of range. They return null and leave the
    // vector as it is.
    EXPECT_EQ(CArrayItem<0>::remove(v, 5), nullptr);
    EXPECT_EQ(CArrayItem<0>::remove(v, -1), nullptr);
    // Index 1 is now the last place, so no element has to move and only c remains.
    EXPECT_EQ(CArrayItem<0>::remove(v, 1), &b);
    EXPECT_EQ(v.size(), 1u);
}

}  // namespace
