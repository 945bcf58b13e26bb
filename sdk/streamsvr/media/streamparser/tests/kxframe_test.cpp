/*
 * Checks the private frame format from both sides: frames built from a field description are
 * compared byte by byte with hand-written ones, and the readers are given good, cut and altered
 * frames. wrap() is the common path: it fills a builder through the setters, sizes the frame,
 * copies the body in and has the header written around it. The later tests register fake
 * components, from which kxframe_build_header takes an extra block and a wish for a millisecond
 * block. Such a registration would outlive its test, so each fake factory undoes it in its
 * destructor.
 */
#include "streamsvr_streamparser/kxframe.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "testsupport/svrlog_capture.h"
#include "component/component.h"
#include "infra/error.h"
#include "streamsvr_streamparser/checksum.h"
#include "streamsvr_streamparser/kxframe_modify.h"

using namespace Korvex::StreamSvr;
namespace Component = Korvex::Component;
namespace Ravud = Korvex::Ravud;
typedef std::vector<uint8_t> Bytes;

namespace {

// 2024-05-17 13:45:30 UTC; the tests run with TZ=UTC0.
const uint64_t kUtc = 1715953530;
// Five bytes, so the word sum has one full word and a tail: 0x13121110 + 0x14 = 0x13121124, stored
// in the golden frames as 24 11 12 13.
const Bytes kBody = {0x10, 0x11, 0x12, 0x13, 0x14};

// One frame to build. The picture fields are used only for 'I', 'J' and 1, the audio fields only
// for 'A'; for other types they can stay 0.
struct FrameSpec {
    int frameType;
    int encode;
    int frameRate;
    int interlaced;
    int width;
    int height;
    int channels;
    int rateCode;
    int trackCount;
    int trackIndex;
    bool noChecksum;
};

// Wraps a body in the order the decoders follow.
Bytes wrap(KxFrameBuilder& b, const FrameSpec& s, const Bytes& body = kBody)
{
    kxframe_set_channel(&b, 3);
    // The type has to come before the encode code, which is stored in the audio or the video block
    // depending on the type set at that moment. This call also resets the sub-type, so one set
    // before wrap() is lost.
    kxframe_type_from_frame(&b, s.frameType);
    kxframe_set_sequence(&b, 0x01020304);
    kxframe_set_ms_stamp(&b, 0xBEEF);
    kxframe_set_time(&b, kUtc);
    kxframe_set_encode(&b, s.encode);
    if (s.frameType == 'I' || s.frameType == 'J' || s.frameType == 1) {
        kxframe_set_interlace(&b, s.interlaced);
        kxframe_set_size(&b, s.width, s.height);
        kxframe_set_frame_rate(&b, s.frameRate);
    }
    if (s.frameType == 'A') {
        kxframe_set_audio(&b, s.channels, s.rateCode);
        kxframe_set_audio_track(&b, s.trackCount, s.trackIndex);
    }
    kxframe_set_no_checksum(&b, s.noChecksum ? 1 : 0);
    int header = -1;
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &header);
    // The 8 is the trailer: four magic bytes and the total length once more.
    EXPECT_EQ(total, header + body.size() + 8);
    // The filler makes a byte that the writer leaves untouched stand out in the comparison with a
    // golden frame.
    Bytes out(total, 0xEE);
    // The body must be in place before the header is written: the writer is the only builder call
    // that sees the body, and it puts the body's checksum into the extension.
    memcpy(out.data() + header, body.data(), body.size());
    EXPECT_EQ(header, kxframe_write_header(&b, out.data(), total));
    return out;
}

// Starts from a fresh builder, so nothing set for an earlier frame can show up in this one.
Bytes wrapNew(const FrameSpec& s, const Bytes& body = kBody)
{
    KxFrameBuilder b;
    kxframe_build_header(&b);
    return wrap(b, s, body);
}

// Expected frames, each written out by hand from the layout.
const Bytes kGoldI1080 = {
    0x4B, 0x58, 0x41, 0x56, 0xFD, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x35, 0x00, 0x00, 0x00, 0x5E, 0xDB,
    0x62, 0x61, 0xEF, 0xBE, 0x10, 0x32, 0x81, 0x00, 0x02, 0x19, 0x80, 0x00, 0xF0, 0x87, 0x88, 0x24, 0x11, 0x12,
    0x13, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x35, 0x00, 0x00, 0x00};
// The width 2560 does not fit the short size block, since 2560 / 8 = 320 is more than a byte
// holds. The 0x82 block stores full 16-bit values, low byte first: 00 0A is 2560 and A0 05 is
// 1440. The 01 after the tag is the interlace flag.
const Bytes kGoldI1440 = {
    0x4B, 0x58, 0x41, 0x56, 0xFD, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x39, 0x00, 0x00, 0x00, 0x5E, 0xDB, 0x62,
    0x61, 0xEF, 0xBE, 0x14, 0x3A, 0x81, 0x00, 0x0C, 0x1E, 0x82, 0x01, 0x00, 0x00, 0x00, 0x0A, 0xA0, 0x05, 0x88, 0x24,
    0x11, 0x12, 0x13, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x39, 0x00, 0x00, 0x00};
// 1916 is not a multiple of 8, so this size also needs the 0x82 block, where 7C 07 is 0x077C =
// 1916.
const Bytes kGoldJ1916 = {
    0x4B, 0x58, 0x41, 0x56, 0xFB, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x39, 0x00, 0x00, 0x00, 0x5E, 0xDB, 0x62,
    0x61, 0xEF, 0xBE, 0x14, 0x38, 0x81, 0x00, 0x05, 0x00, 0x82, 0x00, 0x00, 0x00, 0x7C, 0x07, 0x38, 0x04, 0x88, 0x24,
    0x11, 0x12, 0x13, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x39, 0x00, 0x00, 0x00};
// Without picture or audio blocks the extension is just the 8-byte 0x88 checksum block: 24 + 8 + 5
// + 8 = 45 = 0x2D.
const Bytes kGoldP = {0x4B, 0x58, 0x41, 0x56, 0xFC, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x2D, 0x00, 0x00,
                      0x00, 0x5E, 0xDB, 0x62, 0x61, 0xEF, 0xBE, 0x08, 0x21, 0x88, 0x24, 0x11, 0x12, 0x13, 0x00,
                      0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x2D, 0x00, 0x00, 0x00};
// With the checksum off there is no extension at all, and the body follows the 24-byte header
// directly: 24 + 5 + 8 = 37 = 0x25.
const Bytes kGoldPNoSum = {0x4B, 0x58, 0x41, 0x56, 0xFC, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x25,
                           0x00, 0x00, 0x00, 0x5E, 0xDB, 0x62, 0x61, 0xEF, 0xBE, 0x00, 0x11, 0x10, 0x11,
                           0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x25, 0x00, 0x00, 0x00};
// The 0x83 block holds 2 channels, encode code 26 (0x1A) and rate code 9; the 0x96 block holds
// track count 2 and track index 1.
const Bytes kGoldAudio = {
    0x4B, 0x58, 0x41, 0x56, 0xF0, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x35, 0x00, 0x00, 0x00, 0x5E, 0xDB,
    0x62, 0x61, 0xEF, 0xBE, 0x10, 0x25, 0x83, 0x02, 0x1A, 0x09, 0x96, 0x02, 0x01, 0x00, 0x88, 0x24, 0x11, 0x12,
    0x13, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x35, 0x00, 0x00, 0x00};
const Bytes kGoldModify = {
    0x4B, 0x58, 0x41, 0x56, 0xFD, 0x00, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01, 0x3D, 0x00, 0x00, 0x00,
    0x5E, 0xDB, 0x62, 0x61, 0xEF, 0xBE, 0x18, 0x42, 0x81, 0x00, 0x02, 0x19, 0x80, 0x00, 0xF0, 0x87,
    0xA0, 0x00, 0x15, 0x03, 0xB1, 0x04, 0xAA, 0xBB, 0x88, 0x24, 0x11, 0x12, 0x13, 0x00, 0x00, 0x00,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x6B, 0x78, 0x61, 0x76, 0x3D, 0x00, 0x00, 0x00};

const FrameSpec kI1080 = {'I', 2, 25, 0, 1920, 1080, 0, 0, 0, 0, false};

TEST(KxFrameBuild, GoldenFrames)
{
    const struct {
        const char* name;
        FrameSpec spec;
        const Bytes* gold;
        int extension;
    } cases[] = {
        {"I 1920x1080", kI1080, &kGoldI1080, 16},
        {"I 2560x1440 interlaced", {'I', 12, 30, 1, 2560, 1440, 0, 0, 0, 0, false}, &kGoldI1440, 20},
        {"J 1916x1080", {'J', 5, 0, 0, 1916, 1080, 0, 0, 0, 0, false}, &kGoldJ1916, 20},
        {"P", {'P', 2, 0, 0, 0, 0, 0, 0, 0, 0, false}, &kGoldP, 8},
        {"P no checksum", {'P', 2, 0, 0, 0, 0, 0, 0, 0, 0, true}, &kGoldPNoSum, 0},
        {"audio", {'A', 26, 0, 0, 0, 0, 2, 9, 2, 1, false}, &kGoldAudio, 16},
    };
    for (const auto& c : cases) {
        const Bytes frame = wrapNew(c.spec);
        EXPECT_EQ(*c.gold, frame) << c.name;
        // Byte 22 holds the length of the extension, which lies between the fixed 24-byte header
        // and the body.
        EXPECT_EQ(c.extension, frame[22]) << c.name;
        int body = -1;
        EXPECT_EQ(24 + c.extension, kxframe_header_length(frame.data(), static_cast<int>(frame.size()), &body));
        EXPECT_EQ(static_cast<int>(kBody.size()), body);
        KxFrameInfo info;
        EXPECT_EQ(KXFRAME_OK, kxframe_parse(frame.data(), static_cast<int>(frame.size()), &info)) << c.name;
    }
}

TEST(KxFrameBuild, BigBodyAndHeaderChecksumCoverEveryField)
{
    // A body that is not a multiple of 4 and long enough to wrap the sums.
    Bytes body(100003);
    // 100003 is 4 * 25000 + 3, so three bytes are left over after the last full word.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes frame = wrapNew(kI1080, body);
    ASSERT_EQ(40 + body.size() + 8, frame.size());
    // The header sum covers bytes 0 to 22 and is stored in byte 23. It does not reach into the
    // extension.
    EXPECT_EQ(checksum_byte_sum(frame.data(), 23), frame[23]);
    // The cast on the top byte keeps the shift by 24 out of the sign bit of an int.
    const uint32_t total = frame[12] | frame[13] << 8 | frame[14] << 16 | static_cast<uint32_t>(frame[15]) << 24;
    EXPECT_EQ(frame.size(), total);
    KxFrameInfo info;
    ASSERT_EQ(KXFRAME_OK, kxframe_parse(frame.data(), static_cast<int>(frame.size()), &info));
    EXPECT_EQ(checksum_word_sum(body.data(), static_cast<uint32_t>(body.size())), info.bodyChecksum);
    EXPECT_EQ(0, memcmp(frame.data() + 40, body.data(), body.size()));
    // The same builder wraps a second frame with fresh lengths.
    KxFrameBuilder b;
    kxframe_build_header(&b);
    wrap(b, kI1080, body);
    // The second body is much shorter than the first, so a length or sum left over from the first
    // frame would break the match.
    EXPECT_EQ(kGoldI1080, wrap(b, kI1080));
}

// The 4-byte 0x80 block stores width and height divided by 8 in one byte each. It is chosen only
// if both are multiples of 8 and at most 2040: 2040 / 8 = 255 still fits, 2048 / 8 = 256 does not,
// and 1084 / 8 leaves a rest. Otherwise the 8-byte 0x82 block is used.
TEST(KxFrameBuild, SizeBlockChoice)
{
    const struct {
        int width, height;
        bool compact;
    } cases[] = {
        {1920, 1080, true},  {2040, 2040, true},  {0, 0, true},      {8, 8, true},
        {2560, 1440, false}, {1916, 1080, false}, {2048, 1080, false}, {1920, 2048, false},
        {1920, 1084, false}, {4096, 2160, false}, {65535, 65535, false},
    };
    for (const auto& c : cases) {
        for (int type : {int('I'), int('J'), 1}) {
            FrameSpec s = kI1080;
            s.frameType = type;
            s.width = c.width;
            s.height = c.height;
            const Bytes frame = wrapNew(s);
            // 4 bytes for 0x81, 4 or 8 for the size and 8 for the checksum give 16 or 20.
            EXPECT_EQ(c.compact ? 16 : 20, frame[22]) << c.width << "x" << c.height;
            EXPECT_EQ(c.compact ? 0x80 : 0x82, frame[28]) << c.width << "x" << c.height;
            KxFrameInfo info;
            ASSERT_EQ(KXFRAME_OK, kxframe_parse(frame.data(), static_cast<int>(frame.size()), &info));
            EXPECT_EQ(c.width, info.width);
            EXPECT_EQ(c.height, info.height);
            EXPECT_EQ(2, info.encodeCode);
            EXPECT_EQ(25, info.frameRate);
        }
    }
}

TEST(KxFrameBuild, TypeMappingClearsTheSubType)
{
    const struct {
        int frameType;
        uint8_t type, subType;
    } cases[] = {
        {1, 0xFD, 1}, {2, 0xFC, 1}, {'A', 0xF0, 0}, {'B', 0xFE, 0}, {'I', 0xFD, 0}, {'J', 0xFB, 0},
        {'P', 0xFC, 0}, {'W', 0xF1, 0}, {'M', 0, 0}, {'X', 0, 0},  {0, 0, 0},     {3, 0, 0},
    };
    for (const auto& c : cases) {
        KxFrameBuilder b;
        kxframe_build_header(&b);
        // A sub-type of 9 is set first, so the zeros expected below show that the type call
        // cleared it and that it was not just zero from the start.
        kxframe_set_subtype(&b, 9);
        kxframe_type_from_frame(&b, c.frameType);
        EXPECT_EQ(c.type, b.header.type) << c.frameType;
        EXPECT_EQ(c.subType, b.header.subType) << c.frameType;
    }
    // A code-1 frame is an I frame with sub-type 1 and the video blocks.
    FrameSpec s = kI1080;
    s.frameType = 1;
    Bytes frame = wrapNew(s);
    Bytes expected = kGoldI1080;
    expected[5] = 1;
    // The sub-type lies in the range of the header sum, so raising it by 1 raises the sum from
    // 0x32 to 0x33. The rest of the frame stays the same.
    expected[23] = static_cast<uint8_t>(expected[23] + 1);
    EXPECT_EQ(expected, frame);
}

// Reading back is not the reverse of the type mapping for each letter: 'W' is written as 0xF1 with
// sub-type 0, which reads as 'M' until the sub-type is set to 6, and 'B' is written as 0xFE, which
// reads as 0.
TEST(KxFrameBuild, FrameLetters)
{
    const struct {
        int type, subType, letter;
    } cases[] = {
        {0xF0, 0, 'A'}, {0xFC, 0, 'P'}, {0xFD, 0, 'I'}, {0xFD, 1, 'I'}, {0xFB, 0, 'J'},
        {0xF1, 6, 'W'}, {0xF1, 0, 'M'}, {0xF1, 3, 0},   {0xFE, 0, 0},   {0x00, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.letter, kxframe_frame_letter(c.type, c.subType)) << std::hex << c.type << " " << c.subType;
    }
}

TEST(KxFrameBuild, EncodeCodeFollowsTheType)
{
    // Set before the type, an audio code lands in the video template.
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_set_encode(&b, 26);
    kxframe_type_from_frame(&b, 'A');
    EXPECT_EQ(26, b.block81[2]);
    EXPECT_EQ(0, b.block83[2]);
    // With the audio type now set, the code goes to the 0x83 block and the value stored earlier in
    // the 0x81 block stays as it was.
    kxframe_set_encode(&b, 33);
    EXPECT_EQ(33, b.block83[2]);
    EXPECT_EQ(26, b.block81[2]);
}

// From the top bit down the packed value holds year minus 2000 (6 bits), month (4), day (5), hour
// (5), minute (6) and second (6). The cases include the first second of 2000, the last of 2037 and
// a leap day, and each is converted both ways.
TEST(KxFrameBuild, PackedDate)
{
    const struct {
        uint64_t utc;
        uint32_t packed;
    } cases[] = {
        {kUtc, (24u << 26) | (5u << 22) | (17u << 17) | (13u << 12) | (45u << 6) | 30u},
        {946684800, (0u << 26) | (1u << 22) | (1u << 17)},                                      // 2000-01-01
        {2145916799, (37u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 59u},  // 2037-12-31
        {1709208000, (24u << 26) | (2u << 22) | (29u << 17) | (12u << 12)},                      // 2024-02-29 12:00
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.packed, kxframe_pack_time(c.utc)) << c.utc;
        EXPECT_EQ(c.utc, kxframe_unpack_time(c.packed)) << c.utc;
    }
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_set_time(&b, kUtc);
    EXPECT_EQ(cases[0].packed, b.header.dateTime);
}

// Two results have to be told apart. Data that does not start with the magic gives header 0 and
// the whole length as body; a private frame too short for header, extension and trailer gives 0
// for both. With extension 16 the least length is 24 + 16 + 8 = 48, so 30 bytes are refused.
TEST(KxFrameRead, HeaderLengthRefusesShortFrames)
{
    Bytes thirty(30, 0);
    memcpy(thirty.data(), "KXAV", 4);
    thirty[22] = 16;
    Bytes plain = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
    Bytes exact(32, 0);  // header of 24 and trailer of 8, empty body
    memcpy(exact.data(), "KXAV", 4);
    Bytes oneShort(31, 0);
    memcpy(oneShort.data(), "KXAV", 4);
    Bytes bigExt(24 + 255 + 8, 0);
    memcpy(bigExt.data(), "KXAV", 4);
    bigExt[22] = 255;
    const struct {
        const char* name;
        const uint8_t* data;
        int length;
        int header, body;
    } cases[] = {
        {"30 bytes, extension 16", thirty.data(), 30, 0, 0},
        {"not a private frame", plain.data(), 6, 0, 6},
        {"magic only", thirty.data(), 4, 0, 0},
        {"shorter than the magic", thirty.data(), 3, 0, 3},
        {"23 bytes", thirty.data(), 23, 0, 0},
        {"header and trailer only", exact.data(), 32, 24, 0},
        {"header and part of the trailer", oneShort.data(), 31, 0, 0},
        {"extension 255", bigExt.data(), static_cast<int>(bigExt.size()), 279, 0},
        {"extension 255, one short", bigExt.data(), static_cast<int>(bigExt.size()) - 1, 0, 0},
        {"null", nullptr, 10, 0, 0},
        {"negative length", plain.data(), -5, 0, 0},
        {"golden", kGoldI1080.data(), static_cast<int>(kGoldI1080.size()), 40, 5},
    };
    for (const auto& c : cases) {
        // Copy into a buffer of exactly that length so that ASan sees overreads.
        Bytes exactCopy;
        const uint8_t* data = c.data;
        if (data != nullptr && c.length > 0) {
            exactCopy.assign(c.data, c.data + c.length);
            data = exactCopy.data();
        }
        // Starting from -1 shows that the body length is written in each case, also when the frame
        // is refused.
        int body = -1;
        EXPECT_EQ(c.header, kxframe_header_length(data, c.length, &body)) << c.name;
        EXPECT_EQ(c.body, body) << c.name;
    }
}

TEST(KxFrameRead, AssistType)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    KxFrameBuilder b;
    kxframe_build_header(&b);
    FrameSpec s = {'W', 0, 0, 0, 0, 0, 0, 0, 0, 0, false};
    kxframe_set_subtype(&b, 6);
    Bytes assist = wrap(b, s);
    // wrap sets the type again, which clears the sub-type: set it after.
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, 'W');
    kxframe_set_subtype(&b, 6);
    int header = 0;
    const uint32_t total = expand_len(&b, 5, &header);
    assist.assign(total, 0);
    ASSERT_EQ(header, kxframe_write_header(&b, assist.data(), total));
    EXPECT_EQ(6, kxframe_assist_type(assist.data(), static_cast<int>(assist.size())));
    EXPECT_TRUE(capture.take().empty());

    // Padded to 24 bytes so that it passes the length check and fails on the magic.
    Bytes other = {'A', 'B', 'C', 'D'};
    other.resize(24);
    const struct {
        const char* name;
        const uint8_t* data;
        int length;
        const char* logged;
    } cases[] = {
        {"null", nullptr, 24, "param is error!"},
        {"short", assist.data(), 23, "param is error!"},
        {"not KXAV", other.data(), 24, "this is not KXAV frame! hdr: A, B, C, D"},
        {"P frame", kGoldP.data(), static_cast<int>(kGoldP.size()), "this is not assist frame!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(-1, kxframe_assist_type(c.data, c.length)) << c.name;
        // Each refusal must log exactly one line, so take() is called for every case to keep the
        // lines of one case out of the next.
        const std::vector<std::string> lines = capture.take();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_NE(std::string::npos, lines[0].find(c.logged)) << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find("ERR")) << lines[0];
    }
}

TEST(KxFrameRead, ChecksumBlockOfKindTwoIsACrc)
{
    Bytes f = kGoldI1080;
    ASSERT_EQ(0x88, f[32]);
    // 48 is the 40 bytes before the body plus the 8-byte trailer, which leaves the 5 body bytes.
    const uint32_t bodyLength = static_cast<uint32_t>(f.size()) - 48;
    KxFrameInfo info;
    // The word sum under kind 2 does not match.
    f[39] = 2;
    EXPECT_EQ(KXFRAME_ERR_BODY_SUM, kxframe_parse(f.data(), static_cast<int>(f.size()), &info));
    const uint32_t crc = checksum_crc32(f.data() + 40, bodyLength);
    for (int i = 0; i < 4; ++i) {
        // The CRC is stored low byte first in bytes 33 to 36. The header sum need not be renewed,
        // because it ends at byte 22.
        f[33 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    ASSERT_EQ(KXFRAME_OK, kxframe_parse(f.data(), static_cast<int>(f.size()), &info));
    EXPECT_EQ(crc, info.bodyChecksum);
    f[41] ^= 1;
    EXPECT_EQ(KXFRAME_ERR_BODY_SUM, kxframe_parse(f.data(), static_cast<int>(f.size()), &info));
}

TEST(KxFrameRead, MalformedFramesAreRefused)
{
    auto mutate = [](size_t at, uint8_t value) {
        Bytes f = kGoldI1080;
        f[at] = value;
        return f;
    };
    // A change in bytes 0 to 22 would be stopped by the header sum. Renewing the sum lets the
    // frame get as far as the check that the case is meant for.
    auto fixHeaderSum = [](Bytes f) {
        f[23] = static_cast<uint8_t>(checksum_byte_sum(f.data(), 23));
        return f;
    };
    // With 20 in place of 16 the extension ends at 44, so the body bytes from 40 on are read as a
    // block, and 0x10 is no known tag. With 12 it ends at 36, in the middle of the checksum block
    // that spans 32 to 39.
    Bytes longExt = fixHeaderSum(mutate(22, 20));    // blocks would run into the body
    Bytes shortExt = fixHeaderSum(mutate(22, 12));   // ends inside the 0x88 block
    Bytes unknownTag = mutate(28, 0x99);
    // The length byte of a 0xB1 block counts the tag and itself, so 1 is too small. The 200 below
    // would end at 28 + 200 = 228, far beyond the extension's end at 40.
    Bytes modifyOne = mutate(28, 0xB1);
    modifyOne[29] = 1;
    Bytes modifyLong = mutate(28, 0xB1);
    modifyLong[29] = 200;
    Bytes hugeExt = fixHeaderSum(mutate(22, 255));
    const struct {
        const char* name;
        Bytes frame;
        int result;
    } cases[] = {
        {"magic", mutate(0, 'k'), KXFRAME_ERR_MAGIC},
        {"header sum", mutate(23, 0x33), KXFRAME_ERR_HEADER_SUM},
        {"sequence changed", mutate(8, 0x05), KXFRAME_ERR_HEADER_SUM},
        {"total length field", fixHeaderSum(mutate(12, 0x36)), KXFRAME_ERR_LENGTH},
        {"trailer magic", mutate(45, 'K'), KXFRAME_ERR_LENGTH},
        {"trailer length", mutate(49, 0x34), KXFRAME_ERR_LENGTH},
        {"body byte", mutate(40, 0x11), KXFRAME_ERR_BODY_SUM},
        {"body sum", mutate(33, 0x25), KXFRAME_ERR_BODY_SUM},
        {"extension past the blocks", longExt, KXFRAME_ERR_BLOCK},
        {"block past the extension", shortExt, KXFRAME_ERR_BLOCK},
        {"extension past the frame", hugeExt, KXFRAME_ERR_SHORT},
        {"unknown tag", unknownTag, KXFRAME_ERR_BLOCK},
        {"0xB1 of one byte", modifyOne, KXFRAME_ERR_BLOCK},
        {"0xB1 past the extension", modifyLong, KXFRAME_ERR_BLOCK},
    };
    for (const auto& c : cases) {
        KxFrameInfo info;
        EXPECT_EQ(c.result, kxframe_parse(c.frame.data(), static_cast<int>(c.frame.size()), &info)) << c.name;
    }
    // Every cut of a good frame is refused by the full reader, and no reader
    // reads past the cut. The length reader looks at the header only: below
    // the magic it is no private frame, below header and trailer it refuses.
    for (int n = 0; n < static_cast<int>(kGoldI1080.size()); ++n) {
        Bytes cut(kGoldI1080.begin(), kGoldI1080.begin() + n);
        // data() of an empty vector may be null, which would test the null argument and not the
        // zero length.
        const uint8_t* data = cut.empty() ? kGoldI1080.data() : cut.data();
        KxFrameInfo info;
        EXPECT_NE(KXFRAME_OK, kxframe_parse(data, n, &info)) << n;
        int body = -1;
        const int header = kxframe_header_length(data, n, &body);
        // At 48 bytes the header fits with an empty body, and at 52 the body counts 4 bytes. The
        // length reader accepts such cuts because it does not check the total length field.
        EXPECT_EQ(n >= 48 ? 40 : 0, header) << n;
        EXPECT_EQ(n < 4 ? n : (n >= 48 ? n - 48 : 0), body) << n;
    }
    KxFrameInfo info;
    EXPECT_EQ(KXFRAME_ERR_ARGUMENT, kxframe_parse(nullptr, 10, &info));
}

TEST(KxFrameBuild, WriteRefusesAMismatchedTotal)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, 'P');
    int header = 0;
    const uint32_t total = expand_len(&b, 5, &header);
    // The 8 spare bytes keep even a write of the too large total inside the buffer, so the
    // comparison at the end can show that no refused call wrote anything.
    Bytes buffer(total + 8, 0xEE);
    EXPECT_EQ(-1, kxframe_write_header(&b, buffer.data(), total + 8));
    EXPECT_EQ(-1, kxframe_write_header(&b, buffer.data(), total - 1));
    // A change of type after expand_len changes the blocks: refused too.
    kxframe_type_from_frame(&b, 'A');
    EXPECT_EQ(-1, kxframe_write_header(&b, buffer.data(), total));
    EXPECT_EQ(-1, kxframe_write_header(&b, nullptr, total));
    EXPECT_EQ(Bytes(total + 8, 0xEE), buffer);
    // A negative body length gives a total of 0.
    EXPECT_EQ(0u, expand_len(&b, -1, &header));
}

// What the fake components of a test were asked; outlives them.
struct ModifyCalls {
    int infoCalls = 0;
    int wantCalls = 0;
    // Counts modifyHeader and modifyBody together; building a header is expected to call neither.
    int otherCalls = 0;
    int destroyed = 0;
};

// Stands in for a real component: it hands out a fixed block description and counts the calls. The
// counters are held by reference, so they must live longer than the object.
class FakeModify : public IKxframeModify {
public:
    FakeModify(ModifyCalls& calls, uint8_t length, uint8_t b0, uint8_t b1, bool wantMillisecond)
        : m_calls(calls), m_info{length, b0, b1}, m_want(wantMillisecond)
    {
    }
    void destroy() override
    {
        // Counted before the delete, since m_calls is a member and cannot be used afterwards.
        ++m_calls.destroyed;
        delete this;
    }
    Ravud::CVersion getVersion() const override
    {
        return Ravud::CVersion("FakeModify", 1, 0, 0, "$Rev: 1 $", __DATE__);
    }
    bool modifyHeader(uint8_t*, int) override
    {
        ++m_calls.otherCalls;
        return false;
    }
    void getModifyInfo(uint8_t info[3]) override
    {
        ++m_calls.infoCalls;
        memcpy(info, m_info, 3);
    }
    bool modifyBody(uint8_t*, int) override
    {
        ++m_calls.otherCalls;
        return false;
    }
    bool needMillisecond() override
    {
        ++m_calls.wantCalls;
        return m_want;
    }

private:
    ModifyCalls& m_calls;
    uint8_t m_info[3];
    bool m_want;
};

// Registered under the empty class id while it lives. It keeps one shared
// object and holds a reference to it, as a library's instance factory does;
// a null info hands out nothing.
class FakeModifyFactory : public IKxframeModify::IFactory {
public:
    FakeModifyFactory(ModifyCalls& calls, uint8_t length, uint8_t b0, uint8_t b1,
                      bool wantMillisecond)
        : m_object(new FakeModify(calls, length, b0, b1, wantMillisecond))
    {
        // The first hand-out passes the creation reference: to the factory.
        Component::makeComponentInstance(m_object);
        registerFactory(IKxframeModify::iid);
    }
    FakeModifyFactory() { registerFactory(IKxframeModify::iid); }
    ~FakeModifyFactory() override
    {
        // Unregistering comes first, so that a lookup can no longer reach the object when the
        // factory gives up its reference.
        unregisterFactory(IKxframeModify::iid);
        Component::releaseComponent(m_object);
    }
    const char* getClassId() const override { return ""; }
    IKxframeModify* instance() override { return m_object; }
    IKxframeModify* object() const { return m_object; }

private:
    IKxframeModify* m_object = nullptr;
};

// Each builder drops the reference its lookup took: only the factory's is left.
void expectOnlyTheFactoryHolds(const FakeModifyFactory& factory)
{
    EXPECT_EQ(1, Component::getRefCount(factory.object()));
}

// Building a header looks for a modify component, and that lookup can set the thread's or
// process's last error. The test checks that the caller's value is still there after the build in
// three states: no factory, a factory without an object, and a working one.
TEST(KxFrameModifyLookup, FailedLookupKeepsTheCallersLastError)
{
    const uint32_t kCallers = 0x12345678;
    ModifyCalls calls;
    KxFrameBuilder b;
    // No factory yet (in a process of its own the interface is unknown).
    Ravud::setLastError(kCallers);
    kxframe_build_header(&b);
    EXPECT_EQ(kCallers, Ravud::getLastError());
    EXPECT_EQ(kGoldI1080, wrap(b, kI1080));
    {
        // A factory that hands out nothing: the lookup itself leaves its code.
        FakeModifyFactory empty;
        EXPECT_TRUE(Component::getComponentInstance<IKxframeModify>(Component::ClassID(""),
                                                                    Component::defaultServerInfo())
                        .empty());
        EXPECT_EQ(Component::errGetInstanceFailed, Ravud::getLastError());
        // The direct lookup above has just replaced the value, so it is set again before the
        // builder's own lookup is tested.
        Ravud::setLastError(kCallers);
        kxframe_build_header(&b);
        EXPECT_EQ(kCallers, Ravud::getLastError());
        EXPECT_EQ(kGoldI1080, wrap(b, kI1080));
    }
    {
        FakeModifyFactory factory(calls, 4, 0xAA, 0xBB, false);
        Ravud::setLastError(kCallers);
        kxframe_build_header(&b);
        EXPECT_EQ(kCallers, Ravud::getLastError());
        EXPECT_EQ(1, calls.infoCalls);
        expectOnlyTheFactoryHolds(factory);
    }
    // The factory went out of scope and gave up the last reference, so the object must have been
    // destroyed exactly once.
    EXPECT_EQ(1, calls.destroyed);
}

TEST(KxFrameModify, AddsMillisecondAndModifyBlocks)
{
    ModifyCalls calls;
    FakeModifyFactory factory(calls, 4, 0xAA, 0xBB, true);
    KxFrameBuilder b;
    kxframe_build_header(&b);
    EXPECT_EQ(1, calls.infoCalls);
    EXPECT_EQ(1, calls.wantCalls);
    EXPECT_EQ(0, calls.otherCalls);
    expectOnlyTheFactoryHolds(factory);
    // wrap() does not set the millisecond, so it is set here, after the header has been built.
    kxframe_set_millisecond(&b, 789);
    EXPECT_EQ(kGoldModify, wrap(b, kI1080));
    KxFrameInfo info;
    ASSERT_EQ(KXFRAME_OK, kxframe_parse(kGoldModify.data(), static_cast<int>(kGoldModify.size()), &info));
    EXPECT_EQ(789, info.millisecond);
    EXPECT_EQ(4, info.modifyLength);
    EXPECT_EQ(0xAA, info.modifyBytes[0]);
    EXPECT_EQ(0xBB, info.modifyBytes[1]);

    // Only I frames carry 0xB1; every type carries 0xA0.
    Bytes p = wrap(b, {'P', 2, 0, 0, 0, 0, 0, 0, 0, 0, false});
    EXPECT_EQ(12, p[22]);
    EXPECT_EQ(0xA0, p[24]);
    EXPECT_EQ(0x88, p[28]);
}

// The length given by the component is the size of the whole 0xB1 block. At 8 the two value bytes
// are followed by zeros, at 3 only the first value fits, at 2 none does, and at 1 just the tag is
// left.
TEST(KxFrameModify, BlockLengthsOtherThanFour)
{
    const struct {
        uint8_t length;
        bool noChecksum;
        Bytes block;  // what lies between the size block and the checksum
    } cases[] = {
        {8, false, {0xB1, 8, 0x01, 0x02, 0, 0, 0, 0}},
        {2, true, {0xB1, 2}},
        {3, true, {0xB1, 3, 0x01}},
        {1, true, {0xB1}},
    };
    for (const auto& c : cases) {
        ModifyCalls calls;
        FakeModifyFactory factory(calls, c.length, 0x01, 0x02, false);
        KxFrameBuilder b;
        kxframe_build_header(&b);
        FrameSpec s = kI1080;
        s.noChecksum = c.noChecksum;
        const Bytes frame = wrap(b, s);
        // The first 8 are the 0x81 and the short size block. For length 8 with a checksum this
        // gives 8 + 8 + 8 = 24.
        const int ext = 8 + c.length + (c.noChecksum ? 0 : 8);
        ASSERT_EQ(ext, frame[22]) << int(c.length);
        EXPECT_EQ(c.block, Bytes(frame.begin() + 32, frame.begin() + 32 + c.length)) << int(c.length);
        // The body stays whole whatever the block length.
        EXPECT_EQ(kBody, Bytes(frame.begin() + 24 + ext, frame.begin() + 24 + ext + 5)) << int(c.length);
    }
}

// The extension length is a single byte, so 255 is the limit. Here the blocks would need 4 + 4 + 4
// + 250 + 8 = 270, so the builder logs this and leaves out the 0xB1 block, which brings the
// extension down to 20. The millisecond block stays.
TEST(KxFrameModify, TooLongExtensionLeavesTheModifyBlockOut)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    ModifyCalls calls;
    FakeModifyFactory factory(calls, 250, 0x01, 0x02, true);
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_set_millisecond(&b, 5);
    const Bytes frame = wrap(b, kI1080);
    EXPECT_TRUE(capture.saw("expand_len: 270 is too long"));
    EXPECT_EQ(20, frame[22]);
    KxFrameInfo info;
    ASSERT_EQ(KXFRAME_OK, kxframe_parse(frame.data(), static_cast<int>(frame.size()), &info));
    EXPECT_EQ(0, info.modifyLength);
    EXPECT_EQ(5, info.millisecond);
}

// The component is looked up in kxframe_build_header, not in wrap(), so a change in the
// registration takes effect with the next header build. The call counter shows which builds
// reached the component.
TEST(KxFrameModify, UnregisteredFactoryNoBlocks)
{
    ModifyCalls calls;
    {
        FakeModifyFactory factory(calls, 4, 1, 2, true);
        // Unregistered but alive: the registry keeps an empty entry.
        factory.unregisterFactory(IKxframeModify::iid);
        KxFrameBuilder b;
        kxframe_build_header(&b);
        EXPECT_EQ(0, calls.infoCalls);
        EXPECT_EQ(kGoldI1080, wrap(b, kI1080));

        factory.registerFactory(IKxframeModify::iid);
        kxframe_build_header(&b);
        EXPECT_EQ(1, calls.infoCalls);
        factory.unregisterFactory(IKxframeModify::iid);
        // The builder still holds the block from the build before. Building again without a
        // factory must clear it, or the frame below would carry 0xB1.
        kxframe_build_header(&b);
        EXPECT_EQ(1, calls.infoCalls);
        EXPECT_EQ(kGoldI1080, wrap(b, kI1080));
        expectOnlyTheFactoryHolds(factory);
    }
    // Gone with its object.
    EXPECT_EQ(1, calls.destroyed);
    KxFrameBuilder b;
    kxframe_build_header(&b);
    EXPECT_EQ(1, calls.infoCalls);
    EXPECT_EQ(kGoldI1080, wrap(b, kI1080));
}

}  // namespace
