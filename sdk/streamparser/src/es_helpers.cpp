/*
 * Standalone helpers for the stream parsers: reading PES headers, payloads and time stamps,
 * building ADTS headers, and finding or rewriting length-prefixed data. They keep no state between
 * calls; RateFromPTS leaves its memory of the last time stamp to the caller.
 */
#include "streamparser/es_helpers.h"

#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kPesFixed = 9;    // through PES_header_data_length
constexpr int32_t kPesWithPts = 14;  // through the last PTS byte

// The two flag bits are 10 for a PTS alone and 11 for PTS and DTS; 01 does not count as having
// one.
bool hasPts(const uint8_t* b) { return ((b[7] >> 6) & 3) >= 2; }

// The low 32 bits of the PTS; each part only when its marker bit is set.
uint32_t ptsOf(const uint8_t* b)
{
    // The bytes 21 00 05 BF 21 give 0 from the first two, 2 << 15 = 65536, 0xBF << 7 = 24448 and
    // 16, together 90000.
    uint32_t t = 0;
    if (b[9] & 1) {
        t |= static_cast<uint32_t>((b[9] >> 1) & 7) << 30;
        t |= static_cast<uint32_t>(b[10]) << 22;
    }
    if (b[11] & 1) {
        t |= static_cast<uint32_t>(b[11] >> 1) << 15;
        t |= static_cast<uint32_t>(b[12]) << 7;
    }
    if (b[13] & 1) {
        t |= static_cast<uint32_t>(b[13] >> 1);
    }
    return t;
}

// Packs values with the highest bit first. Put writes out four bytes whenever 32 bits have
// gathered, so Flush must be called at the end for the rest. Flush writes whole bytes only, so the
// fields should add up to a multiple of 8 bits.
class CBitWriter {
public:
    explicit CBitWriter(uint8_t* out) : m_out(out) {}
    void Put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            m_acc = (m_acc << 1) | ((value >> i) & 1);
            if (++m_count == 32) {
                for (int k = 3; k >= 0; --k) {
                    *m_out++ = static_cast<uint8_t>(m_acc >> (8 * k));
                }
                m_acc = 0;
                m_count = 0;
            }
        }
    }
    void Flush()
    {
        while (m_count >= 8) {
            *m_out++ = static_cast<uint8_t>(m_acc >> (m_count - 8));
            m_count -= 8;
        }
    }

private:
    uint8_t* m_out;
    uint64_t m_acc = 0;
    int m_count = 0;
};

}  // namespace

int ParsePESHeader(const uint8_t* bytes, int32_t length, PESHeaderInfo* info)
{
    if (bytes == nullptr || info == nullptr) {
        return 16;
    }
    if (length < 12 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1) {
        return SP_ERR_ARGUMENT;
    }
    const uint32_t packetLength = (static_cast<uint32_t>(bytes[4]) << 8) | bytes[5];
    const uint32_t headerData = bytes[8];
    // A packet length that cannot hold its own header would give a payload
    // length wrapped to about 4 GiB.
    if (packetLength != 0 && packetLength < headerData + 3) {
        return SP_ERR_ARGUMENT;
    }
    // Copied as raw bytes, so the number read from prefix depends on the byte order of the
    // machine.
    std::memcpy(&info->prefix, bytes, 4);
    info->totalLength = packetLength == 0 ? 0 : packetLength + 6;
    // The packet length counts from byte 6 on, which includes three fixed bytes and the header
    // data. A length of 2028 with 5 header bytes gives a total of 2034, a header of 14 and a
    // payload of 2020. A length of 0 leaves both sizes at 0.
    info->payloadLength = packetLength == 0 ? 0 : packetLength - headerData - 3;
    info->headerLength = headerData + 9;
    info->timeStamp = length >= kPesWithPts && hasPts(bytes) ? ptsOf(bytes) : 0;
    return SP_OK;
}

// Returns the declared packet size even when fewer bytes are present, while the payload length is
// cut to what is there. A packet length of 0 makes the total 6, less than any header, so the
// payload length comes out as 0.
int32_t GetPESPayload(const uint8_t* bytes, int32_t length, PESPayload* payload)
{
    if (payload != nullptr) {
        payload->data = nullptr;
        payload->length = 0;
    }
    if (bytes == nullptr || length < kPesFixed) {
        return 0;
    }
    const int32_t total = ((bytes[4] << 8) | bytes[5]) + 6;
    const int32_t header = bytes[8] + 9;
    int32_t payloadLength = total - header;
    if (total > length) {
        payloadLength = length - header;
    }
    if (payloadLength > 0x10000 || payloadLength < 0) {
        payloadLength = 0;
    }
    if (payload != nullptr) {
        payload->data = header <= length ? bytes + header : nullptr;
        payload->length = payloadLength;
    }
    return total;
}

// Gives whole frames per second from two successive time stamps, or -1 when there is nothing to
// compare. A *previous of 0 means none seen yet. A step of 3600 gives 25 and one of 3003 gives 29;
// a step backwards gives 0 but still becomes the new reference.
int32_t RateFromPTS(const uint8_t* bytes, int32_t length, uint32_t* previous)
{
    if (bytes == nullptr || previous == nullptr || length < kPesWithPts || !hasPts(bytes)) {
        return -1;
    }
    const uint32_t t = ptsOf(bytes);
    if (*previous == 0) {
        *previous = t;
        return -1;
    }
    if (t == *previous) {
        return -1;
    }
    const int32_t delta = static_cast<int32_t>(t - *previous);
    *previous = t;
    return delta <= 0 ? 0 : 90000 / delta;
}

int MakeADTSHeader(const uint8_t* config, int32_t configLength, int32_t payloadLength, uint8_t out[7])
{
    if (config == nullptr || configLength < 2 || out == nullptr) {
        return -1;
    }
    // For the config bytes 12 10, the rate index is (0x1210 >> 7) & 15 = 4, which is 44100 Hz, and
    // the channel code is (0x10 >> 3) & 7 = 2.
    const uint32_t c = (static_cast<uint32_t>(config[0]) << 8) | config[1];
    CBitWriter w(out);
    w.Put(0xFFF, 12);
    w.Put(0, 1);
    w.Put(0, 2);
    w.Put(1, 1);
    w.Put(1, 2);
    w.Put((c >> 7) & 0x0F, 4);
    w.Put(0, 1);
    // The field has three bits; a larger channel code would spill into the
    // next fields.
    w.Put((config[1] >> 3) & 0x07, 3);
    w.Put(0, 4);
    // The length field includes the 7 header bytes and has 13 bits, so a payload of up to 8184
    // bytes fits.
    w.Put(static_cast<uint32_t>(payloadLength + 7) & 0x1FFF, 13);
    w.Put(0x7FF, 11);
    w.Put(0, 2);
    w.Flush();
    return 0;
}

int32_t AacSampleRate(int index)
{
    static const int32_t kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    return index >= 0 && index < 12 ? kRates[index] : 0;
}

// Returns where the box starts, four bytes before its type, at its size field. The search goes
// byte by byte and does not follow box sizes. A match in the first four bytes gives a negative
// result, as the size field would lie before the buffer.
int32_t FindBoxOffset(const uint8_t boxType[4], const uint8_t* buffer, int32_t length)
{
    if (boxType == nullptr || buffer == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < length - 3; ++i) {
        if (std::memcmp(buffer + i, boxType, 4) == 0) {
            return i - 4;
        }
    }
    return -1;
}

// Works in place, as the 4-byte length and the start code 00 00 00 01 are equally long. It stops
// at a length that is zero or runs past the end, and returns the first byte not converted, so a
// result short of end tells the caller that a tail remains.
uint8_t* ConvertLengthPrefixedNals(uint8_t* start, uint8_t* end)
{
    uint8_t* p = start;
    if (p == nullptr || end == nullptr) {
        return p;
    }
    while (end - p >= 4) {
        const uint32_t n = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                           (static_cast<uint32_t>(p[2]) << 8) | p[3];
        if ((n & 0x80000000u) != 0 || n == 0 || n > static_cast<uint64_t>(end - p - 4)) {
            break;
        }
        p[0] = 0;
        p[1] = 0;
        p[2] = 0;
        p[3] = 1;
        p += 4 + n;
    }
    return p;
}

}  // namespace StreamParser
}  // namespace Korvex
