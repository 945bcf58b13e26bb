/*
 * Holds the settings that steer the adaptation: default configuration, log level, and a 64-bit
 * mask of algorithm switches with their parameters. setAlgorithm() checks and stores a parameter
 * before it changes the matching bit, and the query methods read the mask back. The values are
 * relaxed atomics, so readers take no lock but may see a parameter and its bit change at different
 * moments.
 */
#include "netautoadaptor/shared_options.h"

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

std::atomic<uint32_t> LogLevel{0x11};

// Fields not named here start at zero. The delay, threshold and slot values are milliseconds, so a
// queue may lag by 8 seconds.
NAAConfig defaultNAAConfig()
{
    NAAConfig c{};
    c.policy = policyDropFrame;
    c.maxQueueDelay = 8000;
    c.maxDataLength = 0;
    c.threshold = 2000;
    c.statSlot = 2000;
    c.resumeSlot = 20000;
    c.role = 0;
    return c;
}

CSharedOptions::CSharedOptions(const UserInfo& identity) : m_identity(identity) {}

bool CSharedOptions::enabled(int alg) const
{
    // Checked first because shifting a 64-bit value by a negative count or by 64 and more is
    // undefined.
    if (alg < 0 || alg >= 64) {
        return false;
    }
    return (algorithms() >> alg) & 1u;
}

// With ALG_LGOP_REFI on and its parameter set to 3, frames of level 3 count as key frames besides
// those of levelKey.
bool CSharedOptions::isKeyLevel(int level) const
{
    return level == levelKey || (enabled(ALG_LGOP_REFI) && static_cast<uint32_t>(level) == lgopRefLevel());
}

// Character i stands for algorithm i, so the lowest number is on the left: with only number 3
// enabled the text is 0001 followed by sixty zeros.
std::string CSharedOptions::algorithmText() const
{
    const uint64_t set = algorithms();
    std::string text(64, '0');
    for (int i = 0; i < 64; ++i) {
        if ((set >> i) & 1u) {
            text[static_cast<size_t>(i)] = '1';
        }
    }
    return text;
}

// A positive state sets the bit and any other clears it, but a parameter is read only when state
// is exactly 1. State 2 therefore enables an algorithm without one. When false is returned,
// neither mask nor parameters have changed.
bool CSharedOptions::setAlgorithm(int alg, int state, const unsigned* param, int paramSize)
{
    // Negative numbers pass here and end in the default case of the switch, before the shift
    // further down.
    if (alg >= 64) {
        NAA_WARN(NAA_UI_FMT "Invalid alg:%d.\n", NAA_UI_ARGS(this, m_identity), alg);
        return false;
    }
    const char* name = nullptr;  // the numbers that take a parameter
    switch (alg) {
    case 1: case 2: case 4: case 6: case 8:
        break;
    case ALG_ESTBW_TCP: name = "ALG_ESTBW_TCP"; break;
    case ALG_PATH_MEMORY: name = "ALG_PATH_MEMORY"; break;
    case ALG_MIN_BITRATE_RATIO: name = "ALG_MIN_BITRATE_RATIO"; break;
    case ALG_LINEADJUST: name = "ALG_LINEADJUST"; break;
    case ALG_LGOP_REFI: name = "ALG_LGOP_REFI"; break;
    default:
        NAA_WARN(NAA_UI_FMT "Unsupported alg:%d.\n", NAA_UI_ARGS(this, m_identity), alg);
        return false;
    }
    if (state == 1 && name != nullptr) {
        if (param == nullptr || paramSize != 4) {
            NAA_WARN(NAA_UI_FMT "%s Param error.\n", NAA_UI_ARGS(this, m_identity), name);
            return false;
        }
        const unsigned value = *param;
        switch (alg) {
        case ALG_ESTBW_TCP:
            m_estimatorId.store(value, std::memory_order_relaxed);
            break;
        case ALG_PATH_MEMORY:
            // A depth of 0 selects 10.
            m_pathMemory.store(value == 0 ? 10u : value, std::memory_order_relaxed);
            break;
        case ALG_MIN_BITRATE_RATIO:
            if (value < 1 || value > 99) {
                NAA_WARN(NAA_UI_FMT "ALG_MIN_BITRATE_RATIO Param error, arg:%u.\n", NAA_UI_ARGS(this, m_identity),
                         value);
                return false;
            }
            m_minRatio.store(value, std::memory_order_relaxed);
            break;
        case ALG_LINEADJUST:
            m_lineAdjust.store(value, std::memory_order_relaxed);
            break;
        case ALG_LGOP_REFI:
            if (value < 2 || value > 10) {
                NAA_WARN(NAA_UI_FMT "ALG_LGOP_REFI Param error, arg:%u.\n", NAA_UI_ARGS(this, m_identity), value);
                return false;
            }
            m_lgopRef.store(value, std::memory_order_relaxed);
            break;
        default:
            break;
        }
    } else if (alg == ALG_ESTBW_TCP) {
        // Any state other than 1 puts the estimator back to 0, even one that enables the
        // algorithm.
        m_estimatorId.store(0, std::memory_order_relaxed);
    }
    const uint64_t bit = uint64_t(1) << alg;
    if (state > 0) {
        m_algorithms.fetch_or(bit, std::memory_order_relaxed);
    } else {
        m_algorithms.fetch_and(~bit, std::memory_order_relaxed);
    }
    NAA_TRACE(traceConfig, NAA_UI_FMT "Alg:%d, State:%d, Algorithm:%s\n", NAA_UI_ARGS(this, m_identity), alg, state,
              algorithmText().c_str());
    return true;
}

void CSharedOptions::dump() const
{
    NAA_INFO(NAA_UI_FMT "Algorithm:%s, %u:%u:%u:%u:%u:%u\n", NAA_UI_ARGS(this, m_identity), algorithmText().c_str(),
             estimatorId(), lineAdjustDivisor(), pathMemoryDepth(), lgopRefLevel(), alg8Level(), minBitrateRatio());
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
