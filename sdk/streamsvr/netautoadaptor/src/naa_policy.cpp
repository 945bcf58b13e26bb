/*
 * Queues media frames between a producer and a sender and adapts to the delay that builds up in
 * the queue. pushFrame drives the work: at key-level frames it samples the input and output rates,
 * may ask the encoder for more or less, may clear queued frames, and then queues the new one.
 * popFrame feeds the output meter that those decisions rely on. config sets the delay thresholds
 * and builds the encoder adjuster, and the buffer strategy chooses how frames are dropped. Frame
 * paths, settings and the installed callbacks run under m_lock.
 */
#include "netautoadaptor/naa_policy_imp.h"

#include <new>

#include "infra/clock.h"
#include "naa_log.h"
#include "netautoadaptor/encode_adjust.h"
#include "netautoadaptor/naa_manager.h"

namespace Korvex {
namespace NetAutoAdaptor {

// Uses this and m_options, so it works only inside the policy's member functions.
#define POLICY_UI NAA_UI_ARGS(this, m_options.userInfo())

namespace {

// 8 MiB, in force until config or the manager's share resizes the queue.
const uint32_t kInitialQueueBytes = 0x800000;

uint64_t nowMillis() { return Ravud::Clock::monotonicMillis(); }

// a and b differ by less than a tenth of their sum's half.
bool nearlyEqual(uint32_t a, uint32_t b)
{
    // Settles 0 against 0 early, before the division below.
    if (a == b) {
        return true;
    }
    const uint32_t diff = a > b ? a - b : b - a;
    const uint32_t sum = a + b;
    // The difference is taken as a percentage of the full sum: 910 and 1090 give 180 * 100 / 2000
    // = 9 and pass, 900 and 1100 give 10 and do not.
    return sum != 0 && diff * 100u / sum < 10u;
}

// The TCP bandwidth estimator: measures nothing yet and answers 0 for every id.
uint32_t estimateTcpBandwidth(int64_t) { return 0; }

}  // namespace

// The first add on a fresh meter opens the window. After a sample, start is already set, so idle
// time before the next frame counts towards the window.
void CRateMeter::add(uint32_t n, uint64_t now)
{
    if (bytes == 0 && start == 0) {
        start = now;
    }
    bytes += n;
    frames += 1;
}

void CRateMeter::sample(uint64_t now)
{
    const uint64_t elapsed = now - start;
    // No time has passed: the counters and the previous rate stay, and a division by zero is
    // avoided.
    if (elapsed == 0) {
        return;
    }
    // Kilobits per second with 1024 bits to the kilobit: 128000 bytes in 1000 ms give 1000.
    // Working in double keeps the product from wrapping as an integer.
    rate = static_cast<uint32_t>(static_cast<double>(bytes) * 8.0 * 1000.0 / static_cast<double>(elapsed) / 1024.0);
    const uint32_t low = static_cast<uint32_t>(elapsed);
    // Whole frames per second: 50 frames in 2000 ms give 25. The narrowed time can be 0 although
    // elapsed is not, hence the second check.
    frameRate = low == 0 ? 0u : frames * 1000u / low;
    bytes = 0;
    frames = 0;
    start = now;
}

// Returns an empty pointer when memory runs out. A failed config is only logged, and the policy is
// still joined and returned.
Memory::TSharedPtr<INAAPolicy> INAAPolicy::create(const UserInfo& userInfo, const Memory::TSharedPtr<IEncodeConfig>&)
{
    CNAAPolicyImp* policy = new (std::nothrow) CNAAPolicyImp(userInfo);
    if (policy == nullptr) {
        return Memory::TSharedPtr<INAAPolicy>();
    }
    NAAConfig config;
    CNAAManagerImp::instance()->getDefaultConfig(config);
    if (policy->config(config) != 0) {
        NAA_ERROR("config failed.\n");
    }
    // Joining comes after config because adjustBufferSize ignores the manager's share once the
    // configuration has its own maxDataLength.
    CNAAManagerImp::instance()->join(policy);
    return Memory::TSharedPtr<INAAPolicy>(static_cast<INAAPolicy*>(policy));
}

// The queue is allocated without exceptions and may be null, which is why the other methods test
// m_frameQueue before using it.
CNAAPolicyImp::CNAAPolicyImp(const UserInfo& userInfo)
    : m_options(userInfo), m_config(defaultNAAConfig()), m_frameQueue(new (std::nothrow) CFrameQueue(m_options, kInitialQueueBytes))
{
    computeThresholds();
    int strategy = 0;
    CNAAManagerImp::instance()->getDefaultStrategy(strategy);
    m_bufferStrategy = strategy;
    selectDropMethod(strategy);
}

CNAAPolicyImp::~CNAAPolicyImp()
{
    // Must come first and without m_lock. The manager locks itself and then its policies, so the
    // reverse order could deadlock, and after leaving it can no longer reach the queue deleted
    // below.
    CNAAManagerImp::instance()->leave(this);
    Ravud::CGuard guard(m_lock);
    delete m_frameQueue;
    m_frameQueue = nullptr;
    if (m_encodeAdjust != nullptr) {
        // Matches adjustEncoder, which passes requests to the encoder only for role 0.
        if (m_config.role == 0) {
            m_encodeAdjust->restore();
        }
        delete m_encodeAdjust;
        m_encodeAdjust = nullptr;
    }
}

// Turns the configured delays into the bands of networkLevel: threshold 1000 and maxQueueDelay
// 3000 give bottom 1000, medium 2000 and top 3000.
void CNAAPolicyImp::computeThresholds()
{
    m_bottom = static_cast<uint32_t>(m_config.threshold);
    // Keeps m_low from exceeding m_bottom, as networkLevel tests the bands in rising order.
    if (m_bottom < m_low) {
        m_low = m_bottom;
    }
    m_top = static_cast<uint32_t>(m_config.maxQueueDelay);
    m_medium = (m_bottom + m_top) / 2u;
    NAA_TRACE(traceConfig, NAA_UI_FMT "Bot:%u, Med:%u, Top:%u\n", POLICY_UI, m_bottom, m_medium, m_top);
}

// Sets how many counted drops adjustEncoder tolerates before it asks for a decrease: the fifth
// triggers it under realtime, the third under the default. Fluency leaves the limit alone, because
// adjustEncoder zeroes the count there before comparing.
void CNAAPolicyImp::selectDropMethod(int strategy)
{
    if (strategy == strategyRealtime) {
        m_dropLimit = 4;
    } else if (strategy != strategyFluency) {
        m_dropLimit = 2;
    }
    NAA_TRACE(traceConfig, NAA_UI_FMT "BufferStrtegy:%d\n", POLICY_UI, strategy);
}

int CNAAPolicyImp::config(const NAAConfig& c)
{
    // Checked before the lock and before any change, so a rejected configuration leaves the policy
    // as it was.
    if (!checkNAAConfig(c)) {
        NAA_CHECK_FAILED("checkNAAConfig(config)");
        return -1;
    }
    Ravud::CGuard guard(m_lock);
    // The old adjuster undoes its effect on the encoder before it goes, so the new one does not
    // start from a reduced setting.
    if (m_encodeAdjust != nullptr) {
        m_encodeAdjust->restore();
        delete m_encodeAdjust;
        m_encodeAdjust = nullptr;
    }
    if ((c.policy & (policyAdjustBitRate | policyAdjustFrameRate)) != 0) {
        // The result is dropped; the call is made for its effect ahead of the lookup by name.
        CEncodeAdjust::CFactory::instance();
        CEncodeAdjust::CFactory* factory = getFactoryAs<CEncodeAdjust::CFactory>("CEncodeAdjust");
        m_encodeAdjust = factory != nullptr ? factory->create(&m_options) : nullptr;
        if (m_encodeAdjust == nullptr) {
            NAA_ERROR(NAA_UI_FMT "createObject<CEncodeAdjust> failed.\n", POLICY_UI);
            return -1;
        }
        // Bit rate adjustment is always added, so a policy that asks only for frame rate adjusts
        // both.
        if (!m_encodeAdjust->setPolicy(c.policy | policyAdjustBitRate)) {
            return -1;
        }
    }
    // Given in units of 1024 bytes: 512 becomes 524288. With 0 the queue size is left to the
    // manager's share.
    if (c.maxDataLength > 0 && m_frameQueue != nullptr) {
        m_frameQueue->adjustBufferSize(static_cast<uint32_t>(c.maxDataLength) * 1024u);
    }
    // Stored first because computeThresholds reads m_config.
    m_config = c;
    computeThresholds();
    NAA_TRACE(traceConfig, NAA_UI_FMT "%#x, %d, %d, %d, %d, %u\n", POLICY_UI, c.policy, c.maxQueueDelay, c.threshold,
              c.statSlot, c.resumeSlot, static_cast<unsigned>(c.role));
    return 0;
}

// Maps a delay to 0 (lowest) through 4. A boundary belongs to the band above it: with bottom 1000,
// medium 2000 and top 3000, a delay of 1500 gives 2 and 3000 gives 4.
int CNAAPolicyImp::networkLevel(uint64_t d) const
{
    if (d < m_low) {
        return 0;
    }
    if (d < m_bottom) {
        return 1;
    }
    if (d < m_medium) {
        return 2;
    }
    if (d < m_top) {
        return 3;
    }
    return 4;
}

// Runs on frame timestamps, not on the clock. The first call, or a timestamp that went backwards,
// only restarts the slot. With statSlot 1000 and a start at 5000, 6000 is not yet due but 6001 is.
bool CNAAPolicyImp::sampleDue(uint64_t t)
{
    if (m_lastSampleTime == 0 || m_lastSampleTime > t) {
        m_lastSampleTime = t;
    }
    if (t - m_lastSampleTime > static_cast<uint64_t>(static_cast<uint32_t>(m_config.statSlot))) {
        m_lastSampleTime = t;
        return true;
    }
    return false;
}

// Answers 0 for "no estimate", which adjustEncoder takes as a sign not to blend. The id is cached
// once it is non-negative; until then it is asked for again at each sample.
uint32_t CNAAPolicyImp::estimate()
{
    if (!m_options.enabled(ALG_ESTBW_TCP)) {
        return 0;
    }
    if (m_estimatorId < 0) {
        m_estimatorId = static_cast<int32_t>(m_options.estimatorId());
    }
    return m_estimatorId < 0 ? 0u : estimateTcpBandwidth(m_estimatorId);
}

// Called by pushFrame with m_lock held and a non-null queue. Stage is 0 for an ordinary frame, 1
// for a key-level frame and 2 when that frame also took a sample. A result above 0 means that
// something was cleared.
int CNAAPolicyImp::runDropMethod(int64_t d, int level, int stage)
{
    CFrameQueue& q = *m_frameQueue;
    const bool fine = m_options.enabled(ALG_FINE_DROP);
    const int alg8 = static_cast<int>(m_options.alg8Level());
    switch (m_bufferStrategy) {
    case strategyFluency:
        // Fluency tolerates delay longest: with bottom 1000 and top 3000, a delay of 800 does
        // nothing, 2000 clears only with ALG_FINE_DROP, and 3500 clears and is counted.
        if (stage < 1 || d < static_cast<int64_t>(m_bottom)) {
            return 0;
        }
        if (d > static_cast<int64_t>(m_top)) {
            ++m_dropCount;
            return q.clearGTLevel(level - 1);
        }
        return fine ? q.clearGTLevel(alg8) : 0;
    case strategyRealtime:
        // Realtime clears at key-level frames whatever the delay is. The count is a run of
        // successive clearing frames and falls to 0 at the first one that finds nothing to clear.
        if (stage >= 1) {
            const int r = q.clearGTLevel(level - 1);
            if (r > 0) {
                ++m_dropCount;
            } else {
                m_dropCount = 0;
            }
            return r;
        }
        return fine && level == alg8 ? q.clearGTLevel(alg8) : 0;
    default: {
        if (stage < 1) {
            return 0;
        }
        // The default strategy decides by what is still queued at this level, not by delay. An n
        // of 1 is touched only with ALG_FINE_DROP, 2 or 3 clears with level, and 4 or more clears
        // with level - 1.
        uint32_t n = q.frameSize(level);
        if (m_options.enabled(ALG_LGOP_REFI)) {
            n = q.frameSize(static_cast<int>(m_options.lgopRefLevel())) + q.frameSize(1);
        }
        if (n == 0) {
            // Nothing is waiting at this level; the drop history is forgotten only once the delay
            // has also fallen to m_low.
            if (d <= static_cast<int64_t>(m_low)) {
                m_dropCount = 0;
            }
            return 0;
        }
        if (n == 1) {
            return fine ? q.clearGTLevel(alg8) : 0;
        }
        ++m_dropCount;
        return q.clearGTLevel(n <= 3 ? level : level - 1);
    }
    }
}

// Runs once per sample with m_lock held. t is a frame timestamp, so m_lastActionTime has to be
// compared with frame timestamps as well.
void CNAAPolicyImp::adjustEncoder(uint64_t t, int64_t d)
{
    const int nl = networkLevel(static_cast<uint64_t>(d));
    AdjustRequest request{};
    request.bandwidth = m_outRate;
    request.delay = static_cast<uint32_t>(d);
    request.method = 0;
    // Under fluency, drops count as an action: they restart the quiet period and do not lead to a
    // decrease through the drop limit.
    if (m_bufferStrategy == strategyFluency && m_dropCount > 0) {
        m_dropCount = 0;
        m_lastActionTime = t;
    }
    if (d == 0 && m_dropCount == 0) {
        // An increase needs an empty delay, no drops and a quiet period that grows with failed
        // attempts: resumeSlot 5000 and a retry count of 3 demand 15000 since the last action.
        const uint64_t quiet = static_cast<uint64_t>(static_cast<uint32_t>(m_config.resumeSlot)) * m_retryCount;
        if (t - m_lastActionTime >= quiet) {
            request.method = AdjustRequest::methodIncrease;
        }
        // The previous increase brought no delay, so the waiting time returns to a single slot.
        if (m_lastMethod == AdjustRequest::methodIncrease) {
            m_retryCount = 1;
        }
    } else if (nl == 4 || (nl > m_netLevel && nl > 1) || m_dropCount > m_dropLimit) {
        // Input does not exceed output, so the queue is not growing and a lower encoder rate is
        // not requested. The time is still noted, which postpones the next increase.
        if (m_inRate <= m_outRate || (m_options.enabled(ALG_FINE_DROP) && nearlyEqual(m_inRate, m_outRate))) {
            NAA_TRACE(traceAdjust, NAA_UI_FMT "Decrease ignored,Out:%u, In:%u\n", POLICY_UI, m_outRate, m_inRate);
            m_lastActionTime = t;
        } else {
            request.method = AdjustRequest::methodDecrease;
            if (m_lastMethod == AdjustRequest::methodIncrease) {
                // An increase failed at about the same output rate as the last decrease, so the
                // same ceiling was hit again: wait longer before the next try, up to ten slots. At
                // a different rate the count starts over.
                if (nearlyEqual(m_lastDecreaseRate, m_outRate)) {
                    if (m_retryCount < 10) {
                        ++m_retryCount;
                    }
                } else {
                    m_retryCount = 1;
                }
            }
            m_lastDecreaseRate = m_outRate;
        }
    }
    // Stored even when no request follows, so that the next sample detects a rise against the
    // current level.
    m_netLevel = nl;
    if (request.method == 0) {
        return;
    }
    // The estimate weighs half in a decrease and a quarter in an increase: output 2000 and
    // estimate 1000 give 1500 and 1750.
    if (m_options.enabled(ALG_ESTBW_TCP) && m_estRate != 0) {
        if (request.method == AdjustRequest::methodDecrease) {
            request.bandwidth = (m_estRate + request.bandwidth) / 2u;
        } else {
            request.bandwidth = request.bandwidth * 3u / 4u + m_estRate / 4u;
        }
    }
    NAA_TRACE(traceAdjust, NAA_UI_FMT "NL:%d, Role:%d, BW:%u, Delay:%u, DC:%u, Method:%u, RC:%u\n", POLICY_UI, nl,
              static_cast<int>(m_config.role), request.bandwidth, request.delay, m_dropCount, request.method,
              m_retryCount);
    const UserInfo& ui = m_options.userInfo();
    // Listeners are told for any role, under m_lock; only role 0 also drives the encoder.
    m_netInfoProcs.emit(&ui, &request);
    if (m_encodeAdjust != nullptr && m_config.role == 0) {
        m_encodeAdjust->notifyAdjust(request);
    }
    m_lastActionTime = t;
    m_lastMethod = request.method;
}

// Returns -1 when the frame is refused for lack of room, otherwise the queue's own result. Policy
// 0 turns adaptation off and leaves a plain bounded queue.
int CNAAPolicyImp::pushFrame(MediaFramePtr& frame)
{
    if (!frame || m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("frame != NULL && m_frameQueue != NULL");
        return -1;
    }
    const int level = frame->getLevel();
    const int length = frame->length();
    const uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0u;
    NAA_TRACE(traceFrames, NAA_UI_FMT "push level:%d, size:%u, seq:%d\n", POLICY_UI, level, n, frame->getSequence());
    Ravud::CGuard guard(m_lock);
    if (m_config.policy == 0) {
        // Counted before the space check, so the input rate is what was offered, not what was
        // accepted.
        m_inMeter.add(n, nowMillis());
        if (m_frameQueue->freeSize() < static_cast<int64_t>(n)) {
            NAA_TRACE(traceDrop, NAA_UI_FMT "Buffer full, level:%d, length:%d\n", POLICY_UI, level, length);
            return -1;
        }
    } else {
        // Frames of level 0 or below skip sampling and dropping and only need room in the queue.
        if (level > 0) {
            const uint64_t t = static_cast<uint64_t>(frame->getTimeStamp());
            // Measured against the new frame's timestamp before that frame is queued.
            const int64_t d = m_frameQueue->frameDelay(static_cast<int64_t>(t));
            int stage = 0;
            if (m_options.isKeyLevel(level)) {
                stage = 1;
                if (sampleDue(t)) {
                    stage = 2;
                    const uint64_t now = nowMillis();
                    // Both meters close their windows at the same instant, so that the two rates
                    // can be compared.
                    m_inMeter.sample(now);
                    m_outMeter.sample(now);
                    m_inRate = m_inMeter.rate;
                    m_outRate = m_outMeter.rate;
                    m_estRate = estimate();
                    m_fps = m_inMeter.frameRate;
                    if (d > static_cast<int64_t>(m_bottom)) {
                        m_congested = true;
                    }
                    NAA_TRACE(traceStatistics,
                              NAA_UI_FMT "NL:%d:%u, In:%u, Out:%u, Est:%u, Fps:%u, Delay:%u, DC:%u\n", POLICY_UI,
                              m_congested ? 1 : 0, static_cast<unsigned>(m_netLevel), m_inRate, m_outRate, m_estRate,
                              m_fps, static_cast<uint32_t>(d), m_dropCount);
                    // Comes before dropping, so the encoder decision sees the drop count left by
                    // earlier frames.
                    if ((m_config.policy & (policyAdjustBitRate | policyAdjustFrameRate)) != 0) {
                        adjustEncoder(t, d);
                    }
                }
            }
            // Dropping waits for m_congested, set by a sampled delay above m_bottom or by a failed
            // reservation.
            if ((m_config.policy & policyDropFrame) != 0 && m_congested) {
                if (runDropMethod(d, level, stage) > 0) {
                    m_lastActionTime = t;
                }
            }
        }
        // Added after sampling, so this frame counts towards the next window.
        m_inMeter.add(n, nowMillis());
        if (m_frameQueue->reserveBufferSize(n, level) < 0) {
            m_congested = true;
            return -1;
        }
    }
    const int result = m_frameQueue->pushFrame(frame);
    if (!m_pushProc.empty()) {
        const UserInfo& ui = m_options.userInfo();
        m_pushProc(frame, &m_lockHelper, &ui);
    }
    return result;
}

// An installed pop procedure replaces the queue as the source. Both ways feed the output meter,
// without which the output rate would read too low and cause needless decreases. The traced values
// are copied so that the line is written after m_lock is released.
int CNAAPolicyImp::popFrame(MediaFramePtr& frame)
{
    int result = 0;
    int level = 0;
    uint32_t n = 0;
    int sequence = 0;
    {
        Ravud::CGuard guard(m_lock);
        if (!m_popProc.empty()) {
            result = m_popProc(frame);
            if (result < 0) {
                return -1;
            }
        } else {
            if (m_frameQueue == nullptr) {
                NAA_CHECK_FAILED("m_frameQueue != NULL");
                return -1;
            }
            if (m_frameQueue->popFrame(frame) != 0) {
                return -1;
            }
        }
        if (!frame) {
            return -1;
        }
        const int length = frame->length();
        n = length > 0 ? static_cast<uint32_t>(length) : 0u;
        m_outMeter.add(n, nowMillis());
        level = frame->getLevel();
        sequence = frame->getSequence();
    }
    NAA_TRACE(traceFrames, NAA_UI_FMT "pop level:%d, size:%u, seq:%d\n", POLICY_UI, level, n, sequence);
    return result;
}

// Unlike popFrame, bypasses the pop procedure and does not count towards the output rate.
int CNAAPolicyImp::getFrame(MediaFramePtr& frame)
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return -1;
    }
    return m_frameQueue->getFrame(frame);
}

void CNAAPolicyImp::setPopProc(PopProc proc)
{
    Ravud::CGuard guard(m_lock);
    // An installed procedure is not replaced: it must first be cleared with an empty one,
    // otherwise the call is silently ignored.
    if (!m_popProc.empty() && !proc.empty()) {
        return;
    }
    m_popProc = proc;
}

int CNAAPolicyImp::frameSize(int level)
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return -1;
    }
    return static_cast<int>(m_frameQueue->frameSize(level));
}

int CNAAPolicyImp::dataLength(int level)
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return -1;
    }
    return static_cast<int>(m_frameQueue->dataLength(level));
}

// Measures against the monotonic clock where pushFrame uses the frame's timestamp, so the two
// agree only if timestamps come from the same clock. Without a queue the answer is 0, not -1.
int64_t CNAAPolicyImp::frameDelay()
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return 0;
    }
    return m_frameQueue->frameDelay(static_cast<int64_t>(nowMillis()));
}

// Empties the queue and meters, and makes estimate ask for its id again. Configuration, strategy,
// drop count and network level are kept.
void CNAAPolicyImp::reset()
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return;
    }
    m_frameQueue->clear();
    m_inMeter.reset();
    m_outMeter.reset();
    m_estimatorId = -1;
}

// Accepted and ignored, without the last error that the base class would set.
void CNAAPolicyImp::setSpareProc(SpareProc) {}

// The pointer is only stored; the policy does not delete it.
void CNAAPolicyImp::setUserData(void* data)
{
    Ravud::CGuard guard(m_lock);
    m_userData = data;
}

void* CNAAPolicyImp::getUserData() { return m_userData; }

void CNAAPolicyImp::setShieldLevel(int level)
{
    Ravud::CGuard guard(m_lock);
    if (m_frameQueue == nullptr) {
        NAA_CHECK_FAILED("m_frameQueue != NULL");
        return;
    }
    m_frameQueue->setShieldLevel(level);
}

// The argument is ignored. The lock is held throughout, so the printed values belong together.
void CNAAPolicyImp::dump(int)
{
    Ravud::CGuard guard(m_lock);
    NAA_INFO(NAA_UI_FMT "%d:%d:%d:%d:%d:%d\n", POLICY_UI, static_cast<int>(m_config.policy), m_config.maxQueueDelay,
             m_config.threshold, m_config.statSlot, m_config.resumeSlot, static_cast<int>(m_config.role));
    NAA_INFO(NAA_UI_FMT "%d:%u:%d:%u:%u:%u:%u:%u:%u:%u:%u:%u:%u\n", POLICY_UI, m_bufferStrategy, m_fps, m_netLevel,
             m_inRate, m_outRate, m_estRate, m_low, m_bottom, m_medium, m_top, m_dropCount, m_dropLimit, m_retryCount);
    m_options.dump();
    if (m_frameQueue != nullptr) {
        m_frameQueue->dump();
    }
    if (m_encodeAdjust != nullptr) {
        m_encodeAdjust->dump();
    }
}

// param is read as unsigned values, so it must be aligned for them; paramSize is in bytes.
int CNAAPolicyImp::setAlgorithm(unsigned alg, unsigned state, const void* param, int paramSize)
{
    Ravud::CGuard guard(m_lock);
    const bool ok = m_options.setAlgorithm(static_cast<int>(alg), static_cast<int>(state),
                                           static_cast<const unsigned*>(param), paramSize);
    return ok ? 0 : -1;
}

int CNAAPolicyImp::enableAlgorithm(unsigned alg) { return setAlgorithm(alg, 1, nullptr, 0); }

// Gives the rates of the last sample, not live ones; they change only when pushFrame samples.
void CNAAPolicyImp::getRates(uint32_t& in, uint32_t& out)
{
    Ravud::CGuard guard(m_lock);
    in = m_inRate;
    out = m_outRate;
}

// Takes no lock; the manager calls it to find the group, also while the policy is being destroyed.
void CNAAPolicyImp::getUserInfo(UserInfo& info) { info = m_options.userInfo(); }

void CNAAPolicyImp::getConfig(NAAConfig& config)
{
    Ravud::CGuard guard(m_lock);
    config = m_config;
}

int CNAAPolicyImp::getFrameRate()
{
    Ravud::CGuard guard(m_lock);
    return static_cast<int>(m_fps);
}

// As with the pop procedure, an installed one must be cleared first, but here the refusal is
// reported with -1.
int CNAAPolicyImp::setPushProc(const PushProc& proc)
{
    Ravud::CGuard guard(m_lock);
    if (!m_pushProc.empty() && !proc.empty()) {
        return -1;
    }
    m_pushProc = proc;
    return 0;
}

// Values other than fluency and realtime are accepted and run the default drop method.
int CNAAPolicyImp::setBufferStrategy(int strategy)
{
    Ravud::CGuard guard(m_lock);
    m_bufferStrategy = strategy;
    selectDropMethod(strategy);
    return 0;
}

int CNAAPolicyImp::setNetInfoProc(const NetInfoProc& proc, bool attach)
{
    if (proc.empty()) {
        NAA_CHECK_FAILED("!proc.empty()");
        return -1;
    }
    Ravud::CGuard guard(m_lock);
    return attach ? m_netInfoProcs.attach(proc) : m_netInfoProcs.detach(proc);
}

// Entry for the manager's share, called with the manager's lock held. A configured maxDataLength
// takes precedence, and the result is then still 0.
int CNAAPolicyImp::adjustBufferSize(uint32_t bytes)
{
    Ravud::CGuard guard(m_lock);
    if (m_config.maxDataLength != 0 || m_frameQueue == nullptr) {
        return 0;
    }
    m_frameQueue->adjustBufferSize(bytes);
    return 0;
}

uint32_t CNAAPolicyImp::bufferCapacity()
{
    Ravud::CGuard guard(m_lock);
    return m_frameQueue != nullptr ? m_frameQueue->capacity() : 0u;
}

int CNAAPolicyImp::bufferStrategy()
{
    Ravud::CGuard guard(m_lock);
    return m_bufferStrategy;
}

bool CNAAPolicyImp::congested()
{
    Ravud::CGuard guard(m_lock);
    return m_congested;
}

// The level found by the last adjustEncoder run, so it stands still while neither encoder
// adjustment is enabled.
int CNAAPolicyImp::netLevel()
{
    Ravud::CGuard guard(m_lock);
    return m_netLevel;
}

uint32_t CNAAPolicyImp::dropCount()
{
    Ravud::CGuard guard(m_lock);
    return m_dropCount;
}

uint32_t CNAAPolicyImp::dropLimit()
{
    Ravud::CGuard guard(m_lock);
    return m_dropLimit;
}

uint32_t CNAAPolicyImp::retryCount()
{
    Ravud::CGuard guard(m_lock);
    return m_retryCount;
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
