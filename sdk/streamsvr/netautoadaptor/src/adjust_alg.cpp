/*
 * Works out an encoder's next bit rate and frame rate from a given bandwidth, one decision per
 * call. The bit-rate class picks a target, clamps it to its range and answers whether the caller's
 * format was changed, needs no change or is already at the bound. What a decrease records (rate
 * history, step, previous rate) steers the increases after it, and the optional algorithms are
 * read from m_options at each decision. The frame-rate class does not judge the bandwidth itself:
 * its brother adjusts the format first, and the frame rate then takes the same percentage of its
 * own range.
 */
#include "netautoadaptor/adjust_alg.h"

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

#define ALG_UI NAA_UI_ARGS(this, m_options->userInfo())

// Place of m_cur within its range in percent: 1500 between 500 and 2500 gives 1000 * 100 / 2000 =
// 50. At or below the minimum, or with an empty range, the result is 0 and nothing is divided.
int CAdjustAlg::fidelity()
{
    if (m_cur > m_min && m_max - m_min != 0) {
        return static_cast<int>((m_cur - m_min) * 100u / (m_max - m_min));
    }
    return 0;
}

bool CBPSAdjustAlg::init(const VideoFmtArgs& min, const VideoFmtArgs& max)
{
    m_min = min.BitRate;
    m_max = m_cur = max.BitRate;
    return true;
}

// Unlike init this leaves m_cur alone, so it may lie outside the new range until a later decision
// or restore.
bool CBPSAdjustAlg::update(const VideoFmtArgs& min, const VideoFmtArgs& max)
{
    m_min = min.BitRate;
    m_max = max.BitRate;
    return true;
}

int CBPSAdjustAlg::restore(VideoFmtArgs& fmt)
{
    m_cur = m_max.load();
    if (fmt.BitRate == m_max) {
        return adjustNoChange;
    }
    fmt.BitRate = m_max;
    return adjustApply;
}

// Held to 1..10, so the step divisions cannot divide by zero.
uint32_t CBPSAdjustAlg::divisor() const
{
    const uint32_t d = m_options->lineAdjustDivisor();
    return d < 1 ? 1u : (d > 10 ? 10u : d);
}

int CBPSAdjustAlg::decrease(unsigned bandwidth, VideoFmtArgs& fmt)
{
    const uint32_t given = fmt.BitRate;
    if (m_cur <= m_min && given <= m_min) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT "decrease failed, original:%u, cur:%u, min:%u\n", ALG_UI, given, m_cur.load(), m_min.load());
        return adjustAtBound;
    }
    // Aims at 31/32 of the bandwidth, slightly below it: 1024 gives 992.
    uint32_t target = (bandwidth * 32u - bandwidth) >> 5;
    if (target < m_min) {
        target = m_min;
    } else if (target > m_max) {
        target = m_max;
    }
    if (target >= given) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT "decrease failed, original:%u, target:%u\n", ALG_UI, given, target);
        m_cur = target;
        return adjustNoChange;
    }
    if (m_options->enabled(ALG_PATH_MEMORY)) {
        // Only a rate below the last entry is pushed, so the list falls towards its back and
        // increase climbs it from the lowest. At full depth the newest entry makes way and the
        // higher ones stay.
        if (m_history.empty() || m_cur < m_history.back()) {
            if (m_history.size() >= m_options->pathMemoryDepth()) {
                m_history.pop_back();
            }
            m_history.push_back(m_cur);
        }
    } else if (m_options->enabled(6)) {
        // With m_cur 1040, bandwidth 1024 and target 992, 16 < 32 makes the step the whole drop of
        // 48. From 2000 the drop is 1008, and divisor 2 gives 505.
        if (m_cur - bandwidth < bandwidth - target) {
            m_step = m_cur - target;
        } else {
            m_step = (m_cur - target) / divisor() + 1u;
        }
    } else if (m_options->enabled(ALG_LINEADJUST)) {
        m_step = (m_max - target) / divisor() + 1u;
    }
    m_lastCur = m_cur;
    m_cur = target;
    m_incCount = 0;
    fmt.BitRate = target;
    return adjustApply;
}

int CBPSAdjustAlg::increase(unsigned bandwidth, VideoFmtArgs& fmt)
{
    const uint32_t given = fmt.BitRate;
    if (m_cur >= m_max && given >= m_max) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT "increase failed, original:%u, cur:%u, max:%u\n", ALG_UI, given, m_cur.load(), m_max.load());
        return adjustAtBound;
    }
    ++m_incCount;
    uint32_t target;
    if (m_options->enabled(ALG_PATH_MEMORY)) {
        if (m_history.empty()) {
            target = m_max;
        } else {
            target = m_history.back();
            m_history.pop_back();
        }
    } else if (m_options->enabled(6)) {
        // Once the given rate is back at the level before the last decrease, the step becomes a
        // share of what remains up to the maximum.
        if (given >= m_lastCur) {
            m_step = (m_max - m_lastCur) / divisor() + 1u;
        }
        target = m_cur + m_step;
    } else if (m_options->enabled(ALG_LINEADJUST)) {
        target = m_cur + m_step;
    } else if (m_options->enabled(ALG_ESTBW_TCP)) {
        target = bandwidth;
    } else if (m_options->enabled(1)) {
        target = m_cur + (m_max - m_min) / 50u + (m_max - m_cur) / 5u;
    } else {
        // Successive increases accelerate, as the count restarts only when a decrease applies. In
        // the range 500..2500, a first call from 1000 adds 40 + 300 to reach 1340; the second adds
        // 2 * (40 + 232) to reach 1884. One call can at most double the rate.
        target = m_cur + m_incCount * ((m_max - m_min) / 50u + (m_max - m_cur) / 5u);
        if (target >= 2u * m_cur) {
            target = 2u * m_cur;
        }
    }
    if (target < m_min) {
        target = m_min;
    } else if (target > m_max) {
        target = m_max;
    }
    if (target <= given) {
        NAA_TRACE(traceAdjust, NAA_UI_FMT "increase failed, original:%u, target:%u\n", ALG_UI, given, target);
        m_cur = target;
        return adjustNoChange;
    }
    m_cur = target;
    fmt.BitRate = target;
    return adjustApply;
}

bool CFPSAdjustAlg::hasBrother() const
{
    if (m_brother == nullptr) {
        NAA_CHECK_FAILED("m_brother != NULL");
        return false;
    }
    return true;
}

bool CFPSAdjustAlg::init(const VideoFmtArgs& min, const VideoFmtArgs& max)
{
    if (!hasBrother()) {
        return false;
    }
    m_min = min.FPS;
    m_max = m_cur = max.FPS;
    return m_brother->init(min, max);
}

bool CFPSAdjustAlg::update(const VideoFmtArgs& min, const VideoFmtArgs& max)
{
    if (!hasBrother()) {
        return false;
    }
    m_min = min.FPS;
    m_max = max.FPS;
    return m_brother->update(min, max);
}

int CFPSAdjustAlg::followBrother(int brotherResult, bool up, VideoFmtArgs& fmt)
{
    if (brotherResult != adjustApply) {
        return brotherResult;
    }
    const int f = m_brother->fidelity();
    if (f < 1 || f > 100) {
        return adjustApply;
    }
    // For a range of 5..25 and a fidelity of 50 this gives 5 + 20 * 50 / 100 = 15.
    uint32_t fps = m_min + (m_max - m_min) * static_cast<uint32_t>(f) / 100u;
    if (up && fps > m_max) {
        fps = m_max;
    }
    if (!up && fps < m_min) {
        fps = m_min;
    }
    fmt.FPS = m_cur = fps;
    return adjustApply;
}

int CFPSAdjustAlg::increase(unsigned bandwidth, VideoFmtArgs& fmt)
{
    if (!hasBrother()) {
        return adjustAtBound;
    }
    return followBrother(m_brother->increase(bandwidth, fmt), true, fmt);
}

int CFPSAdjustAlg::decrease(unsigned bandwidth, VideoFmtArgs& fmt)
{
    if (!hasBrother()) {
        return adjustAtBound;
    }
    return followBrother(m_brother->decrease(bandwidth, fmt), false, fmt);
}

int CFPSAdjustAlg::restore(VideoFmtArgs& fmt)
{
    if (!hasBrother()) {
        return adjustAtBound;
    }
    const int r = m_brother->restore(fmt);
    m_cur = m_max.load();
    return r;
}

int CFPSAdjustAlg::fidelity()
{
    if (!hasBrother()) {
        return 100;
    }
    return m_brother->fidelity();
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
