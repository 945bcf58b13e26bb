// Bit strings for the tests of the bit, header and stream readers: fields
// most significant bit first, Exp-Golomb codes and a NAL unit's trailing bits.
#ifndef TESTSUPPORT_BIT_WRITER_H
#define TESTSUPPORT_BIT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testsupport {

class BitWriter {
public:
    // The low n bits of v; bits above the 64th are zeros.
    BitWriter& bits(uint64_t v, unsigned n)
    {
        for (unsigned i = n; i-- > 0;) {
            put(i < 64 ? (v >> i) & 1 : 0);
        }
        return *this;
    }
    BitWriter& ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        unsigned n = 0;
        while ((x >> n) > 1) {
            ++n;
        }
        bits(0, n);
        return bits(x, n + 1);
    }
    BitWriter& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    BitWriter& bytes(std::initializer_list<uint8_t> b)
    {
        for (uint8_t x : b) {
            bits(x, 8);
        }
        return *this;
    }
    // The stop bit and zeros of a NAL unit's end.
    BitWriter& trailing()
    {
        put(1);
        return align();
    }
    BitWriter& align()
    {
        while (m_count % 8 != 0) {
            put(0);
        }
        return *this;
    }
    size_t bitCount() const { return m_count; }
    std::vector<uint8_t> data() const { return m_bytes; }

private:
    void put(unsigned b)
    {
        if (m_count % 8 == 0) {
            m_bytes.push_back(0);
        }
        if (b != 0) {
            m_bytes.back() |= uint8_t(0x80 >> (m_count % 8));
        }
        ++m_count;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_count = 0;
};

}  // namespace testsupport

#endif
