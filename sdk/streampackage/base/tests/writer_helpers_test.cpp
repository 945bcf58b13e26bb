/*
 * Checks the building blocks that format writers share: a growing byte buffer, integer writers in
 * both byte orders, date packing, checksums, audio tags and durations, and a lock. Most tests run
 * a table of inputs against results worked out by hand, while the CRC is also compared with
 * zlib's. The cases are independent except for the time zone, which is process-wide and is
 * switched only through inZone. The lock test is the one that needs a second thread, because the
 * holding thread could not notice a lock left behind.
 */
#include "streampackage_base/sg_mutex.h"
#include "streampackage_base/writer_helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

using namespace Korvex::StreamPackage;

// Capacity starts at 16384, doubles while it is at most 256000 and then grows by 65536 until the
// data fits. From 300000 with 500000 needed it goes 365536, 431072, 496608, 562144.
TEST(SGBuffer, GrowthSteps)
{
    const struct {
        uint32_t reserve;  // 0: start without storage
        uint32_t fill;     // bytes in the buffer before the append
        uint32_t append;
        uint32_t capacity;  // after the append
    } table[] = {
        {0, 0, 10, 16384},
        {0, 0, 16384, 16384},
        {0, 0, 16385, 32768},
        {0, 0, 300000, 327680},  // 16384 doubled to 262144, then + 65536
        {100, 90, 10, 100},       // fits: no growth
        {100, 90, 11, 200},
        {256000, 256000, 1, 512000},  // exactly 256000 still doubles
        {256001, 256001, 1, 321537},  // above 256000: + 65536
        {300000, 300000, 200000, 562144},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.reserve << " " << row.fill << " " << row.append);
        SGBuffer buffer;
        if (row.reserve != 0) {
            ASSERT_EQ(SG_OK, buffer.reserve(row.reserve));
        }
        // Two different fill values, so the checks at the end can tell old content from appended
        // content and notice an overlap.
        std::vector<uint8_t> fill(row.fill, 0x11), more(row.append, 0x22);
        if (row.fill != 0) {
            // appendWithin does not grow the buffer, so the capacity is still the reserved one
            // when the append under test begins.
            ASSERT_EQ(SG_OK, buffer.appendWithin(fill.data(), row.fill));
        }
        ASSERT_EQ(SG_OK, buffer.append(more.data(), row.append));
        EXPECT_EQ(row.capacity, buffer.capacity());
        ASSERT_EQ(row.fill + row.append, buffer.length());
        // Growth keeps what was there.
        EXPECT_TRUE(row.fill == 0 || std::memcmp(buffer.data(), fill.data(), row.fill) == 0);
        EXPECT_TRUE(std::memcmp(buffer.data() + row.fill, more.data(), row.append) == 0);
    }
}

TEST(SGBuffer, ArgumentsAndBounds)
{
    SGBuffer buffer;
    // Null is an error only when there is something to copy. The next call, with length 0,
    // succeeds and does not even allocate, as data() stays null.
    EXPECT_EQ(SG_NULL_DATA, buffer.append(nullptr, 4));
    EXPECT_EQ(SG_OK, buffer.append("x", 0));
    EXPECT_EQ(nullptr, buffer.data());
    EXPECT_EQ(SG_NO_MEMORY, buffer.appendWithin("abc", 3));  // no storage yet
    ASSERT_EQ(SG_OK, buffer.reserve(8));
    for (uint32_t i = 0; i < 8; ++i) {
        // Reserved storage is zeroed, so bytes not yet written have a known value.
        EXPECT_EQ(0, buffer.data()[i]);
    }
    EXPECT_EQ(SG_NULL_DATA, buffer.appendWithin(nullptr, 1));
    EXPECT_EQ(SG_OK, buffer.appendWithin("abcdef", 6));
    // 6 + 3 is 9, over the capacity of 8. The append is refused as a whole and the length stays 6;
    // the two bytes that would have fitted are not taken.
    EXPECT_EQ(SG_NO_MEMORY, buffer.appendWithin("abc", 3));
    EXPECT_EQ(6u, buffer.length());
    // Forgets the content but keeps the storage for reuse, whereas release below gives up the
    // storage too.
    buffer.clear();
    EXPECT_EQ(0u, buffer.length());
    EXPECT_EQ(8u, buffer.capacity());
    // reserve drops the content.
    ASSERT_EQ(SG_OK, buffer.reserve(4));
    EXPECT_EQ(0u, buffer.length());
    buffer.release();
    EXPECT_EQ(nullptr, buffer.data());
    EXPECT_EQ(0u, buffer.capacity());
}

TEST(ByteWriters, BothByteOrders)
{
    const uint32_t guid[4] = {0x75B22630, 0x11CF668E, 0xAA00D9A6, 0x6CCE6200};
    uint8_t out[16];
    // Descriptor lengths go out in 7-bit groups, highest first, with the top bit set on all but
    // the last byte: 0x80 is 1 * 128 + 0 and becomes 81 00. The 4-byte form pads with 80, so 0x85
    // becomes 80 80 81 05. 0x10000000 needs 29 bits, more than four groups hold, and writes
    // nothing. The 24-bit writer drops the top byte of 0xFF123456.
    const struct {
        uint32_t written;
        std::vector<uint8_t> bytes;
        // A plain function pointer is enough because the lambdas capture nothing; each one fixes
        // the writer and its value.
        uint32_t (*write)(uint8_t*);
    } table[] = {
        {1, {0xAB}, [](uint8_t* d) { return writeU8(d, 0xAB); }},
        {2, {0x34, 0x12}, [](uint8_t* d) { return writeU16LE(d, 0x1234); }},
        {4, {0x78, 0x56, 0x34, 0x12}, [](uint8_t* d) { return writeU32LE(d, 0x12345678); }},
        {8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         [](uint8_t* d) { return writeU64LE(d, 0x0102030405060708ULL); }},
        {2, {0x12, 0x34}, [](uint8_t* d) { return writeU16BE(d, 0x1234); }},
        {3, {0x12, 0x34, 0x56}, [](uint8_t* d) { return writeU24BE(d, 0xFF123456); }},
        {4, {0x12, 0x34, 0x56, 0x78}, [](uint8_t* d) { return writeU32BE(d, 0x12345678); }},
        {8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         [](uint8_t* d) { return writeU64BE(d, 0x0102030405060708ULL); }},
        {1, {0x7F}, [](uint8_t* d) { return writeDescriptorLength(d, 0x7F); }},
        {2, {0x81, 0x00}, [](uint8_t* d) { return writeDescriptorLength(d, 0x80); }},
        {2, {0xFF, 0x7F}, [](uint8_t* d) { return writeDescriptorLength(d, 0x3FFF); }},
        {3, {0x81, 0x80, 0x00}, [](uint8_t* d) { return writeDescriptorLength(d, 0x4000); }},
        {4, {0x80, 0x80, 0x80, 0x22}, [](uint8_t* d) { return writeDescriptorLength4(d, 0x22); }},
        {4, {0x80, 0x80, 0x81, 0x05}, [](uint8_t* d) { return writeDescriptorLength4(d, 0x85); }},
        {4, {0xFF, 0xFF, 0xFF, 0x7F}, [](uint8_t* d) { return writeDescriptorLength(d, 0x0FFFFFFF); }},
        {0, {}, [](uint8_t* d) { return writeDescriptorLength(d, 0x10000000); }},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i) {
        SCOPED_TRACE(i);
        // Wipes the previous row's bytes, so a writer that returns the right count without storing
        // anything cannot pass on leftovers.
        std::memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(table[i].written, table[i].write(out));
        EXPECT_EQ(table[i].bytes, std::vector<uint8_t>(out, out + table[i].written));
    }
    ASSERT_EQ(16u, writeU32x4(out, guid));
    // The four words must land exactly as they lie in memory, which makes the expected bytes
    // depend on the byte order of the machine.
    EXPECT_EQ(0, std::memcmp(out, guid, 16));
    // A null destination writes nothing.
    EXPECT_EQ(0u, writeU8(nullptr, 1));
    EXPECT_EQ(0u, writeU32BE(nullptr, 1));
    EXPECT_EQ(0u, writeU64LE(nullptr, 1));
    EXPECT_EQ(0u, writeU32x4(nullptr, guid));
    EXPECT_EQ(0u, writeDescriptorLength(nullptr, 1));
}

namespace {

// mktime reads the zone in force at the moment of the call, so call this inside inZone. Fields are
// given as people write them and shifted to what struct tm expects, years from 1900 and months
// from 0.
int64_t localTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&fields));
}

// Runs the body in a POSIX time zone and restores the test's zone.
template <class F>
void inZone(const char* zone, F body)
{
    // Changes the environment of the whole process, and tzset makes the C library pick it up. Do
    // not use it while another thread works with local time.
    setenv("TZ", zone, 1);
    tzset();
    body();
    // The zone afterwards is a fixed UTC0 and not the value found on entry, so code following the
    // call runs in UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
}

}  // namespace

TEST(PackLocalDateTime, PacksTheLocalCalendarFields)
{
    // From the top: 6 bits for the year since 2000, 4 for the month, 5 for the day, 5 for the
    // hour, 6 for the minute and 6 for the second. 2016 is stored as 16.
    const uint32_t expected = (16u << 26) | (11u << 22) | (30u << 17) | (12u << 12) | (34u << 6) | 56u;
    inZone("CET-1", [&] {
        const int64_t when = localTime(2016, 11, 30, 12, 34, 56);
        EXPECT_EQ(expected, packLocalDateTime(when));
    });
    // The same instant in another zone packs its own local hour.
    int64_t when = 0;
    // POSIX zone strings count westwards, so CET-1 lies one hour ahead of UTC. 12:34 there is
    // 11:34 in UTC, hence the hour of 11 expected next.
    inZone("CET-1", [&] { when = localTime(2016, 11, 30, 12, 34, 56); });
    inZone("UTC0", [&] { EXPECT_EQ(11u, (packLocalDateTime(when) >> 12) & 0x1F); });
    // The year field wraps every 64 years.
    inZone("UTC0", [] { EXPECT_EQ(0u, packLocalDateTime(localTime(2064, 1, 2, 3, 4, 5)) >> 26); });
    // 0 means now.
    const uint32_t now = packLocalDateTime(0);
    // Dropping the low 12 bits removes minutes and seconds, so the clock may tick on between the
    // two readings without upsetting the comparison.
    EXPECT_EQ(packLocalDateTime(nowSeconds()) >> 12, now >> 12);
    // 2082844800 is the number of seconds from the start of 1904 to the start of 1970.
    EXPECT_EQ(nowSeconds() + 2082844800LL, nowSeconds1904());
}

TEST(Checksums, Crc32IsZlibs)
{
    const char* digits = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, and it does not
    // rely on zlib.
    EXPECT_EQ(0xCBF43926u, crc32(reinterpret_cast<const uint8_t*>(digits), 9));
    EXPECT_EQ(0u, crc32(nullptr, 10));
    // A fixed seed gives the same data on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (uint32_t length : {0u, 1u, 3u, 188u, 4096u, 100003u}) {
        std::vector<uint8_t> data(length);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        // The global ::crc32 is zlib's and takes a starting value first; the two-argument call is
        // the helper under test.
        EXPECT_EQ(::crc32(0L, data.data(), length), crc32(data.data(), length)) << length;
    }
}

TEST(Checksums, ByteSumAndSwap)
{
    const uint8_t bytes[] = {0xFF, 0x02, 0x10};
    // 0xFF + 0x02 + 0x10 is 0x111, and only the low 8 bits are kept.
    EXPECT_EQ(0x11, byteSum8(bytes, 3));
    EXPECT_EQ(0, byteSum8(nullptr, 3));
    EXPECT_EQ(0x78563412u, byteSwap32(0x12345678u));
}

TEST(WaveFormatTag, TableOfAudioEncodeTypes)
{
    // Types without a tag, the negative one included, answer 0. The mapping cannot be reversed, as
    // 10 and 22 share tag 0x0007.
    const struct {
        int32_t encodeType;
        uint16_t tag;
    } table[] = {{8, 0x0044},  {10, 0x0007}, {11, 0x0040}, {13, 0x0002}, {14, 0x0006}, {15, 0x4201}, {16, 0x0001},
                 {22, 0x0007}, {23, 0x0014}, {26, 0x00FF}, {0, 0},       {7, 0},       {31, 0},       {-1, 0}};
    for (const auto& row : table) {
        EXPECT_EQ(row.tag, waveFormatTag(row.encodeType)) << row.encodeType;
    }
}

namespace {

// Frames of the given header bytes, each padded with zeros to its length.
std::vector<uint8_t> frames(std::initializer_list<std::pair<std::vector<uint8_t>, uint32_t>> list)
{
    std::vector<uint8_t> out;
    for (const auto& f : list) {
        std::vector<uint8_t> frame(f.second, 0);
        // The header must not be longer than the frame length beside it, because the copy does not
        // check the room.
        std::copy(f.first.begin(), f.first.end(), frame.begin());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The 13-bit frame length is spread over three bytes as 2, 8 and 3 bits. For 100 these are 0x80,
// 0x0C and 0x9F, the last with its low five bits set.
std::vector<uint8_t> adtsHeader(uint32_t frameLength)
{
    return {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((frameLength >> 11) & 3)),
            static_cast<uint8_t>(frameLength >> 3), static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F), 0xFC};
}

}  // namespace

TEST(AudioFrameDuration, HeaderWalksAndFormulas)
{
    // MPEG-1 Layer II, 256 kbit/s at 48 kHz: 768-byte frames.
    const std::vector<uint8_t> mpeg1 = frames({{{0xFF, 0xFD, 0xC4}, 768}, {{0xFF, 0xFD, 0xC4}, 768}, {{0xFF, 0xFD, 0xC4}, 768}});
    // MPEG-1 Layer II at 44.1 kHz, 128 kbit/s: 417 bytes, 418 with padding.
    const std::vector<uint8_t> padded = frames({{{0xFF, 0xFD, 0x80}, 417}, {{0xFF, 0xFD, 0x82}, 418}, {{0xFF, 0xFD, 0x80}, 417}});
    // MPEG-2 Layer II, 64 kbit/s at 24 kHz: 384-byte frames.
    const std::vector<uint8_t> mpeg2 = frames({{{0xFF, 0xF5, 0x84}, 384}, {{0xFF, 0xF5, 0x84}, 384}});
    // MPEG-2 Layer III, 32 kbit/s at 16 kHz: 144-byte frames.
    const std::vector<uint8_t> mpeg2l3 = frames({{{0xFF, 0xF3, 0x48}, 144}, {{0xFF, 0xF3, 0x48}, 144}});
    // MPEG-1 Layer III has no measured length here: the first frame counts.
    const std::vector<uint8_t> mpeg1l3 = frames({{{0xFF, 0xFB, 0x90}, 417}, {{0xFF, 0xFB, 0x90}, 417}});
    // The version bits in 0xED are 01, which MPEG audio reserves, so no duration can be worked
    // out.
    const std::vector<uint8_t> reserved = frames({{{0xFF, 0xED, 0xC4}, 768}});
    // The last frame is 7 bytes, a header and nothing more, and it still counts as a full frame.
    const std::vector<uint8_t> aac = frames({{adtsHeader(100), 100}, {adtsHeader(120), 120}, {adtsHeader(7), 7}});
    const std::vector<uint8_t> aacZero = frames({{adtsHeader(0), 20}});
    // The same header as adtsHeader(100) except for the lowest bit of the second byte, which is
    // clear when a checksum follows.
    const std::vector<uint8_t> aacCrc = frames({{{0xFF, 0xF0, 0x50, 0x80, 0x0C, 0x9F, 0xFC}, 100}});
    const std::vector<uint8_t> aacShort = {0xFF, 0xF1, 0x50, 0x80, 0x0C, 0x9F};  // a header cut short
    const std::vector<uint8_t> alaw(320, 0xD5);

    // Durations are whole milliseconds, rounded down: three frames of 1152 samples at 48000 give
    // 72, and three AAC frames of 1024 at 44100 give 69. MPEG-2 Layer III has 576 samples a frame,
    // so two at 16000 give 72. The row with the wrong rate counts just one frame, 26. A-law is
    // taken as one byte per sample despite the 16 bits in the record: 320 bytes at 8000 last 40.
    const struct {
        const char* name;
        // Points at the vectors above, which live until the test ends.
        const std::vector<uint8_t>* payload;
        int32_t encodeType;
        int32_t sampleRate;
        int32_t bits;
        int32_t channels;
        uint32_t duration;
    } table[] = {
        {"mpeg-1 layer II", &mpeg1, 31, 48000, 16, 2, 72},
        {"mpeg-1 layer II with padding", &padded, 31, 44100, 16, 2, 78},
        {"mpeg-1 at another rate than the record's", &mpeg1, 31, 44100, 16, 2, 26},
        {"mpeg-2 layer II", &mpeg2, 31, 24000, 16, 1, 96},
        {"mpeg-2 layer III", &mpeg2l3, 31, 16000, 16, 1, 72},
        {"mpeg-1 layer III", &mpeg1l3, 31, 44100, 16, 2, 26},
        {"reserved version", &reserved, 31, 48000, 16, 2, 0},
        {"adts", &aac, 26, 44100, 16, 2, 69},
        {"adts frame of length 0", &aacZero, 26, 48000, 16, 2, 21},
        {"adts with a checksum is not counted", &aacCrc, 26, 48000, 16, 2, 0},
        {"adts header cut short", &aacShort, 26, 48000, 16, 2, 0},
        {"a-law", &alaw, 14, 8000, 16, 1, 40},
        {"a-law with zero channels", &alaw, 14, 8000, 16, 0, 0},
        {"zero sample rate", &mpeg1, 31, 0, 16, 2, 0},
        {"other encode type", &alaw, 22, 8000, 16, 1, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        SGFrameInfo frame = {};
        frame.size = SG_FRAME_INFO_SIZE;
        frame.frameType = SG_FRAME_AUDIO;
        frame.data = row.payload->data();
        frame.length = static_cast<uint32_t>(row.payload->size());
        frame.encodeType = row.encodeType;
        frame.samplesPerSec = row.sampleRate;
        frame.bitsPerSample = row.bits;
        frame.channels = row.channels;
        EXPECT_EQ(row.duration, audioFrameDuration(&frame));
    }
    EXPECT_EQ(0u, audioFrameDuration(nullptr));
}

TEST(SGMutex, ScopedLockReleasesOnceAndMayBeEnteredAgain)
{
    CSGMutex mutex;
    int counter = 0;
    {
        CSGAutoMutexLock outer(mutex);
        CSGAutoMutexLock inner(mutex);  // the holder may enter again
        inner.unlock();
        // Must not touch the lock again: outer still holds it, and a second release would take
        // away outer's hold.
        inner.unlock();  // a second unlock does nothing
        ++counter;
    }
    // Runs after both guards are gone. If either had left the mutex locked, this thread would wait
    // forever and the join would hang.
    std::thread other([&] {
        CSGAutoMutexLock lock(mutex);
        ++counter;
    });
    // Joining first makes the other thread's increment visible, so the counter can be read without
    // the lock.
    other.join();
    EXPECT_EQ(2, counter);
}
