// The algorithms that turn a bandwidth estimate into new encoder settings
// within the encoder's range: CBPSAdjustAlg moves the bit rate,
// CFPSAdjustAlg wraps one and moves the frame rate in proportion. Unsigned
// 32-bit arithmetic throughout (sums and products wrap). No lock: the
// adjuster keeps calls from overlapping.
#ifndef NETAUTOADAPTOR_ADJUST_ALG_H
#define NETAUTOADAPTOR_ADJUST_ALG_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "netautoadaptor/shared_options.h"
#include "netautoadaptor/video_fmt.h"

namespace Korvex {
namespace NetAutoAdaptor {

// Results of increase, decrease and restore.
enum { adjustApply = 0, adjustNoChange = 1, adjustAtBound = 2 };

class CAdjustAlg {
public:
    explicit CAdjustAlg(CSharedOptions* options) : m_options(options) {}
    virtual ~CAdjustAlg() {}
    virtual bool init(const VideoFmtArgs& min, const VideoFmtArgs& max) = 0;
    virtual int increase(unsigned bandwidth, VideoFmtArgs& fmt) = 0;
    virtual int decrease(unsigned bandwidth, VideoFmtArgs& fmt) = 0;
    virtual int restore(VideoFmtArgs& fmt) = 0;
    virtual bool update(const VideoFmtArgs& min, const VideoFmtArgs& max) = 0;
    // Where the current value stands in the range, 0..100.
    virtual int fidelity();

    uint32_t minValue() const { return m_min; }
    uint32_t maxValue() const { return m_max; }
    uint32_t current() const { return m_cur; }

protected:
    CSharedOptions* m_options;
    // Atomic words: other adjusters' fidelity is read by the group
    // manager's worker while the owner may restore.
    std::atomic<uint32_t> m_min{0};
    std::atomic<uint32_t> m_max{0};
    std::atomic<uint32_t> m_cur{0};
};

class CBPSAdjustAlg : public CAdjustAlg {
public:
    explicit CBPSAdjustAlg(CSharedOptions* options) : CAdjustAlg(options) {}
    bool init(const VideoFmtArgs& min, const VideoFmtArgs& max) override;
    int increase(unsigned bandwidth, VideoFmtArgs& fmt) override;
    int decrease(unsigned bandwidth, VideoFmtArgs& fmt) override;
    int restore(VideoFmtArgs& fmt) override;
    bool update(const VideoFmtArgs& min, const VideoFmtArgs& max) override;

    uint32_t step() const { return m_step; }
    uint32_t lastCur() const { return m_lastCur; }
    uint32_t incCount() const { return m_incCount; }
    const std::vector<uint32_t>& history() const { return m_history; }

private:
    uint32_t divisor() const;

    uint32_t m_step = 0;
    uint32_t m_lastCur = 0;
    uint32_t m_incCount = 0;
    std::vector<uint32_t> m_history;
};

// Owns its brother (may be null: every operation then fails).
class CFPSAdjustAlg : public CAdjustAlg {
public:
    CFPSAdjustAlg(CSharedOptions* options, CAdjustAlg* brother) : CAdjustAlg(options), m_brother(brother) {}
    ~CFPSAdjustAlg() override { delete m_brother; }
    bool init(const VideoFmtArgs& min, const VideoFmtArgs& max) override;
    int increase(unsigned bandwidth, VideoFmtArgs& fmt) override;
    int decrease(unsigned bandwidth, VideoFmtArgs& fmt) override;
    int restore(VideoFmtArgs& fmt) override;
    bool update(const VideoFmtArgs& min, const VideoFmtArgs& max) override;
    int fidelity() override;

private:
    bool hasBrother() const;
    // After the brother moved (its result given): the rate at its fidelity
    // between min and max, kept within the bound on the side moved to.
    int followBrother(int brotherResult, bool up, VideoFmtArgs& fmt);
    CAdjustAlg* m_brother;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
