// The private-frame parser: every extension block, damaged and partial
// frames, sequence gaps, checksums, pictures, decryption into its own copy,
// and frames from the media toolkit's builder.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "es_test_util.h"
#include "kxav_frames.h"
#include "streamparser/kxav_stream.h"
#include "streamparser/parser_helpers.h"
#include "streamparser/sp_aes.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_analyzer.h"
#include "streamsvr_streamparser/kxframe.h"

using namespace Korvex::StreamParser;
using kxav::Bytes;

namespace {

// One delivered record. The raw pointers inside info may go stale once the parser or its input is
// gone, so the callback copies the bytes they point to into the vectors. After parse() has
// returned, tests read the vectors and only compare the pointers with nullptr.
struct Got {
    SPFrameInfo info;
    Bytes frame;
    Bytes body;
    Bytes signature;
    Bytes aux1;
    Bytes aux2;
};

class CCollector : public IFrameCallBack {
public:
    // Copies info first and then each part whose pointer is set. A null part leaves its vector
    // empty, and so does a part of length 0. A test that must tell the two apart therefore looks
    // at the pointer in info.
    int OnFrame(SPFrameInfo* info) override
    {
        Got g;
        g.info = *info;
        if (info->frame != nullptr) {
            g.frame.assign(info->frame, info->frame + info->frameLength);
        }
        if (info->body != nullptr) {
            g.body.assign(info->body, info->body + info->bodyLength);
        }
        if (info->signatureData != nullptr) {
            g.signature.assign(info->signatureData, info->signatureData + info->signatureDataLength);
        }
        if (info->aux1 != nullptr) {
            g.aux1.assign(info->aux1, info->aux1 + info->aux1Length);
        }
        if (info->aux2 != nullptr) {
            g.aux2.assign(info->aux2, info->aux2 + info->aux2Length);
        }
        frames.push_back(g);
        return 0;
    }
    std::vector<Got> frames;
};

// Feeds stream in pieces of at most piece bytes (0: one block).
std::vector<Got> parse(CKXAVStream& parser, const Bytes& stream, size_t piece = 0)
{
    // data lives only for this call, so the returned pointers must not be followed. The parser
    // comes from the caller and can therefore carry a key set beforehand, as the decryption range
    // test needs.
    CLogicData data;
    EXPECT_EQ(0, data.Init());
    CCollector c;
    es_test::FeedEvenPieces(parser, data, &c, stream, piece);
    return c.frames;
}

std::vector<Got> parse(const Bytes& stream, size_t piece = 0)
{
    CKXAVStream parser;
    return parse(parser, stream, piece);
}

// A frame, then one more so that the first one is followed by data (the
// parser waits for 48 bytes from a head).
Bytes withTail(const Bytes& frame)
{
    // The tail is 24 + 40 + 8 = 72 bytes long, enough to pass the 48-byte wait itself, so it comes
    // out as a record too. That is why the tests expect one record more than the frames they
    // built. Type 0xF1 is not video, so the tail cannot cause a sequence gap.
    kxav::Spec tail;
    tail.type = 0xF1;
    tail.body = kxav::body(40);
    Bytes out = frame;
    const Bytes t = kxav::make(tail);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// Builds the result in a vector of its own, so a caller may pass its growing stream as the first
// part and assign the result back to it.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

// The sequence number and stamp use different values in each byte, so a swapped byte order would
// show up. The date comes from kDate, whose year field of 24 reads back as 2024. The millisecond
// stays 0 because only an A0 block sets it.
TEST(KxavStream, HeaderFieldsAndBody)
{
    kxav::Spec s;
    s.seq = 0x01020304;
    s.stamp = 0xBEEF;
    s.body = kxav::body(100);
    const Bytes frame = kxav::make(s);
    auto got = parse(withTail(frame));
    ASSERT_EQ(2u, got.size());
    const SPFrameInfo& f = got[0].info;
    EXPECT_EQ(0u, f.valid);
    EXPECT_EQ(uint32_t(SP_FRAME_VIDEO), f.frameType);
    EXPECT_EQ(0u, f.frameSubType);
    EXPECT_EQ(8u, f.streamType);
    EXPECT_EQ(0x01020304, f.frameSeq);
    EXPECT_EQ(0xBEEFu, f.timeStamp);
    EXPECT_EQ(2024u, f.year);
    EXPECT_EQ(5u, f.month);
    EXPECT_EQ(17u, f.day);
    EXPECT_EQ(13u, f.hour);
    EXPECT_EQ(45u, f.minute);
    EXPECT_EQ(30u, f.second);
    EXPECT_EQ(0u, f.millisecond);
    EXPECT_EQ(frame, got[0].frame);
    EXPECT_EQ(s.body, got[0].body);
}

// Maps the type and sub-type bytes of the header to the reported pair. Unlisted sub-types of 0xFD
// and 0xF1 give sub-type 0, while 0x55 passes its sub-type through, except that 0 becomes 256. An
// unknown type such as 0x12 is still delivered, with 0 for both.
TEST(KxavStream, FrameTypeTable)
{
    const struct {
        uint8_t type, subType;
        uint32_t frameType, frameSubType;
    } rows[] = {
        {0xFD, 0, 1, 0},    {0xFD, 1, 1, 18},  {0xFD, 2, 1, 20},   {0xFD, 3, 1, 0},   {0xFC, 0, 1, 1},
        {0xFC, 1, 1, 19},   {0xFE, 0, 1, 2},   {0xFB, 0, 1, 8},    {0xF0, 4, 2, 0},   {0xF1, 0, 3, 15},
        {0xF1, 5, 3, 7},    {0xF1, 8, 3, 13},  {0xF1, 9, 3, 12},   {0xF1, 10, 3, 10}, {0xF1, 11, 3, 9},
        {0xF1, 12, 3, 17},  {0xF1, 13, 3, 14}, {0xF1, 14, 3, 11},  {0xF1, 15, 3, 0},  {0xF1, 1, 3, 0},
        {0x55, 0, 3, 256},  {0x55, 9, 3, 9},   {0x12, 0, 0, 0},
    };
    for (const auto& r : rows) {
        kxav::Spec s;
        s.type = r.type;
        s.subType = r.subType;
        s.body = kxav::body(20);
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        // The casts to int matter for the failure message: a uint8_t would be printed as a
        // character instead of a number.
        EXPECT_EQ(r.frameType, got[0].info.frameType) << std::hex << int(r.type) << " " << int(r.subType);
        EXPECT_EQ(r.frameSubType, got[0].info.frameSubType) << std::hex << int(r.type) << " " << int(r.subType);
    }
}

// Each row puts one block (in one case two) into the extension area of an otherwise plain frame
// and checks the fields it fills. Multi-byte values in the blocks are little-endian.
TEST(KxavStream, EveryExtensionBlockIsReadBack)
{
    typedef std::function<void(const Got&)> Check;
    const struct {
        const char* name;
        Bytes block;
        Check check;
    } rows[] = {
        {"80", {0x80, 1, 88, 72},
         [](const Got& g) {
             // Block 80 stores the size in units of 8 pixels: 88 * 8 = 704 and 72 * 8 = 576. Its
             // second byte gives the deinterlace value: 1 gives 1, 2 gives 0, and the 7 of a later
             // row gives 2.
             EXPECT_EQ(704, g.info.width);
             EXPECT_EQ(576, g.info.height);
             EXPECT_EQ(1u, g.info.deinterlace);
         }},
        {"80 progressive", {0x80, 2, 1, 1}, [](const Got& g) { EXPECT_EQ(0u, g.info.deinterlace); }},
        {"80 other", {0x80, 7, 1, 1}, [](const Got& g) { EXPECT_EQ(2u, g.info.deinterlace); }},
        {"81", {0x81, 0, 8, 30},
         [](const Got& g) {
             EXPECT_EQ(30, g.info.frameRate);
             EXPECT_EQ(4u, g.info.encodeType);
             EXPECT_EQ(1, g.info.mediaFlag);
         }},
        {"82", {0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04},
         [](const Got& g) {
             // Block 82 holds the size in plain pixels as 16-bit values: 0x0780 = 1920 and 0x0438
             // = 1080.
             EXPECT_EQ(1920, g.info.width);
             EXPECT_EQ(1080, g.info.height);
             EXPECT_EQ(1u, g.info.deinterlace);
         }},
        {"81 H.264 code forces deinterlace 2", {0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04, 0x81, 0, 2, 25},
         [](const Got& g) {
             // Block order matters here. Block 82 first sets deinterlace to 1, and the 81 block
             // behind it, with code 2, then replaces that with 2.
             EXPECT_EQ(2u, g.info.encodeType);
             EXPECT_EQ(2u, g.info.deinterlace);
         }},
        {"83", {0x83, 2, 10, 3},
         [](const Got& g) {
             // Code 10 is translated to encode type 22 with 16-bit samples, whereas code 7 in the
             // next row keeps its number and gives 8 bits. The last byte is an index into the rate
             // table, not a rate.
             EXPECT_EQ(2, g.info.channels);
             EXPECT_EQ(22u, g.info.encodeType);
             EXPECT_EQ(16, g.info.bitsPerSample);
             EXPECT_EQ(SampleRateFromIndex(3), g.info.samplesPerSec);
         }},
        {"83 8-bit, rate index 20", {0x83, 1, 7, 20},
         [](const Got& g) {
             EXPECT_EQ(7u, g.info.encodeType);
             EXPECT_EQ(8, g.info.bitsPerSample);
             // Index 20 still has to give a usable rate, 8000.
             EXPECT_EQ(8000, g.info.samplesPerSec);
         }},
        {"84", {0x84, 9, 9, 9}, [](const Got& g) { EXPECT_EQ(0u, g.info.encodeType); }},
        {"85", {0x85, 3, 4, 5},
         [](const Got& g) {
             EXPECT_EQ(3, g.info.customChangeType);
             EXPECT_EQ(4, g.info.customChangeLength);
             EXPECT_EQ(5, g.info.customChangeValue);
         }},
        {"89", {0x89, 0, 0, 0},
         [](const Got& g) {
             // The stored type is one lower than the reported one: 0 becomes 1. Block 89 carries
             // no range, so the encrypted length is reported as the whole body.
             EXPECT_EQ(1u, g.info.encryptType);
             EXPECT_EQ(g.info.bodyLength, g.info.encryptLength);
         }},
        {"89 type above 3", {0x89, 3, 0, 0}, [](const Got& g) { EXPECT_EQ(0u, g.info.encryptType); }},
        {"8A", {0x8A, 0, 5, 0, 0x30, 0x75, 0xE9, 0x03},
         [](const Got& g) {
             // Code 5 gives the same encode type 3 and media flag 5 as it does in block 81. The
             // frame rate is a fraction: 0x7530 = 30000 over 0x03E9 = 1001.
             EXPECT_EQ(3u, g.info.encodeType);
             EXPECT_EQ(5, g.info.mediaFlag);
             EXPECT_EQ(30000, g.info.rateValue);
             EXPECT_EQ(1001, g.info.rateDenominator);
         }},
        {"8B", {0x8B, 90, 0, 0}, [](const Got& g) { EXPECT_EQ(90, g.info.rotationAngle); }},
        {"8C", {0x8C, 0, 2, 48, 1, 2, 0, 0},
         [](const Got& g) {
             EXPECT_EQ(2, g.info.channels);
             EXPECT_EQ(48u, g.info.encodeType);
             EXPECT_EQ(8, g.info.bitsPerSample);
             EXPECT_EQ(SampleRateFromIndex(1), g.info.samplesPerSec);
             EXPECT_EQ(32000u, g.info.bitsPerSecond);
         }},
        {"91", {0x91, 1, 2, 3, 0, 0, 0, 0},
         [](const Got& g) {
             EXPECT_EQ(1, g.info.fisheyeGain);
             EXPECT_EQ(2, g.info.fisheyeDenoiseLevel);
             EXPECT_EQ(3, g.info.fisheyeInstallStyle);
         }},
        {"92", {0x92, 0, 0x34, 0x12, 0x28, 0, 0, 0},
         [](const Got& g) {
             // The company type is a 16-bit value, so the bytes 0x34, 0x12 read back as 0x1234.
             EXPECT_EQ(0x1234, g.info.tpCompanyType);
             EXPECT_EQ(0x28, g.info.tpStreamHeaderLength);
         }},
        {"93", {0x93, 1, 2, 3, 4, 0, 0, 0},
         [](const Got& g) {
             EXPECT_EQ(1u, g.info.fogPresent);
             EXPECT_EQ(1, g.info.fogValues[0]);
             EXPECT_EQ(4, g.info.fogValues[3]);
         }},
        {"94", {0x94, 3, 1, 0},
         [](const Got& g) {
             // This block also changes the stream type of the frame, from the usual 8 to 13.
             EXPECT_EQ(3, g.info.svcLevels);
             EXPECT_EQ(1, g.info.svcLevelOrder);
             EXPECT_EQ(13u, g.info.streamType);
         }},
        {"95 without key", {0x95, 0, 4, 0, 20, 0, 0, 0},
         [](const Got& g) {
             // The offset is the 16-bit value at byte 2 and the length the 32-bit value at byte 4.
             // With no key set the range is still reported, but the body must come through
             // unchanged.
             EXPECT_EQ(1u, g.info.encryptType);
             EXPECT_EQ(20, g.info.encryptLength);
             EXPECT_EQ(4, g.info.encryptOffset);
             EXPECT_EQ(kxav::body(64), g.body);
         }},
        {"95 type above 7", {0x95, 7, 0, 0, 20, 0, 0, 0}, [](const Got& g) { EXPECT_EQ(0u, g.info.encryptType); }},
        {"96", {0x96, 4, 2, 0},
         [](const Got& g) {
             EXPECT_EQ(4, g.info.maTotalChannels);
             EXPECT_EQ(2, g.info.maCurrentChannel);
         }},
        {"99", cat({{0x99, 2, 1, 0x80, 0x07, 0x38, 0x04, 0}, Bytes(32, 0x11)}),
         [](const Got& g) {
             // The block has no length byte, so the 32 bytes of table have to be worked out from
             // the 2 by 1 slices. The table offset counts from the start of the frame: 24 header
             // bytes plus the 8 fixed bytes of the block.
             EXPECT_EQ(2, g.info.slicesAcross);
             EXPECT_EQ(1, g.info.slicesDown);
             EXPECT_EQ(1920, g.info.wholeWidth);
             EXPECT_EQ(1080, g.info.wholeHeight);
             EXPECT_EQ(24 + 8, g.info.blockTableOffset);
             EXPECT_EQ(32, g.info.blockTableLength);
         }},
        {"9A", {0x9A, 1, 0x10, 0x01, 0x20, 0x02, 0x30, 0x03},
         [](const Got& g) {
             EXPECT_EQ(1, g.info.fisheyeCorrectMode);
             EXPECT_EQ(0x110, g.info.fisheyeCircleX);
             EXPECT_EQ(0x220, g.info.fisheyeCircleY);
             EXPECT_EQ(0x330, g.info.fisheyeRadius);
         }},
        {"9B", {0x9B, 16, 9, 4, 3, 0, 0, 0},
         [](const Got& g) {
             EXPECT_EQ(16, g.info.ratio[0]);
             EXPECT_EQ(9, g.info.ratio[1]);
             EXPECT_EQ(4, g.info.ratio[2]);
             EXPECT_EQ(3, g.info.ratio[3]);
         }},
        {"9C", {0x9C, 0x00, 0x01, 0x02, 5, 0, 0, 1, 'S', 'I', 'G', 'N', '!'},
         [](const Got& g) {
             // The sample length takes three bytes, 00 01 02, read as 0x020100. The 5 signature
             // bytes follow the 8 fixed ones, so this block steps by 13 and the next block starts
             // at an odd offset.
             EXPECT_EQ(0x020100u, g.info.signatureSampleLength);
             EXPECT_EQ(5, g.info.signatureDataLength);
             EXPECT_EQ(1, g.info.digestAlgorithm);
             EXPECT_EQ(0, g.info.encryptAlgorithm);
             EXPECT_EQ(Bytes({'S', 'I', 'G', 'N', '!'}), g.signature);
         }},
        {"A0", {0xA0, 0, 0xE7, 0x03}, [](const Got& g) { EXPECT_EQ(999u, g.info.millisecond); }},
        {"B0", {0xB0, 11, 0x34, 0x12, 0, 0, 0, 3, 'a', 'b', 'c'},
         [](const Got& g) {
             // Byte 1 is the length of the whole block, 11, and byte 7 the length of the data, 3.
             // The data starts at byte 8.
             EXPECT_EQ(3, g.info.aux1Length);
             EXPECT_EQ(0x1234, g.info.aux1Word);
             EXPECT_EQ(Bytes({'a', 'b', 'c'}), g.aux1);
         }},
        {"B0 short", {0xB0, 2, 0, 0}, [](const Got& g) { EXPECT_EQ(nullptr, g.info.aux1); }},
        {"B1", {0xB1, 6, 'w', 'x', 'y', 'z'},
         [](const Got& g) {
             // The length byte counts itself and the block code, so 6 leaves 4 bytes of data.
             EXPECT_EQ(4, g.info.aux2Length);
             EXPECT_EQ(Bytes({'w', 'x', 'y', 'z'}), g.aux2);
         }},
        {"B2", {0xB2, 4, 40, 0}, [](const Got& g) { EXPECT_EQ(100 - 40, g.info.sequenceDistance); }},
        {"B3", {0xB3, 8, 0x22, 0x11, 7, 9, 0x44, 0x33},
         [](const Got& g) {
             // The value is put together from two separate halves: bytes 2 and 3 give the low
             // 0x1122, bytes 6 and 7 the high 0x3344. The two bytes between them are reported on
             // their own.
             EXPECT_EQ(0x33441122u, g.info.aux3Value);
             EXPECT_EQ(7, g.info.aux3Bytes[0]);
             EXPECT_EQ(9, g.info.aux3Bytes[1]);
         }},
        {"B4", cat({{0xB4, 20, 2, 1}, Bytes(16, 0)}),
         [](const Got& g) {
             // The block length of 20 includes the 4 fixed bytes, which leaves a table of 16. As
             // with block 99, the table offset counts from the start of the frame.
             EXPECT_EQ(2, g.info.aux4CountA);
             EXPECT_EQ(1, g.info.aux4CountB);
             EXPECT_EQ(24 + 4, g.info.aux4TableOffset);
             EXPECT_EQ(16, g.info.aux4TableLength);
         }},
        {"unknown above B4 steps by its length", {0xC5, 6, 0xA0, 0, 1, 0}, [](const Got&) {}},
        {"unknown up to B4 steps 4", {0x86, 0, 0, 0}, [](const Got&) {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec s;
        // The B2 row depends on this number: it expects the distance 100 - 40 = 60.
        s.seq = 100;
        // The header keeps the size of the extension area in one byte, so a row's block plus the 4
        // bytes added below must stay under 256. The longest row, 99, comes to 44.
        s.ext = r.block;
        // A millisecond block after the row's block shows that its step was
        // right.
        const Bytes a0 = {0xA0, 0, 0x09, 0x03};
        // The A0 row is left out because a second A0 block could hide the 999 it is meant to show.
        // For the others a wrong step loses the marker: stepping 4 instead of 6 over the C5 block
        // would land on the bytes 1, 0, 0xA0, 0 and pass over the head of the A0 block.
        const bool checkStep = r.block[0] != 0xA0;
        if (checkStep) {
            s.ext.insert(s.ext.end(), a0.begin(), a0.end());
        }
        s.body = kxav::body(64);
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(0u, got[0].info.valid);
        EXPECT_EQ(s.body.size(), static_cast<size_t>(got[0].info.bodyLength));
        if (checkStep) {
            EXPECT_EQ(0x309u, got[0].info.millisecond);
        }
        r.check(got[0]);
    }
}

// Codes 2, 5 and 8 each have a media flag of their own and the other known codes give 0. Codes
// without an entry (0, 4 and 200 here) give encode type 0 with flag 15, and the frame itself stays
// valid.
TEST(KxavStream, VideoEncodeTable)
{
    const struct {
        uint8_t code;
        uint32_t encodeType;
        int32_t mediaFlag;
    } rows[] = {{1, 1, 0},   {2, 2, 2},   {3, 1, 0},   {5, 3, 5},   {8, 4, 1},    {9, 9, 0},
                {10, 10, 0}, {11, 11, 0}, {12, 12, 0}, {13, 35, 0}, {14, 129, 0}, {4, 0, 15},
                {0, 0, 15},  {200, 0, 15}};
    for (const auto& r : rows) {
        kxav::Spec s;
        s.ext = {0x81, 0, r.code, 25};
        s.body = kxav::body(16);
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(r.encodeType, got[0].info.encodeType) << int(r.code);
        EXPECT_EQ(r.mediaFlag, got[0].info.mediaFlag) << int(r.code);
    }
}

// A frame that fails a header or trailer check is reported with its 4 magic bytes alone. The scan
// then goes on right behind them, so a wrong total cannot make the parser skip the good frame that
// follows.
TEST(KxavStream, DamagedHeadersGiveFourByteFramesAndTheScanResynchronises)
{
    kxav::Spec good;
    good.seq = 5;
    good.body = kxav::body(30);
    const Bytes goodFrame = kxav::make(good);

    const struct {
        const char* name;
        // Each function changes one Spec before it is built. make() still computes the header sum
        // over the changed fields, so apart from the first row the sum is right and the later
        // checks are the ones being tested.
        std::function<void(kxav::Spec&)> damage;
    } rows[] = {
        {"header sum", [](kxav::Spec& s) { s.badSum = true; }},
        {"total 0", [](kxav::Spec& s) { s.total = 0; }},
        {"total negative", [](kxav::Spec& s) { s.total = 0x80000000u; }},
        {"total at the limit", [](kxav::Spec& s) { s.total = 20971520; }},
        // Shorter than header, extensions and trailer: the trailer would lie
        // before the frame.
        {"total below header and trailer", [](kxav::Spec& s) { s.total = 20; }},
        // ... even when a "trailer" with that length sits inside the
        // extension area.
        {"total below the extensions", [](kxav::Spec& s) {
             // The frame needs at least 24 + 40 + 8 = 72 bytes. The fake trailer lies at offset 24
             // + 8 = 32, exactly where a total of 40 puts it, and it repeats that total. Comparing
             // the trailer alone would accept the frame, so the total has to be checked against
             // the extension size as well.
             s.ext = Bytes(40, 0x84);
             const Bytes fake = {'k', 'x', 'a', 'v', 40, 0, 0, 0};
             std::copy(fake.begin(), fake.end(), s.ext.begin() + 8);
             s.total = 40;
         }},
        {"trailer magic", [](kxav::Spec& s) { s.badTrailerMagic = true; }},
        {"trailer length", [](kxav::Spec& s) { s.trailerLength = 7; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec bad;
        // Sequence 4 comes directly before the good frame's 5, so no lost-frames record can
        // appear, whether or not the damaged frame is counted.
        bad.seq = 4;
        bad.body = kxav::body(30);
        r.damage(bad);
        const Bytes stream = withTail(cat({kxav::make(bad), goodFrame}));
        auto got = parse(stream);
        // The number of records differs by row: the damaged frame, possibly its trailer, the good
        // frame and the tail. With the trailer magic broken there is no trailer to find, hence at
        // least 3 rather than an exact count.
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(uint32_t(SP_VALID_DAMAGED), got[0].info.valid);
        EXPECT_EQ(4, got[0].info.frameLength);
        EXPECT_EQ(Bytes({'K', 'X', 'A', 'V'}), got[0].frame);
        // The damaged frame's own trailer may show up as a trailer-only
        // record before the good frame.
        const Got& last = got[got.size() - 2];
        EXPECT_EQ(0u, last.info.valid);
        EXPECT_EQ(5, last.info.frameSeq);
        EXPECT_EQ(goodFrame, last.frame);
    }
}

// Works together with the "total at the limit" row above: 20971520 is refused and one less is
// accepted.
TEST(KxavStream, TotalJustBelowTheLimitIsAccepted)
{
    kxav::Spec s;
    // The 32 bytes taken off are the 24 of the header and the 8 of the trailer, so the total comes
    // to exactly 20971519. The filler byte 0x33 cannot form a magic.
    s.body = Bytes(20971519 - 32, 0x33);
    auto got = parse(withTail(kxav::make(s)));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, got[0].info.valid);
    EXPECT_EQ(20971519, got[0].info.frameLength);
}

TEST(KxavStream, StreamJoinedInsideAFrameGivesATrailerRecordFirst)
{
    kxav::Spec a;
    a.seq = 1;
    a.body = kxav::body(50);
    kxav::Spec b = a;
    b.seq = 2;
    const Bytes fa = kxav::make(a);
    const Bytes fb = kxav::make(b);
    // The frame is 24 + 50 + 8 = 82 bytes long. Dropping 30 removes the header and 6 body bytes
    // and leaves 44 body bytes and the trailer. Those body bytes are skipped without a record of
    // their own.
    Bytes stream(fa.begin() + 30, fa.end());
    stream = withTail(cat({stream, fb}));
    auto got = parse(stream);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(uint32_t(SP_VALID_TRAILER_ONLY), got[0].info.valid);
    EXPECT_EQ(4, got[0].info.frameLength);
    EXPECT_EQ(Bytes({'k', 'x', 'a', 'v'}), got[0].frame);
    // The cut frame's sequence number was never seen, so frame 2 counts as the first one and no
    // lost-frames record comes before it.
    EXPECT_EQ(0u, got[1].info.valid);
    EXPECT_EQ(fb, got[1].frame);
}

// A gap gives one extra record with valid 7 and the number just before the new frame: 10 after 8
// reports 9. A jump backwards is treated the same way, so 3 after 7 reports 2, while a repeated
// number is not a gap.
TEST(KxavStream, SequenceGapsAreReportedBeforeTheFrame)
{
    const struct {
        const char* name;
        std::vector<uint32_t> seqs;
        std::vector<std::pair<int32_t, uint32_t>> expected;  // frameseq, valid
    } rows[] = {
        {"7 8 10", {7, 8, 10}, {{7, 0}, {8, 0}, {9, 7}, {10, 0}}},
        {"7 7", {7, 7}, {{7, 0}, {7, 0}}},
        {"back to 3", {7, 3}, {{7, 0}, {2, 7}, {3, 0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes stream;
        for (uint32_t seq : r.seqs) {
            kxav::Spec s;
            s.type = 0xFC;
            s.seq = seq;
            s.body = kxav::body(20);
            // Audio in between does not count.
            kxav::Spec audio;
            audio.type = 0xF0;
            // These numbers are far from the video ones, so if audio were counted in the same
            // sequence, each change between the two would add a lost-frames record.
            audio.seq = 1000 + seq;
            audio.body = kxav::body(10);
            stream = cat({stream, kxav::make(s), kxav::make(audio)});
        }
        auto got = parse(withTail(stream));
        std::vector<std::pair<int32_t, uint32_t>> video;
        for (const Got& g : got) {
            // Drops the audio frames and the tail. The lost-frames record stays in the list
            // because it carries the video frame type.
            if (g.info.frameType == SP_FRAME_VIDEO) {
                video.emplace_back(g.info.frameSeq, g.info.valid);
                if (g.info.valid == SP_VALID_FRAMES_LOST) {
                    // Nothing was received for such a record, so it has no bytes. This is the case
                    // for which the collector tests the frame pointer before copying.
                    EXPECT_EQ(nullptr, g.info.frame);
                }
            }
        }
        EXPECT_EQ(r.expected, video);
    }
}

// The method byte selects the sum: 0 the word sum, 1 the byte XOR, 2 the CRC. A mismatch gives
// valid 4 but the frame is still delivered. An unknown method such as 5 compares with 0, so a
// stored 0 passes and a stored 1 fails.
TEST(KxavStream, BodyChecksumMethods)
{
    // 37 is not a multiple of 4 (9 * 4 + 1), so the word sum also has to deal with a leftover
    // byte.
    const Bytes body = kxav::body(37);
    const uint32_t sums[3] = {WordSum32(body.data(), 37), ByteXor8(body.data(), 37), Crc32(body.data(), 37)};
    const struct {
        uint8_t method;
        uint32_t stored;
        uint32_t valid;
    } rows[] = {{0, sums[0], 0}, {0, sums[0] + 1, 4}, {1, sums[1], 0}, {1, sums[1] ^ 1, 4},
                {2, sums[2], 0}, {2, sums[2] + 1, 4}, {5, 0, 0},       {5, 1, 4}};
    for (const auto& r : rows) {
        kxav::Spec s;
        s.body = body;
        s.ext = {0x88, 0, 0, 0, 0, 0, 0, r.method};
        // The stored sum starts right after the block code, at byte 1, and is not aligned. The
        // method is the last of the block's 8 bytes.
        kxav::put32(s.ext, 1, r.stored);
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(r.valid, got[0].info.valid) << int(r.method) << " " << r.stored;
    }
    // A protected body is not checked.
    kxav::Spec s;
    s.body = body;
    // The stored sum of 1 does not match the body, so the frame can only stay valid if the 89
    // block turns the check off, even though it comes after the 88 block.
    s.ext = {0x88, 1, 0, 0, 0, 0, 0, 0, 0x89, 0, 0, 0};
    auto got = parse(withTail(kxav::make(s)));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, got[0].info.valid);
}

// A picture body starts with 12 bytes of its own: a 4-byte tag, the CRC and the length. The parser
// takes them off the reported body, and any fault in them gives valid 8.
TEST(KxavStream, PictureSubHeader)
{
    const Bytes picture = kxav::body(90, 3);
    auto sub = [&](const char* tag, uint32_t crc, uint32_t length) {
        Bytes b(tag, tag + 4);
        // put32 writes in place and does not grow the vector, so the room for the CRC and the
        // length must exist first.
        b.resize(12);
        kxav::put32(b, 4, crc);
        kxav::put32(b, 8, length);
        b.insert(b.end(), picture.begin(), picture.end());
        return b;
    };
    const uint32_t crc = Crc32(picture.data(), static_cast<uint32_t>(picture.size()));
    // A length of 89 cuts the body to 89 bytes, and the CRC no longer fits. A length past the
    // frame is cut to the 90 bytes present and still marked, although the CRC over those bytes is
    // right. A body of 8 bytes cannot hold the 12-byte sub-header and is returned whole.
    const struct {
        const char* name;
        Bytes body;
        uint32_t subType;
        uint32_t valid;
        size_t bodyLength;
    } rows[] = {
        {"JPEG", sub("JPEG", crc, 90), 5, 0, 90},
        {"BMP", sub("BMP ", crc, 90), 6, 0, 90},
        {"TEXT", sub("TEXT", crc, 90), 4, 0, 90},
        {"other tag", sub("GIF8", crc, 90), 8, 0, 90},
        {"bad CRC", sub("JPEG", crc + 1, 90), 5, 8, 90},
        {"short length", sub("JPEG", crc, 89), 5, 8, 89},
        {"length past the frame", sub("JPEG", crc, 0x7FFFFFF0), 5, 8, 90},
        {"no room for the sub-header", Bytes(8, 1), 8, 8, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec s;
        s.type = 0xFB;
        // The header's sub-type must have no influence here: the expected values follow the tag in
        // the body, and an unknown tag gives 8.
        s.subType = 6;
        s.body = r.body;
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(r.subType, got[0].info.frameSubType);
        EXPECT_EQ(r.valid, got[0].info.valid);
        ASSERT_EQ(r.bodyLength, got[0].body.size());
        if (r.valid == 0) {
            EXPECT_EQ(picture, got[0].body);
        }
    }
}

// Runs once for each AES key size. The test attaches the input block itself instead of calling
// parse(), because it must look at the caller's memory after parsing.
TEST(KxavStream, DecryptsIntoItsOwnCopyAndLeavesTheInputAlone)
{
    for (int keyLength : {16, 24, 32}) {
        SCOPED_TRACE(keyLength);
        Bytes key(keyLength);
        for (int i = 0; i < keyLength; ++i) {
            key[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        const Bytes plain = kxav::body(40, 9);
        // The range starts 4 bytes into the body and covers 20 bytes: one
        // whole block is encrypted, the last 4 bytes stay clear.
        Bytes cipherBody = plain;
        CSPAes aes;
        ASSERT_TRUE(aes.SetKey(key.data(), keyLength));
        // Passed by pointer with the room available at the output, here exactly one block.
        int capacity = 16;
        ASSERT_TRUE(aes.Encrypt(plain.data() + 4, 16, cipherBody.data() + 4, &capacity));
        kxav::Spec s;
        // Same layout as in the extension table: type 0, offset 4, length 20.
        s.ext = {0x95, 0, 4, 0, 20, 0, 0, 0};
        s.body = cipherBody;
        const Bytes stream = withTail(kxav::make(s));

        CKXAVStream parser;
        // Key type 2 and a 15-byte key must both be refused. The accepted key is set after them,
        // so the refusals must not leave the parser unable to take a good one.
        EXPECT_EQ(SP_ERR_ARGUMENT, parser.SetKey(2, key.data(), keyLength));
        EXPECT_EQ(SP_ERR_ARGUMENT, parser.SetKey(1, key.data(), 15));
        ASSERT_EQ(SP_OK, parser.SetKey(1, key.data(), keyLength));

        CLogicData data;
        ASSERT_EQ(0, data.Init());
        // The block is exactly as long as the stream, with no slack behind the last frame.
        std::unique_ptr<uint8_t[]> block(new uint8_t[stream.size()]);
        std::memcpy(block.get(), stream.data(), stream.size());
        ASSERT_EQ(0, data.Attach(block.get(), static_cast<int32_t>(stream.size())));
        CCollector c;
        ASSERT_EQ(0, parser.ParseData(&data, &c));
        ASSERT_EQ(2u, c.frames.size());
        // The comparison covers the whole body: 4 clear bytes, 16 decrypted ones and 20 clear
        // ones, among them the last 4 of the range, which do not fill a block.
        EXPECT_EQ(plain, c.frames[0].body);
        // Decryption does not clear the field: it still tells that the frame arrived encrypted.
        EXPECT_EQ(1u, c.frames[0].info.encryptType);
        // The caller's block still holds the encrypted bytes.
        EXPECT_EQ(0, std::memcmp(block.get(), stream.data(), stream.size()));
        // Frame and body lie in one copy: the header length stays right.
        EXPECT_EQ(24 + 8, c.frames[0].info.body - c.frames[0].info.frame);
    }
}

// The bodies here are plain, so decrypting any of them scrambles bytes, and a changed body shows
// that decryption took place. The range is first cut to the body and then to whole 16-byte blocks.
TEST(KxavStream, DecryptionRangeIsKeptInsideTheBody)
{
    Bytes key(16, 0x5A);
    const Bytes body = kxav::body(40, 2);
    // With 40 body bytes, offset 30 leaves 10, which is less than a block, so nothing changes.
    // Offset 20 leaves 20, which is one block. Block 89 alone and cipher type 1 leave the body as
    // it is even though a key is set.
    const struct {
        const char* name;
        Bytes ext;
        bool changed;
    } rows[] = {
        {"offset past the body", {0x95, 0, 200, 0, 16, 0, 0, 0}, false},
        {"offset at the body end", {0x95, 0, 40, 0, 16, 0, 0, 0}, false},
        {"length past the body", {0x95, 0, 30, 0, 0xFF, 0xFF, 0, 0}, false},
        {"length past the body, one block left", {0x95, 0, 20, 0, 0xFF, 0xFF, 0xFF, 0x7F}, true},
        {"length below a block", {0x95, 0, 0, 0, 15, 0, 0, 0}, false},
        {"block 89 only", {0x89, 0, 0, 0}, false},
        {"other cipher", {0x95, 1, 0, 0, 32, 0, 0, 0}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec s;
        s.ext = r.ext;
        s.body = body;
        CKXAVStream parser;
        ASSERT_EQ(SP_OK, parser.SetKey(1, key.data(), 16));
        auto got = parse(parser, withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        ASSERT_EQ(body.size(), got[0].body.size());
        EXPECT_EQ(r.changed, body != got[0].body);
        if (r.changed) {
            // Only whole blocks inside the body change; the trailer stays.
            EXPECT_EQ(Bytes(body.begin(), body.begin() + 20), Bytes(got[0].body.begin(), got[0].body.begin() + 20));
            // The one block covers bytes 20 to 35, so the body is unchanged again from 20 + 16 =
            // 36 onwards.
            EXPECT_EQ(Bytes(body.begin() + 36, body.end()), Bytes(got[0].body.begin() + 36, got[0].body.end()));
            EXPECT_EQ(Bytes({'k', 'x', 'a', 'v'}), Bytes(got[0].frame.end() - 8, got[0].frame.end() - 4));
        }
    }
}

TEST(KxavStream, PFramesTakeTheIFramesDescription)
{
    kxav::Spec i;
    i.seq = 1;
    // The four blocks supply the size and deinterlace value (80), the encode type, media flag and
    // frame rate (81), the rate as 25 / 1 (8A) and the rotation (8B).
    i.ext = {0x80, 1, 88, 72, 0x81, 0, 5, 25, 0x8A, 0, 5, 0, 25, 0, 1, 0, 0x8B, 90, 0, 0};
    i.body = kxav::body(30);
    kxav::Spec p;
    p.type = 0xFC;
    p.seq = 2;
    p.body = kxav::body(20);
    // p2 and b are copies of p and share its empty extension area. The sequence numbers run from 1
    // to 4 without a gap, so no extra records shift the indexes used below.
    kxav::Spec p2 = p;
    p2.subType = 1;
    p2.seq = 3;
    kxav::Spec b = p;
    b.type = 0xFE;
    b.seq = 4;
    auto got = parse(withTail(cat({kxav::make(i), kxav::make(p), kxav::make(p2), kxav::make(b)})));
    ASSERT_EQ(5u, got.size());
    for (int k = 1; k < 4; ++k) {
        SCOPED_TRACE(k);
        const SPFrameInfo& f = got[k].info;
        EXPECT_EQ(704, f.width);
        EXPECT_EQ(576, f.height);
        EXPECT_EQ(3u, f.encodeType);
        EXPECT_EQ(5, f.mediaFlag);
        EXPECT_EQ(25, f.frameRate);
        EXPECT_EQ(1u, f.deinterlace);
        EXPECT_EQ(25, f.rateValue);
        EXPECT_EQ(1, f.rateDenominator);
        EXPECT_EQ(90, f.rotationAngle);
    }
}

// A block that claims more bytes than the area has left is not read at all, not even in part, and
// the walk stops there. That does not damage the frame: valid stays 0.
TEST(KxavStream, BlocksThatDoNotFitEndTheWalk)
{
    const struct {
        const char* name;
        Bytes ext;
    } rows[] = {
        {"8-byte block cut", {0x82, 1, 0, 0, 0x80, 0x07}},
        {"9C longer than the area", {0x9C, 1, 0, 0, 0xFF, 0, 0, 0, 1, 2}},
        {"99 table longer than the area", {0x99, 5, 5, 0, 0, 0, 0, 0, 1, 2}},
        {"B0 data past the area", {0xB0, 4, 0, 0, 0, 0, 0, 200}},
        {"B1 longer than the area", {0xB1, 60, 1, 2}},
        {"one byte left", {0x84, 0, 0, 0, 0x82}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        kxav::Spec s;
        s.ext = r.ext;
        s.body = kxav::body(24);
        auto got = parse(withTail(kxav::make(s)));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(0u, got[0].info.valid);
        // The cut 82 block does contain the two width bytes for 1920, so a 0 here shows that the
        // block was checked as a whole before any field was taken.
        EXPECT_EQ(0, got[0].info.width);
        EXPECT_EQ(0u, got[0].info.signatureDataLength);
        EXPECT_EQ(nullptr, got[0].info.aux1);
        EXPECT_EQ(nullptr, got[0].info.aux2);
        EXPECT_EQ(0, got[0].info.slicesAcross);
        // The body begins where the header's extension length says, not where the walk stopped.
        EXPECT_EQ(s.body, got[0].body);
    }
}

TEST(KxavStream, FramesCutAtRandomGiveTheSameFrames)
{
    Bytes stream;
    // The fixed seed gives the same body lengths, 20 to 419 bytes, on each run, so a failure can
    // be repeated.
    std::mt19937 random(7);
    for (uint32_t k = 0; k < 40; ++k) {
        kxav::Spec s;
        s.type = k % 5 == 0 ? 0xFD : 0xFC;
        s.seq = k;
        s.ext = {0x80, 1, 88, 72, 0x88, 0, 0, 0, 0, 0, 0, 0};
        s.body = kxav::body(20 + random() % 400, static_cast<uint8_t>(k));
        // Position 5 is byte 1 of the 88 block, which follows the 4 bytes of the 80 block. With
        // the sum in place, valid 0 on the cut frames also means that their bodies were put
        // together correctly.
        kxav::put32(s.ext, 5, WordSum32(s.body.data(), static_cast<uint32_t>(s.body.size())));
        stream = cat({stream, kxav::make(s)});
    }
    stream = withTail(stream);
    auto whole = parse(stream);
    ASSERT_EQ(41u, whole.size());
    // 47 and 48 lie on either side of the 48 bytes the parser waits for. Pieces of 1 and 3 bytes
    // split the magics, and 200 and 1000 cut at changing places inside the frames.
    for (size_t piece : {1, 3, 47, 48, 200, 1000}) {
        auto cut = parse(stream, piece);
        // Stops the test on a different count, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(whole.size(), cut.size()) << piece;
        for (size_t k = 0; k < whole.size(); ++k) {
            EXPECT_EQ(whole[k].frame, cut[k].frame) << piece << " " << k;
            EXPECT_EQ(0u, cut[k].info.valid);
        }
    }
}

// Calls the parser on one frame that is already cut out, with no stream or callback. It fills in
// the type, the extension values and the body, but leaves the date, sequence number and stream
// type alone.
TEST(KxavStream, ParseFrameInfoOnADelimitedFrame)
{
    kxav::Spec s;
    s.type = 0xFC;
    s.ext = {0x80, 1, 40, 30};
    s.body = kxav::body(50);
    const Bytes frame = kxav::make(s);
    CKXAVStream parser;
    // Any non-null pointer will do as the context here; a null one is refused further down.
    int context = 0;

    // Zeroing the struct matters: the checks for 0 on year, frameSeq and streamType show that the
    // call did not write them, although the header holds a date.
    SPFrameInfo info{};
    info.frame = frame.data();
    info.frameLength = static_cast<int32_t>(frame.size());
    ASSERT_EQ(SP_OK, parser.ParseFrameInfo(&context, &info));
    EXPECT_EQ(1u, info.frameType);
    EXPECT_EQ(1u, info.frameSubType);
    EXPECT_EQ(320, info.width);
    // The body pointer refers to the input itself, behind 24 header bytes and 4 extension bytes,
    // so it is valid only as long as the frame is.
    EXPECT_EQ(frame.data() + 28, info.body);
    EXPECT_EQ(50, info.bodyLength);
    EXPECT_EQ(0u, info.year);
    EXPECT_EQ(0, info.frameSeq);
    EXPECT_EQ(0u, info.streamType);

    // A frame length other than the header's total: the body follows the
    // total, cut to what is there.
    SPFrameInfo shorter{};
    shorter.frame = frame.data();
    // The header's total is 24 + 4 + 50 + 8 = 86, but only 40 bytes are offered. The body starts
    // at 28 and is cut at 40, which leaves 12 bytes, with nothing taken off for a trailer.
    shorter.frameLength = 40;
    ASSERT_EQ(SP_OK, parser.ParseFrameInfo(&context, &shorter));
    EXPECT_EQ(40 - 28, shorter.bodyLength);

    // 23 is one byte short of the header, and 27 one short of the header plus its 4 extension
    // bytes. Starting one byte late moves the magic out of place, while 60 bytes still lie inside
    // the 86-byte frame.
    const struct {
        const char* name;
        void* context;
        const uint8_t* bytes;
        int32_t length;
    } refused[] = {
        {"null context", nullptr, frame.data(), static_cast<int32_t>(frame.size())},
        {"null frame", &context, nullptr, 100},
        {"below a header", &context, frame.data(), 23},
        {"extensions past the end", &context, frame.data(), 27},
        {"not a frame", &context, frame.data() + 1, 60},
    };
    for (const auto& r : refused) {
        SPFrameInfo f{};
        f.frame = r.bytes;
        f.frameLength = r.length;
        EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseFrameInfo(r.context, &f)) << r.name;
    }
    EXPECT_EQ(SP_ERR_ARGUMENT, parser.ParseFrameInfo(&context, nullptr));
}

// Frames built by the toolkit must be read back by the parser with the same values, which ties the
// two implementations to one layout. Even k are video frames and odd k audio.
TEST(KxavStream, ToolkitFramesRoundTrip)
{
    using namespace Korvex::StreamSvr;
    Bytes stream;
    std::vector<Bytes> bodies;
    for (int k = 0; k < 6; ++k) {
        const bool audio = k % 2 == 1;
        KxFrameBuilder b;
        kxframe_build_header(&b);
        kxframe_set_channel(&b, 1);
        kxframe_type_from_frame(&b, audio ? 'A' : (k == 0 ? 'I' : 'P'));
        // Gives 0, 0, 1, 1, 2, 2, so the video frames count 0, 1, 2 and cause no lost-frames
        // record.
        kxframe_set_sequence(&b, static_cast<uint32_t>(k / 2));
        kxframe_set_ms_stamp(&b, static_cast<uint16_t>(40 * k));
        kxframe_set_time(&b, 1715953530u);
        if (audio) {
            kxframe_set_encode(&b, 14);
            kxframe_set_audio(&b, 2, 3);
            kxframe_set_audio_track(&b, 2, 1);
        } else {
            kxframe_set_encode(&b, 2);
            // Only the first video frame gets the size and the frame rate. The 704, 576 and 25
            // expected on the later P frames therefore rely on the parser carrying them over.
            if (k == 0) {
                kxframe_set_interlace(&b, 0);
                kxframe_set_size(&b, 704, 576);
                kxframe_set_frame_rate(&b, 25);
            }
        }
        const Bytes body = kxav::body(audio ? 160 : 700, static_cast<uint8_t>(k));
        int header = 0;
        // Returns the length of the whole frame and sets header to the offset at which the body
        // has to start.
        const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &header);
        Bytes frame(total, 0);
        std::copy(body.begin(), body.end(), frame.begin() + header);
        // The header is written after the body, around the bytes already in place. It must report
        // the same length as expand_len, otherwise the body would sit at the wrong offset.
        ASSERT_EQ(header, kxframe_write_header(&b, frame.data(), total));
        stream = cat({stream, frame});
        bodies.push_back(body);
    }
    auto got = parse(withTail(stream));
    ASSERT_EQ(7u, got.size());
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const SPFrameInfo& f = got[k].info;
        EXPECT_EQ(0u, f.valid);
        EXPECT_EQ(k / 2, f.frameSeq);
        EXPECT_EQ(uint32_t(40 * k), f.timeStamp);
        EXPECT_EQ(bodies[k], got[k].body);
        // The expected date goes through the toolkit's own packing, so the test does not depend on
        // how that function treats time zones.
        const SPDateTime date = UnpackKavDateTime(kxframe_pack_time(1715953530u));
        EXPECT_EQ(uint32_t(date.year), f.year);
        EXPECT_EQ(uint32_t(date.second), f.second);
        if (k % 2 == 1) {
            EXPECT_EQ(uint32_t(SP_FRAME_AUDIO), f.frameType);
            EXPECT_EQ(14u, f.encodeType);
            EXPECT_EQ(2, f.channels);
            EXPECT_EQ(SampleRateFromIndex(3), f.samplesPerSec);
            EXPECT_EQ(2, f.maTotalChannels);
            EXPECT_EQ(1, f.maCurrentChannel);
        } else {
            EXPECT_EQ(uint32_t(SP_FRAME_VIDEO), f.frameType);
            EXPECT_EQ(k == 0 ? 0u : 1u, f.frameSubType);
            EXPECT_EQ(2u, f.encodeType);
            EXPECT_EQ(704, f.width);
            EXPECT_EQ(576, f.height);
            EXPECT_EQ(25, f.frameRate);
        }
    }
}

// Goes through the analyzer instead of the parser: it has to recognise the format from the data
// and then deliver the frames through GetFrame.
TEST(KxavStream, TheEngineMakesThisParserForDetectedPrivateFrames)
{
    Bytes stream;
    for (uint32_t k = 0; k < 40; ++k) {
        kxav::Spec s;
        s.type = k % 10 == 0 ? 0xFD : 0xFC;
        s.seq = k;
        s.body = kxav::body(150, static_cast<uint8_t>(k));
        stream = cat({stream, kxav::make(s)});
    }
    stream = withTail(stream);
    CStreamAnalyzer engine(512000);
    ASSERT_EQ(SP_OK, engine.Init());
    ASSERT_EQ(SP_OK, engine.InputData(stream.data(), static_cast<int32_t>(stream.size())));
    // The same number that the parser puts into streamType for plain private frames.
    EXPECT_EQ(8, engine.GetStreamType());
    int frames = 0;
    SPFrameInfo info{};
    while (engine.GetFrame(&info) == SP_OK) {
        EXPECT_EQ(0u, info.valid);
        if (info.frameType == SP_FRAME_VIDEO) {
            // Counting from 0 shows that the frames used for detection are delivered as well, in
            // order and without repeats. The tail is not video and is not counted, so the total at
            // the end is 40.
            EXPECT_EQ(frames, info.frameSeq);
            ++frames;
        }
    }
    EXPECT_EQ(40, frames);
}
