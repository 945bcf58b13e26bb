/*
 * Builds JPEG pictures in memory, segment by segment, and checks what the parser reads from them
 * and how the RTP payload header writers put it out again. The well-formed picture goes the whole
 * way: parsed, its main header completed by the caller, then written and compared byte by byte.
 * Broken pictures have to give -1 instead of a scan offset. The parsed quantisation tables are
 * pointers, so a picture has to stay alive while its result is in use.
 */
#include "streampackage_base/jpeg_headers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Korvex::StreamPackage;

namespace {

typedef std::vector<uint8_t> Bytes;

void add(Bytes& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

// One DQT entry: a byte with the precision (high four bits) and the id (low four), then size equal
// values. 0x12 with 128 bytes is a 16-bit table with id 2.
Bytes table(uint8_t first, size_t size, uint8_t fill)
{
    Bytes t(size + 1, fill);
    t[0] = first;
    return t;
}

// A segment: FF marker, the 16-bit length (itself included), the body.
void segment(Bytes& out, uint8_t marker, const Bytes& body)
{
    const size_t length = body.size() + 2;
    add(out, {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), body.begin(), body.end());
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Body of the frame header: 8-bit samples, height 0x01E0 = 480, width 0x0280 = 640, three
// components. Height comes before width.
const Bytes kSof = {0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
const Bytes kSos = {0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

struct Parsed {
    int64_t offset;
    JpegMainHeader main;
    JpegRestartHeader restart;
    JpegQuantHeader quant;
};

// The header structs are not initialised here, so after an offset of -1 nothing else in the result
// should be read.
Parsed parse(const Bytes& picture)
{
    Parsed p;
    p.offset = parseJpegHeaders(picture.data(), static_cast<uint32_t>(picture.size()), &p.main, &p.restart, &p.quant);
    return p;
}

}  // namespace

TEST(ParseJpegHeaders, FullPicture)
{
    Bytes picture;
    add(picture, {0xFF, 0xD8});
    segment(picture, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    segment(picture, 0xDB, joined({table(0x00, 64, 0x10), table(0x01, 64, 0x20)}));
    segment(picture, 0xDB, table(0x12, 128, 0x30));  // a 16-bit table
    segment(picture, 0xC0, kSof);
    segment(picture, 0xDD, {0x00, 0x10});
    segment(picture, 0xDA, kSos);
    // The expected offset is the size right after the SOS segment, before any scan bytes are
    // added: 326 for these segments.
    const size_t scan = picture.size();
    add(picture, {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9});

    const Parsed p = parse(picture);
    ASSERT_EQ(static_cast<int64_t>(scan), p.offset);
    EXPECT_EQ(640 / 8, p.main.width8);
    EXPECT_EQ(480 / 8, p.main.height8);
    EXPECT_EQ(0x10, p.restart.interval);
    // Restart position for a frame that is not split: both flags set and the count at its 14-bit
    // maximum, which the writer below packs into FF FF.
    EXPECT_EQ(1, p.restart.first);
    EXPECT_EQ(1, p.restart.last);
    EXPECT_EQ(0x3FFF, p.restart.count);
    ASSERT_EQ(3, p.quant.tableCount);
    // One bit per table, lowest bit first: just the third table is 16-bit, so bit 2 is set, and
    // the length is 64 + 64 + 128 = 256.
    EXPECT_EQ(0x04, p.quant.precision);
    EXPECT_EQ(64 + 64 + 128, p.quant.length);
    EXPECT_EQ(0x10, p.quant.tables[0][0]);
    EXPECT_EQ(0x20, p.quant.tables[1][63]);
    EXPECT_EQ(0x30, p.quant.tables[2][127]);

    // The three payload headers written from what was read.
    uint8_t out[4 + 256 + 8];
    JpegMainHeader main = p.main;
    // Fragment offset, type and Q are the caller's to fill in. The offset goes out as three bytes,
    // 01 23 45, and the size as 640 / 8 = 80 and 480 / 8 = 60.
    main.fragmentOffset = 0x012345;
    main.type = 1;
    main.q = 255;
    ASSERT_EQ(8, writeJpegMainHeader(out, sizeof(out), main));
    EXPECT_EQ(Bytes({0x00, 0x01, 0x23, 0x45, 0x01, 0xFF, 80, 60}), Bytes(out, out + 8));
    ASSERT_EQ(4, writeJpegRestartHeader(out, sizeof(out), p.restart));
    EXPECT_EQ(Bytes({0x00, 0x10, 0xFF, 0xFF}), Bytes(out, out + 4));
    ASSERT_EQ(4 + 256, writeJpegQuantHeader(out, sizeof(out), p.quant));
    EXPECT_EQ(Bytes({0x00, 0x04, 0x01, 0x00, 0x10}), Bytes(out, out + 5));
    // The values follow the 4-byte header without the id bytes between them, so the second table
    // starts at 4 + 64 and the third ends at 4 + 255.
    EXPECT_EQ(0x20, out[4 + 64]);
    EXPECT_EQ(0x30, out[4 + 128 + 127]);
    // One byte less than the 260 needed: refused, not cut.
    EXPECT_EQ(-1, writeJpegQuantHeader(out, 4 + 255, p.quant));
}

TEST(ParseJpegHeaders, MalformedPictures)
{
    Bytes head;
    add(head, {0xFF, 0xD8});
    segment(head, 0xC0, kSof);
    Bytes sos;
    segment(sos, 0xDA, kSos);
    Bytes five;
    for (int i = 0; i < 5; ++i) {
        segment(five, 0xDB, table(0x00, 64, 1));
    }
    Bytes dqtShort;
    segment(dqtShort, 0xDB, table(0x10, 64, 1));  // says 16-bit, holds 64 bytes
    Bytes sofShort;
    segment(sofShort, 0xC0, {0x08, 0x01, 0xE0});
    Bytes driOdd;
    segment(driOdd, 0xDD, {0x00, 0x10, 0x00});
    Bytes longer = joined({head, sos});
    // Hits the low byte of the length, just before the body. It says 64 where the segment has 12.
    longer[longer.size() - kSos.size() - 1] = 0x40;  // the SOS length runs past the data

    // A restart segment with a 3-byte body is passed over and parsing goes on to the scan, whereas
    // a short frame header or an oversized table ends it with -1.
    const struct {
        const char* name;
        Bytes picture;
        int64_t offset;  // -1 or the expected scan offset
    } table[] = {
        {"no sos", head, -1},
        {"a fifth quantisation table", joined({head, five, sos}), -1},
        {"table longer than its segment", joined({head, dqtShort, sos}), -1},
        {"frame header too short", joined({sofShort, sos}), -1},
        {"segment longer than the data", longer, -1},
        {"length field cut off", {0xFF, 0xD8, 0xFF, 0xDB, 0x00}, -1},
        {"length below two", {0xFF, 0xDA, 0x00, 0x01, 0x00}, -1},
        {"restart segment of another length is skipped", joined({head, driOdd, sos}),
         static_cast<int64_t>(head.size() + driOdd.size() + sos.size())},
        {"empty", {}, -1},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.offset, parse(row.picture).offset);
    }
    JpegMainHeader main;
    JpegRestartHeader restart;
    JpegQuantHeader quant;
    EXPECT_EQ(-1, parseJpegHeaders(nullptr, 10, &main, &restart, &quant));
    EXPECT_EQ(-1, parseJpegHeaders(head.data(), 10, nullptr, &restart, &quant));
}

TEST(JpegHeaderWriters, Bounds)
{
    uint8_t out[8];
    JpegMainHeader main = {};
    EXPECT_EQ(-1, writeJpegMainHeader(out, 7, main));
    EXPECT_EQ(-1, writeJpegMainHeader(nullptr, 8, main));
    // 2048 pixels do not fit the 8-bit size field.
    main.width8 = 2048 / 8;
    EXPECT_EQ(-1, writeJpegMainHeader(out, 8, main));
    // 255 is the largest value for the byte. The row above also needs width8 to be wider than 8
    // bits, or 256 would already have become 0.
    main.width8 = 2040 / 8;
    EXPECT_EQ(8, writeJpegMainHeader(out, 8, main));
    JpegRestartHeader restart = {};
    EXPECT_EQ(-1, writeJpegRestartHeader(out, 3, restart));
    JpegQuantHeader quant = {};
    quant.length = 64;  // no tables to make up the length
    EXPECT_EQ(-1, writeJpegQuantHeader(out, 8, quant));
    // With no tables and length 0 the four header bytes are still written.
    quant.length = 0;
    EXPECT_EQ(4, writeJpegQuantHeader(out, 8, quant));
}
