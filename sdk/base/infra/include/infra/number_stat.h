// Minimum, maximum, average and deviation of a series of values.
#ifndef INFRA_NUMBER_STAT_H
#define INFRA_NUMBER_STAT_H

#include <cmath>

namespace Korvex {
namespace Utils {

// Folds each value into running sums, extremes and a count without storing it, so memory use stays
// constant however long the series. The getters work from these totals on demand, and reset starts
// a new series.
class CNumberStat {
public:
    CNumberStat() { reset(); }
    virtual ~CNumberStat() {}

    void put(float value)
    {
        m_sum += value;
        m_sumSquares += static_cast<double>(value) * value;
        if (value > m_max) {
            m_max = value;
        }
        if (value < m_min) {
            m_min = value;
        }
        ++m_count;
    }
    float getMin() const { return m_min; }
    float getMax() const { return m_max; }
    // 0 while empty.
    float getAvg() const { return m_count == 0 ? 0.0f : m_sum / static_cast<float>(m_count); }
    // 0 while empty; rounding never makes it NaN.
    float getDev() const
    {
        if (m_count == 0) {
            return 0.0f;
        }
        const double avg = getAvg();
        // Mean of the squares less the square of the mean: 2 and 4 give 20 / 2 - 3 * 3 = 1, a
        // deviation of 1.
        const double v = m_sumSquares / m_count - avg * avg;
        return v > 0 ? static_cast<float>(std::sqrt(v)) : 0.0f;
    }
    int getCount() const { return m_count; }
    void reset()
    {
        m_max = 0.0f;
        // getMin returns this start value until a smaller one is put.
        m_min = 4294967296.0f;
        m_sum = 0.0f;
        m_sumSquares = 0.0;
        m_count = 0;
    }

private:
    float m_max;
    float m_min;
    float m_sum;
    double m_sumSquares;
    int m_count;
};

}  // namespace Utils
}  // namespace Korvex

#endif
