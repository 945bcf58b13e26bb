/*
 * Reads H.264 parameter sets and the AAC configuration out of stream payloads and rewrites Annex B
 * data with 4-byte lengths in place of start codes. LengthPrefixedSize and AnnexBToLengthPrefixed
 * both step from code to code with FindStartCode, so the first gives the capacity the second needs
 * for the same input. The parameter set search scans for itself. Nothing is kept between calls,
 * and output goes to the caller's buffer.
 */
#include "streampackage_base/codec_config.h"

#include <cstring>

namespace Korvex {
namespace StreamPackage {

namespace {

// Copies the first unit of the wanted type, from its header byte up to the next start code or the
// end of the data. In 00 00 01 67 42 00 00 00 01 68 a search for type 7 copies 67 42 and returns
// 2.
uint32_t findParameterSet(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity, uint8_t nalType)
{
    if (output == nullptr || capacity == 0) {
        return CODEC_CONFIG_NO_OUTPUT;
    }
    if (data == nullptr) {
        return 0;
    }
    // The bound keeps the header byte after the code readable; widening stops the sum from
    // wrapping near the top of 32 bits.
    for (uint32_t pos = 0; static_cast<uint64_t>(pos) + 3 < length; ++pos) {
        if (data[pos] != 0 || data[pos + 1] != 0 || data[pos + 2] != 1 || (data[pos + 3] & 0x1F) != nalType) {
            continue;
        }
        const uint32_t start = pos + 3;
        uint32_t end = length;
        for (uint32_t q = start + 1; static_cast<uint64_t>(q) + 3 <= length; ++q) {
            if (data[q] == 0 && data[q + 1] == 0) {
                // The 4-byte code is tried first, or its leading zero would be copied as part of
                // the set.
                if (q + 3 < length && data[q + 2] == 0 && data[q + 3] == 1) {
                    end = q;
                    break;
                }
                if (data[q + 2] == 1) {
                    end = q;
                    break;
                }
            }
        }
        const uint32_t size = end - start;
        // A set that does not fit ends the search with 0, without trying a later one.
        if (size > capacity) {
            return 0;
        }
        std::memcpy(output, data + start, size);
        return size;
    }
    return 0;
}

}  // namespace

// Returns where the next code begins at or after from, or length when there is none. Callers have
// to test codeLength, since the position alone does not tell a miss.
uint32_t FindStartCode(const uint8_t* data, uint32_t length, uint32_t from, uint32_t* codeLength)
{
    *codeLength = 0;
    if (data == nullptr) {
        return length;
    }
    // Codes are found by memchr on their 01 byte, then the zeros before it.
    uint64_t q = static_cast<uint64_t>(from) + 2;
    while (q < length) {
        const void* one = std::memchr(data + q, 1, static_cast<size_t>(length - q));
        if (one == nullptr) {
            break;
        }
        q = static_cast<uint64_t>(static_cast<const uint8_t*>(one) - data);
        if (data[q - 1] == 0 && data[q - 2] == 0) {
            // A fourth byte counts only when it lies at or after from, so the search never reaches
            // back into bytes already passed.
            if (q >= static_cast<uint64_t>(from) + 3 && data[q - 3] == 0) {
                *codeLength = 4;
                return static_cast<uint32_t>(q - 3);
            }
            if (q + 2 <= length) {
                *codeLength = 3;
                return static_cast<uint32_t>(q - 2);
            }
        }
        ++q;
    }
    return length;
}

// Bytes ahead of the first code are left out. Units of 10 and 5 bytes behind codes of 3 and 4
// bytes take 22 bytes and give 22 - 3 + 4 - 4 + 4 = 23.
uint64_t LengthPrefixedSize(const uint8_t* data, uint32_t length)
{
    uint32_t code = 0;
    uint32_t pos = FindStartCode(data, length, 0, &code);
    if (code == 0) {
        return 0;
    }
    uint64_t total = length - pos;
    while (code != 0) {
        total = total - code + 4;
        pos = FindStartCode(data, length, pos + code, &code);
    }
    return total;
}

uint32_t AnnexBToLengthPrefixed(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity)
{
    if (output == nullptr || capacity == 0) {
        return CODEC_CONFIG_NO_OUTPUT;
    }
    if (data == nullptr) {
        return 0;
    }
    uint32_t written = 0;
    uint32_t code = 0;
    uint32_t pos = FindStartCode(data, length, 0, &code);
    while (code != 0) {
        const uint32_t start = pos + code;
        uint32_t nextCode = 0;
        const uint32_t end = FindStartCode(data, length, start, &nextCode);
        const uint32_t nalLength = end - start;
        // Only whole units are written: the first that does not fit ends the loop, and the bytes
        // so far are returned.
        if (static_cast<uint64_t>(written) + 4 + nalLength > capacity) {
            break;
        }
        output[written] = static_cast<uint8_t>(nalLength >> 24);
        output[written + 1] = static_cast<uint8_t>(nalLength >> 16);
        output[written + 2] = static_cast<uint8_t>(nalLength >> 8);
        output[written + 3] = static_cast<uint8_t>(nalLength);
        std::memcpy(output + written + 4, data + start, nalLength);
        written += 4 + nalLength;
        pos = end;
        code = nextCode;
    }
    return written;
}

uint32_t FindSps(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity)
{
    return findParameterSet(data, length, output, capacity, 7);
}

uint32_t FindPps(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity)
{
    return findParameterSet(data, length, output, capacity, 8);
}

// The payload must begin at an ADTS header. Third and fourth bytes 50 80 give profile 1, frequency
// index 4 and 2 channels, hence 0x1210.
uint16_t AdtsToAudioSpecificConfig(const SGFrameInfo* frame)
{
    if (frame == nullptr || frame->data == nullptr || frame->length < 7) {
        return 0;
    }
    const uint8_t b2 = frame->data[2];
    const uint8_t b3 = frame->data[3];
    const uint32_t profile = b2 >> 6;
    const uint32_t frequencyIndex = (b2 >> 2) & 0x0F;
    const uint32_t channels = ((b2 & 1u) << 2) | (b3 >> 6);
    // ADTS stores the audio object type less one, so one is added back.
    return static_cast<uint16_t>(((profile + 1) << 11) | (frequencyIndex << 7) | (channels << 3));
}

}  // namespace StreamPackage
}  // namespace Korvex
