#include "streamparser/parser_helpers.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "infra/bit_reader.h"
#include "streamsvr_streamparser/checksum.h"

namespace Korvex {
namespace StreamParser {

uint32_t SwapUInt32(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

uint16_t SwapUInt16(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint64_t ReadUInt64BE(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void ToUpperAscii(char* text, int32_t length)
{
    for (int32_t i = 0; text != nullptr && i < length; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') {
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
        }
    }
}

// From the top bit down: 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of minute,
// 6 of second. Values are not range-checked, so a month of 0 or 15 passes through.
SPDateTime UnpackKavDateTime(uint32_t packed)
{
    SPDateTime date;
    date.year = static_cast<int32_t>(packed >> 26) + 2000;
    date.month = static_cast<int32_t>((packed >> 22) & 0x0F);
    date.day = static_cast<int32_t>((packed >> 17) & 0x1F);
    date.hour = static_cast<int32_t>((packed >> 12) & 0x1F);
    date.minute = static_cast<int32_t>((packed >> 6) & 0x3F);
    date.second = static_cast<int32_t>(packed & 0x3F);
    date.millisecond = 0;
    return date;
}

// Gives local time. The comparison catches seconds that do not fit time_t; in that case, or if the
// conversion fails, every field is 0.
SPDateTime TimeToDate(int64_t seconds)
{
    SPDateTime date;
    std::memset(&date, 0, sizeof(date));
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (static_cast<int64_t>(t) != seconds || localtime_r(&t, &local) == nullptr) {
        return date;
    }
    date.year = local.tm_year + 1900;
    date.month = local.tm_mon + 1;
    date.day = local.tm_mday;
    date.hour = local.tm_hour;
    date.minute = local.tm_min;
    date.second = local.tm_sec;
    return date;
}

// Values from 2082844800 up count from 1904 and are shifted to 1970; smaller ones are taken as
// already counting from 1970. So 2082844860 becomes 60, while 2082844799 stays as it is.
SPDateTime Mp4TimeToDate(uint32_t seconds)
{
    const uint32_t from1904To1970 = 2082844800u;
    return TimeToDate(seconds > from1904To1970 - 1 ? seconds - from1904To1970 : seconds);
}

// Reads the fields as local standard time, since tm_isdst is 0. mktime carries out-of-range fields
// over, so month 13 becomes January of the next year. Failure gives -1.
int64_t DateToTime(const SPDateTime& date)
{
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    local.tm_year = date.year - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = date.hour;
    local.tm_min = date.minute;
    local.tm_sec = date.second;
    local.tm_isdst = 0;
    time_t t = mktime(&local);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

int32_t WaveFormatTagToEncodeType(int32_t tag)
{
    switch (tag) {
    case 1:
        return 16;
    case 2:
    case 17:
        return 13;
    case 6:
        return 14;
    case 7:
        return 10;
    case 20:
        return 25;
    case 64:
        return 11;
    case 68:
        return 8;
    case 85:
        return 33;
    case 101:
        return 34;
    case 176:
    case 384:
        return 26;
    case 16897:
        return 15;
    default:
        return 0;
    }
}

// The table is not in ascending order: the position is the code itself, so entries must not be
// sorted or inserted. BuildAudioFrame in raw_es_stream.cpp holds the same values.
int32_t SampleRateFromIndex(int32_t index)
{
    static const int32_t kRates[] = {8000,  4000,  8000,  11025,  16000,  20000,  22050,
                                     32000, 44100, 48000, 96000, 128000, 192000, 64000};
    if (index < 0 || index >= static_cast<int32_t>(sizeof(kRates) / sizeof(kRates[0]))) {
        return 8000;
    }
    return kRates[index];
}

// Splits user, password, host, port and path, and returns 1. The user ends at the first colon, but
// the password ends at the last @, so a password like p@a:b survives whole. On 0, out is
// untouched, because it is written only after all checks.
int ParseLumoUrl(const char* text, SPLumoUrl* out)
{
    static const char kScheme[] = "lumo://";
    const size_t schemeLength = sizeof(kScheme) - 1;
    if (text == nullptr || out == nullptr || std::strncmp(text, kScheme, schemeLength) != 0) {
        return 0;
    }
    const std::string s(text);
    const size_t userEnd = s.find(':', schemeLength);
    const size_t passwordEnd = s.rfind('@');
    const size_t hostEnd = s.rfind(':');
    if (userEnd == std::string::npos || passwordEnd == std::string::npos || hostEnd == std::string::npos) {
        return 0;
    }
    // Refuses an empty user, password or host, and also fixes the order of the separators, without
    // which the substr lengths below would wrap around.
    if (userEnd == schemeLength || passwordEnd <= userEnd + 1 || hostEnd <= passwordEnd + 1) {
        return 0;
    }
    const size_t portEnd = s.find('/', hostEnd + 1);
    if (portEnd == std::string::npos || portEnd == hostEnd + 1) {
        return 0;
    }
    // atoi's reading of the port, without its undefined overflow.
    const std::string portText = s.substr(hostEnd + 1, portEnd - hostEnd - 1);
    long long port = std::strtoll(portText.c_str(), nullptr, 10);
    if (port > INT32_MAX) {
        port = INT32_MAX;
    } else if (port < INT32_MIN) {
        port = INT32_MIN;
    }
    out->user = s.substr(schemeLength, userEnd - schemeLength);
    out->password = s.substr(userEnd + 1, passwordEnd - userEnd - 1);
    out->host = s.substr(passwordEnd + 1, hostEnd - passwordEnd - 1);
    out->port = static_cast<int32_t>(port);
    out->path = s.substr(portEnd + 1);
    return 1;
}

uint32_t Crc32(const uint8_t* data, uint32_t length)
{
    return StreamSvr::checksum_crc32(data, length);
}

uint32_t WordSum32(const uint8_t* data, uint32_t length)
{
    return StreamSvr::checksum_word_sum(data, length);
}

uint8_t ByteSum8(const uint8_t* data, uint32_t length)
{
    return static_cast<uint8_t>(StreamSvr::checksum_byte_sum(data, length));
}

uint8_t ByteXor8(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < 2) {
        return 0;
    }
    uint8_t x = 0;
    for (uint32_t i = 0; i < length; ++i) {
        x ^= data[i];
    }
    return x;
}

// Bits count from 0 at the most significant end, and end is exclusive. For the bytes 12 34 loaded
// on a little-endian machine the swap gives 0x1234, and bits 4 to 8 are 0x12 & 0xF = 2.
uint32_t GetBitsBE16(uint16_t field, int first, int end)
{
    if (first < 0 || end > 16 || first >= end) {
        return 0;
    }
    const uint32_t value = SwapUInt16(field);
    return (value >> (16 - end)) & ((1u << (end - first)) - 1u);
}

void CSPBitReader::Reset()
{
    m_pos = 0;
    m_start = nullptr;
    m_length = 0;
}

// The buffer is not copied and must outlive the reader. A null buffer or negative length leaves
// the reader empty.
void CSPBitReader::Init(const uint8_t* buffer, int32_t length)
{
    Reset();
    if (buffer == nullptr || length < 0) {
        return;
    }
    m_start = buffer;
    m_length = length;
}

uint32_t CSPBitReader::Peek(int n) const
{
    if (n < 1 || n > 32) {
        return 0;
    }
    return Ravud::peekBits(m_start, static_cast<uint64_t>(m_length) * 8, static_cast<uint64_t>(m_pos),
                           static_cast<unsigned>(n));
}

// Moves at most 32 bits per call and does not stop at the end of the data.
void CSPBitReader::Skip(int n)
{
    if (n <= 0) {
        return;
    }
    m_pos += n > 32 ? 32 : n;
}

void CSPBitReader::ByteAlign()
{
    // At bit 13 this skips 3, to 16; the outer mask makes it 0 when already aligned.
    Skip(static_cast<int>((8 - (m_pos & 7)) & 7));
}

uint32_t CSPBitReader::Read(int n)
{
    const uint32_t value = Peek(n);
    Skip(n);
    return value;
}

// Exp-Golomb code: count the zeros up to the first 1, then read as many bits again. For 00101 that
// is 3 + 1 = 4. Giving up at 32 zeros keeps the shift below the width of the type.
uint32_t CSPBitReader::ReadUE()
{
    int zeros = 0;
    while (ReadBit() == 0) {
        if (++zeros >= 32) {
            return 0;
        }
    }
    if (zeros == 0) {
        return 0;
    }
    return ((1u << zeros) - 1u) + Read(zeros);
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. The 64-bit k keeps k + 1 and the negation from overflowing.
int32_t CSPBitReader::ReadSE()
{
    const int64_t k = ReadUE();
    return static_cast<int32_t>((k & 1) ? (k + 1) / 2 : -(k / 2));
}

}  // namespace StreamParser
}  // namespace Korvex
