// A bounds-checked reader over a byte buffer that it does not own, for the
// readers of outside bytes (containers, boxes, headers).
//
// It never reads past the end. A read that needs more bytes than remain reads
// nothing, yields 0 (or false) and sets a sticky error: every later read on
// the same reader fails as well, so a parser may read a whole record and check
// ok() once. Not shared between threads.
#ifndef INFRA_BYTE_READER_H
#define INFRA_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Korvex {
namespace Ravud {

// Unchecked loads for code that has made sure the bytes are there; outside
// bytes of unknown length go through CByteReader below.
inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t getBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t getBe64(const uint8_t* p) { return static_cast<uint64_t>(getBe32(p)) << 32 | getBe32(p + 4); }
inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

class CByteReader {
public:
    CByteReader() = default;
    // A null data reads as an empty buffer.
    CByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(data != nullptr ? size : 0) {}

    bool ok() const { return !m_failed; }
    bool failed() const { return m_failed; }
    size_t size() const { return m_size; }
    size_t position() const { return m_pos; }
    // Bytes left; 0 once the reader failed.
    size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
    // The next unread byte; null when nothing remains.
    const uint8_t* current() const { return remaining() > 0 ? m_data + m_pos : nullptr; }

    uint8_t u8() { return static_cast<uint8_t>(be(1)); }
    uint16_t be16() { return static_cast<uint16_t>(be(2)); }
    uint32_t be24() { return static_cast<uint32_t>(be(3)); }
    uint32_t be32() { return static_cast<uint32_t>(be(4)); }
    uint64_t be64() { return be(8); }
    uint16_t le16() { return static_cast<uint16_t>(le(2)); }
    uint32_t le24() { return static_cast<uint32_t>(le(3)); }
    uint32_t le32() { return static_cast<uint32_t>(le(4)); }
    uint64_t le64() { return le(8); }

    // The next byte or big-endian 32-bit value without moving; 0 and no error
    // when too few bytes remain (a peek decides, it does not consume).
    uint8_t peekU8() const { return remaining() >= 1 ? m_data[m_pos] : 0; }
    uint32_t peekBe32() const
    {
        if (remaining() < 4) {
            return 0;
        }
        return getBe32(m_data + m_pos);
    }

    // Moves over n bytes.
    bool skip(size_t n)
    {
        if (!reserve(n)) {
            return false;
        }
        m_pos += n;
        return true;
    }
    // Copies the next n bytes into out (which holds n bytes).
    bool read(void* out, size_t n)
    {
        if (!reserve(n)) {
            return false;
        }
        if (n > 0) {
            std::memcpy(out, m_data + m_pos, n);
        }
        m_pos += n;
        return true;
    }
    // The next n bytes in place, and moves over them; null when fewer remain
    // (or n is 0).
    const uint8_t* take(size_t n)
    {
        if (!reserve(n) || n == 0) {
            return nullptr;
        }
        const uint8_t* p = m_data + m_pos;
        m_pos += n;
        return p;
    }
    // A reader over the next n bytes, and moves over them here. When fewer
    // remain, both this reader and the returned one have failed.
    CByteReader sub(size_t n)
    {
        if (!reserve(n)) {
            CByteReader none;
            none.m_failed = true;
            return none;
        }
        CByteReader r(m_data + m_pos, n);
        m_pos += n;
        return r;
    }

private:
    // Whether n more bytes may be read; sets the error when not.
    bool reserve(size_t n)
    {
        if (m_failed || n > m_size - m_pos) {
            m_failed = true;
            return false;
        }
        return true;
    }
    uint64_t be(size_t n)
    {
        if (!reserve(n)) {
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            v = (v << 8) | m_data[m_pos + i];
        }
        m_pos += n;
        return v;
    }
    uint64_t le(size_t n)
    {
        if (!reserve(n)) {
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) {
            v = (v << 8) | m_data[m_pos + i];
        }
        m_pos += n;
        return v;
    }

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    bool m_failed = false;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
