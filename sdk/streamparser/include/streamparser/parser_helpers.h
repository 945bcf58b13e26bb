// Small helpers shared by the stream and file parsers: byte order, the
// maker's packed date-time, calendar conversions, WAVE tags, storage
// addresses, checksums and a big-endian bit reader. Pure functions (the bit
// reader aside); any thread.
#ifndef STREAMPARSER_PARSER_HELPERS_H
#define STREAMPARSER_PARSER_HELPERS_H

#include <cstdint>
#include <string>

namespace Korvex {
namespace StreamParser {

// Calendar fields: full year, month 1-12, day 1-31, hour, minute, second,
// millisecond.
struct SPDateTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
};

// A "lumo://user:password@host:port/path" storage address. Holds a
// password: never log it.
struct SPLumoUrl {
    std::string host;
    int32_t port = 0;
    std::string user;
    std::string password;
    std::string path;
};

uint32_t SwapUInt32(uint32_t value);
uint16_t SwapUInt16(uint16_t value);
// Eight bytes, most significant first; the caller guarantees eight bytes.
uint64_t ReadUInt64BE(const uint8_t* bytes);
// a-z to A-Z in place; a null buffer does nothing.
void ToUpperAscii(char* text, int32_t length);

// Bits 31-26 year - 2000, 25-22 month, 21-17 day, 16-12 hour, 11-6 minute,
// 5-0 second; millisecond 0.
SPDateTime UnpackKavDateTime(uint32_t packed);
// Seconds since 1970 to local calendar fields (millisecond 0); all zero when
// the conversion fails.
SPDateTime TimeToDate(int64_t seconds);
// Seconds since 1904 (values up to 2082844799 are taken as since 1970).
SPDateTime Mp4TimeToDate(uint32_t seconds);
// Local calendar fields to seconds since 1970, daylight saving taken as off;
// the millisecond is ignored. -1 when the fields cannot be converted.
int64_t DateToTime(const SPDateTime& date);

// WAVE format tag to the internal audio encode type; 0 for unknown tags.
int32_t WaveFormatTagToEncodeType(int32_t tag);
// Sample rate of the maker's audio headers by table index; 8000 outside the
// table.
int32_t SampleRateFromIndex(int32_t index);

// 1 and out filled when text is "lumo://user:password@host:port/path" (the
// user ends at the first ':' after the scheme, the password at the last '@',
// the host at the last ':', the port at the first '/' after it; user,
// password, host and port non-empty; the path may be empty). 0 and out
// untouched otherwise.
int ParseLumoUrl(const char* text, SPLumoUrl* out);

// Checksums over length bytes at data; 0 work for a null range.
// CRC-32 of IEEE 802.3.
uint32_t Crc32(const uint8_t* data, uint32_t length);
// Sum of little-endian 32-bit words; 1 to 3 trailing bytes form one more
// word with zero upper bytes.
uint32_t WordSum32(const uint8_t* data, uint32_t length);
uint8_t ByteSum8(const uint8_t* data, uint32_t length);
// XOR of the bytes; 0 for a null range or fewer than 2 bytes.
uint8_t ByteXor8(const uint8_t* data, uint32_t length);

// Bits first .. end - 1 (bit 0 the most significant) of a big-endian 16-bit
// field that was loaded little-endian, right-aligned. 0 unless
// 0 <= first < end <= 16.
uint32_t GetBitsBE16(uint16_t field, int first, int end);

// Big-endian bit reader. Bytes at or past the buffer's end read as zero, so
// reading past the end yields zero bits and never touches other memory.
class CSPBitReader {
public:
    CSPBitReader() { Reset(); }

    void Reset();
    // A null buffer or a negative length reads as an empty buffer.
    void Init(const uint8_t* buffer, int32_t length);
    // The next n bits (1 to 32) without consuming them; 0 for other n.
    uint32_t Peek(int n) const;
    // Consumes n bits (at most 32).
    void Skip(int n);
    uint32_t Read(int n);
    uint32_t ReadBit() { return Read(1); }
    void ByteAlign();
    // Exp-Golomb codes as in H.264. A code with 32 or more leading zeros
    // (zero bits past the end among them) consumes 32 bits and yields 0.
    uint32_t ReadUE();
    int32_t ReadSE();
    int64_t BitsRead() const { return m_pos; }
    int32_t Length() const { return m_length; }

private:
    int64_t m_pos;  // bits consumed; may run past the end
    const uint8_t* m_start;
    int32_t m_length;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
