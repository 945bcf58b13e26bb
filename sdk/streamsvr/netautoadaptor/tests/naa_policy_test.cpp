// The adaptive-sending policy driven with synthetic time stamps: the test
// clock moves with the frames, so rates and delays are exact.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "infra/clock.h"
#include "infra/error.h"
#include "infra/print_log.h"
#include "netautoadaptor/encode_adjust.h"
#include "netautoadaptor/naa_manager.h"
#include "netautoadaptor/naa_policy_imp.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;
using naatest::makeFrame;

namespace {

// Drives the adaptive-sending policy through its public interface and checks return values, queue
// sizes, log text and the inner counters of the implementation. The fixture's push and pop set the
// test clock first and then hand over a frame, so the queue delay at a sample is the difference of
// two chosen stamps. Configuration decides whether an encoder adjuster is needed; a recording
// adjuster, installed through a factory, stands in for the real one and keeps the requests it
// gets. Installing that factory lasts for the whole process, so tests that need it call
// recordingFactory() before config().
const uint64_t kT0 = 1000000;  // ms; far from 0, which means "never" to the sampler

NAAConfig makeConfig(uint32_t policy, int maxDelay, int maxKiB, int threshold, int statSlot, int resumeSlot)
{
    // The braces zero the whole structure, so role, which has no parameter here, stays 0 unless a
    // test sets it afterwards.
    NAAConfig c{};
    c.policy = policy;
    c.maxQueueDelay = maxDelay;
    c.maxDataLength = maxKiB;
    c.threshold = threshold;
    c.statSlot = statSlot;
    c.resumeSlot = resumeSlot;
    return c;
}

// An adjuster that records what the policy asks of it.
class RecordingAdjust : public CEncodeAdjust {
public:
    explicit RecordingAdjust(CSharedOptions* options) : CEncodeAdjust(options) {}
    bool setPolicy(unsigned policy) override
    {
        policies.push_back(policy);
        return policy != 0x1u + 0x1000u;  // a flag the tests use to make it refuse
    }
    bool notifyAdjust(const AdjustRequest& request) override
    {
        requests.push_back(request);
        return true;
    }
    bool restore() override
    {
        ++restores;
        return true;
    }
    // Static because config() can replace the adjuster: the count must outlive the instance that
    // was restored.
    static int restores;
    void dump() override {}
    std::vector<unsigned> policies;
    std::vector<AdjustRequest> requests;
};
int RecordingAdjust::restores = 0;

// Takes the "CEncodeAdjust" name for the rest of the process.
class RecordingFactory : public CEncodeAdjust::CFactory {
public:
    RecordingFactory()
    {
        // The name has to be given up before it is registered again, otherwise this factory would
        // compete with the one already holding it.
        unregisterFactory("CEncodeAdjust");
        registerFactory("CEncodeAdjust");
    }
    CEncodeAdjust* create(CSharedOptions* options) override
    {
        // The caller gets the object; last is only a second pointer to the newest one and must be
        // read again after a config() that builds another adjuster.
        last = new RecordingAdjust(options);
        return last;
    }
    RecordingAdjust* last = nullptr;
};

RecordingFactory& recordingFactory()
{
    // Created on the first call and not deleted, so tests that ran earlier in the process still
    // saw the adjuster registered before.
    static RecordingFactory* f = new RecordingFactory;
    return *f;
}

// Receives the policy's network notifications. Both arguments are copied, so the records stay
// usable after the callback returns, and entry i of users belongs to entry i of list.
struct Requests {
    std::vector<AdjustRequest> list;
    std::vector<UserInfo> users;
    void onInfo(const UserInfo* ui, const AdjustRequest* r)
    {
        users.push_back(*ui);
        list.push_back(*r);
    }
};

class PolicyTest : public testing::Test {
protected:
    PolicyTest() : clock(kT0 * 1000, 0) {}
    // Several tests change LogLevel, which is global, so it is put back here. The print level is
    // not: tests that raise it to 4 set it to 3 themselves.
    ~PolicyTest() override { LogLevel.store(0x11); }

    NAAPolicyPtr make(int channel)
    {
        NAAPolicyPtr p = INAAPolicy::create(naatest::userInfo(channel, 0, 1), Memory::TSharedPtr<IEncodeConfig>());
        EXPECT_TRUE(p);
        return p;
    }
    // Gives access to state the interface does not offer, such as congested() and dropCount().
    static CNAAPolicyImp* imp(const NAAPolicyPtr& p) { return dynamic_cast<CNAAPolicyImp*>(p.get()); }

    // Pushes a frame stamped at t (ms after kT0), moving the clock there.
    int push(const NAAPolicyPtr& p, int level, int length, uint64_t t)
    {
        // The clock moves before the push because the policy compares the present time with the
        // stamps of queued frames. A test may pass a smaller t than before, which turns the clock
        // back.
        clock.setMonotonicMillis(kT0 + t);
        MediaFramePtr f = makeFrame(level, length, static_cast<int64_t>(kT0 + t), seq++);
        return p->pushFrame(f);
    }
    int pop(const NAAPolicyPtr& p, uint64_t t)
    {
        clock.setMonotonicMillis(kT0 + t);
        MediaFramePtr f;
        return p->popFrame(f);
    }
    // Congestion latched through a refused audio frame, which neither
    // samples nor drops.
    void latchCongestion(const NAAPolicyPtr& p, uint64_t t)
    {
        NAAConfig c;
        p->getConfig(c);
        // One byte more than the configured limit: with 1024 KiB that is 1048577 bytes. A limit of
        // 0 is replaced by 65536 KiB. Call this after config(), since the size follows the
        // configuration in force.
        const int big = (c.maxDataLength > 0 ? c.maxDataLength : 64 * 1024) * 1024 + 1;
        ASSERT_EQ(push(p, -11, big, t), -1);
        ASSERT_TRUE(imp(p)->congested());
    }

    Ravud::CTestClock clock;
    int seq = 0;
};

// One row of the validation table; warning is a part of the expected log text, or null where no
// text is checked.
struct ConfigCase {
    NAAConfig config;
    bool ok;
    const char* warning;
};

TEST_F(PolicyTest, ConfigValidationTable)
{
    // The rows sit on the edges: statSlot passes at 1000 and fails at 999, maxQueueDelay must
    // exceed threshold (2000 against 2000 fails), and threshold must be positive. A resumeSlot
    // below maxQueueDelay is refused for policies 0x101 and 0x108, while 0x100 and 0 accept even
    // 100.
    const ConfigCase cases[] = {
        {makeConfig(0x100, 8000, 0, 2000, 1000, 20000), true, nullptr},
        {makeConfig(0x100, 8000, 0, 2000, 999, 20000), false, "Unbefitting param,maxQueueDelay:8000 threshold:2000, statSlot999"},
        {makeConfig(0x100, 2000, 0, 2000, 2000, 20000), false, "Unbefitting param,maxQueueDelay:2000"},
        {makeConfig(0x100, 8000, 0, 0, 2000, 20000), false, "Unbefitting param"},
        {makeConfig(0x100, 8000, 0, -5, 2000, 20000), false, "Unbefitting param"},
        {makeConfig(0x100, 8000, 0, 2000, 2000, 100), true, nullptr},
        {makeConfig(0x0, 8000, 0, 2000, 2000, 100), true, nullptr},
        {makeConfig(0x101, 8000, 0, 2000, 2000, 7999), false, "Unbefitting param,resumeSlot:7999 maxQueueDelay:8000"},
        {makeConfig(0x108, 8000, 0, 2000, 2000, 7999), false, "Unbefitting param,resumeSlot:7999"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config.policy << " " << c.config.maxQueueDelay << " "
                                        << c.config.threshold << " " << c.config.statSlot << " " << c.config.resumeSlot);
        testsupport::LogCapture log;
        EXPECT_EQ(checkNAAConfig(c.config), c.ok);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
    // A refused configuration leaves the previous one in force.
    NAAPolicyPtr p = make(900);
    // These values differ from the refused ones below (6000 against 8000, 1500 against 999), so a
    // partly applied configuration would show.
    ASSERT_EQ(p->config(makeConfig(0x100, 6000, 0, 1000, 1500, 20000)), 0);
    testsupport::LogCapture log;
    EXPECT_EQ(p->config(makeConfig(0x100, 8000, 0, 2000, 999, 20000)), -1);
    EXPECT_TRUE(log.contains("checkNAAConfig(config) field.")) << log.text();
    NAAConfig now;
    p->getConfig(now);
    EXPECT_EQ(now.maxQueueDelay, 6000);
    EXPECT_EQ(now.statSlot, 1500);
}

TEST(PolicyLevels, MediaInfoToLevelTable)
{
    struct Case {
        uint8_t kind, vtype, svc;
        int level;
    } cases[] = {
        {'V', 1, 0, 1}, {'V', 'I', 0, 1}, {'V', 'J', 5, 1}, {'V', 2, 0, 2}, {'V', 'P', 0, 3}, {'V', 'P', 7, 10},
        {'V', 'P', 8, 10}, {'V', 'P', 200, 10}, {'V', 'B', 0, 7}, {'A', 0, 0, -11}, {'A', 'I', 0, -11}, {'X', 'I', 0, 7},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(mediaInfoToLevel(c.kind, c.vtype, c.svc), c.level) << c.kind << " " << int(c.vtype) << " " << int(c.svc);
        EXPECT_EQ(log.contains("Over-flowing level"), c.vtype == 'P' && c.svc >= 8);
    }
}

TEST_F(PolicyTest, AdjustmentWithoutEncoderFailsTheConfiguration)
{
    // With the real adjuster there is no encoder in this kit.
    if (getFactoryAs<RecordingFactory>("CEncodeAdjust") != nullptr) {
        GTEST_SKIP() << "the recording adjuster took the name in this process";
    }
    NAAPolicyPtr p = make(901);
    testsupport::LogCapture log;
    EXPECT_EQ(p->config(makeConfig(0x101, 8000, 0, 2000, 2000, 20000)), -1);
    EXPECT_TRUE(log.contains("Get INAAVideoEnc failed.")) << log.text();
    NAAConfig now;
    p->getConfig(now);
    // No configuration was accepted before, so 0x100 is the policy a new object starts with.
    EXPECT_EQ(now.policy, 0x100u);
}

TEST_F(PolicyTest, PlainQueueingRefusesWhatDoesNotFitAndNeverSamples)
{
    LogLevel.store(0x4 | 0x8);
    Ravud::setPrintLogLevel(4);
    NAAPolicyPtr p = make(902);
    // Policy 0 with a limit of 1 KiB: 600 bytes fit, 500 more would make 1100 and are refused, and
    // 400 more make 1000 and fit again.
    ASSERT_EQ(p->config(makeConfig(0, 8000, 1, 2000, 1000, 20000)), 0);
    testsupport::LogCapture log;
    EXPECT_EQ(push(p, 1, 600, 0), 0);
    EXPECT_EQ(push(p, 1, 500, 5000), -1);
    EXPECT_EQ(push(p, 1, 400, 9000), 0);
    Ravud::setPrintLogLevel(3);
    EXPECT_TRUE(log.contains("UI[902:0:1]Buffer full, level:1, length:500")) << log.text();
    // The key-level frames lie 5000 and 4000 ms apart, well over statSlot, and still no sample is
    // logged, nor does the long wait count as congestion.
    EXPECT_FALSE(log.contains("NL:")) << log.text();
    EXPECT_EQ(p->frameSize(0), 2);
    EXPECT_FALSE(imp(p)->congested());
}

TEST_F(PolicyTest, SamplesOnlyOnKeyLevelFramesMoreThanStatSlotApart)
{
    LogLevel.store(0x8);
    Ravud::setPrintLogLevel(4);
    // No config() call: the defaults apply, with a statSlot of 2000.
    NAAPolicyPtr p = make(903);
    testsupport::LogCapture log;
    push(p, 1, 1000, 0);        // first key frame: never samples
    push(p, 3, 1000, 2500);     // P frames never sample
    push(p, -11, 100, 2600);    // nor audio
    push(p, 1, 1000, 2000);     // exactly statSlot later: not yet
    EXPECT_EQ(log.count("NL:"), 0) << log.text();
    push(p, 1, 1000, 2001);     // more than statSlot: a sample
    EXPECT_EQ(log.count("NL:"), 1) << log.text();
    push(p, 1, 1000, 3000);
    EXPECT_EQ(log.count("NL:"), 1);
    // Level 4 becomes the long-GOP reference level, so the next push at 4100, 2099 ms after the
    // last sample, is able to sample.
    const unsigned ref = 4;
    ASSERT_EQ(p->setAlgorithm(ALG_LGOP_REFI, 1, &ref, 4), 0);
    push(p, 4, 1000, 4100);     // a long-GOP reference frame counts as key
    Ravud::setPrintLogLevel(3);
    EXPECT_EQ(log.count("NL:"), 2) << log.text();
    // Input counted since the first sample: 1000 B at 2001 and 3000, 1000 B
    // at 4100 comes after the sample; the rate covers 2001..4100.
    uint32_t in = 0, out = 0;
    p->getRates(in, out);
    // Works out to 7: 16000000 / 2099 / 1024 is 7.4 and the fraction is cut. A sample is taken
    // before its own frame is counted, hence 2000 bytes and not 3000.
    EXPECT_EQ(in, static_cast<uint32_t>(2000.0 * 8 * 1000 / 2099 / 1024));
    EXPECT_EQ(out, 0u);
}

TEST_F(PolicyTest, CongestionLatchesOnDelayAboveBottomAndSurvivesReset)
{
    NAAPolicyPtr p = make(904);
    push(p, 1, 100, 0);
    push(p, 3, 100, 10);
    push(p, 1, 100, 2001);  // sample with delay 2001 > 2000
    EXPECT_TRUE(imp(p)->congested());
    // Reset empties the queue but keeps the congestion flag, so a policy may be congested with
    // nothing waiting.
    p->reset();
    EXPECT_EQ(p->frameSize(0), 0);
    EXPECT_TRUE(imp(p)->congested());

    NAAPolicyPtr q = make(905);
    push(q, 1, 100, 0);
    push(q, 1, 100, 2001);  // delay exactly 2001 again but with only keys
    push(q, 1, 100, 4002);
    NAAPolicyPtr r = make(906);
    push(r, 1, 100, 0);
    // At 1999 ms no sample is due, so the interval still runs from 0 and the push at 4001 does
    // sample.
    push(r, 1, 100, 1999);
    push(r, 1, 100, 4001);  // sample, delay 4001 from the head: latched
    EXPECT_TRUE(imp(r)->congested());
    NAAPolicyPtr s = make(907);
    push(s, 1, 100, 0);
    pop(s, 0);
    push(s, 1, 100, 2001);  // sample with an empty queue: not congested
    EXPECT_FALSE(imp(s)->congested());
}

// One drop decision: the frames waiting, the frame pushed and what must disappear. dropped counts
// frames, while dropCountDelta counts drop events: removing six frames at once adds 1, and the
// drops made through algorithm 8 add 0.
struct DropCase {
    const char* name;
    int strategy;
    bool fine;      // algorithm 8
    bool lgop;      // algorithm 32 with reference level 2
    std::vector<int> queued;  // levels, all stamped at 0
    int level;      // pushed frame
    uint64_t t;     // its time stamp (= the queue delay)
    int dropped;
    int dropCountDelta;
};

TEST_F(PolicyTest, DropMethodTable)
{
    // Default strategy: with two or three keys queued the frames before the second key go (2 of
    // 1,3,1,4), with four keys the whole queue goes. Fluency acts on keys by delay: nothing at
    // 1999, algorithm 8 only at 5000, everything at 8001. Realtime empties the queue for any key.
    // Where algorithm 8 acts, two frames go, as many as have a level above 3.
    const DropCase cases[] = {
        {"default, P frame: stage 0", 0, false, false, {1, 1, 3, 4}, 3, 100, 0, 0},
        {"default, no key queued", 0, false, false, {3, 4}, 1, 100, 0, 0},
        {"default, one key, alg 8 off", 0, false, false, {1, 3, 4, 5}, 1, 9000, 0, 0},
        {"default, one key, alg 8 on", 0, true, false, {1, 3, 4, 5}, 1, 100, 2, 0},
        {"default, two keys", 0, false, false, {1, 3, 1, 4}, 1, 100, 2, 1},
        {"default, three keys", 0, false, false, {1, 3, 1, 4, 1}, 1, 100, 2, 1},
        {"default, four keys", 0, false, false, {1, 3, 1, 4, 1, 1}, 1, 100, 6, 1},
        {"default, lgop counts reference and key", 0, false, true, {1, 3, 2, 4}, 2, 100, 2, 1},
        {"fluency, below bottom", 1, true, false, {1, 3, 1, 4}, 1, 1999, 0, 0},
        {"fluency, between, alg 8 off", 1, false, false, {1, 3, 1, 4}, 1, 5000, 0, 0},
        {"fluency, between, alg 8 on", 1, true, false, {1, 3, 1, 4, 5}, 1, 5000, 2, 0},
        {"fluency, above top", 1, false, false, {1, 3, 1, 4}, 1, 8001, 4, 1},
        {"fluency, P frame above top", 1, false, false, {1, 3, 1, 4}, 3, 8001, 0, 0},
        {"realtime, key drops everything", 2, false, false, {1, 3, 4}, 1, 100, 3, 1},
        {"realtime, key with empty queue", 2, false, false, {}, 1, 100, 0, 0},
        {"realtime, P at alg-8 level, alg 8 on", 2, true, false, {1, 3, 4, 5}, 3, 100, 2, 0},
        {"realtime, P at alg-8 level, alg 8 off", 2, false, false, {1, 3, 4, 5}, 3, 100, 0, 0},
        {"realtime, P at another level", 2, true, false, {1, 3, 4, 5}, 4, 100, 0, 0},
    };
    int channel = 1000;
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        NAAPolicyPtr p = make(channel++);
        // The limit of 1024 KiB leaves ample room for the 100-byte frames, so a frame that goes
        // missing was dropped by the strategy, and it sets the size of the latching frame.
        ASSERT_EQ(p->config(makeConfig(0x100, 8000, 1024, 2000, 2000, 20000)), 0);
        ASSERT_EQ(p->setBufferStrategy(c.strategy), 0);
        if (c.fine) {
            ASSERT_EQ(p->enableAlgorithm(ALG_FINE_DROP), 0);
        }
        if (c.lgop) {
            const unsigned ref = 2;
            ASSERT_EQ(p->setAlgorithm(ALG_LGOP_REFI, 1, &ref, 4), 0);
        }
        // All stamps are 0, so no sample falls due while the queue is built and c.t is the age of
        // its head.
        for (int level : c.queued) {
            ASSERT_EQ(push(p, level, 100, 0), 0);
        }
        // A push at 100 ms comes too early for a sample, so congestion has to be latched by hand
        // before the strategy has a reason to drop.
        latchCongestion(p, 0);
        const uint32_t dropsBefore = imp(p)->dropCount();
        const int before = p->frameSize(0);
        const int r = push(p, c.level, 100, c.t);
        // The pushed frame is taken out of the count if it was accepted. With two keys queued: 4
        // before, 3 after the push, 2 without the new frame, so 2 dropped.
        const int after = p->frameSize(0) - (r == 0 ? 1 : 0);
        EXPECT_EQ(before - after, c.dropped);
        EXPECT_EQ(static_cast<int>(imp(p)->dropCount() - dropsBefore), c.dropCountDelta);
        // A pushed key must get in whatever was dropped; for other levels the result is left open
        // and only the counts are checked.
        if (c.level == 1) {
            EXPECT_EQ(r, 0);
        }
    }
}

TEST_F(PolicyTest, DropMethodSelectionSetsTheDropLimit)
{
    NAAPolicyPtr p = make(1100);
    EXPECT_EQ(imp(p)->dropLimit(), 2u);
    p->setBufferStrategy(1);
    EXPECT_EQ(imp(p)->dropLimit(), 2u);
    p->setBufferStrategy(2);
    EXPECT_EQ(imp(p)->dropLimit(), 4u);
    // Strategy 1 leaves the limit as it finds it: 2 after the default, but 4 after strategy 2.
    p->setBufferStrategy(1);
    EXPECT_EQ(imp(p)->dropLimit(), 4u);
    // An unknown strategy is stored as given, yet the limit goes back to the default's 2.
    p->setBufferStrategy(7);
    EXPECT_EQ(imp(p)->dropLimit(), 2u);
    EXPECT_EQ(imp(p)->bufferStrategy(), 7);
}

TEST_F(PolicyTest, AudioCountsInTheInputButNeverDrops)
{
    NAAPolicyPtr p = make(1101);
    ASSERT_EQ(p->config(makeConfig(0x100, 8000, 1024, 2000, 2000, 20000)), 0);
    p->setBufferStrategy(2);
    push(p, 1, 100, 0);
    push(p, -11, 100, 0);
    push(p, 3, 100, 0);
    latchCongestion(p, 0);
    // The head is 9000 ms old and congestion is latched, but an audio frame starts no drop: two
    // video and two audio frames remain.
    push(p, -11, 100, 9000);
    EXPECT_EQ(p->frameSize(0), 4);
    push(p, 1, 100, 9000);  // realtime: a key drops every normal frame, no audio
    EXPECT_EQ(p->frameSize(-11), 2);
    // Level 0 asks for the total: the two audio frames and the new key.
    EXPECT_EQ(p->frameSize(0), 3);
    // The priority queue goes first and never ages the normal one.
    EXPECT_EQ(p->frameDelay(), 0);
    MediaFramePtr f;
    ASSERT_EQ(p->getFrame(f), 0);
    EXPECT_EQ(f->getLevel(), -11);
}

TEST_F(PolicyTest, DecreaseIncreaseAndNetInformation)
{
    // Must come before config(), which creates the adjuster for policy 0x101.
    RecordingFactory& factory = recordingFactory();
    LogLevel.store(0x1);
    Ravud::setPrintLogLevel(4);
    NAAPolicyPtr p = make(1200);
    ASSERT_EQ(p->config(makeConfig(0x101, 8000, 0, 2000, 2000, 20000)), 0);
    RecordingAdjust* adjust = factory.last;
    ASSERT_NE(adjust, nullptr);
    ASSERT_EQ(adjust->policies.size(), 1u);
    EXPECT_EQ(adjust->policies[0], 0x101u);
    Requests seen;
    EXPECT_EQ(p->setNetInfoProc(INAAPolicy::NetInfoProc(&Requests::onInfo, &seen), true), 1);
    // An empty procedure is refused, and the notifications seen below show that the first one
    // stays in place.
    EXPECT_EQ(p->setNetInfoProc(INAAPolicy::NetInfoProc(), true), -1);

    testsupport::LogCapture log;
    // 0: first key; 10 P frames of 1000 B; two pops at 1000.
    push(p, 1, 1000, 0);
    for (int i = 0; i < 9; ++i) {
        push(p, 3, 1000, 100 + static_cast<uint64_t>(i) * 100);
    }
    // These pops take the key stamped 0 and the P frame stamped 100, which leaves the one stamped
    // 200 at the head. They also start the output interval at 1000.
    pop(p, 1000);
    pop(p, 1000);
    // 2300: a sample with delay 2100 (head stamped 200): level 2 above 0,
    // input above output: a decrease carrying the output rate.
    push(p, 1, 1000, 2300);
    ASSERT_EQ(seen.list.size(), 1u);
    // Ten frames in 2300 ms give 33, and two frames in the 1300 ms since the first pop give 12.
    // Input exceeds output, so the decrease is not ignored.
    const uint32_t in = static_cast<uint32_t>(10000.0 * 8 * 1000 / 2300 / 1024);
    const uint32_t out = static_cast<uint32_t>(2000.0 * 8 * 1000 / 1300 / 1024);
    EXPECT_EQ(seen.list[0].method, 1u);
    EXPECT_EQ(seen.list[0].bandwidth, out);
    EXPECT_EQ(seen.list[0].delay, 2100u);
    EXPECT_EQ(seen.users[0].ChannelId, 1200);
    uint32_t rin = 0, rout = 0;
    p->getRates(rin, rout);
    EXPECT_EQ(rin, in);
    EXPECT_EQ(rout, out);
    ASSERT_EQ(adjust->requests.size(), 1u);
    EXPECT_TRUE(log.contains("UI[1200:0:1]NL:2, Role:0, BW:" + std::to_string(out) + ", Delay:2100")) << log.text();

    // Drain; from now on every sample finds the queue empty.
    while (pop(p, 2400) == 0) {
    }
    uint64_t t = 2400;
    size_t increases = 0;
    uint64_t firstIncrease = 0;
    for (int i = 0; i < 22; ++i) {
        // One ms more than statSlot, so each key samples, and popping it at once lets the next
        // sample find an empty queue. The samples fall at 2400 + 2001k: the first one 20000 ms
        // after 2300 is 22410, and the first one 20000 ms after that is 42420. The loop ends at
        // 46422, too early for a third increase.
        t += 2001;
        push(p, 1, 1000, t);
        pop(p, t);
        // The 1 stands for the decrease seen before; anything beyond the increases already counted
        // is new.
        if (seen.list.size() > 1 + increases) {
            EXPECT_EQ(seen.list.back().method, 2u);
            if (increases == 0) {
                firstIncrease = t;
            }
            ++increases;
        }
    }
    // The decrease happened at 2300: the first increase comes at the first
    // sample at least resumeSlot later, the next one resumeSlot after that.
    EXPECT_GE(firstIncrease, 2300u + 20000u);
    EXPECT_LT(firstIncrease, 2300u + 20000u + 2001u);
    EXPECT_EQ(increases, 2u);
    EXPECT_EQ(adjust->requests.size(), 1u + increases);

    // A role other than 0 keeps decisions away from the adjuster.
    NAAConfig c = makeConfig(0x101, 8000, 0, 2000, 2000, 20000);
    c.role = 1;
    const int restoresBefore = RecordingAdjust::restores;
    ASSERT_EQ(p->config(c), 0);
    EXPECT_EQ(RecordingAdjust::restores, restoresBefore + 1);  // the old adjuster was restored and replaced
    // The pointer held so far belongs to the adjuster that was replaced, so the new one is fetched
    // before its requests are checked.
    adjust = factory.last;
    const size_t seenBefore = seen.list.size();
    push(p, 3, 1000, t + 1);  // a queue that ages ...
    // The P frame stamped t + 1 is 4499 ms old here, above the threshold. The notification
    // procedure survived the new configuration and still gets the decision; the adjuster gets
    // none.
    push(p, 1, 1000, t + 4500);  // ... to a decrease at the next sample
    EXPECT_EQ(seen.list.size(), seenBefore + 1);
    EXPECT_TRUE(adjust->requests.empty());
    Ravud::setPrintLogLevel(3);
}

TEST_F(PolicyTest, DecreaseSoonAfterAnIncreaseAtTheSameRateDoublesTheQuietTime)
{
    recordingFactory();
    NAAPolicyPtr p = make(1202);
    ASSERT_EQ(p->config(makeConfig(0x101, 8000, 0, 2000, 2000, 20000)), 0);
    Requests seen;
    p->setNetInfoProc(INAAPolicy::NetInfoProc(&Requests::onInfo, &seen), true);
    // First decrease, with 2000 bytes out in 1001 ms: 15 kbit/s.
    push(p, 1, 1000, 0);
    for (int i = 0; i < 10; ++i) {
        push(p, 3, 1000, 0);
    }
    pop(p, 1000);
    pop(p, 1000);
    push(p, 1, 1000, 2001);
    ASSERT_EQ(seen.list.size(), 1u);
    EXPECT_EQ(seen.list[0].method, 1u);
    // 2000 bytes in the 1001 ms from the first pop to the sample: 16000000 / 1001 / 1024 is 15.6,
    // cut to 15.
    EXPECT_EQ(seen.list[0].bandwidth, 15u);
    while (pop(p, 2002) == 0) {
    }
    // Samples on an empty queue until the increase.
    uint64_t t = 2001;
    // The time limit only ends the loop if no increase comes. Samples fall at multiples of 2001,
    // so the increase is due at 22011.
    while (seen.list.size() == 1 && t < 60000) {
        t += 2001;
        push(p, 1, 1000, t);
        pop(p, t);
    }
    ASSERT_EQ(seen.list.size(), 2u);
    EXPECT_EQ(seen.list[1].method, 2u);
    EXPECT_GE(t, 2001u + 20000u);
    EXPECT_EQ(imp(p)->retryCount(), 1u);
    // 2900 more bytes out and one frame left waiting: 3900 bytes in the
    // next 2002 ms is again 15 kbit/s, and a delay of 2001 ms a decrease.
    push(p, 3, 2900, t + 1);
    ASSERT_EQ(pop(p, t + 1), 0);
    push(p, 3, 3900, t + 1);
    const uint64_t decreaseAt = t + 2002;
    push(p, 1, 1000, decreaseAt);
    ASSERT_EQ(seen.list.size(), 3u);
    EXPECT_EQ(seen.list[2].method, 1u);
    EXPECT_EQ(imp(p)->retryCount(), 2u);
    while (pop(p, decreaseAt) == 0) {
    }
    // Now the quiet time is twice resumeSlot.
    t = decreaseAt;
    while (seen.list.size() == 3 && t < decreaseAt + 60000) {
        t += 2001;
        push(p, 1, 1000, t);
        pop(p, t);
    }
    ASSERT_EQ(seen.list.size(), 4u);
    EXPECT_EQ(seen.list[3].method, 2u);
    // Samples follow at steps of 2001 after the decrease, and the twentieth, 40020 ms on, is the
    // first past 40000. Without the doubling the increase would come 20010 ms on.
    EXPECT_GE(t, decreaseAt + 40000);
    EXPECT_LT(t, decreaseAt + 40000 + 2001);
}

TEST_F(PolicyTest, DecreaseIgnoredWhenOutputKeepsUp)
{
    recordingFactory();
    LogLevel.store(0x1);
    Ravud::setPrintLogLevel(4);
    NAAPolicyPtr p = make(1201);
    ASSERT_EQ(p->config(makeConfig(0x101, 8000, 0, 2000, 2000, 20000)), 0);
    Requests seen;
    p->setNetInfoProc(INAAPolicy::NetInfoProc(&Requests::onInfo, &seen), true);
    testsupport::LogCapture log;
    push(p, 1, 10, 0);
    for (int i = 0; i < 20; ++i) {
        push(p, 3, 1000, 10);
    }
    // The key stamped 0 is 2001 ms old and nothing has been popped, so input exceeds output.
    push(p, 1, 10, 2001);  // decrease (output 0)
    ASSERT_EQ(seen.list.size(), 1u);
    // Takes the first key and 17 P frames, 17010 bytes in all, against 10 bytes of input since the
    // sample. Three P frames stamped 10 stay at the head.
    for (int i = 0; i < 18; ++i) {
        pop(p, 2500);
    }
    // Delay 8000 from the remaining P frame at 10: level 4, but the output
    // since the last sample (18 frames) is far above the input (one key).
    push(p, 1, 10, 8010);
    Ravud::setPrintLogLevel(3);
    EXPECT_EQ(seen.list.size(), 1u);
    EXPECT_TRUE(log.contains("Decrease ignored,Out:")) << log.text();
    // The level is still updated when the decrease is ignored; a delay of exactly maxQueueDelay
    // already gives 4.
    EXPECT_EQ(imp(p)->netLevel(), 4);
}

TEST_F(PolicyTest, PushAndPopProcedures)
{
    NAAPolicyPtr p = make(1300);
    struct Calls {
        int pushes = 0;
        int lastLevel = 0;
        // Called with the policy lock held, so the helper has to unlock before it locks and the
        // lock must be held again on return.
        int onPush(MediaFramePtr& f, INAAPolicy::ILockHelper* helper, const UserInfo* ui)
        {
            ++pushes;
            lastLevel = f->getLevel();
            // The helper lets go of the policy lock and takes it back.
            helper->unlock();
            helper->lock();
            EXPECT_EQ(ui->ChannelId, 1300);
            return 0;
        }
        int other(MediaFramePtr&, INAAPolicy::ILockHelper*, const UserInfo*) { return 0; }
        int popOne(MediaFramePtr& f)
        {
            f = makeFrame(5, 77);
            return 3;
        }
        int popFail(MediaFramePtr&) { return -2; }
    } calls;
    ASSERT_EQ(p->setPushProc(INAAPolicy::PushProc(&Calls::onPush, &calls)), 0);
    // A second procedure is refused while one is set. An empty one clears the place, as below.
    EXPECT_EQ(p->setPushProc(INAAPolicy::PushProc(&Calls::other, &calls)), -1);
    push(p, 4, 10, 0);
    push(p, 0, 10, 0);  // refused by the queue, the procedure still runs
    EXPECT_EQ(calls.pushes, 2);
    EXPECT_EQ(calls.lastLevel, 0);
    EXPECT_EQ(p->setPushProc(INAAPolicy::PushProc()), 0);
    // Counts no further call but does queue a second frame of level 4.
    push(p, 4, 10, 0);
    EXPECT_EQ(calls.pushes, 2);

    p->setPopProc(INAAPolicy::PopProc(&Calls::popOne, &calls));
    p->setPopProc(INAAPolicy::PopProc(&Calls::popFail, &calls));  // the first one stays
    MediaFramePtr f;
    // The procedure's own result and frame are passed through, and the policy's queue is not
    // touched.
    EXPECT_EQ(p->popFrame(f), 3);
    EXPECT_EQ(f->length(), 77);
    p->setPopProc(INAAPolicy::PopProc());
    p->setPopProc(INAAPolicy::PopProc(&Calls::popFail, &calls));
    // A negative result of the procedure reaches the caller as -1, not as the -2 it returned.
    EXPECT_EQ(p->popFrame(f), -1);
    p->setPopProc(INAAPolicy::PopProc());
    // With no procedure set, the pop serves the queue again and finds the level 4 frame pushed
    // before.
    EXPECT_EQ(p->popFrame(f), 0);
    EXPECT_EQ(f->getLevel(), 4);
}

TEST_F(PolicyTest, SizeQuestionsOutsideTheLevelsAnswerZero)
{
    NAAPolicyPtr p = make(1301);
    push(p, 1, 10, 0);
    push(p, -11, 20, 0);
    EXPECT_EQ(p->frameSize(0), 2);
    EXPECT_EQ(p->dataLength(-11), 20);
    // Just past both ends (11 and -12), a negative level other than -11, and a huge one that must
    // not be used as an index.
    for (int level : {11, -1, -12, 1 << 20}) {
        EXPECT_EQ(p->frameSize(level), 0);
        EXPECT_EQ(p->dataLength(level), 0);
    }
}

TEST_F(PolicyTest, DumpAndBaseInterface)
{
    Ravud::setPrintLogLevel(4);
    NAAPolicyPtr p = make(1302);
    testsupport::LogCapture log;
    p->dump(0);
    Ravud::setPrintLogLevel(3);
    // The defaults: 256 is policy 0x100, followed by the delay of 8000, threshold and statSlot of
    // 2000 each and a resumeSlot of 20000.
    EXPECT_TRUE(log.contains("UI[1302:0:1]256:8000:2000:2000:20000:0")) << log.text();
    EXPECT_TRUE(log.contains("UI[1302:0:1]0:25:0:0:0:0:50:2000:5000:8000:0:2:1")) << log.text();
    EXPECT_TRUE(log.contains("Buffer Queue Details")) << log.text();

    // Overrides nothing, so the calls below reach the base class's own answers.
    class Bare : public INAAPolicy {
    } bare;
    // Cleared first, so the code read below can only come from the call to pushFrame.
    Ravud::setLastError(0);
    MediaFramePtr f;
    EXPECT_EQ(bare.pushFrame(f), -1);
    EXPECT_EQ(Ravud::getLastError(), 0x10030010u);
    EXPECT_FALSE(bare.reserved7());
}

}  // namespace
