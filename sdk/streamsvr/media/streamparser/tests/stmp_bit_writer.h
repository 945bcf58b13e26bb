// Builds bit strings for the header reader tests.
#ifndef STREAMSVR_STREAMPARSER_TESTS_STMP_BIT_WRITER_H
#define STREAMSVR_STREAMPARSER_TESTS_STMP_BIT_WRITER_H

#include <cstdint>
#include <memory>
#include <vector>

namespace stmp_test {

class BitWriter {
public:
    BitWriter& bits(uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) put(i < 64 ? (v >> i) & 1 : 0);
        return *this;
    }
    BitWriter& ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        unsigned n = 0;
        while ((x >> n) > 1) ++n;
        bits(0, n);
        return bits(x, n + 1);
    }
    BitWriter& se(int32_t v) { return ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    BitWriter& bytes(std::initializer_list<uint8_t> b) {
        for (uint8_t x : b) bits(x, 8);
        return *this;
    }
    // Pads with a stop bit and zeros, as a NAL unit's trailing bits.
    BitWriter& trailing() {
        put(1);
        while (m_count % 8) put(0);
        return *this;
    }
    BitWriter& align() {
        while (m_count % 8) put(0);
        return *this;
    }
    size_t bitCount() const { return m_count; }
    std::vector<uint8_t> data() const { return m_bytes; }

private:
    void put(unsigned b) {
        if (m_count % 8 == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80 >> (m_count % 8));
        ++m_count;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_count = 0;
};

// An exact-size heap copy, so AddressSanitizer sees any read past the end.
struct ExactBuffer {
    explicit ExactBuffer(const std::vector<uint8_t>& v, size_t len)
        : size(len), bytes(new uint8_t[len ? len : 1]) {
        std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(len), bytes.get());
    }
    explicit ExactBuffer(const std::vector<uint8_t>& v) : ExactBuffer(v, v.size()) {}
    const uint8_t* data() const { return bytes.get(); }
    int32_t len() const { return static_cast<int32_t>(size); }
    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
};

}  // namespace stmp_test

#endif
