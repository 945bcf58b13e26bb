/*
 * Implements the output buffer, the byte writers, the clock readings and the checksums that the
 * container writers build on. Writers return their byte count, so a caller can add it to its
 * position; the 64-bit ones are made of two 32-bit writes, and both descriptor forms share one
 * loop. The buffer keeps its storage in the C heap so that it can be resized in place, and
 * checksums are delegated to the stream parser's helpers. Only the buffer holds state between
 * calls.
 */
#include "streampackage_base/writer_helpers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "infra/clock.h"
#include "streamparser/parser_helpers.h"

namespace Korvex {
namespace StreamPackage {

// The old contents are gone even when the allocation fails, and any pointer from data() is no
// longer valid.
int SGBuffer::reserve(uint32_t n)
{
    release();
    if (n == 0) {
        return SG_OK;
    }
    m_data = static_cast<uint8_t*>(std::calloc(n, 1));
    if (m_data == nullptr) {
        return SG_NO_MEMORY;
    }
    m_capacity = n;
    return SG_OK;
}

// On failure the buffer is unchanged. The data must not point into this buffer, since growing may
// move the storage.
int SGBuffer::append(const void* data, uint32_t n)
{
    if (data == nullptr) {
        return SG_NULL_DATA;
    }
    if (n == 0) {
        return SG_OK;
    }
    // Summed in 64 bits so that a total beyond 32 bits is refused instead of wrapping.
    const uint64_t need = static_cast<uint64_t>(m_length) + n;
    if (need > UINT32_MAX) {
        return SG_NO_MEMORY;
    }
    if (m_data == nullptr || m_capacity < need) {
        uint64_t capacity = m_data == nullptr ? 0 : m_capacity;
        // Growth starts from the present capacity. An empty buffer needing 300000 bytes goes
        // 16384, 32768, 65536, 131072, 262144 and then 327680.
        while (capacity < need) {
            if (capacity == 0) {
                capacity = 16384;
            } else if (capacity > 256000) {
                capacity += 65536;
            } else {
                capacity *= 2;
            }
        }
        // The cap cannot fall below need, which was already checked against the same limit.
        if (capacity > UINT32_MAX) {
            capacity = UINT32_MAX;
        }
        // The result is held apart because a failed realloc leaves the old block valid and still
        // owned by m_data.
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(m_data, capacity));
        if (grown == nullptr) {
            return SG_NO_MEMORY;
        }
        m_data = grown;
        m_capacity = static_cast<uint32_t>(capacity);
    }
    std::memcpy(m_data + m_length, data, n);
    m_length += n;
    return SG_OK;
}

int SGBuffer::appendWithin(const void* data, uint32_t n)
{
    if (data == nullptr) {
        return SG_NULL_DATA;
    }
    if (static_cast<uint64_t>(m_length) + n > m_capacity) {
        return SG_NO_MEMORY;
    }
    // With n 0 the storage may still be null, so the copy is skipped.
    if (n != 0) {
        std::memcpy(m_data + m_length, data, n);
        m_length += n;
    }
    return SG_OK;
}

// Resetting every field makes a second release harmless, and a later append starts afresh.
void SGBuffer::release()
{
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_length = 0;
}

uint32_t writeU8(uint8_t* destination, uint8_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    destination[0] = value;
    return 1;
}

uint32_t writeU16LE(uint8_t* destination, uint16_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    destination[0] = static_cast<uint8_t>(value);
    destination[1] = static_cast<uint8_t>(value >> 8);
    return 2;
}

uint32_t writeU32LE(uint8_t* destination, uint32_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        // Shifting gives the same bytes on any host: 0x12345678 becomes 78 56 34 12.
        destination[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return 4;
}

uint32_t writeU64LE(uint8_t* destination, uint64_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    writeU32LE(destination, static_cast<uint32_t>(value));
    writeU32LE(destination + 4, static_cast<uint32_t>(value >> 32));
    return 8;
}

uint32_t writeU16BE(uint8_t* destination, uint16_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    destination[0] = static_cast<uint8_t>(value >> 8);
    destination[1] = static_cast<uint8_t>(value);
    return 2;
}

// The top 8 bits of the value are dropped.
uint32_t writeU24BE(uint8_t* destination, uint32_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    destination[0] = static_cast<uint8_t>(value >> 16);
    destination[1] = static_cast<uint8_t>(value >> 8);
    destination[2] = static_cast<uint8_t>(value);
    return 3;
}

uint32_t writeU32BE(uint8_t* destination, uint32_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        destination[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    return 4;
}

uint32_t writeU64BE(uint8_t* destination, uint64_t value)
{
    if (destination == nullptr) {
        return 0;
    }
    writeU32BE(destination, static_cast<uint32_t>(value >> 32));
    writeU32BE(destination + 4, static_cast<uint32_t>(value));
    return 8;
}

uint32_t writeU32x4(uint8_t* destination, const uint32_t words[4])
{
    if (destination == nullptr || words == nullptr) {
        return 0;
    }
    // Copied as they lie in memory, so unlike the shifting writers the result follows the host's
    // byte order.
    std::memcpy(destination, words, 16);
    return 16;
}

namespace {

// The caller makes sure that the value fits in 7 bits per byte. 300 is 2 x 128 + 44, written as 82
// 2C in two bytes and as 80 80 82 2C in four.
uint32_t writeDescriptorGroups(uint8_t* destination, uint32_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint32_t shift = 7 * (bytes - 1 - i);
        uint8_t group = static_cast<uint8_t>((value >> shift) & 0x7F);
        destination[i] = i + 1 < bytes ? static_cast<uint8_t>(group | 0x80) : group;
    }
    return bytes;
}

}  // namespace

uint32_t writeDescriptorLength(uint8_t* destination, uint32_t value)
{
    if (destination == nullptr || value > 0x0FFFFFFF) {
        return 0;
    }
    // The limits are the largest values of 7, 14 and 21 bits.
    uint32_t bytes = value <= 0x7F ? 1 : value <= 0x3FFF ? 2 : value <= 0x1FFFFF ? 3 : 4;
    return writeDescriptorGroups(destination, value, bytes);
}

uint32_t writeDescriptorLength4(uint8_t* destination, uint32_t value)
{
    if (destination == nullptr || value > 0x0FFFFFFF) {
        return 0;
    }
    return writeDescriptorGroups(destination, value, 4);
}

int64_t nowSeconds()
{
    return Ravud::Clock::wallMicros() / 1000000;
}

int64_t nowSeconds1904()
{
    // The offset is the 24107 days from 1904 to 1970 times 86400 seconds.
    return nowSeconds() + 2082844800LL;
}

uint32_t packLocalDateTime(int64_t seconds)
{
    // As 0 stands for now, the first second of 1970 itself cannot be packed.
    time_t when = static_cast<time_t>(seconds == 0 ? nowSeconds() : seconds);
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    // The mask wraps years outside 2000 to 2063: 2064 gives 0 and 1999 gives 63.
    const uint32_t year = static_cast<uint32_t>(local.tm_year + 1900 - 2000) & 0x3F;
    // 14:30:15 on 5 March 2024 packs to 0x60CAE78F.
    return (year << 26) | (static_cast<uint32_t>(local.tm_mon + 1) << 22) |
           (static_cast<uint32_t>(local.tm_mday) << 17) | (static_cast<uint32_t>(local.tm_hour) << 12) |
           (static_cast<uint32_t>(local.tm_min) << 6) | static_cast<uint32_t>(local.tm_sec & 0x3F);
}

uint8_t byteSum8(const uint8_t* data, uint32_t n)
{
    return StreamParser::ByteSum8(data, n);
}

uint32_t crc32(const uint8_t* data, uint32_t n)
{
    return StreamParser::Crc32(data, n);
}

uint32_t byteSwap32(uint32_t value)
{
    return StreamParser::SwapUInt32(value);
}

// The mapping is not one to one: types 10 and 22 both give 0x0007, so a tag does not lead back to
// a single type.
uint16_t waveFormatTag(int32_t encodeType)
{
    switch (encodeType) {
    case 8:
        return 0x0044;
    case 10:
        return 0x0007;
    case 11:
        return 0x0040;
    case 13:
        return 0x0002;
    case 14:
        return 0x0006;
    case 15:
        return 0x4201;
    case 16:
        return 0x0001;
    case 22:
        return 0x0007;
    case 23:
        return 0x0014;
    case 26:
        return 0x00FF;
    default:
        return 0;
    }
}

}  // namespace StreamPackage
}  // namespace Korvex
