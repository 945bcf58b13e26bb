/*
 * Pins the results of the free helper functions and of the bit reader with fixed vectors, most of
 * them small enough to work out by hand. The checksum, byte order, time, code table and URL tests
 * call pure conversions and share no state, apart from the process time zone, which one test
 * changes and puts back. The bit reader tests build their input from strings of '0' and '1' and
 * check both the value read and the position afterwards. Null, empty and out-of-range input is
 * covered next to the normal cases, since callers get a defined result for it.
 */
#include "streamparser/parser_helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace Korvex::StreamParser;

namespace {

// Flattens a date in the order year to millisecond, so that one EXPECT_EQ compares it whole and
// prints both sides on failure.
std::vector<int32_t> fields(const SPDateTime& d)
{
    return {d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond};
}

// Builds a reader over a bit string such as "00111".
struct Bits {
    std::vector<uint8_t> bytes;
    // Rounds up to whole bytes and leaves the unused low bits zero: "00111" gives one byte,
    // 00111000 = 0x38.
    explicit Bits(const std::string& bits) : bytes((bits.size() + 7) / 8)
    {
        for (size_t i = 0; i < bits.size(); ++i) {
            if (bits[i] == '1') {
                // The first character is the top bit of the first byte, the order in which the
                // reader takes bits.
                bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
    }
};

}  // namespace

TEST(Checksums, VectorsOfTheFormat)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(0x352441C2u, Crc32(abc, 3));
    EXPECT_EQ(0u, Crc32(abc, 0));
    // A null pointer gives 0 whatever the length says.
    EXPECT_EQ(0u, Crc32(nullptr, 5));
    const uint8_t five[] = {1, 2, 3, 4, 5};
    // Four bytes make one little-endian word, 0x04030201, and the left-over byte is added as a
    // word of its own: 0x04030201 + 5 = 0x04030206.
    EXPECT_EQ(0x04030206u, WordSum32(five, 5));
    EXPECT_EQ(15, ByteSum8(five, 5));
    const uint8_t wrap[] = {0xFF, 0x02};
    // The sum keeps only its low eight bits: 0xFF + 0x02 = 0x101, which leaves 1.
    EXPECT_EQ(1, ByteSum8(wrap, 2));
    const uint8_t one[] = {0x5A};
    // A single byte gives 0 and not the byte itself; with two bytes the result is their plain XOR.
    EXPECT_EQ(0, ByteXor8(one, 1));
    const uint8_t pair[] = {0x0F, 0xF0};
    EXPECT_EQ(0xFF, ByteXor8(pair, 2));
    EXPECT_EQ(0, ByteXor8(nullptr, 2));
}

TEST(Checksums, Crc32EqualsZlibOnRandomData)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> bytes(rng() % 5000);
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        // The inner call with Z_NULL returns zlib's start value. A round of length 0 may pass a
        // null data(), for which both sides give 0.
        const uLong expected = crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size()));
        EXPECT_EQ(static_cast<uint32_t>(expected), Crc32(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
}

TEST(ByteOrder, SwapsAndBigEndianReads)
{
    EXPECT_EQ(0x78563412u, SwapUInt32(0x12345678u));
    EXPECT_EQ(0x3412, SwapUInt16(0x1234));
    const uint8_t be[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0x0123456789ABCDEFull, ReadUInt64BE(be));
    // An array and not a pointer to the literal, because the text is changed in place. '{' follows
    // 'z' directly in ASCII and lies within the eight bytes, so it checks the upper end of the
    // letter range.
    char text[] = "abZ09yz{`";
    ToUpperAscii(text, 8);  // the last byte is left alone
    EXPECT_STREQ("ABZ09YZ{`", text);
    ToUpperAscii(nullptr, 3);
}

TEST(BitFields, GetBitsBE16)
{
    const uint8_t bytes[] = {0x12, 0x34};
    const uint16_t loaded = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));  // little-endian load
    // The two numbers are a start bit and an end bit, the end not included, counted from the top
    // bit of the first byte. 0x1234 is 0001 0010 0011 0100, and bits 4 to 11 are 0010 0011 = 0x23.
    EXPECT_EQ(0x23u, GetBitsBE16(loaded, 4, 12));
    EXPECT_EQ(0x1234u, GetBitsBE16(loaded, 0, 16));
    EXPECT_EQ(0u, GetBitsBE16(loaded, 0, 1));
    EXPECT_EQ(1u, GetBitsBE16(loaded, 3, 4));
    // An empty range, a negative start and an end beyond 16 all give 0.
    EXPECT_EQ(0u, GetBitsBE16(loaded, 5, 5));
    EXPECT_EQ(0u, GetBitsBE16(loaded, -1, 4));
    EXPECT_EQ(0u, GetBitsBE16(loaded, 0, 17));
}

TEST(Time, PackedDateTime)
{
    EXPECT_EQ((std::vector<int32_t>{2000, 0, 0, 0, 0, 0, 0}), fields(UnpackKavDateTime(0)));
    // From the top bit down the fields take 6, 4, 5, 5, 6 and 6 bits, and the year counts from
    // 2000. 0x43021083 splits into 16, 12, 1, 1, 2 and 3.
    EXPECT_EQ((std::vector<int32_t>{2016, 12, 1, 1, 2, 3, 0}), fields(UnpackKavDateTime(0x43021083u)));
    // The fields are handed on without a range check, so month 15 and second 63 come through as
    // they are; the zero word likewise gives month 0 and day 0.
    EXPECT_EQ((std::vector<int32_t>{2063, 15, 31, 31, 63, 63, 0}), fields(UnpackKavDateTime(0xFFFFFFFFu)));
}

TEST(Time, CalendarConversionsInLocalTime)
{
    // The tests run with TZ=UTC0.
    EXPECT_EQ((std::vector<int32_t>{1970, 1, 1, 0, 0, 0, 0}), fields(TimeToDate(0)));
    // 2082844800 is the number of seconds from 1904, where MP4 time starts, to 1970. From that
    // value on it is subtracted; one second less is taken as Unix time already, as the next line
    // shows.
    EXPECT_EQ(fields(TimeToDate(0)), fields(Mp4TimeToDate(2082844800u)));
    EXPECT_EQ(fields(TimeToDate(2082844799)), fields(Mp4TimeToDate(2082844799u)));
    EXPECT_EQ((std::vector<int32_t>{2016, 12, 1, 1, 2, 3, 0}), fields(TimeToDate(1480554123)));
    SPDateTime date{2016, 12, 1, 1, 2, 3, 999};
    // The 999 milliseconds do not count: the result is in whole seconds and is not rounded up.
    EXPECT_EQ(1480554123, DateToTime(date));
    // The year of this time does not fit the C library's calendar structure, so the date comes
    // back all zero.
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0}), fields(TimeToDate(INT64_MAX)));
}

TEST(Time, DaylightSavingIsTakenAsOff)
{
    const char* old = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv. After this, old only
    // tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 1 July 2020 12:00 local: daylight saving is not applied, so UTC+1.
    SPDateTime summer{2020, 7, 1, 12, 0, 0, 0};
    const int64_t t = DateToTime(summer);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // In a POSIX zone string "-1" means one hour east of UTC. With daylight saving applied the
    // result would be 10:00 UTC, another 3600 less.
    EXPECT_EQ(1593604800 - 3600, t);  // 11:00 UTC
}

TEST(Codes, WaveTagsAndSampleRates)
{
    // Several tags may share one code, as 2 and 17 do with 13. The last two pairs are tags without
    // a code, which give 0.
    const std::vector<std::pair<int32_t, int32_t>> tags = {{1, 16},   {2, 13},   {17, 13},   {6, 14},  {7, 10},
                                                           {20, 25},  {64, 11},  {68, 8},    {85, 33}, {101, 34},
                                                           {176, 26}, {384, 26}, {16897, 15}, {0, 0},  {255, 0}};
    for (const auto& t : tags) {
        EXPECT_EQ(t.second, WaveFormatTagToEncodeType(t.first)) << t.first;
    }
    EXPECT_EQ(8000, SampleRateFromIndex(0));
    EXPECT_EQ(4000, SampleRateFromIndex(1));
    EXPECT_EQ(44100, SampleRateFromIndex(8));
    EXPECT_EQ(64000, SampleRateFromIndex(13));
    // 14 and -1 give the same 8000 as index 0, so the result alone does not show that the index
    // was unusable.
    EXPECT_EQ(8000, SampleRateFromIndex(14));
    EXPECT_EQ(8000, SampleRateFromIndex(-1));
}

TEST(ParseLumoUrl, FormsAcceptedAndRefused)
{
    struct Case {
        const char* text;
        int ok;
        const char* user;
        const char* password;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"lumo://user:pw@host:8080/a/b.kav", 1, "user", "pw", "host", 8080, "a/b.kav"},
        {"lumo://user:pw@host:8080/", 1, "user", "pw", "host", 8080, ""},
        {"lumo://u:p@ss:w@rd@10.0.0.1:1/x", 1, "u", "p@ss:w@rd", "10.0.0.1", 1, "x"},
        {"lumo://u:p@h:12ab/x", 1, "u", "p", "h", 12, "x"},
        {"lumo://u:p@h:99999999999/x", 1, "u", "p", "h", 2147483647, "x"},
        {"lumo://:pw@host:80/x", 0, "", "", "", 0, ""},
        {"lumo://user:pw@host:/x", 0, "", "", "", 0, ""},
        {"lumo://user:@host:80/x", 0, "", "", "", 0, ""},
        {"lumo://user:pw@:80/x", 0, "", "", "", 0, ""},
        {"lumo://user:pw@host:80", 0, "", "", "", 0, ""},
        {"lumo://user@host:80/x", 0, "", "", "", 0, ""},
        {"LUMO://user:pw@host:80/x", 0, "", "", "", 0, ""},
        {"lumo:/user:pw@host:80/x", 0, "", "", "", 0, ""},
        {"lumo://user:pw@host/x:y", 0, "", "", "", 0, ""},
        {"", 0, "", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SPLumoUrl url;
        // A marker that must survive a refused URL, to show that the host is not written before
        // the whole text is accepted.
        url.host = "untouched";
        EXPECT_EQ(c.ok, ParseLumoUrl(c.text, &url)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.user, url.user) << c.text;
            EXPECT_EQ(c.password, url.password) << c.text;
            EXPECT_EQ(c.host, url.host) << c.text;
            EXPECT_EQ(c.port, url.port) << c.text;
            EXPECT_EQ(c.path, url.path) << c.text;
        } else {
            EXPECT_EQ("untouched", url.host) << c.text;
        }
    }
    EXPECT_EQ(0, ParseLumoUrl(nullptr, nullptr));
}

TEST(CSPBitReader, ExpGolombVectors)
{
    struct Case {
        const char* bits;
        bool isSigned;
        int64_t value;
    } cases[] = {
        {"1", false, 0},     {"010", false, 1},   {"011", false, 2},  {"00111", false, 6},
        {"00100", true, 2},  {"00101", true, -2}, {"010", true, 1},   {"011", true, -1},
        {"1", true, 0},      {"00000000100000000", false, 255},
    };
    for (const Case& c : cases) {
        Bits b(c.bits);
        CSPBitReader reader;
        reader.Init(b.bytes.data(), static_cast<int32_t>(b.bytes.size()));
        // Both branches are widened to 64 bits first. A conditional mixing int32_t and uint32_t
        // would turn -2 into 4294967294.
        const int64_t value = c.isSigned ? static_cast<int64_t>(reader.ReadSE()) : reader.ReadUE();
        // An unsigned code has n zeros, a one and n more bits, worth 2^n - 1 plus those bits:
        // "00111" is 3 + 3 = 6. The signed form maps 1, 2, 3, 4 to 1, -1, 2, -2, so "00101", which
        // is 4 unsigned, gives -2.
        EXPECT_EQ(c.value, value) << c.bits;
        // The position must stop at the end of the code, not at the end of the padded byte.
        EXPECT_EQ(static_cast<int64_t>(std::string(c.bits).size()), reader.BitsRead()) << c.bits;
    }
}

TEST(CSPBitReader, ReadsAcrossWordsAndNeverPastTheEnd)
{
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A};
    CSPBitReader reader;
    reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(9, reader.Length());
    EXPECT_EQ(0xDu, reader.Peek(4));
    // Starts again at bit 0, because Peek does not move the position. The next read therefore
    // covers bits 12 to 43.
    EXPECT_EQ(0xDEAu, reader.Read(12));
    EXPECT_EQ(0xDBEEF123u, reader.Read(32));  // across the word boundary
    EXPECT_EQ(0u, reader.ReadBit());          // 0x34: bit 44 is 0
    // One bit of 0x34 beyond bit 44 has been taken, so the position is 45 and moves up to 48, the
    // start of 0x56.
    reader.ByteAlign();
    EXPECT_EQ(48, reader.BitsRead());
    EXPECT_EQ(0x56789Au, reader.Read(24));
    // Past the end: zero bits, and a code of zeros does not loop for ever.
    EXPECT_EQ(0u, reader.Read(32));
    EXPECT_EQ(0u, reader.ReadUE());
    EXPECT_EQ(0u, reader.Peek(33));

    CSPBitReader empty;
    empty.Init(nullptr, 10);
    EXPECT_EQ(0u, empty.Read(32));
    // A null buffer counts as length 0, whatever size was passed with it.
    EXPECT_EQ(0, empty.Length());
}
