/*
 * Checks the G.711 codec from single samples up to whole blocks. Fixed edge values pin down both
 * laws, then loops over all 256 codes and all negative samples test the round trip and the sign
 * symmetry. The block calls are then compared with the single-sample ones and given bad arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio_test_support.h"
#include "streampackage_audio/g711codec.h"

namespace {

using Korvex::StreamConvertor::G711Codec;

struct EdgeCase {
    int16_t sample;
    uint8_t alaw;
    uint8_t ulaw;
};

TEST(G711Codec, EdgeValues)
{
    // The neighbours mark where a code changes. A-law gives 0 to 15 one code and moves on at 16;
    // mu-law already changes between 3 and 4. On the negative side the changes lie one further
    // out, at -17 and -5, because -16 mirrors 15 and -17 mirrors 16.
    const EdgeCase cases[] = {
        {0, 0xD5, 0xFF},  {-1, 0x55, 0x7F}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}, {3, 0xD5, 0xFF},
        {4, 0xD5, 0xFE},  {-4, 0x55, 0x7F}, {-5, 0x55, 0x7E},    {15, 0xD5, 0xFD},     {16, 0xD4, 0xFD},
        {-16, 0x55, 0x7D}, {-17, 0x54, 0x7D},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.alaw, G711Codec::alawEncodeSample(c.sample)) << c.sample;
        EXPECT_EQ(c.ulaw, G711Codec::ulawEncodeSample(c.sample)) << c.sample;
    }
    // Largest magnitudes of the expansion tables.
    EXPECT_EQ(32256, G711Codec::alawDecodeSample(0xAA));
    // Full scale does not survive the round trip: 32767 encodes to 0xAA and returns as 32256, 511
    // lower.
    EXPECT_EQ(-32256, G711Codec::alawDecodeSample(0x2A));
    EXPECT_EQ(32124, G711Codec::ulawDecodeSample(0x80));
    EXPECT_EQ(-32124, G711Codec::ulawDecodeSample(0x00));
    EXPECT_EQ(0, G711Codec::ulawDecodeSample(0xFF));
    EXPECT_EQ(0, G711Codec::ulawDecodeSample(0x7F));
}

// Each code's reconstruction value lies inside its own decision interval.
TEST(G711Codec, DecodedValuesEncodeBackToTheirCode)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(c, G711Codec::alawEncodeSample(G711Codec::alawDecodeSample(static_cast<uint8_t>(c)))) << c;
        if (c != 0x7F) {  // mu-law's negative zero decodes to 0, which is the positive zero
            EXPECT_EQ(c, G711Codec::ulawEncodeSample(G711Codec::ulawDecodeSample(static_cast<uint8_t>(c)))) << c;
        }
    }
}

// The standard treats negative samples by their one's complement: the code
// of s < 0 is the code of ~s with the sign bit cleared.
TEST(G711Codec, NegativeSamplesMirrorTheirOnesComplement)
{
    for (int s = -32768; s < 0; ++s) {
        // The complement of -32768 is 32767, which fits, whereas its negation would not fit in 16
        // bits. For s = -17, m is 16 with A-law code 0xD4, and clearing the sign bit gives 0x54.
        const int16_t m = static_cast<int16_t>(~s);
        ASSERT_EQ(G711Codec::alawEncodeSample(m) & 0x7F, G711Codec::alawEncodeSample(static_cast<int16_t>(s))) << s;
        ASSERT_EQ(G711Codec::ulawEncodeSample(m) & 0x7F, G711Codec::ulawEncodeSample(static_cast<int16_t>(s))) << s;
    }
}

TEST(G711Codec, BlockCallsEncodeEverySampleAndCheckArguments)
{
    const std::vector<uint8_t> pcm = audiotest::toBytes({0, -1, 32767, -32768, 1000});
    // Three bytes more than the five codes need, filled with a marker that shows any write past
    // the end.
    std::vector<uint8_t> codes(8, 0xEE);
    int count = -1;
    // Encoding takes a length in bytes and reports codes: 10 in, 5 out. Decoding below is the
    // reverse, taking 5 codes and reporting 10 bytes.
    ASSERT_EQ(1, G711Codec::alawEncode(pcm.data(), codes.data(), 10, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ((std::vector<uint8_t>{0xD5, 0x55, 0xAA, 0x2A, G711Codec::alawEncodeSample(1000), 0xEE, 0xEE, 0xEE}),
              codes);
    // Unaligned input is fine.
    std::vector<uint8_t> shifted(pcm.size() + 1);
    memcpy(shifted.data() + 1, pcm.data(), pcm.size());
    std::vector<uint8_t> again(5);
    ASSERT_EQ(1, G711Codec::ulawEncode(shifted.data() + 1, again.data(), 10, &count));
    EXPECT_EQ(G711Codec::ulawEncodeSample(32767), again[2]);

    std::vector<uint8_t> decoded(10, 0);
    ASSERT_EQ(1, G711Codec::alawDecode(codes.data(), decoded.data(), 5, &count));
    EXPECT_EQ(10, count);
    // A-law has no code for zero: sample 0 becomes 0xD5, which decodes to 8, the middle of 0 to
    // 16.
    EXPECT_EQ(8, audiotest::toSamples(decoded.data(), decoded.size())[0]);

    struct Bad {
        bool nullIn, nullOut, nullCount;
        int length;
        int expected;
    };
    // Null pointers give -1; a zero, negative or odd byte length gives -2. The null rows use a
    // valid length so that the pointer alone is at fault.
    const Bad bad[] = {
        {true, false, false, 2, -1}, {false, true, false, 2, -1}, {false, false, true, 2, -1},
        {false, false, false, 0, -2}, {false, false, false, -2, -2}, {false, false, false, 3, -2},
    };
    for (const auto& b : bad) {
        const uint8_t* in = b.nullIn ? nullptr : pcm.data();
        uint8_t* out = b.nullOut ? nullptr : codes.data();
        int* cnt = b.nullCount ? nullptr : &count;
        EXPECT_EQ(b.expected, G711Codec::alawEncode(in, out, b.length, cnt)) << b.length;
        EXPECT_EQ(b.expected, G711Codec::ulawEncode(in, out, b.length, cnt)) << b.length;
        // Decoding takes a count, not a byte length: odd counts are fine.
        const int decodeExpected = b.expected == -1 ? -1 : (b.length <= 0 ? -2 : 1);
        EXPECT_EQ(decodeExpected, G711Codec::alawDecode(in, out, b.length, cnt)) << b.length;
        EXPECT_EQ(decodeExpected, G711Codec::ulawDecode(in, out, b.length, cnt)) << b.length;
    }
}

}  // namespace
