// The frame records of a packager fuzz input after its first byte: each a
// control byte, a 16-bit big-endian length and that many payload bytes
// (fewer at the end of the input).
#ifndef FUZZ_PACKAGE_FRAMES_H
#define FUZZ_PACKAGE_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streampackage_base/package_records.h"

class PackageFrames {
public:
    PackageFrames(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // The next record's control byte and a frame of its payload (no data for
    // an empty one); false after the last record.
    bool next(uint8_t* control, Korvex::StreamPackage::SGFrameInfo* frame)
    {
        if (m_at + 3 > m_size) {
            return false;
        }
        *control = m_data[m_at];
        const size_t length = (size_t(m_data[m_at + 1]) << 8) | m_data[m_at + 2];
        m_at += 3;
        const size_t n = length < m_size - m_at ? length : m_size - m_at;
        // A new buffer of the payload's exact size, so that any read past
        // its end is caught.
        m_payload = std::vector<uint8_t>(m_data + m_at, m_data + m_at + n);
        m_at += n;
        *frame = {};
        frame->size = Korvex::StreamPackage::SG_FRAME_INFO_SIZE;
        frame->data = m_payload.empty() ? nullptr : m_payload.data();
        frame->length = static_cast<uint32_t>(m_payload.size());
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 1;
    std::vector<uint8_t> m_payload;
};

#endif
