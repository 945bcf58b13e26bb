// FLV tag bodies of H.264 and AAC frames, and the RTMP node pools.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "streamsvr_flv/stream2flv.h"
#include "testsupport/es_bytes.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;
using testsupport::concat;
using testsupport::nal;

namespace {

// An SPS whose profile, compatibility and level bytes are 0x4D 0x40 0x1F.
Bytes sps(size_t n = 12)
{
    // The count n includes the four start code bytes, so the unit's header byte sits at v[4] and
    // the three bytes after it are the ones the sequence header copies. Writing v[7] needs n of at
    // least 8; sps(8) is a unit of 4 bytes.
    Bytes v = nal(0x67, n);
    v[5] = 0x4D;
    v[6] = 0x40;
    v[7] = 0x1F;
    return v;
}

// Writes a frame's tag body through one video node referencing every entry.
Bytes frameBody(const FlvVideoTag& tag)
{
    RtmpNode node = {};
    node.kind = kRtmpNodeVideo;
    node.header2 = tag.frameHead;
    // Five bytes are the fixed front of an AVC tag body: the frame and codec byte, the packet type
    // and a 3-byte composition time.
    node.header2Length = 5;
    // A zero size ends the table, and the bound covers a full table, which has no such end mark.
    // Each reference starts at offset 0 and spans the entry's whole size, so the 4 length bytes
    // are written ahead of the unit.
    for (int i = 0; i < kFlvNalMax && tag.nals[i].size != 0; ++i) {
        node.refs[i] = {&tag.nals[i], tag.nals[i].size, 0};
    }
    Bytes out(getNodeSize(&node));
    uint32_t n = 0;
    EXPECT_EQ(0, serializeNode(&node, out.data(), static_cast<uint32_t>(out.size()), &n));
    EXPECT_EQ(out.size(), n);
    return out;
}

// Builds one ADTS frame whose length field counts the header too. The 13-bit length is split over
// three bytes: adts(20) has length 27, giving 0x40 in v[3] (mono, no high length bits), 3 in v[4]
// and 0x7F in v[5]. With crc set the header is 9 bytes, and the two CRC bytes keep the filler
// value 0x21.
Bytes adts(size_t payload, uint8_t channels = 1, bool crc = false)
{
    const size_t header = crc ? 9 : 7;
    const size_t length = header + payload;
    Bytes v(length, 0x21);
    v[0] = 0xFF;
    // The lowest bit is set when no CRC follows, so it has to agree with the header size chosen
    // above.
    v[1] = crc ? 0xF0 : 0xF1;
    v[2] = static_cast<uint8_t>(0x50 | (channels >> 2));  // LC, 44100 Hz
    v[3] = static_cast<uint8_t>((channels & 3) << 6 | (length >> 11));
    v[4] = static_cast<uint8_t>(length >> 3);
    v[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
    v[6] = 0xFC;
    return v;
}

TEST(Stream2Flv, KeyFrameGivesSequenceHeaderAndLengthPrefixedUnits)
{
    const Bytes s = sps();
    const Bytes p = nal(0x68, 6);
    const Bytes idr = nal(0x65, 40);
    const Bytes frame = concat({s, p, idr});
    FlvVideoTag tag = {};
    ASSERT_EQ(0, Video2FlvStream('I', frame.data(), &tag, static_cast<uint32_t>(frame.size()), true));

    const Bytes head(tag.seqHead, tag.seqHead + 11);
    // 0x17 is a key frame in AVC, and packet type 0 marks a sequence header. After the composition
    // time come the configuration version 1, the three bytes taken from the SPS, 0xFF for 4-byte
    // unit lengths and 0xE1 for one SPS.
    EXPECT_EQ((Bytes{0x17, 0, 0, 0, 0, 1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1}), head);
    const Bytes tail(tag.seqTail, tag.seqTail + tag.seqTailLength);
    // The tail holds a 2-byte SPS length, the SPS, a PPS count of 1, a 2-byte PPS length and the
    // PPS. Start codes are left out, so the 12-byte and 6-byte inputs count as 8 and 2.
    Bytes want = {0, 8};
    want.insert(want.end(), s.begin() + 4, s.end());
    want.insert(want.end(), {1, 0, 2});
    want.insert(want.end(), p.begin() + 4, p.end());
    EXPECT_EQ(want, tail);

    // Three units in stream order, each after its big-endian length.
    Bytes body = {0x17, 1, 0, 0, 0};
    for (const Bytes* unit : {&s, &p, &idr}) {
        const uint32_t n = static_cast<uint32_t>(unit->size() - 4);
        body.insert(body.end(), {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        body.insert(body.end(), unit->begin() + 4, unit->end());
    }
    EXPECT_EQ(body, frameBody(tag));
    // Three units leave the fourth entry at size zero, which is how a reader of the table finds
    // its end.
    EXPECT_EQ(0u, tag.nals[3].size);
    // The pointers go into the frame: nothing was copied.
    EXPECT_EQ(frame.data() + 4, tag.nals[0].nal);

    // A later picture: tag byte 0x27; a table filled before by three units
    // holds only this frame's one.
    const Bytes slice = concat({Bytes{0, 0, 1}, Bytes(30, 0x41)});
    const Bytes slices(slice.begin(), slice.end());
    ASSERT_EQ(0, Video2FlvStream('P', slices.data(), &tag, static_cast<uint32_t>(slices.size()), false));
    EXPECT_EQ(0x27, tag.frameHead[0]);
    // An entry's size is the unit plus its 4 length bytes, whatever the start code's length: 30 +
    // 4 = 34 here, although the start code has only 3 bytes.
    EXPECT_EQ(34u, tag.nals[0].size);
    EXPECT_EQ(0u, tag.nals[1].size);
    // A call with the last argument false leaves the sequence header from the first key frame in
    // place.
    EXPECT_EQ(0x4D, tag.seqHead[6]);
}

TEST(Stream2Flv, FirstFrameMustBeAKeyFrameWithParameterSets)
{
    testsupport::SvrLogCapture log;
    const Bytes good = concat({sps(), nal(0x68, 6), nal(0x65, 20)});
    FlvVideoTag tag = {};
    // The bytes hold an SPS, a PPS and an IDR unit, so only the type letter 'P' can cause this
    // refusal.
    EXPECT_EQ(-1, Video2FlvStream('P', good.data(), &tag, static_cast<uint32_t>(good.size()), true));
    EXPECT_TRUE(log.contains("is not I frame"));

    struct Case {
        const char* what;
        Bytes frame;
        const char* line;
    };
    // The limits apply to the unit without its start code: 261 gives 257 bytes and is refused, 260
    // gives 256 and passes; 7 gives 3 and is refused, 8 gives 4 and passes. The 3-byte case calls
    // nal directly because sps() would write past a 7-byte vector. The first case shows that an
    // SPS with no start code after it is not accepted.
    const Case cases[] = {
        {"SPS ends the buffer", concat({nal(0x68, 6), sps()}), "GetSPS failed"},
        {"no PPS", concat({sps(), nal(0x65, 20)}), "GetPPS failed"},
        {"SPS over 256 bytes", concat({sps(261), nal(0x68, 6), nal(0x65, 8)}), "error nalszie"},
        {"SPS of 3 bytes", concat({nal(0x67, 7), nal(0x68, 6), nal(0x65, 8)}), "get sps"},
        {"SPS of 4 bytes works", concat({sps(8), nal(0x68, 6), nal(0x65, 8)}), nullptr},
        {"SPS of 256 bytes works", concat({sps(260), nal(0x68, 6), nal(0x65, 8)}), nullptr},
    };
    for (const Case& c : cases) {
        log.take();
        FlvVideoTag t = {};
        const int ret = Video2FlvStream('I', c.frame.data(), &t, static_cast<uint32_t>(c.frame.size()), true);
        if (c.line == nullptr) {
            EXPECT_EQ(0, ret) << c.what;
            EXPECT_EQ(0xE1, t.seqHead[10]) << c.what;
        } else {
            EXPECT_EQ(-1, ret) << c.what;
            EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << log.all();
        }
    }
}

TEST(Stream2Flv, SixteenUnitsFitSeventeenDoNot)
{
    testsupport::SvrLogCapture log;
    for (const Bytes& code : {Bytes{0, 0, 1}, Bytes{0, 0, 0, 1}}) {
        for (int units : {16, 17}) {
            Bytes frame;
            for (int i = 0; i < units; ++i) {
                frame.insert(frame.end(), code.begin(), code.end());
                // The second byte starts at 1 and records the unit's position. No byte of the unit
                // is zero, so the zeros before the next 1 belong to its start code alone.
                frame.insert(frame.end(), {0x41, static_cast<uint8_t>(i + 1), 0x33});
            }
            FlvNalEntry table[kFlvNalMax] = {};
            const int ret = convertToFlvStream(frame.data(), static_cast<uint32_t>(frame.size()), table);
            if (units == 16) {
                ASSERT_EQ(0, ret) << code.size();
                for (int i = 0; i < 16; ++i) {
                    // 3 unit bytes plus 4 length bytes make 7 for both start code forms, so the
                    // extra zero of a 4-byte code is not counted into the unit before it.
                    EXPECT_EQ(7u, table[i].size);
                    EXPECT_EQ(i + 1, table[i].nal[1]);
                }
            } else {
                EXPECT_EQ(-1, ret) << code.size();
                EXPECT_TRUE(log.contains("num is 16")) << code.size();
            }
        }
    }
}

TEST(Stream2Flv, UnitBoundaries)
{
    struct Case {
        const char* what;
        Bytes data;
        std::vector<Bytes> units;
    };
    // In the second case the byte 5 lies between the closing zeros and the next start code, so it
    // belongs to no unit. Input too short for a start code is not an error: the call returns 0 and
    // the table stays empty.
    const Case cases[] = {
        {"bytes before the first start code are ignored", {9, 9, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
        {"00 00 00 closes without opening", {0, 0, 1, 0x41, 7, 0, 0, 0, 5, 0, 0, 1, 0x42}, {{0x41, 7}, {0x42}}},
        {"trailing zero bytes end the unit", {0, 0, 0, 1, 0x41, 7, 8, 0, 0, 0}, {{0x41, 7, 8}}},
        {"back-to-back start codes give no empty unit", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"shorter than a start code", {0, 0}, {}},
    };
    for (const Case& c : cases) {
        FlvNalEntry table[kFlvNalMax] = {};
        ASSERT_EQ(0, convertToFlvStream(c.data.data(), static_cast<uint32_t>(c.data.size()), table)) << c.what;
        size_t n = 0;
        while (n < kFlvNalMax && table[n].size != 0) {
            ++n;
        }
        ASSERT_EQ(c.units.size(), n) << c.what;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(c.units[i], Bytes(table[i].nal, table[i].nal + table[i].size - 4)) << c.what;
            // These units are far below 256 bytes, so the lowest byte of the big-endian length
            // carries the whole value.
            EXPECT_EQ(c.units[i].size(), static_cast<size_t>(table[i].lengthBytes[3])) << c.what;
        }
    }
}

TEST(Stream2Flv, AudioHeadersByRate)
{
    struct Case {
        uint32_t rate;
        Bytes config;
        uint8_t tagByte;
    };
    // The config packs 5 bits of object type, 4 of rate index and 4 of channels, then three zero
    // bits: type 2, index 4 and one channel give 0x12 0x08 for 44100. A rate outside the standard
    // table, such as 5000 or 37800, gets the 44100 config. The tag byte goes by range instead, so
    // those two still differ: 0xA2 and 0xAE.
    const Case cases[] = {
        {7350, {0x16, 0x08}, 0xA6},  {8000, {0x15, 0x88}, 0xA6},  {11025, {0x15, 0x08}, 0xAA},
        {12000, {0x14, 0x88}, 0xAA}, {16000, {0x14, 0x08}, 0xAA}, {22050, {0x13, 0x88}, 0xAE},
        {24000, {0x13, 0x08}, 0xAE}, {32000, {0x12, 0x88}, 0xAE}, {44100, {0x12, 0x08}, 0xAE},
        {48000, {0x11, 0x88}, 0xAE}, {64000, {0x11, 0x08}, 0xAE}, {88200, {0x10, 0x88}, 0xAE},
        {96000, {0x10, 0x08}, 0xAE}, {5000, {0x12, 0x08}, 0xA2},  {37800, {0x12, 0x08}, 0xAE},
    };
    // The ADTS header says 44100 in every case, so the differing results show that the rate
    // argument decides, not the header.
    const Bytes frame = adts(20);
    for (const Case& c : cases) {
        FlvAudioTag tag;
        std::memset(&tag, 0x5C, sizeof(tag));  // whatever the structure held before
        ASSERT_EQ(0, Audio2FlvStream(&tag, frame.data(), c.rate, static_cast<uint32_t>(frame.size()), true));
        // The sequence header's first byte is 0xAF at every rate and for mono as well; only the
        // frame head's byte follows the rate and channels.
        Bytes want = {0xAF, 0x00};
        want.insert(want.end(), c.config.begin(), c.config.end());
        EXPECT_EQ(want, Bytes(tag.seqHeader, tag.seqHeader + 4)) << c.rate;
        EXPECT_EQ(c.tagByte, tag.frameHead[0]) << c.rate;
        EXPECT_EQ(1, tag.frameHead[1]);
        EXPECT_EQ(frame.data() + 7, tag.payload);
        EXPECT_EQ(20u, tag.payloadLength);
        // Later frames keep the stream's byte whatever rate they name.
        ASSERT_EQ(0, Audio2FlvStream(&tag, frame.data(), 8000, static_cast<uint32_t>(frame.size()), false));
        EXPECT_EQ(c.tagByte, tag.frameHead[0]) << c.rate;
    }
}

TEST(Stream2Flv, AudioFramesAreCheckedAndStereoIsSignalled)
{
    testsupport::SvrLogCapture log;
    FlvAudioTag tag = {};
    // A CRC follows a 9-byte header and is not payload.
    const Bytes crc = adts(10, 1, true);
    ASSERT_EQ(0, Audio2FlvStream(&tag, crc.data(), 44100, static_cast<uint32_t>(crc.size()), true));
    EXPECT_EQ(crc.data() + 9, tag.payload);
    EXPECT_EQ(10u, tag.payloadLength);

    const Bytes stereo = adts(10, 2);
    ASSERT_EQ(0, Audio2FlvStream(&tag, stereo.data(), 48000, static_cast<uint32_t>(stereo.size()), true));
    // The channel count comes from the ADTS header: two channels with rate index 3 pack to 0x11
    // 0x90. The frame's tag byte gains its lowest bit, 0xAE becoming 0xAF.
    EXPECT_EQ((Bytes{0xAF, 0, 0x11, 0x90}), Bytes(tag.seqHeader, tag.seqHeader + 4));
    EXPECT_EQ(0xAF, tag.frameHead[0]);

    Bytes noSync = adts(10);
    // Clearing the top bit breaks the 12-bit sync word, which must be all ones.
    noSync[1] = 0x71;
    // Eight bytes would hold a plain 7-byte header but not the 9 bytes that a frame with a CRC
    // needs, so the minimum length depends on the CRC bit.
    const Bytes shortCrc(crc.begin(), crc.begin() + 8);
    const Bytes whole = adts(0);
    const Bytes cut(whole.begin(), whole.begin() + 6);
    for (const Bytes& bad : {cut, noSync, shortCrc}) {
        FlvAudioTag t = {};
        EXPECT_EQ(-1, Audio2FlvStream(&t, bad.data(), 44100, static_cast<uint32_t>(bad.size()), true));
        // A refused frame must leave the payload pointer unset, so that a caller cannot send from
        // it.
        EXPECT_EQ(nullptr, t.payload);
    }
    EXPECT_EQ(-1, Audio2FlvStream(&tag, nullptr, 44100, 10, false));
    EXPECT_TRUE(log.contains("args invalid"));
}

TEST(Stream2Flv, SerializeStaysInsideItsRoom)
{
    const Bytes unit = {0x65, 1, 2, 3, 4, 5};
    FlvNalEntry entry = {};
    entry.lengthBytes[3] = 6;
    entry.nal = unit.data();
    // The size covers the 4 length bytes and the 6 unit bytes, so a reference's offset runs from 0
    // to 9 across both parts as if they were one piece of memory.
    entry.size = 10;
    const uint8_t start[] = {0xAA, 0xBB};
    const uint8_t tagHeader[] = {0x27, 1, 0, 0, 0};

    RtmpNode node = {};
    node.header[0] = 0xC4;
    node.headerLength = 1;
    node.header2 = start;
    node.header2Length = 2;
    node.header3 = tagHeader;
    node.header3Length = 5;
    node.kind = kRtmpNodeVideo;
    node.refs[0] = {&entry, 2, 2};  // begins inside the length bytes
    // Offset 6 is 4 length bytes plus 2 into the unit, so these 4 bytes are 2, 3, 4, 5. The node's
    // total is 1 + 2 + 5 header bytes and 2 + 4 referenced bytes, 14.
    node.refs[1] = {&entry, 4, 6};
    ASSERT_EQ(14u, getNodeSize(&node));

    const Bytes want = {0xC4, 0xAA, 0xBB, 0x27, 1, 0, 0, 0, 0, 6, 2, 3, 4, 5};
    auto exact = std::make_unique<uint8_t[]>(14);
    uint32_t n = 0;
    ASSERT_EQ(0, serializeNode(&node, exact.get(), 14, &n));
    EXPECT_EQ(want, Bytes(exact.get(), exact.get() + n));

    // One byte short: refused, and ASan sees no write past the buffer.
    auto shortBuf = std::make_unique<uint8_t[]>(13);
    EXPECT_EQ(-3, serializeNode(&node, shortBuf.get(), 13, &n));
    // The three headers need 8 bytes, so a room of 7 fails on them with -2, while 13 holds them
    // and fails on the referenced data with -3.
    EXPECT_EQ(-2, serializeNode(&node, shortBuf.get(), 7, &n));

    struct Case {
        const char* what;
        uint8_t kind;
        RtmpDataRef ref;
        int ret;
    };
    FlvNalEntry empty = {};
    // The node's kind decides how a reference's pointer is read: for video it is a FlvNalEntry,
    // for audio the bytes themselves. In the second case 8 + 3 passes the entry's 10 bytes.
    const Case cases[] = {
        {"entry without a unit", kRtmpNodeVideo, {&empty, 1, 0}, -4},
        {"past the end of the unit", kRtmpNodeVideo, {&entry, 3, 8}, -4},
        {"unknown kind", 7, {unit.data(), 1, 0}, -5},
        {"plain memory", kRtmpNodeAudio, {unit.data(), 3, 1}, 0},
    };
    for (const Case& c : cases) {
        RtmpNode bad = {};
        bad.kind = c.kind;
        bad.refs[0] = c.ref;
        // 32 bytes are more than any of these cases needs, so lack of room cannot be the cause of
        // a failure.
        Bytes out(32);
        EXPECT_EQ(c.ret, serializeNode(&bad, out.data(), 32, &n)) << c.what;
    }
    EXPECT_EQ(-1, serializeNode(nullptr, exact.get(), 14, &n));
    EXPECT_EQ(-1, serializeNode(&node, exact.get(), 14, nullptr));
}

TEST(Stream2Flv, PoolsGrowByABlock)
{
    const RtmpNodeOps& ops = rtmpNodeOps();
    struct Case {
        int (*create)(RtmpNode**);
        int (*expand)(RtmpNode**);
        int block;
    };
    for (const Case& c : {Case{ops.createVideoNodes, ops.expandVideoNodes, 60},
                          Case{ops.createAudioNodes, ops.expandAudioNodes, 10}}) {
        RtmpNode* list = nullptr;
        ASSERT_EQ(0, c.create(&list));
        RtmpNode* first = list;
        int count = 0;
        for (RtmpNode* n = list; n != nullptr; n = n->next) {
            ++count;
            // In a list of one block only the last node has its block pointer set. After growing,
            // the number of nodes with one equals the number of blocks.
            EXPECT_EQ(n->next == nullptr, n->block != nullptr);
        }
        EXPECT_EQ(c.block, count);

        // Used nodes keep their contents when the list grows.
        list->headerLength = 3;
        list->kind = kRtmpNodeAudio;
        // With 3 header bytes and 1 referenced byte the node has a nonzero size, so the size of 0
        // after the reset shows that both were cleared.
        list->refs[0] = {list, 1, 0};
        ASSERT_EQ(0, c.expand(&list));
        ASSERT_EQ(0, c.expand(&list));
        // Growing must not move the head, since callers may hold pointers to nodes already in the
        // list.
        EXPECT_EQ(first, list);
        EXPECT_EQ(3, list->headerLength);
        count = 0;
        int blocks = 0;
        for (RtmpNode* n = list; n != nullptr; n = n->next) {
            ++count;
            blocks += n->block != nullptr;
        }
        EXPECT_EQ(3 * c.block, count);
        EXPECT_EQ(3, blocks);

        ops.resetNodes(&list);
        EXPECT_EQ(0, list->headerLength);
        EXPECT_EQ(0, list->kind);
        EXPECT_EQ(0u, ops.getNodeSize(list));
        EXPECT_EQ(first->next, list->next);
        ops.freeNodes(list);  // LeakSanitizer checks every block went
    }
    // Expanding an empty list is allowed and acts as a first allocation.
    RtmpNode* none = nullptr;
    ASSERT_EQ(0, expandAudioNodes(&none));
    freeNodes(none);
}

}  // namespace
