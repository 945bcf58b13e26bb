// Small shared pieces of the container writers: a growable output buffer,
// fixed-width byte writers in both byte orders, clock readings and the packed
// local date-time, checksums, WAVE format tags and the duration of an audio
// frame. Reentrant; one thread at a time per buffer.
#ifndef STREAMPACKAGE_BASE_WRITER_HELPERS_H
#define STREAMPACKAGE_BASE_WRITER_HELPERS_H

#include <cstdint>

#include "streampackage_base/package_records.h"

namespace Korvex {
namespace StreamPackage {

// A growable byte buffer. Codes: 0, SG_NO_MEMORY when storage cannot be
// had, SG_NULL_DATA for null data.
class SGBuffer {
public:
    SGBuffer() = default;
    ~SGBuffer() { release(); }
    SGBuffer(const SGBuffer&) = delete;
    SGBuffer& operator=(const SGBuffer&) = delete;

    // Drops the storage and allocates n zeroed bytes; length 0.
    int reserve(uint32_t n);
    // Appends n bytes, growing while the capacity is short: 16384 bytes
    // first, then doubling, then by 65536 once the capacity is above 256000.
    int append(const void* data, uint32_t n);
    // Appends only within the current capacity.
    int appendWithin(const void* data, uint32_t n);
    // Length 0, storage kept.
    void clear() { m_length = 0; }
    // Frees the storage.
    void release();

    uint8_t* data() const { return m_data; }
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
};

// Byte writers: each writes at destination and returns the bytes written, 0
// for a null destination.
uint32_t writeU8(uint8_t* destination, uint8_t value);
uint32_t writeU16LE(uint8_t* destination, uint16_t value);
uint32_t writeU32LE(uint8_t* destination, uint32_t value);
uint32_t writeU64LE(uint8_t* destination, uint64_t value);
uint32_t writeU16BE(uint8_t* destination, uint16_t value);
uint32_t writeU24BE(uint8_t* destination, uint32_t value);
uint32_t writeU32BE(uint8_t* destination, uint32_t value);
uint32_t writeU64BE(uint8_t* destination, uint64_t value);
// Four 32-bit words in memory order (16 bytes: a GUID).
uint32_t writeU32x4(uint8_t* destination, const uint32_t words[4]);
// The size field of an MPEG-4 descriptor in its shortest expandable form:
// one byte up to 0x7F, else 2 to 4 bytes of seven bits each, the most
// significant group first with 0x80 on every byte but the last. 0 (nothing
// written) above 0x0FFFFFFF, which no size field can hold.
uint32_t writeDescriptorLength(uint8_t* destination, uint32_t value);
// The same value always in the 4-byte form (0x80 on the first three bytes),
// as writers that reserve the field before knowing the size use it.
uint32_t writeDescriptorLength4(uint8_t* destination, uint32_t value);

// Seconds since 1970.
int64_t nowSeconds();
// Seconds since 1904, as MP4 counts.
int64_t nowSeconds1904();
// The local calendar time of seconds since 1970 (0: now) packed into 32
// bits: second in bits 0-5, minute 6-11, hour 12-16, day 17-21, month 22-25,
// (year - 2000) modulo 64 in 26-31. 0 when the time cannot be converted.
uint32_t packLocalDateTime(int64_t seconds);

// Sum of the bytes modulo 256; 0 for null data.
uint8_t byteSum8(const uint8_t* data, uint32_t n);
// CRC-32 of zlib and IEEE 802.3; 0 for null data.
uint32_t crc32(const uint8_t* data, uint32_t n);
uint32_t byteSwap32(uint32_t value);

// WAVE format tag of an internal audio encode type; 0 for others.
uint16_t waveFormatTag(int32_t encodeType);

// Duration in milliseconds of the audio in a frame whose record carries no
// timestamp: MPEG audio (encode 31) and AAC in ADTS (26) by walking the frame
// headers from the start of the payload, G.711 A-law (14) from the length.
// 0 for other encode types, a zero sample rate or an unusable payload.
uint32_t audioFrameDuration(const SGFrameInfo* frame);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
