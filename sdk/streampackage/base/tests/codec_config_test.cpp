/*
 * Drives helpers that rewrite start-code separated NAL units with length prefixes, pick the first
 * SPS and PPS out of a frame, and turn an ADTS header into the 16-bit AAC configuration. Each test
 * sends a table of rows through one loop and then tries null or zero arguments. The frames and
 * most expected results are joined from the same unit constants, so changing a unit moves both
 * sides, but capacities written as numbers have to be adjusted by hand.
 */
#include "streampackage_base/codec_config.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Korvex::StreamPackage;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Puts the size in front of the unit as four bytes, highest first: the 10 bytes of kSps become 00
// 00 00 0A and then the unit, 14 bytes in total.
Bytes lengthPrefixed(const Bytes& nal)
{
    const uint32_t n = static_cast<uint32_t>(nal.size());
    return concat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n)},
                   nal});
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x00, 0x12};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};

}  // namespace

TEST(AnnexBToLengthPrefixed, Cases)
{
    const Bytes frame = concat({kStart4, kSps, kStart4, kPps, kStart3, kIdr});
    // One byte longer than the 33-byte frame: 14 + 8 + 12 = 34, because the 3-byte start code
    // before kIdr becomes a 4-byte length. A capacity equal to the input size would therefore lose
    // the last unit.
    const Bytes all = concat({lengthPrefixed(kSps), lengthPrefixed(kPps), lengthPrefixed(kIdr)});
    // Units are written whole or left out. With 33 bytes the first two fit (14 + 8 = 22) and the
    // third does not; with 4 + 10 + 4 + 3 = 21 the second lacks one byte, so just the SPS remains.
    const struct {
        const char* name;
        Bytes input;
        uint32_t capacity;
        Bytes expected;
    } table[] = {
        {"sps, pps, idr; the last runs to the end", frame, 1024, all},
        {"capacity for exactly all three", frame, static_cast<uint32_t>(all.size()), all},
        {"one byte short keeps the first two", frame, static_cast<uint32_t>(all.size() - 1),
         concat({lengthPrefixed(kSps), lengthPrefixed(kPps)})},
        {"too small for the second unit", frame, 4 + 10 + 4 + 3, lengthPrefixed(kSps)},
        {"leading garbage is skipped", concat({{0x12, 0x00, 0x34}, kStart3, kSlice}), 64, lengthPrefixed(kSlice)},
        {"no start code", kIdr, 64, {}},
        {"fewer than four bytes", {0, 0, 1}, 64, {}},
        {"a start code in the last three bytes ends nothing", concat({kStart4, kSlice, kStart3}), 64,
         lengthPrefixed(concat({kSlice, kStart3}))},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Eight bytes more than the capacity passed on, filled with a marker value, so that a
        // write one past the end stays in the vector and can be seen.
        Bytes out(row.capacity + 8, 0xEE);
        const uint32_t written =
            AnnexBToLengthPrefixed(row.input.data(), static_cast<uint32_t>(row.input.size()), out.data(), row.capacity);
        // Has to stop the test on a mismatch: the next line uses the returned count as an iterator
        // offset, and a wrong count could run past the buffer.
        ASSERT_EQ(row.expected.size(), written);
        EXPECT_EQ(row.expected, Bytes(out.begin(), out.begin() + written));
        EXPECT_EQ(0xEE, out[row.capacity]) << "wrote past the capacity";
    }
    uint8_t one = 0;
    EXPECT_EQ(CODEC_CONFIG_NO_OUTPUT, AnnexBToLengthPrefixed(frame.data(), 10, nullptr, 10));
    EXPECT_EQ(CODEC_CONFIG_NO_OUTPUT, AnnexBToLengthPrefixed(frame.data(), 10, &one, 0));
}

TEST(FindParameterSets, Cases)
{
    const Bytes frame = concat({kStart4, kSps, kStart4, kPps, kStart3, kIdr});
    // The type is the low five bits of the first byte: 0x67 and 0x27 both give 7 (SPS), 0x68 and
    // 0x28 both give 8 (PPS). With capacity 5 the 10-byte SPS is not copied, while the 4-byte PPS
    // is.
    const struct {
        const char* name;
        Bytes input;
        uint32_t capacity;
        Bytes sps;
        Bytes pps;
    } table[] = {
        {"both behind start codes", frame, 64, kSps, kPps},
        {"pps at the end of the data", concat({kStart3, kSps, kStart3, kPps}), 64, kSps, kPps},
        {"no start code", concat({kSps, kPps}), 64, {}, {}},
        {"the first of two", concat({kStart3, kSps, kStart3, {0x67, 0x01}, kStart3, kPps, kStart3, {0x68, 0x02}}), 64,
         kSps, kPps},
        // A pps longer than the capacity gives 0, not a cut copy.
        {"capacity between the two lengths", frame, 5, {}, kPps},
        {"nal type from the low five bits", concat({kStart3, {0x27, 0x01}, kStart3, {0x28, 0x02}}), 64, {0x27, 0x01},
         {0x28, 0x02}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Bytes out(row.capacity + 4, 0xEE);
        uint32_t n = FindSps(row.input.data(), static_cast<uint32_t>(row.input.size()), out.data(), row.capacity);
        EXPECT_EQ(row.sps, Bytes(out.begin(), out.begin() + n));
        // Reuses the buffer of the SPS search. Leftover bytes do no harm because the comparison
        // stops at the returned length.
        n = FindPps(row.input.data(), static_cast<uint32_t>(row.input.size()), out.data(), row.capacity);
        EXPECT_EQ(row.pps, Bytes(out.begin(), out.begin() + n));
    }
    uint8_t one = 0;
    EXPECT_EQ(CODEC_CONFIG_NO_OUTPUT, FindSps(frame.data(), 10, nullptr, 10));
    EXPECT_EQ(CODEC_CONFIG_NO_OUTPUT, FindPps(frame.data(), 10, &one, 0));
    // Null input counts as nothing found and gives 0, unlike a null output or zero capacity above.
    EXPECT_EQ(0u, FindSps(nullptr, 10, &one, 1));
}

TEST(AdtsToAudioSpecificConfig, Cases)
{
    // The result packs object type (5 bits), rate index (4), channels (4) and three zero bits. In
    // the first row 0x50 holds profile 1 and index 4, and 0x80 holds channel value 2; the object
    // type is profile + 1 = 2, so 00010 0100 0010 000 is 0x1210.
    const struct {
        Bytes header;
        uint16_t config;
    } table[] = {
        // Low Complexity, 44.1 kHz, stereo.
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0x1210},
        // Low Complexity, 48 kHz, mono.
        {{0xFF, 0xF1, 0x4C, 0x40, 0x2E, 0x7F, 0xFC}, 0x1188},
        // Main profile, 8 kHz (index 11), six channels (configuration 6).
        {{0xFF, 0xF1, 0x2D, 0x80, 0x2E, 0x7F, 0xFC}, 0x0DB0},
        // Too short for a header.
        {{0xFF, 0xF1, 0x50, 0x80}, 0},
    };
    for (const auto& row : table) {
        // Everything but data and length stays zero, so the expected values must come from the
        // header bytes and not from the rate or channel fields of the frame.
        SGFrameInfo frame = {};
        frame.data = row.header.data();
        frame.length = static_cast<uint32_t>(row.header.size());
        EXPECT_EQ(row.config, AdtsToAudioSpecificConfig(&frame));
    }
    EXPECT_EQ(0, AdtsToAudioSpecificConfig(nullptr));
}
