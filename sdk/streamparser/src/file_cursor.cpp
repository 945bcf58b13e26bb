/*
 * Keeps its own count of the position in a file object and builds the fixed-width readers on one
 * guarded Read, moving the count only by the bytes read or the offset skipped.
 */
#include "streamparser/file_cursor.h"

namespace Korvex {
namespace StreamParser {

uint64_t CSPFileCursor::ReadLittleEndian(int bytes)
{
    uint8_t b[8] = {};
    // A short read gives 0, which a caller cannot tell from a stored zero by the value alone.
    if (Read(b, bytes) != bytes) {
        return 0;
    }
    uint64_t value = 0;
    // Starts from the last byte, so the bytes 34 12 give 0x12 and then 0x1234 on a host of either
    // byte order.
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | b[i];
    }
    return value;
}

uint8_t CSPFileCursor::ReadU8() { return static_cast<uint8_t>(ReadLittleEndian(1)); }
uint16_t CSPFileCursor::ReadU16() { return static_cast<uint16_t>(ReadLittleEndian(2)); }
uint32_t CSPFileCursor::ReadU32() { return static_cast<uint32_t>(ReadLittleEndian(4)); }
uint64_t CSPFileCursor::ReadU64() { return ReadLittleEndian(8); }

int64_t CSPFileCursor::Read(void* buffer, int64_t length)
{
    if (!m_file || buffer == nullptr || length <= 0) {
        return 0;
    }
    const int64_t n = m_file->Read(buffer, length);
    if (n <= 0) {
        return 0;
    }
    m_position += n;
    return n;
}

bool CSPFileCursor::Skip(int64_t offset)
{
    if (!m_file || !m_file->Seek(offset, 1)) {
        return false;
    }
    m_position += offset;
    return true;
}

bool CSPFileCursor::SeekToEnd()
{
    if (!m_file || !m_file->Seek(0, 2)) {
        return false;
    }
    m_position = m_file->GetSize();
    return true;
}

}  // namespace StreamParser
}  // namespace Korvex
