// The bounded byte and bit readers: every width in both byte orders, the
// sticky error, sub-readers that stay inside their range, and Exp-Golomb codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "infra/bit_reader.h"
#include "infra/byte_reader.h"
#include "infra/byte_writer.h"

using Korvex::Ravud::CBitReader;
using Korvex::Ravud::CByteReader;

namespace {

const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

struct ReadCase {
    const char* name;
    size_t width;
    std::function<uint64_t(CByteReader&)> read;
    uint64_t expected;  // over kBytes from its start
};

TEST(ByteReader, EveryWidthInBothOrders)
{
    const std::vector<ReadCase> cases = {
        {"u8", 1, [](CByteReader& r) { return r.u8(); }, 0x01},
        {"be16", 2, [](CByteReader& r) { return r.be16(); }, 0x0102},
        {"be24", 3, [](CByteReader& r) { return r.be24(); }, 0x010203},
        {"be32", 4, [](CByteReader& r) { return r.be32(); }, 0x01020304},
        {"be64", 8, [](CByteReader& r) { return r.be64(); }, 0x0102030405060708ull},
        {"le16", 2, [](CByteReader& r) { return r.le16(); }, 0x0201},
        {"le24", 3, [](CByteReader& r) { return r.le24(); }, 0x030201},
        {"le32", 4, [](CByteReader& r) { return r.le32(); }, 0x04030201},
        {"le64", 8, [](CByteReader& r) { return r.le64(); }, 0x0807060504030201ull},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly enough bytes: the read succeeds and ends the buffer.
        CByteReader exact(kBytes.data(), c.width);
        EXPECT_EQ(c.expected, c.read(exact));
        EXPECT_TRUE(exact.ok());
        EXPECT_EQ(c.width, exact.position());
        EXPECT_EQ(0u, exact.remaining());

        // One byte short: nothing is read, 0 comes back, the error sticks.
        CByteReader shortBy1(kBytes.data(), c.width - 1);
        EXPECT_EQ(0u, c.read(shortBy1));
        EXPECT_TRUE(shortBy1.failed());
        EXPECT_EQ(0u, shortBy1.position());
        EXPECT_EQ(0u, shortBy1.remaining());
    }
}

TEST(ByteWriter, StoresReadBackBigEndian)
{
    uint8_t b[6] = {0xEE, 0, 0, 0, 0, 0xEE};
    Korvex::Ravud::putBe16(b + 1, 0x12345);  // only the low 16 bits
    EXPECT_EQ(0x23, b[1]);
    EXPECT_EQ(0x45, b[2]);
    Korvex::Ravud::putBe32(b + 1, 0xFEDCBA98u);
    Korvex::Ravud::CByteReader r(b + 1, 4);
    EXPECT_EQ(0xFEDCBA98u, r.be32());
    EXPECT_EQ(0xEE, b[0]);
    EXPECT_EQ(0xEE, b[5]);
}

TEST(ByteReader, ValuesFollowEachOtherAndHighBitsSurvive)
{
    const uint8_t data[] = {0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC};
    CByteReader r(data, sizeof(data));
    EXPECT_EQ(0xFFFEu, r.be16());
    EXPECT_EQ(0x800000u, r.be24());
    EXPECT_EQ(0x01u, r.u8());
    EXPECT_EQ(0xCCBBAAu, r.le24());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(0u, r.remaining());
}

TEST(ByteReader, ErrorIsStickyEvenWhenBytesRemain)
{
    CByteReader r(kBytes.data(), kBytes.size());
    EXPECT_EQ(0x01020304u, r.be32());
    EXPECT_EQ(0u, r.be64());  // needs 8, 5 remain
    EXPECT_TRUE(r.failed());
    // Five bytes are still in the buffer, but the reader has failed.
    EXPECT_EQ(0u, r.u8());
    EXPECT_FALSE(r.skip(0));
    uint8_t out[1] = {0x5A};
    EXPECT_FALSE(r.read(out, 1));
    EXPECT_EQ(0x5A, out[0]);
    EXPECT_EQ(nullptr, r.take(1));
    EXPECT_EQ(nullptr, r.current());
    EXPECT_TRUE(r.sub(0).failed());
    EXPECT_EQ(0u, r.remaining());
}

TEST(ByteReader, SkipReadAndTake)
{
    CByteReader r(kBytes.data(), kBytes.size());
    EXPECT_TRUE(r.skip(0));
    EXPECT_TRUE(r.skip(2));
    EXPECT_EQ(0x03, r.peekU8());
    EXPECT_EQ(0x03040506u, r.peekBe32());
    EXPECT_EQ(2u, r.position());  // peeks do not move
    uint8_t out[3] = {};
    ASSERT_TRUE(r.read(out, sizeof(out)));
    EXPECT_EQ((std::vector<uint8_t>{3, 4, 5}), std::vector<uint8_t>(out, out + 3));
    const uint8_t* p = r.take(2);
    ASSERT_EQ(kBytes.data() + 5, p);
    EXPECT_EQ(kBytes.data() + 7, r.current());
    // A peek past the end answers 0 and leaves the reader sound.
    EXPECT_EQ(0u, r.peekBe32());
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.skip(3));
    EXPECT_TRUE(r.failed());
}

TEST(ByteReader, HugeLengthsFailWithoutWrapping)
{
    CByteReader r(kBytes.data(), kBytes.size());
    r.u8();
    EXPECT_FALSE(r.skip(SIZE_MAX));
    CByteReader s(kBytes.data(), kBytes.size());
    s.u8();
    EXPECT_TRUE(s.sub(SIZE_MAX).failed());
    EXPECT_TRUE(s.failed());
    CByteReader t(kBytes.data(), kBytes.size());
    EXPECT_EQ(nullptr, t.take(SIZE_MAX - 1));
    EXPECT_TRUE(t.failed());
}

TEST(ByteReader, SubReaderStaysInsideItsRange)
{
    // A box: 32-bit size, then its body; the body's reader cannot see past it.
    const uint8_t data[] = {0x00, 0x00, 0x00, 0x03, 0xA1, 0xA2, 0xA3, 0xB1, 0xB2};
    CByteReader r(data, sizeof(data));
    CByteReader body = r.sub(r.be32());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(7u, r.position());
    EXPECT_EQ(3u, body.size());
    EXPECT_EQ(0xA1A2u, body.be16());
    EXPECT_EQ(0u, body.be16());  // only A3 is left in the body
    EXPECT_TRUE(body.failed());
    // The outer reader goes on where the body ended.
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(0xB1B2u, r.be16());

    CByteReader outer(data, 4);
    CByteReader tooLong = outer.sub(5);
    EXPECT_TRUE(tooLong.failed());
    EXPECT_TRUE(outer.failed());
    EXPECT_EQ(0u, tooLong.u8());
}

TEST(ByteReader, EmptyAndNullBuffers)
{
    CByteReader none;
    EXPECT_EQ(0u, none.remaining());
    EXPECT_TRUE(none.skip(0));
    EXPECT_EQ(0u, none.u8());
    EXPECT_TRUE(none.failed());

    CByteReader nullData(nullptr, 16);  // a null pointer never claims bytes
    EXPECT_EQ(0u, nullData.size());
    EXPECT_EQ(0u, nullData.be16());
    EXPECT_TRUE(nullData.failed());
}

// Bits, most significant first, and Exp-Golomb codes.
TEST(BitReader, BitsAcrossBytes)
{
    const uint8_t data[] = {0xA5, 0x0F, 0xF0};
    CBitReader br(data, sizeof(data));
    EXPECT_EQ(1u, br.bit());
    EXPECT_EQ(0x1u, br.bits(2));
    EXPECT_EQ(0x0u, br.peek(2));
    EXPECT_EQ(3u, br.position());
    EXPECT_EQ(0x50Fu, br.bits(13));
    EXPECT_EQ(16u, br.position());
    EXPECT_TRUE(br.byteAligned());
    EXPECT_EQ(0xF0u, br.bits(8));
    EXPECT_EQ(0u, br.bitsLeft());
    EXPECT_FALSE(br.overrun());
    EXPECT_EQ(0u, br.bit());
    EXPECT_TRUE(br.overrun());
}

TEST(BitReader, ExpGolombTable)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t ue;
        int32_t se;  // the same code read as a signed value
    };
    // 1 -> 0; 010 -> 1; 011 -> 2; 00100 -> 3; 0001000 -> 7.
    const std::vector<Case> cases = {
        {{0x80}, 0, 0},
        {{0x40}, 1, 1},
        {{0x60}, 2, -1},
        {{0x20}, 3, 2},
        {{0x10}, 7, 4},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        CBitReader u(cases[i].bytes.data(), cases[i].bytes.size());
        EXPECT_EQ(cases[i].ue, u.ue());
        EXPECT_FALSE(u.overrun());
        CBitReader s(cases[i].bytes.data(), cases[i].bytes.size());
        EXPECT_EQ(cases[i].se, s.se());
    }
    // 15 zeros, the 1, then 15 value bits (all ones): 2^15 - 1 + 2^15 - 1.
    const uint8_t longCode[] = {0x00, 0x01, 0xFF, 0xFE};
    CBitReader br(longCode, sizeof(longCode));
    EXPECT_EQ(0xFFFEu, br.ue());
    EXPECT_EQ(31u, br.position());
}

TEST(BitReader, OverrunsAndZeroCodes)
{
    // A code cut off before its value bits.
    const uint8_t cut[] = {0x01};  // 7 zeros, the 1, then nothing
    CBitReader a(cut, sizeof(cut));
    EXPECT_EQ(0u, a.ue());
    EXPECT_TRUE(a.overrun());

    // 32 or more leading zeros: 0 and counted, not an overrun.
    const uint8_t zeros[] = {0, 0, 0, 0, 0x80};
    CBitReader b(zeros, sizeof(zeros));
    EXPECT_EQ(0u, b.ue());
    EXPECT_EQ(1u, b.zeroCodes());
    EXPECT_FALSE(b.overrun());

    const uint8_t one[] = {0xFF};
    CBitReader c(one, sizeof(one));
    EXPECT_EQ(0u, c.bits(33));  // wider than a read may be
    EXPECT_TRUE(c.overrun());
    CBitReader d(one, sizeof(one));
    d.skip(9);
    EXPECT_TRUE(d.overrun());
    CBitReader e(one, sizeof(one));
    e.bits(3);
    e.alignToByte();
    EXPECT_EQ(8u, e.position());
    EXPECT_FALSE(e.overrun());
    CBitReader none(nullptr, 4);
    EXPECT_EQ(0u, none.bitsLeft());
    EXPECT_EQ(0u, none.bit());
    EXPECT_TRUE(none.overrun());
}

}  // namespace
