// A bounded bit reader, most significant bit first, with Exp-Golomb codes:
// the one under every codec header parser. It never reads past the end of its
// buffer: a read that would go past the end yields 0 and marks the reader
// overrun, and the parsers fail once they see the mark. Not shared between
// threads.
#ifndef INFRA_BIT_READER_H
#define INFRA_BIT_READER_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Ravud {

// The n bits (0 to 32) that start pos bits into data, which holds sizeBits
// bits, most significant first. Bits at or past sizeBits read as zero and
// no byte past the one holding the last bit is touched; a null data reads
// as zeros. The bit extraction under every bit reader of the kit.
inline uint32_t peekBits(const uint8_t* data, uint64_t sizeBits, uint64_t pos, unsigned n)
{
    if (n == 0 || n > 32 || data == nullptr || pos >= sizeBits) {
        return 0;
    }
    // The five bytes from pos's byte hold any 32 bits after it.
    const uint64_t first = pos >> 3;
    uint64_t window = 0;
    for (uint64_t at = first; at < first + 5; ++at) {
        window = (window << 8) | (at < (sizeBits + 7) / 8 ? data[at] : 0u);
    }
    const unsigned shift = static_cast<unsigned>(pos & 7);
    uint64_t value = (window >> (40 - shift - n)) & ((uint64_t(1) << n) - 1);
    if (pos + n > sizeBits) {
        value &= ~((uint64_t(1) << (pos + n - sizeBits)) - 1);  // the bits past the end
    }
    return static_cast<uint32_t>(value);
}

class CBitReader {
public:
    CBitReader(const uint8_t* data, size_t size) : m_data(data), m_sizeBits(data ? size * 8 : 0) {}

    bool overrun() const { return m_overrun; }
    size_t position() const { return m_pos; }
    size_t bitsLeft() const { return m_sizeBits - m_pos; }
    bool byteAligned() const { return (m_pos & 7) == 0; }
    // Exp-Golomb codes with 32 or more leading zeros read since construction.
    unsigned zeroCodes() const { return m_zeroCodes; }

    // Up to 32 bits, most significant first.
    uint32_t bits(unsigned n) {
        if (n == 0) return 0;
        if (n > 32 || n > bitsLeft()) {
            fail();
            return 0;
        }
        const uint32_t v = peekBits(m_data, m_sizeBits, m_pos, n);
        m_pos += n;
        return v;
    }
    uint32_t bit() { return bits(1); }
    bool flag() { return bits(1) != 0; }

    // The next n bits (up to 32) without moving; 0 and overrun past the end.
    uint32_t peek(unsigned n) {
        size_t pos = m_pos;
        uint32_t v = bits(n);
        if (!m_overrun) m_pos = pos;
        return v;
    }

    void skip(uint64_t n) {
        if (n > bitsLeft()) {
            fail();
            return;
        }
        m_pos += static_cast<size_t>(n);
    }

    void alignToByte() { skip((8 - (m_pos & 7)) & 7); }

    // Unsigned Exp-Golomb. A code whose leading zeros run to 32 or more
    // yields 0 (counted in zeroCodes()).
    uint32_t ue() {
        unsigned zeros = 0;
        while (true) {
            if (bitsLeft() == 0) {
                fail();
                return 0;
            }
            if (bit()) break;
            if (++zeros >= 32) {
                ++m_zeroCodes;
                return 0;
            }
        }
        uint32_t rest = bits(zeros);
        if (m_overrun) return 0;
        return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + rest);
    }

    // Signed Exp-Golomb.
    int32_t se() {
        uint32_t k = ue();
        int64_t v = (k & 1) ? (int64_t(k) + 1) / 2 : -(int64_t(k) / 2);
        return static_cast<int32_t>(v);
    }

private:
    void fail() {
        m_overrun = true;
        m_pos = m_sizeBits;
    }

    const uint8_t* m_data;
    size_t m_sizeBits;
    size_t m_pos = 0;
    bool m_overrun = false;
    unsigned m_zeroCodes = 0;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
