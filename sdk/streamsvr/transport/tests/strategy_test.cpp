// The transport strategy: presets, its life cycle, and adaptive sending
// through an interleaved channel to a slow reader on the loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "infra/clock.h"
#include "netautoadaptor/naa_policy_imp.h"
#include "netautoadaptor/shared_options.h"
#include "streamsvr_transport/naa_media_frame.h"
#include "streamsvr_transport/transport_channel.h"
#include "streamsvr_transport/transport_strategy.h"
#include "testsupport/svrlog_capture.h"
#include "transport_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamSvr;
using namespace Korvex::NetAutoAdaptor;
using namespace trtest;

namespace {

// Checks CTransportStrategy by itself, without a channel or socket. param() packs the values into
// a zeroed TransStrategyParam; the tests pass it to init, or its option part to setTransStrategy,
// and read the outcome back through policy(). Other tests make calls too early or in the wrong
// state: before init, before Start and after Pause. To have frames accepted, they bring a strategy
// up in the order init, setFrameCallback, Start.
TransStrategyParam param(uint32_t preset, uint32_t policy, uint32_t maxDelay, uint32_t maxKiB, uint32_t threshold,
                         int sendMode = 0)
{
    TransStrategyParam p{};
    p.sendMode = sendMode;
    p.transStrategy.streamStrategy = preset;
    p.transStrategy.policy = policy;
    p.transStrategy.maxQueueDelay = maxDelay;
    p.transStrategy.maxDataLength = maxKiB;
    p.transStrategy.threshold = threshold;
    return p;
}

// Every test runs between its own globalInit and globalDeinit. The strategies are locals of the
// test bodies, so they are gone before the destructor runs.
class StrategyTest : public testing::Test {
protected:
    StrategyTest()
    {
        quietLog();
        CTransportStrategy::globalInit(2, 1, 0, 5);
    }
    ~StrategyTest() override { CTransportStrategy::globalDeinit(); }
};

// Reads the settings in force from the policy, so a test sees what a preset became and not what
// was passed in. Each caller has run init before.
NAAConfig configOf(CTransportStrategy& s)
{
    NAAConfig c{};
    s.policy()->getConfig(c);
    return c;
}

// Callback for tests that look only at a strategy's queue and state; it leaves the frame alone and
// returns 0.
int consumeNothing(MediaFramePtr&, int, bool, const UserInfo&) { return 0; }

// Preset 1 brings its own delay and threshold: zeros go in, 8000 and 2000 come out, while the data
// length is the caller's 8192. Preset 5 takes delay and threshold from the caller, here 6000 and
// 1500.
TEST_F(StrategyTest, PresetsBecomePolicyConfigurations)
{
    CTransportStrategy s;
    ASSERT_EQ(s.init(param(1, 0, 0, 8192, 0)), 0);
    NAAConfig c = configOf(s);
    EXPECT_EQ(c.policy, 0x100u);
    EXPECT_EQ(c.maxQueueDelay, 8000);
    EXPECT_EQ(c.maxDataLength, 8192);
    EXPECT_EQ(c.threshold, 2000);
    EXPECT_EQ(c.statSlot, 2000);
    EXPECT_EQ(c.resumeSlot, 20000);
    EXPECT_EQ(c.role, 0);
    EXPECT_EQ(s.streamStrategy(), 1);

    TransStrategyOption unknown = param(0, 0, 0, 100, 0).transStrategy;
    EXPECT_EQ(s.setTransStrategy(unknown), 0);
    // The option is an in-out argument: preset 0 is replaced by 1 in the caller's copy, and the
    // call still succeeds.
    EXPECT_EQ(unknown.streamStrategy, 1u);
    EXPECT_EQ(configOf(s).maxDataLength, 100);

    TransStrategyOption user = param(5, 0x100, 6000, 50, 1500).transStrategy;
    EXPECT_EQ(s.setTransStrategy(user), 0);
    EXPECT_EQ(s.streamStrategy(), 5);
    c = configOf(s);
    EXPECT_EQ(c.maxQueueDelay, 6000);
    EXPECT_EQ(c.threshold, 1500);
    EXPECT_EQ(c.statSlot, 2000);

    TransStrategyOption fluency = param(2, 0, 0, 0, 0).transStrategy;
    EXPECT_EQ(s.setTransStrategy(fluency), 0);
    EXPECT_EQ(s.streamStrategy(), 2);
    // An invalid user preset is refused and the last one stays.
    TransStrategyOption bad = param(5, 0x100, 8000, 0, 9000).transStrategy;
    // Threshold 9000 comes with a queue delay of 8000 here; the set accepted above had 1500 with
    // 6000.
    EXPECT_EQ(s.setTransStrategy(bad), -1);
    EXPECT_EQ(s.streamStrategy(), 2);
    s.close();
}

TEST_F(StrategyTest, IdentitiesAlgorithmsAndBuffer)
{
    CTransportStrategy a, b;
    ASSERT_EQ(a.init(param(1, 0, 0, 0, 0)), 0);
    ASSERT_EQ(b.init(param(1, 0, 0, 0, 0)), 0);
    UserInfo ua{}, ub{};
    a.policy()->getUserInfo(ua);
    b.policy()->getUserInfo(ub);
    // Without userInfo the ids are handed out in sequence. Where they start can depend on
    // strategies made earlier in the process, so only the difference is checked.
    EXPECT_EQ(ub.ChannelId, ua.ChannelId + 1);
    EXPECT_EQ(ua.Uid, 1);
    EXPECT_EQ(ua.StreamType, 0);
    UserInfo given{};
    given.ChannelId = 42;
    given.StreamType = 1;
    TransStrategyParam withUser = param(1, 0, 0, 0, 0);
    // userInfo is a pointer, so given has to live at least until init returns.
    withUser.userInfo = &given;
    CTransportStrategy c;
    ASSERT_EQ(c.init(withUser), 0);
    UserInfo uc{};
    c.policy()->getUserInfo(uc);
    EXPECT_EQ(uc.ChannelId, 42);
    EXPECT_EQ(uc.StreamType, 1);

    EXPECT_EQ(a.setAlgorithm(-1), -1);
    EXPECT_EQ(a.setAlgorithm(ALG_LGOP_REFI), 0);
    const CSharedOptions& options = dynamic_cast<CNAAPolicyImp*>(a.policy().get())->options();
    EXPECT_TRUE(options.enabled(ALG_LGOP_REFI));
    EXPECT_EQ(options.lgopRefLevel(), 2u);
    EXPECT_EQ(a.setAlgorithm(9), 0);  // refused by the options; not reported
    EXPECT_FALSE(options.enabled(9));

    // resetbuffer empties the queue whether or not the channel runs.
    ASSERT_EQ(a.setFrameCallback(CStreamChannel::ConsumeProc(&consumeNothing)), 0);
    ASSERT_EQ(a.Start(), 0);
    ASSERT_EQ(a.Pause(), 0);
    CMediaFrame raw(10, MEDIA_MEMORY_PACKET);
    uint8_t zeros[10] = {};
    raw.putBuffer(zeros, 10);
    MediaFramePtr queued(new CNAAMediaFrameImpl(raw));
    queued->setLevel(1);
    // The frame goes straight to the policy, because the strategy's own pushFrame refuses frames
    // while paused. That also skips its change of level 0 to 1, hence the setLevel above.
    ASSERT_EQ(a.policy()->pushFrame(queued), 0);
    EXPECT_EQ(a.frameSize(0), 1);
    EXPECT_EQ(a.resetbuffer(), 0);
    EXPECT_EQ(a.frameSize(0), 0);
    EXPECT_EQ(a.setBufferStrategy(2), 0);
    EXPECT_EQ(dynamic_cast<CNAAPolicyImp*>(a.policy().get())->bufferStrategy(), 2);
    a.close();
    b.close();
    c.close();
}

TEST_F(StrategyTest, NotInitialisedTable)
{
    CTransportStrategy s;
    // The capture has to exist before the table: filling the array is what makes the calls, one
    // after the other, and the loop below only looks at the stored results and the log.
    testsupport::SvrLogCapture log;
    MediaFramePtr f;
    TransStrategyOption o{};
    struct Case {
        const char* message;
        int result;
    } cases[] = {
        {"CTransportStrategy::pushFrame>>> not initialized.", s.pushFrame(f)},
        {"CTransportStrategy::setFrameCallback>>> not initialized.", s.setFrameCallback(CStreamChannel::ConsumeProc(&consumeNothing))},
        {"CTransportStrategy::setChannelStrategy>>> not initialized.", s.setChannelStrategy(ChannelInfo{})},
        {"CTransportStrategy::setTransStrategy>>> not initialized.", s.setTransStrategy(o)},
        {"CTransportStrategy::configTransStrategy>>> not initialized.", s.configTransStrategy(defaultNAAConfig())},
        {"CTransportStrategy::setAlgorithm>>> not initialized.", s.setAlgorithm(3)},
        {"CTransportStrategy::Start>>> not initialized.", s.Start()},
        {"CTransportStrategy::Pause>>> not initialized.", s.Pause()},
        {"CTransportStrategy::close>>> not initialized.", s.close()},
        {"CTransportStrategy::resetbuffer>>> not initialized.", s.resetbuffer()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    // Checked apart from the table, for its result only.
    EXPECT_EQ(s.setBufferStrategy(1), -1);
}

TEST_F(StrategyTest, FramesAreRefusedSilentlyWhilePaused)
{
    CTransportStrategy s;
    ASSERT_EQ(s.init(param(1, 0, 0, 0, 0)), 0);
    ASSERT_EQ(s.setFrameCallback(CStreamChannel::ConsumeProc(&consumeNothing)), 0);
    // Each push gets a new frame, since pushFrame writes the level and the queue time into the one
    // it takes.
    auto frame = [] {
        CMediaFrame f(10, MEDIA_MEMORY_PACKET);
        uint8_t b[10] = {};
        f.putBuffer(b, 10);
        return MediaFramePtr(new CNAAMediaFrameImpl(f));
    };
    MediaFramePtr f = frame();
    {
        testsupport::SvrLogCapture log;
        EXPECT_EQ(s.pushFrame(f), -1);  // not started: said so
        EXPECT_TRUE(log.contains("CTransportStrategy::pushFrame>>> channel is not start.")) << log.all();
    }
    ASSERT_EQ(s.Start(), 0);
    f = frame();
    EXPECT_EQ(s.pushFrame(f), 0);
    // Level 0 became 1, and the frame carries its queue time.
    EXPECT_EQ(f->getLevel(), 1);
    EXPECT_GT(f->getTimeStamp(), 0);
    ASSERT_EQ(s.Pause(), 0);
    f = frame();
    {
        // A new capture is needed: the first one holds the refusal logged before Start, which
        // names pushFrame and would fail this check.
        testsupport::SvrLogCapture log;
        EXPECT_EQ(s.pushFrame(f), -1);  // paused: dropped without a word
        EXPECT_FALSE(log.contains("pushFrame")) << log.all();
    }
    EXPECT_EQ(s.Pause(), -1);  // not started
    ASSERT_EQ(s.Start(), 0);
    EXPECT_EQ(s.frameSize(0), 0);  // restarting discarded the queue
    f = frame();
    EXPECT_EQ(s.pushFrame(f), 0);
    s.close();
}

}  // namespace
