/*
 * Converts between 16-bit PCM and the two G.711 codes, A-law and mu-law. The compress and expand
 * functions hold the arithmetic but run only to fill constexpr tables, so at run time each sample
 * is one table lookup. The buffer functions loop over those lookups through two shared templates.
 * They return 1 on success and a negative value on bad arguments, and they take no output
 * capacity, so callers must size the buffer.
 */
#include "streampackage_audio/g711codec.h"

#include <string.h>

namespace Korvex {
namespace StreamConvertor {

namespace {

int16_t readSample(const uint8_t* p)
{
    int16_t v;
    // memcpy because the byte buffers needn't be aligned for int16_t.
    memcpy(&v, p, sizeof(v));
    return v;
}

void writeSample(uint8_t* p, int16_t v) { memcpy(p, &v, sizeof(v)); }

template <uint8_t (*Encode)(int16_t)>
int encodeAll(const uint8_t* samples, uint8_t* out, int byteLength, int* outCount)
{
    if (samples == nullptr || out == nullptr || outCount == nullptr) {
        return -1;
    }
    // An odd length would end in half a sample, so it's refused before anything is written.
    if (byteLength <= 0 || (byteLength & 1) != 0) {
        return -2;
    }
    const int count = byteLength / 2;
    for (int i = 0; i < count; ++i) {
        out[i] = Encode(readSample(samples + 2 * i));
    }
    *outCount = count;
    return 1;
}

// samples must have room for 2 * count bytes.
template <int16_t (*Decode)(uint8_t)>
int decodeAll(const uint8_t* in, uint8_t* samples, int count, int* outByteCount)
{
    if (in == nullptr || samples == nullptr || outByteCount == nullptr) {
        return -1;
    }
    if (count <= 0) {
        return -2;
    }
    for (int i = 0; i < count; ++i) {
        writeSample(samples + 2 * i, Decode(in[i]));
    }
    *outByteCount = 2 * count;
    return 1;
}

}  // namespace

namespace {

// Decision levels of the standard (ITU-T G.191 reference form): the 13-bit
// magnitude, one's complement for negative samples, truncated into segments.
constexpr uint8_t alawCompress(int sample)
{
    int v = sample >> 4;
    if (sample < 0) {
        // The complement maps -1 to 0 and -2048 to 2047, so both signs share the range 0..2047
        // without an overflow at the lowest sample.
        v = ~v;
    }
    int code = v;
    // Sample 1000 gives v = 62, halved once to 31 with e = 2, so code = 31 + 32 - 16 = 47. The
    // sign bit makes it 0xAF and the final XOR 0xFA. Below 16 the value is its own code.
    if (v >= 16) {
        int e = 1;
        while (v >= 32) {
            v >>= 1;
            ++e;
        }
        code = v + 16 * e - 16;
    }
    if (sample >= 0) {
        code |= 0x80;
    }
    return static_cast<uint8_t>(code ^ 0x55);
}

// 14-bit magnitude plus the bias of 33, segment by the highest set bit.
constexpr uint8_t ulawCompress(int sample)
{
    int biased = (sample < 0 ? (~sample) >> 2 : sample >> 2) + 33;
    // Sample 32767 gives 8191 + 33 = 8224. Unclipped, it would reach segment 9 and make the shift
    // of 8 - segment negative.
    if (biased > 0x1FFF) {
        biased = 0x1FFF;
    }
    int segment = 1;
    for (int i = biased >> 6; i != 0; i >>= 1) {
        ++segment;
    }
    // Sample 1000 gives biased = 283 and segment 4. The low bits are 15 - (17 & 15) = 14, so code
    // is 0x4E, and 0xCE with the sign bit.
    const int code = ((8 - segment) << 4) | (15 - ((biased >> segment) & 0x0F));
    return static_cast<uint8_t>(sample >= 0 ? code | 0x80 : code);
}

constexpr int16_t alawExpand(int code)
{
    const int c = code ^ 0x55;
    const int segment = (c & 0x70) >> 4;
    int t = (c & 0x0F) << 4;
    if (segment == 0) {
        t += 8;
    } else {
        // 0x100 restores the leading bit the code leaves out and 8 moves to the middle of the
        // step. Code 0xFA has segment 2 and t = 240, giving (240 + 264) << 1 = 1008.
        t = (t + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((c & 0x80) != 0 ? t : -t);
}

constexpr int16_t ulawExpand(int code)
{
    const int u = ~code & 0xFF;
    // 0x84 is the encoder's bias of 33 at 16-bit scale, 33 * 4. Code 0xCE inverts to 0x31, so t =
    // 140 << 3 = 1120 and the sample is 1120 - 132 = 988.
    const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) != 0 ? 0x84 - t : t - 0x84);
}

// A-law depends only on sample >> 4, mu-law only on sample >> 2: one table
// entry per step covers every 16-bit sample exactly.
template <int Shift, uint8_t (*Compress)(int)>
struct CompressTable {
    uint8_t code[65536 >> Shift] = {};
    constexpr CompressTable()
    {
        for (int i = 0; i < (65536 >> Shift); ++i) {
            // Entry i is computed from the lowest sample of its step, entry 0 from -32768. The
            // lookups must use the same offset and shift.
            code[i] = Compress((i << Shift) - 32768);
        }
    }
};

template <int16_t (*Expand)(int)>
struct ExpandTable {
    int16_t sample[256] = {};
    constexpr ExpandTable()
    {
        for (int i = 0; i < 256; ++i) {
            sample[i] = Expand(i);
        }
    }
};

// Being constexpr, the tables are filled during compilation and are ready for code that runs in
// static initializers.
constexpr CompressTable<4, alawCompress> kAlawCompress;
constexpr CompressTable<2, ulawCompress> kUlawCompress;
constexpr ExpandTable<alawExpand> kAlawExpand;
constexpr ExpandTable<ulawExpand> kUlawExpand;

}  // namespace

// The addition is done in int, so -32768..32767 maps to 0..4095 without overflow. Sample 1000
// reads entry 2110.
uint8_t G711Codec::alawEncodeSample(int16_t sample) { return kAlawCompress.code[(sample + 32768) >> 4]; }

uint8_t G711Codec::ulawEncodeSample(int16_t sample) { return kUlawCompress.code[(sample + 32768) >> 2]; }

int16_t G711Codec::alawDecodeSample(uint8_t code) { return kAlawExpand.sample[code]; }

int16_t G711Codec::ulawDecodeSample(uint8_t code) { return kUlawExpand.sample[code]; }

int G711Codec::alawEncode(const uint8_t* samples, uint8_t* out, int byteLength, int* outCount)
{
    return encodeAll<alawEncodeSample>(samples, out, byteLength, outCount);
}

int G711Codec::ulawEncode(const uint8_t* samples, uint8_t* out, int byteLength, int* outCount)
{
    return encodeAll<ulawEncodeSample>(samples, out, byteLength, outCount);
}

int G711Codec::alawDecode(const uint8_t* in, uint8_t* samples, int count, int* outByteCount)
{
    return decodeAll<alawDecodeSample>(in, samples, count, outByteCount);
}

int G711Codec::ulawDecode(const uint8_t* in, uint8_t* samples, int count, int* outByteCount)
{
    return decodeAll<ulawDecodeSample>(in, samples, count, outByteCount);
}

}  // namespace StreamConvertor
}  // namespace Korvex
