// Fuzz inputs read as a mode byte and then records of a 16-bit little-endian
// length and that many bytes, as the stream-source targets feed them.
#ifndef QZ_FUZZ_RECORDS_H
#define QZ_FUZZ_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzRecords {
public:
    FuzzRecords(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    // The next record; false when the input holds no whole one more.
    bool next(std::string& out)
    {
        if (m_at + 2 > m_size) return false;
        const size_t n = m_data[m_at] | (m_data[m_at + 1] << 8);
        m_at += 2;
        if (n > m_size - m_at) return false;
        out.assign(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 1;  // after the mode byte
};

#endif
