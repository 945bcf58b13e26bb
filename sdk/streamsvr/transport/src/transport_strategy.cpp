/*
 * Feeds media frames into an adaptive policy object and lets a stream channel, created on that
 * same policy, hand them to a consumer callback. init builds the policy first and the channel from
 * it, then raises m_inited, which the other operations check before they touch either object.
 * Frames are accepted between a successful Start and the next successful Pause. The channel is
 * configured once both its settings and a callback are known, whichever arrives last. globalInit
 * and globalDeinit handle the worker threads shared by the whole process, apart from any single
 * instance.
 */
#include "streamsvr_transport/transport_strategy.h"

#include <atomic>
#include <cstring>
#include <new>

#include "infra/clock.h"
#include "netautoadaptor/assistance.h"
#include "netautoadaptor/shared_options.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

using namespace NetAutoAdaptor;

namespace {
// Becomes 1 only after all three steps of globalInit have succeeded, so a call that failed halfway
// can simply be repeated.
std::atomic<int> s_naa_thread_init{0};
// Holds the last ChannelId handed out. fetch_add(1) + 1 makes the first default id 1, the next 2,
// and so on.
std::atomic<int32_t> s_channel_counter{0};
}  // namespace

class CTransportStrategyImpl {
public:
    // No encoder to reconfigure here: every operation answers -1.
    class CEncConfig : public IEncodeConfig {
    };

    std::atomic<int> m_stream_strategy{1};
    NAAPolicyPtr m_policy;
    StreamChannelPtr m_stream_channel;
    // Kept so that a callback set later can be configured with the channel settings given earlier.
    ChannelInfo m_channel_info{};
    CStreamChannel::ConsumeProc m_frame_proc;
    // Tells setChannelStrategy whether m_frame_proc holds a callback that the channel has already
    // accepted.
    bool m_frame_proc_set = false;
    std::atomic<bool> m_inited{false};
    std::atomic<bool> m_started{false};
    // Separates a deliberate pause from a channel that was never started: both make pushFrame
    // answer -1, but only the latter logs an error.
    std::atomic<bool> m_paused{false};
};

int CTransportStrategy::globalInit(int threads, int priority, int policy, int slot)
{
    if (s_naa_thread_init.load() != 0) {
        SVR_INFO("globalInit>>>  naa thread has been init already! \n");
        return 0;
    }
    if (CAssistance::setSlot(slot) != 0) {
        SVR_ERR("globalInit>>>  CAssistance::setSlot failed. \n");
        return -1;
    }
    if (CAssistance::setThread(priority, policy) != 0) {
        SVR_ERR("globalInit>>>  CAssistance::setThread failed. \n");
        return -1;
    }
    if (CAssistance::init(threads) != 0) {
        SVR_ERR("globalInit>>>  CAssistance::init failed. \n");
        return -1;
    }
    s_naa_thread_init.store(1);
    SVR_INFO("naa thread init success. s_naa_thread_init[%d].\n", s_naa_thread_init.load());
    return 0;
}

int CTransportStrategy::globalDeinit()
{
    const int r = CAssistance::uninit();
    // The flag drops whatever uninit answered, so the next globalInit runs its steps again instead
    // of returning early.
    s_naa_thread_init.store(0);
    return r;
}

CTransportStrategy::CTransportStrategy() : m_impl(new CTransportStrategyImpl) {}

CTransportStrategy::~CTransportStrategy()
{
    // Members are destroyed in reverse order of declaration, which would let go of the channel
    // before the policy. Clearing the pointer here releases this object's hold on the policy
    // first.
    m_impl->m_policy = NAAPolicyPtr();
    delete m_impl;
}

int CTransportStrategy::init(const TransStrategyParam& param)
{
    CTransportStrategyImpl* in = m_impl;
    UserInfo ui{};
    // These defaults apply only when the caller passes no userInfo; otherwise the whole structure
    // is replaced. The counter advances in both cases, so default ids may have gaps.
    ui.ChannelId = s_channel_counter.fetch_add(1) + 1;
    ui.Uid = 1;
    if (param.userInfo != nullptr) {
        ui = *param.userInfo;
    }
    // Without an encoder config from the caller, a CEncConfig fills the place, so the policy is
    // always created with a non-null one.
    Memory::TSharedPtr<IEncodeConfig> encode(param.encodeConfig != nullptr
                                                 ? param.encodeConfig
                                                 : static_cast<IEncodeConfig*>(new CTransportStrategyImpl::CEncConfig));
    in->m_policy = INAAPolicy::create(ui, encode);
    if (!in->m_policy) {
        SVR_ERR("CTransportStrategy::init>>>create naa object failed.\n");
        return -1;
    }
    in->m_stream_channel = CStreamChannel::create(in->m_policy);
    if (!in->m_stream_channel) {
        SVR_ERR("CTransportStrategy::init>>>create StreamChannel failed\n");
        return -1;
    }
    // Must come before the two setters below, because both refuse to work while the flag is false.
    in->m_inited.store(true);
    // A local copy is needed because setTransStrategy may rewrite streamStrategy in the option it
    // is given, and param is const.
    TransStrategyOption option = param.transStrategy;
    if (setTransStrategy(option) != 0) {
        SVR_ERR("CTransportStrategy::init>>> setTransStrategy failed.\n");
        return -1;
    }
    ChannelInfo info{};
    info.hdlPolicy = param.hdlPolicy;
    info.srcMode = param.srcMode;
    info.sendMode = param.sendMode;
    SVR_INFO("chn_info.hdlPolicy=%d , chn_info.sendMode=%d\n", info.hdlPolicy, info.sendMode);
    if (setChannelStrategy(info) != 0) {
        SVR_ERR("CTransportStrategy::init>>> setChannelStrategy failed.\n");
        return -1;
    }
    return 0;
}

int CTransportStrategy::pushFrame(MediaFramePtr& frame)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::pushFrame>>> not initialized.\n");
        return -1;
    }
    if (!in->m_started.load()) {
        if (!in->m_paused.load()) {
            SVR_ERR("CTransportStrategy::pushFrame>>> channel is not start.\n");
        }
        return -1;
    }
    if (!frame) {
        return -1;
    }
    // Level 0 counts as not set and becomes 1; other levels pass through unchanged.
    if (frame->getLevel() == 0) {
        frame->setLevel(1);
    }
    // Overwrites whatever time stamp the caller had put in. The value is monotonic milliseconds,
    // so it serves for measuring intervals and not as a time of day.
    frame->setTimeStamp(static_cast<int64_t>(Ravud::Clock::monotonicMillis()));
    const int r = in->m_policy->pushFrame(frame);
    if (r < 0) {
        SVR_ERR("pushFrame error, lost frame \n");
    }
    return r;
}

int CTransportStrategy::setFrameCallback(const CStreamChannel::ConsumeProc& proc)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::setFrameCallback>>> not initialized.\n");
        return -1;
    }
    // The channel has to accept the callback before it is remembered. After a refusal the previous
    // callback stays in place for later setChannelStrategy calls.
    const int r = in->m_stream_channel->config(in->m_channel_info, proc);
    if (r != 0) {
        return r;
    }
    in->m_frame_proc = proc;
    in->m_frame_proc_set = true;
    return 0;
}

int CTransportStrategy::setChannelStrategy(const ChannelInfo& info)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::setChannelStrategy>>> not initialized.\n");
        return -1;
    }
    in->m_channel_info = info;
    // Without a callback there is nothing to configure yet: the settings wait in m_channel_info
    // until setFrameCallback uses them. The call made by init on a new object takes this path.
    if (in->m_frame_proc_set) {
        return in->m_stream_channel->config(info, in->m_frame_proc);
    }
    return 0;
}

int CTransportStrategy::setTransStrategy(TransStrategyOption& option)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::setTransStrategy>>> not initialized.\n");
        return -1;
    }
    if (option.streamStrategy < 1 || option.streamStrategy > 5) {
        SVR_ERR("User option StreamStrategy is not define,optionStrategy:%d!\n", static_cast<int>(option.streamStrategy));
        // The correction is written into the caller's option. A value of 7, for example, comes
        // back as 1 and then takes the first branch below.
        option.streamStrategy = 1;
    }
    NAAConfig c = defaultNAAConfig();
    // Strategies 1 to 4 add their policy bits to the defaults, while 5 replaces them and also sets
    // queue delay and threshold. With default bits 1 and option bits 4, the first way gives 5 and
    // the second gives 4.
    if (option.streamStrategy <= 4) {
        c.policy |= option.policy;
        c.maxDataLength = static_cast<int32_t>(option.maxDataLength);
    } else {
        c.policy = option.policy;
        c.maxQueueDelay = static_cast<int32_t>(option.maxQueueDelay);
        c.maxDataLength = static_cast<int32_t>(option.maxDataLength);
        c.threshold = static_cast<int32_t>(option.threshold);
    }
    const int r = configTransStrategy(c);
    if (r != -1) {
        // Recorded after the policy has answered, so a refusal with -1 leaves streamStrategy()
        // reporting the earlier number.
        in->m_stream_strategy.store(static_cast<int>(option.streamStrategy));
    }
    return r;
}

int CTransportStrategy::configTransStrategy(const NAAConfig& config)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::configTransStrategy>>> not initialized.\n");
        return -1;
    }
    return in->m_policy->config(config);
}

int CTransportStrategy::setAlgorithm(int algorithm)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::setAlgorithm>>> not initialized.\n");
        return -1;
    }
    if (algorithm < 0) {
        SVR_ERR("CTransportStrategy::setAlgorithm>>> invalid parameter.\n");
        return -1;
    }
    // This algorithm is set together with a level parameter, fixed at 2 here; the others are just
    // switched on by number.
    if (algorithm == ALG_LGOP_REFI) {
        const unsigned level = 2;
        in->m_policy->setAlgorithm(ALG_LGOP_REFI, 1, &level, 4);
    } else {
        in->m_policy->enableAlgorithm(static_cast<unsigned>(algorithm));
    }
    return 0;
}

int CTransportStrategy::Start()
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::Start>>> not initialized.\n");
        return -1;
    }
    if (in->m_stream_channel->start(in->m_stream_channel) == 0) {
        in->m_started.store(true);
        in->m_paused.store(false);
        return 0;
    }
    // A failed start also clears an earlier started state, so pushFrame refuses frames until a
    // later Start succeeds.
    in->m_started.store(false);
    return -1;
}

int CTransportStrategy::Pause()
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::Pause>>> not initialized.\n");
        return -1;
    }
    // Only a started channel can be paused. A second Pause in a row answers -1, since the first
    // cleared m_started; Start is the way to resume.
    if (!in->m_started.load()) {
        SVR_ERR("CTransportStrategy::Pause>>> channel is not start.\n");
        return -1;
    }
    if (in->m_stream_channel->pause() == 0) {
        in->m_paused.store(true);
        in->m_started.store(false);
        return 0;
    }
    in->m_paused.store(false);
    return -1;
}

int CTransportStrategy::close()
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::close>>> not initialized.\n");
        return -1;
    }
    return in->m_stream_channel->close();
}

int CTransportStrategy::resetbuffer()
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::resetbuffer>>> not initialized.\n");
        return -1;
    }
    in->m_policy->reset();
    SVR_INFO("resetbuffer \n");
    return 0;
}

int CTransportStrategy::setBufferStrategy(int strategy)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        return -1;
    }
    return in->m_policy->setBufferStrategy(strategy);
}

int CTransportStrategy::frameSize(int level)
{
    CTransportStrategyImpl* in = m_impl;
    if (!in->m_inited.load()) {
        SVR_ERR("CTransportStrategy::frameSize>>> not initialized.\n");
        return -1;
    }
    return in->m_policy->frameSize(level);
}

int CTransportStrategy::streamStrategy() const { return m_impl->m_stream_strategy.load(); }

// Empty until init has created the policy.
NAAPolicyPtr CTransportStrategy::policy() const { return m_impl->m_policy; }

}  // namespace StreamSvr
}  // namespace Korvex
