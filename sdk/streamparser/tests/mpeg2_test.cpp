// The MPEG-2 systems readers on hand-made streams: PES helpers, the video
// frame cutter, the TS channel and parser, the PS parser and the "IMKH"
// demultiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "es_test_util.h"
#include "streamparser/mpeg2_stream.h"
#include "streamparser/stream_parser_api.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;
using es_test::Append;
using es_test::BitWriter;
using es_test::Bytes;
using es_test::Nal;

namespace {

// ---- builders ----

Bytes Sps(bool frameMbsOnly)
{
    // The width and height codes count macroblocks less one: (19 + 1) * 16 = 320 and (14 + 1) * 16
    // = 240. Without frameMbsOnly the height counts pairs of field rows, which makes 480. The
    // second ue(0) gives frame_num its 4 bits, which Slice relies on.
    BitWriter w;
    w.bits(0x67, 8).bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(2).ue(1).bits(0, 1).ue(19).ue(14);
    w.bits(frameMbsOnly ? 1 : 0, 1);
    // The syntax has this extra flag, for switching between frame and field per macroblock, just
    // when the frame-only flag is 0; leaving it out would shift all the bits after it.
    if (!frameMbsOnly) {
        w.bits(0, 1);
    }
    w.bits(1, 1).bits(0, 1).bits(0, 1);
    return Nal(w.trailing().data());
}

Bytes Pps()
{
    // Both ids are 0, so it refers to the set from Sps and is the one that Slice names.
    return Nal(BitWriter().bits(0x68, 8).ue(0).ue(0).bits(0, 1).bits(0, 1).ue(0).trailing().data());
}

// An H.264 slice: field 0 frame, 1 top, 2 bottom (the SPS must allow fields).
Bytes Slice(bool idr, uint32_t sliceType, int field = 0, size_t fill = 40)
{
    BitWriter w;
    w.bits(idr ? 0x65 : 0x41, 8).ue(0).ue(sliceType).ue(0).bits(1, 4);
    // The field flag and the bottom flag belong in the header just when the SPS permits fields, so
    // a field slice goes together with Sps(false).
    if (field != 0) {
        w.bits(1, 1).bits(field == 2 ? 1 : 0, 1);
    }
    // The filler rises from byte to byte, so a lost or shifted byte shows up when whole frames are
    // compared. Its length also decides whether a piece counts as short or long for the cutter.
    for (size_t i = 0; i < fill; ++i) {
        w.bits(0x5A + i, 8);
    }
    return Nal(w.trailing().data());
}

Bytes Aud()
{
    // A delimiter opens a new access unit, so the cut between two pictures lies in front of it and
    // not in front of the slice.
    return Nal({0x09, 0xF0});
}

// A PES packet: PTS when pts >= 0, extra header bytes (the last one may carry
// frame flags), PES_priority bit.
Bytes Pes(uint8_t id, const Bytes& payload, int64_t pts = -1, const Bytes& extra = {}, bool priority = true,
          bool zeroLength = false)
{
    Bytes header;
    if (pts >= 0) {
        // Spreads the 33 bits over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit in the
        // first, third and fifth. For 9000 the bytes are 21 00 01 46 51: 9000 >> 7 is 70 = 0x46,
        // and the remaining 40 shifted up with its marker is 0x51.
        const uint64_t v = static_cast<uint64_t>(pts);
        header = {static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E)), static_cast<uint8_t>(v >> 22),
                  static_cast<uint8_t>(((v >> 14) & 0xFE) | 1), static_cast<uint8_t>(v >> 7),
                  static_cast<uint8_t>(((v << 1) & 0xFE) | 1)};
    }
    // The extra bytes follow the PTS but count as header data, so the last of them is also the
    // last header byte, where the parser looks for frame flags.
    Append(header, extra);
    // The length field counts what comes after it: 3 fixed bytes, the header data and the payload.
    // With a PTS and 4 payload bytes it is 3 + 5 + 4 = 12, and the whole packet has 6 + 12 = 18
    // bytes.
    const size_t length = 3 + header.size() + payload.size();
    Bytes out = {0, 0, 1, id, static_cast<uint8_t>(zeroLength ? 0 : length >> 8),
                 static_cast<uint8_t>(zeroLength ? 0 : length & 0xFF), static_cast<uint8_t>(priority ? 0x88 : 0x80),
                 static_cast<uint8_t>(pts >= 0 ? 0x80 : 0), static_cast<uint8_t>(header.size())};
    Append(out, header);
    Append(out, payload);
    return out;
}

Bytes PackHeader(uint8_t stuffing = 0)
{
    // An MPEG-2 pack header of 14 bytes. The low three bits of the last byte give the number of
    // stuffing bytes, so stuffing must stay within 0 to 7; a larger value would spill into the
    // reserved bits.
    Bytes out = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, static_cast<uint8_t>(0xF8 | stuffing)};
    for (uint8_t i = 0; i < stuffing; ++i) {
        out.push_back(0xFF);
    }
    return out;
}

// A program stream map: (stream_type, stream id, descriptors) entries and
// program descriptors; crcInLength makes elementary_stream_map_length count
// the CRC too, as some devices do.
struct MapEntry {
    uint8_t type;
    uint8_t id;
    Bytes descriptors;
};

Bytes Psm(const std::vector<MapEntry>& entries, const Bytes& programDescriptors = {}, bool crcInLength = false)
{
    Bytes es;
    for (const auto& e : entries) {
        // An entry takes 4 bytes plus its descriptors, whose length is written high byte first.
        Append(es, {e.type, e.id, static_cast<uint8_t>(e.descriptors.size() >> 8),
                    static_cast<uint8_t>(e.descriptors.size())});
        Append(es, e.descriptors);
    }
    // With crcInLength a reader that trusts the length sees four more bytes, just the size of one
    // more entry, and must not take the CRC for a stream.
    const size_t esLength = es.size() + (crcInLength ? 4 : 0);
    Bytes body = {0xE0, 0xFF, static_cast<uint8_t>(programDescriptors.size() >> 8),
                  static_cast<uint8_t>(programDescriptors.size())};
    Append(body, programDescriptors);
    Append(body, {static_cast<uint8_t>(esLength >> 8), static_cast<uint8_t>(esLength)});
    Append(body, es);
    Append(body, {1, 2, 3, 4});  // CRC, not checked
    // The map's own length covers all that follows it, CRC included. One entry without descriptors
    // gives 4 + 2 + 4 + 4 = 14.
    Bytes out = {0, 0, 1, 0xBC, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    Append(out, body);
    return out;
}

// Keeps its own copy of the bytes, so a test can compare them after the parser has gone on,
// without relying on how long info.frame stays valid.
struct Frame {
    SPFrameInfo info;
    Bytes bytes;
};

// Records what a parser or cutter delivers, in order of delivery.
struct Sink : IFrameCallBack {
    int OnFrame(SPFrameInfo* info) override
    {
        Frame f;
        f.info = *info;
        // A frame without data is still recorded, with empty bytes, so it counts in the size
        // checks.
        if (info->frame != nullptr && info->frameLength > 0) {
            f.bytes.assign(info->frame, info->frame + info->frameLength);
        }
        frames.push_back(f);
        return 0;
    }
    std::vector<Frame> Of(uint32_t type) const
    {
        std::vector<Frame> out;
        for (const auto& f : frames) {
            if (f.info.frameType == type) {
                out.push_back(f);
            }
        }
        return out;
    }
    std::vector<Frame> frames;
};

// Feeds the input through the shared helper, end of stream included, so the last frames are in the
// result. Tests about what is held back before the end call ParseData and ParseEnd themselves.
std::vector<Frame> Parse(IStreamAnalzyer& parser, const Bytes& input, const std::vector<size_t>& pieces = {})
{
    const auto delivered = es_test::Feed(parser, input, pieces);
    std::vector<Frame> out;
    for (const auto& d : delivered) {
        out.push_back({d.info, d.bytes});
    }
    return out;
}

// ---- PES ----

TEST(PesParser, TimeStamps)
{
    // The value needs all 33 bits, so a reader that loses the topmost one fails here.
    const Bytes withPts = Pes(0xE0, {1, 2, 3}, 0x1ABCDEF01LL);
    uint64_t pts = 0;
    ASSERT_TRUE(CPESParser::GetPTS(withPts.data(), static_cast<int32_t>(withPts.size()), &pts));
    EXPECT_EQ(pts, 0x1ABCDEF01ULL);
    // PTS_DTS_flags 1 (forbidden) is refused silently; short headers too.
    Bytes flags1 = withPts;
    flags1[7] = 0x40;
    EXPECT_FALSE(CPESParser::GetPTS(flags1.data(), static_cast<int32_t>(flags1.size()), &pts));
    // 8 bytes stop just before the header length at offset 8, and 13 stop one byte before the PTS
    // ends at 9 + 5 = 14.
    EXPECT_FALSE(CPESParser::GetPTS(withPts.data(), 8, &pts));
    EXPECT_FALSE(CPESParser::GetPTS(withPts.data(), 13, &pts));
    Bytes shortHeader = withPts;
    // A header length of 4 has no room for the 5 bytes of a PTS, although the flags announce one.
    shortHeader[8] = 4;
    EXPECT_FALSE(CPESParser::GetPTS(shortHeader.data(), static_cast<int32_t>(shortHeader.size()), &pts));
    const Bytes none = Pes(0xE0, {1, 2, 3});
    EXPECT_FALSE(CPESParser::GetPTS(none.data(), static_cast<int32_t>(none.size()), &pts));
    EXPECT_FALSE(CPESParser::GetPTS(nullptr, 100, &pts));
}

// Each row gives a packet and how much of it is visible. The parser has to return how far to move
// on: past the whole packet when it has a payload, or 4, past the start code, when it has none.
TEST(PesParser, PayloadAndFrameFlags)
{
    struct Case {
        const char* name;
        Bytes packet;
        int32_t available;  // -1: whole packet
        int32_t result;
        int32_t offset;  // of the payload
        int32_t length;
        // Bit 7 says that a flag byte was found after the other header fields, and the low two
        // bits are its value: an extra byte 0x02 is reported as 0x82. Without one the result is 0.
        uint8_t flags;
        uint8_t priority;
    };
    const Bytes payload = {0xAA, 0xBB, 0xCC, 0xDD};
    Bytes tail = Pes(0xE0, payload, 9000);
    // Changes the low length byte from 12 to 32, which needs no carry into the high byte.
    tail[5] += 20;  // the length field runs 20 bytes past the data
    Bytes tailThenNext = tail;
    Append(tailThenNext, Pes(0xC0, {1}));
    // In the first row the payload begins at 9 + 5 = 14 and the packet ends at 18. One extra
    // header byte moves both by one. Both cut rows also give 18, because a length that runs too
    // far is cut at the end of the data or at the next start code.
    const Case cases[] = {
        {"pts_only_no_flags", Pes(0xE0, payload, 9000), -1, 18, 14, 4, 0, 1},
        {"pts_and_flag_byte", Pes(0xE0, payload, 9000, {0x02}), -1, 19, 15, 4, 0x82, 1},
        {"no_pts_flag_byte", Pes(0xE0, payload, -1, {0x03}, false), -1, 14, 10, 4, 0x83, 0},
        {"zero_length", Pes(0xE0, payload, 9000, {}, true, true), -1, 4, 0, 0, 0, 0},
        {"cut_at_end", tail, -1, 18, 14, 4, 0, 1},
        {"cut_at_next_start_code", tailThenNext, -1, 18, 14, 4, 0, 1},
        {"too_short", Pes(0xE0, payload, 9000), 8, 4, 0, 0, 0, 0},
        {"header_not_below_data", Pes(0xE0, payload, 9000), 14, 4, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SPPesPayload out{};
        const int32_t available = c.available < 0 ? static_cast<int32_t>(c.packet.size()) : c.available;
        EXPECT_EQ(CPESParser::GetPayloadWithParse(c.packet.data(), available, &out), c.result);
        if (c.length > 0) {
            EXPECT_EQ(out.payload, c.packet.data() + c.offset);
            EXPECT_EQ(out.length, c.length);
            EXPECT_EQ(out.frameFlags, c.flags);
            EXPECT_EQ(out.priority, c.priority);
        } else {
            // Refused packets leave the payload null, which is how a caller tells them from a real
            // one.
            EXPECT_EQ(out.payload, nullptr);
        }
    }
}

TEST(PesParser, MpegOnePacketHeaders)
{
    // Stuffing, STD buffer size, then a PTS; then a packet without one.
    Bytes packet = {0, 0, 1, 0xC0, 0, 15, 0xFF, 0xFF, 0x40, 0x20, 0x21, 0x00, 0x05, 0xBF, 0x21, 9, 8, 7, 6};
    // The PTS sits behind two stuffing bytes and two buffer size bytes. Its bytes 21 00 05 BF 21
    // give 2 * 32768 + 191 * 128 + 16 = 90000.
    uint64_t pts = 0;
    ASSERT_TRUE(CPESParser::GetPTS(packet.data(), static_cast<int32_t>(packet.size()), &pts));
    EXPECT_EQ(pts, 90000u);
    // The declared 15 bytes after the length field run 2 past the data given.
    SPPesPayload out{};
    EXPECT_EQ(CPESParser::GetPayloadWithParse(packet.data(), static_cast<int32_t>(packet.size()), &out), 19);
    EXPECT_EQ(out.length, 4);
    // 6 bytes of start code and length, 2 of stuffing, 2 of buffer size and 5 of PTS put the
    // payload at 15.
    EXPECT_EQ(out.payload, packet.data() + 15);
    // In MPEG-1 the byte 0x0F says that no time stamp follows, so the payload starts right after
    // it, at offset 7.
    Bytes bare = {0, 0, 1, 0xE0, 0, 5, 0x0F, 1, 2, 3, 4};
    EXPECT_FALSE(CPESParser::GetPTS(bare.data(), static_cast<int32_t>(bare.size()), &pts));
    EXPECT_EQ(CPESParser::GetPayloadWithParse(bare.data(), static_cast<int32_t>(bare.size()), &out), 11);
    EXPECT_EQ(out.length, 4);
    EXPECT_EQ(out.payload[0], 1);
}

TEST(PesParser, IdsSkipsAndStartCodes)
{
    // The ids include the 1 of the start code prefix: 00 00 01 C0 is read as 0x1C0. The values
    // tested are the ends of each range and their neighbours.
    EXPECT_TRUE(IsAudioStreamId(0x1C0) && IsAudioStreamId(0x1DF) && !IsAudioStreamId(0x1E0));
    EXPECT_TRUE(IsVideoStreamId(0x1E0) && IsVideoStreamId(0x1EF) && !IsVideoStreamId(0x1F0));
    EXPECT_TRUE(IsPESStreamId(0x1BC) && IsPESStreamId(0x1FF) && !IsPESStreamId(0x1BB) && !IsPESStreamId(0x200));
    EXPECT_TRUE(IsPrivateStream1(0x1BD) && !IsPrivateStream1(0x1BE));
    const Bytes p = Pes(0xE0, {1, 2, 3, 4});
    EXPECT_EQ(SkipPESPacket(p.data(), static_cast<int32_t>(p.size())), static_cast<int32_t>(p.size()));
    // A packet that lacks its last byte, or its length field as in the next check, is not skipped
    // as a whole; just the 4 bytes of its start code are.
    EXPECT_EQ(SkipPESPacket(p.data(), static_cast<int32_t>(p.size()) - 1), 4);
    EXPECT_EQ(SkipPESPacket(p.data(), 5), 4);
    const Bytes codes = {0, 0, 1, 0xB3, 0, 0, 1, 0xBB, 0, 0, 1, 0xC0, 0, 0};
    // The codes at 0 and 4 are below 0x1BC and no PES ids, so the search goes on to 8. From 9
    // there is nothing more, and the size of the data, 14, is returned.
    EXPECT_EQ(FindNextStartCode(codes.data(), static_cast<int32_t>(codes.size()), 0), 8);
    EXPECT_EQ(FindNextStartCode(codes.data(), static_cast<int32_t>(codes.size()), 9), 14);
}

TEST(DetectVideoEncodeType, StartCodeTable)
{
    // The results are 1 for H.264, 2 for H.265, 3 for MPEG-2, 0 for MPEG-4 and -1 for undecided.
    // As 0 is a valid answer, callers have to test for a negative value. The rows also cover junk
    // before the start code, data that ends with it, and a PES id, which is no video unit.
    struct Case {
        Bytes bytes;
        int expected;
    } cases[] = {
        {{0, 0, 0, 1, 0x67}, 1},       {{0, 0, 1, 0x40, 1}, 2},  {{0, 0, 1, 0xB3}, 3},
        {{0, 0, 1, 0xB6, 0}, 0},       {{0, 0, 1, 0xB0}, 0},     {{1, 2, 3, 4, 5, 6}, -1},
        {{0, 0, 1}, -1},               {{0, 0, 1, 0xE0, 0}, -1}, {{9, 0, 0, 1, 0x41, 0}, 1},
        {{0, 0, 1, 0x42, 0x01, 0}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DetectVideoEncodeType(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.expected);
    }
    EXPECT_EQ(DetectVideoEncodeType(nullptr, 10), -1);
}

// ---- cutter ----

struct CutterFixture {
    CCutFrames cutter;
    Sink sink;
    // Without this there is nobody to receive the frames, so the sink is attached before the first
    // piece.
    CutterFixture() { cutter.SetCallback(&sink); }
    // Passes one piece as a PES payload would come and returns the cutter's result; 0 means
    // accepted. Members that are not set here stay zero.
    int Piece(const Bytes& b, uint8_t flags = 0)
    {
        CutPacket p{};
        p.data = b.data();
        p.length = static_cast<uint32_t>(b.size());
        p.frameFlags = flags;
        return cutter.InputData(p);
    }
};

Bytes IdrAccessUnit()
{
    Bytes au = Sps(true);
    Append(au, Pps());
    Append(au, Slice(true, 7, 0, 20));
    return au;
}

TEST(CutFrames, RecognisesH264InOnePiece)
{
    CutterFixture f;
    const Bytes au = IdrAccessUnit();
    ASSERT_LE(au.size(), 128u);
    EXPECT_EQ(f.Piece(au), 0);
    EXPECT_EQ(f.cutter.GetEncodeType(), SP_ENCODE_H264);
    Bytes p = Aud();
    Append(p, Slice(false, 5));
    // The first picture is delivered when the second one starts; until then the cutter cannot know
    // that it is complete.
    EXPECT_EQ(f.Piece(p), 0);
    ASSERT_EQ(f.sink.frames.size(), 1u);
    EXPECT_EQ(f.sink.frames[0].bytes, au);
    EXPECT_EQ(f.sink.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(f.sink.frames[0].info.streamType, 11u);
    EXPECT_EQ(f.sink.frames[0].info.frameSubType, 0u);
    EXPECT_EQ(f.sink.frames[0].info.encodeType, static_cast<uint32_t>(SP_ENCODE_H264));
    // Nothing follows the second picture, so it stays held until Flush ends it.
    f.cutter.Flush();
    ASSERT_EQ(f.sink.frames.size(), 2u);
    EXPECT_EQ(f.sink.frames[1].bytes, p);
    EXPECT_EQ(f.sink.frames[1].info.frameSubType, 1u);
}

TEST(CutFrames, ParameterSetsFromEarlierSmallPieces)
{
    CutterFixture f;
    // Junk before the SPS is not part of the first frame.
    Bytes junk = {0x11, 0x22};
    Bytes sps = Sps(true);
    Append(junk, sps);
    EXPECT_EQ(f.Piece(junk), 0);
    EXPECT_EQ(f.Piece(Pps()), 0);
    // Both parameter sets are known by now, but the coding is not decided until a picture follows
    // them.
    EXPECT_EQ(f.cutter.GetEncodeType(), 0);
    const Bytes idr = Slice(true, 7, 0, 200);
    EXPECT_EQ(f.Piece(idr), 0);
    EXPECT_EQ(f.cutter.GetEncodeType(), SP_ENCODE_H264);
    // Delivers the held picture without waiting for the next one to start.
    f.cutter.DeliverNow();
    ASSERT_EQ(f.sink.frames.size(), 1u);
    // The pieces kept during detection go out in front of the picture, so a decoder gets its
    // parameter sets with the first frame.
    Bytes expected = sps;
    Append(expected, Pps());
    Append(expected, idr);
    EXPECT_EQ(f.sink.frames[0].bytes, expected);
}

TEST(CutFrames, DetectionRules)
{
    // An SPS with nal_ref_idc 0 does not count.
    {
        CutterFixture f;
        Bytes au = Sps(true);
        // Offset 4 is the unit's header, right after a four-byte start code. 0x07 keeps type 7 of
        // 0x67 and clears nal_ref_idc.
        au[4] = 0x07;
        Append(au, Pps());
        Append(au, Slice(true, 7, 0, 10));
        f.Piece(au);
        EXPECT_EQ(f.cutter.GetEncodeType(), 0);
    }
    // A long piece with only an SPS clears what was kept.
    {
        CutterFixture f;
        // At 200 bytes the padded SPS makes a long piece. It throws away the PPS before it, so the
        // slice that follows finds no complete set and the type stays 0.
        Bytes big = Sps(true);
        big.resize(200, 0x55);
        f.Piece(Pps());
        f.Piece(big);
        f.Piece(Slice(true, 7, 0, 10));
        EXPECT_EQ(f.cutter.GetEncodeType(), 0);
    }
    // MPEG-2 and MPEG-4 start codes decide at once; a preset type needs no
    // recognition.
    {
        CutterFixture f;
        f.Piece({0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13});
        EXPECT_EQ(f.cutter.GetEncodeType(), SP_ENCODE_MPEG2);
        CutterFixture g;
        g.Piece({0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x10});
        EXPECT_EQ(g.cutter.GetEncodeType(), SP_ENCODE_MPEG4);
        CutterFixture h;
        h.cutter.SetEncodeType(SP_ENCODE_H265);
        h.Piece({1, 2, 3});
        EXPECT_EQ(h.cutter.GetEncodeType(), SP_ENCODE_H265);
        CutterFixture none;
        // A preset type the cutter has no way to cut makes input return 13.
        none.cutter.SetEncodeType(7);
        EXPECT_EQ(none.Piece({1, 2, 3}), 13);
    }
}

// x264 writes a long SEI between its parameter sets and the first picture;
// with each unit in a piece of its own, the parameter sets kept for
// detection survive it and the first picture comes whole. A long piece of
// anything else still clears them.
TEST(CutFrames, ALongSeiAfterTheParameterSetsKeepsThem)
{
    // An SEI unit of user data, 600 bytes long, far over the size at which other units clear the
    // kept pieces.
    Bytes sei = {0, 0, 0, 1, 0x06, 0x05};
    sei.resize(600, 0x44);
    const Bytes idr = Slice(true, 7, 0, 200);
    {
        CutterFixture f;
        f.Piece(Aud());
        f.Piece(Sps(true));
        f.Piece(Pps());
        f.Piece(sei);
        // The SEI is kept but decides nothing; recognition still waits for the picture.
        EXPECT_EQ(f.cutter.GetEncodeType(), 0);
        f.Piece(idr);
        EXPECT_EQ(f.cutter.GetEncodeType(), SP_ENCODE_H264);
        f.cutter.DeliverNow();
        ASSERT_EQ(f.sink.frames.size(), 1u);
        // From the delimiter on, as kept.
        Bytes expected = Aud();
        Append(expected, Sps(true));
        Append(expected, Pps());
        Append(expected, sei);
        Append(expected, idr);
        EXPECT_EQ(f.sink.frames[0].bytes, expected);
    }
    {
        // A long SEI before any parameter set, or a long piece of other
        // units, clears as before.
        CutterFixture f;
        f.Piece(Pps());
        // Unit type 12, filler data, is neither a parameter set nor SEI. It drops the PPS, and the
        // SPS alone, which comes later, is not enough for the picture.
        Bytes other = {0, 0, 0, 1, 0x0C};
        other.resize(300, 0x44);
        f.Piece(other);
        f.Piece(Sps(true));
        f.Piece(idr);
        EXPECT_EQ(f.cutter.GetEncodeType(), 0);
    }
}

TEST(CutFrames, PictureStartsInsideAPieceAndAcrossPieces)
{
    // Three pictures sent as pieces that cut through units and start codes.
    Bytes stream = IdrAccessUnit();
    const size_t second = stream.size();
    Append(stream, Aud());
    Append(stream, Slice(false, 5, 0, 100));
    const size_t third = stream.size();
    Append(stream, Aud());
    Append(stream, Slice(false, 5, 0, 60));
    // second - 2 and third - 1 leave the last bytes of a picture to the next piece, while second +
    // 1, second + 3 and third + 2 split a four-byte start code. Each cut has to give the same
    // three frames.
    for (size_t cut : {second - 2, second + 1, second + 3, third - 1, third + 2}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(second) + "/" + std::to_string(third));
        CutterFixture f;
        // The type is set beforehand, so the size of the pieces has no influence through the
        // detection rules.
        f.cutter.SetEncodeType(SP_ENCODE_H264);
        f.Piece(Bytes(stream.begin(), stream.begin() + cut));
        f.Piece(Bytes(stream.begin() + cut, stream.end()));
        f.cutter.Flush();
        ASSERT_EQ(f.sink.frames.size(), 3u);
        EXPECT_EQ(f.sink.frames[0].bytes, Bytes(stream.begin(), stream.begin() + second));
        EXPECT_EQ(f.sink.frames[1].bytes, Bytes(stream.begin() + second, stream.begin() + third));
        EXPECT_EQ(f.sink.frames[2].bytes, Bytes(stream.begin() + third, stream.end()));
    }
}

TEST(CutFrames, FieldPairsBecomeOneFrame)
{
    CutterFixture f;
    // Sps(false) allows fields; the cutter needs it to read the field flags in the slices and to
    // see that a top and a bottom field belong together.
    Bytes first = Sps(false);
    Append(first, Pps());
    Append(first, Slice(true, 7, 1));
    const Bytes bottom = Slice(false, 5, 2);
    f.Piece(first);
    f.Piece(bottom);
    // The bottom field completes the frame, but delivery still waits for the next picture to
    // start.
    EXPECT_TRUE(f.sink.frames.empty());
    Bytes next = Slice(false, 5, 1);
    f.Piece(next);
    ASSERT_EQ(f.sink.frames.size(), 1u);
    Bytes both = first;
    Append(both, bottom);
    EXPECT_EQ(f.sink.frames[0].bytes, both);
}

// For these codings the cutter cannot look into the data and goes by the PES frame flags. Bit 7
// marks them valid; the low bits mean 1 first part, 3 middle part, 2 last part and 0 a whole
// frame.
TEST(CutFrames, FrameFlagsForPrivateCodings)
{
    CutterFixture f;
    f.cutter.SetEncodeType(129);
    f.Piece({1, 2}, 0x81);
    f.Piece({3}, 0x83);
    EXPECT_TRUE(f.sink.frames.empty());
    // The last part ends the frame, so it is delivered at once and not when the next one starts.
    f.Piece({4, 5}, 0x82);
    ASSERT_EQ(f.sink.frames.size(), 1u);
    EXPECT_EQ(f.sink.frames[0].bytes, Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(f.sink.frames[0].info.encodeType, 129u);
    // Without valid flags nothing happens.
    f.Piece({6}, 0x00);
    f.Piece({7}, 0x80);
    ASSERT_EQ(f.sink.frames.size(), 2u);
    EXPECT_EQ(f.sink.frames[1].bytes, Bytes({7}));
}

// ---- TS channel ----

Bytes TsPacket(uint16_t pid, bool start, uint8_t counter, const Bytes& payload, int adaptation = -1)
{
    // Builds one 188-byte packet. A negative adaptation picks a field just long enough to push the
    // payload to the packet's end; other values set the field's length directly. Payload beyond
    // 184 bytes is dropped, so callers cut it into pieces first.
    Bytes p = {0x47, static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid & 0xFF)};
    const size_t room = 184;
    if (adaptation < 0 && payload.size() >= room) {
        p.push_back(static_cast<uint8_t>(0x10 | (counter & 0xF)));
        Append(p, Bytes(payload.begin(), payload.begin() + room));
        return p;
    }
    // Four header bytes, the length byte, the field and the payload have to make 188: for 4
    // payload bytes the field is 184 - 1 - 4 = 179. With 183 payload bytes it is 0, and just the
    // length byte remains.
    const size_t af = adaptation >= 0 ? static_cast<size_t>(adaptation) : room - 1 - payload.size();
    // A requested field of 183 bytes fills the packet, so the control bits say adaptation only
    // (0x20) and not adaptation plus payload (0x30).
    p.push_back(static_cast<uint8_t>((adaptation >= 0 && af >= 183 ? 0x20 : 0x30) | (counter & 0xF)));
    p.push_back(static_cast<uint8_t>(af));
    if (af > 0) {
        // The field's flags byte, all clear; it counts towards the field's length, which is why af
        // - 1 stuffing bytes follow.
        p.push_back(0x00);
        p.insert(p.end(), af - 1, 0xFF);
    }
    Append(p, payload);
    p.resize(188, 0xFF);
    return p;
}

struct ChannelFixture {
    // The PID has to be the one Send uses, since the channel refuses packets with another.
    CTsChnStream channel{1, 0x100, 0};
    Sink sink;
    uint8_t counter = 0;
    // Cuts a PES packet into 184-byte parts and sets the start flag on the first alone. The
    // counter runs on over several calls, so the channel sees no gap. The result is that of the
    // last packet.
    int Send(const Bytes& pes)
    {
        int result = 0;
        for (size_t at = 0; at < pes.size(); at += 184) {
            Bytes part(pes.begin() + at, pes.begin() + std::min(pes.size(), at + 184));
            result = channel.InputPacket(0x100, TsPacket(0x100, at == 0, counter++, part).data(), 188);
        }
        return result;
    }
};

TEST(TsChannel, RateFromTimeStampSteps)
{
    struct Case {
        // Steps in 90 kHz ticks: 90000 / 3600 = 25 and 90000 / 1800 = 50. 90000 / 3003 is 29.97,
        // which has to be rounded to 30 and not cut to 29.
        int step;
        int rate;
    } cases[] = {{3600, 25}, {3003, 30}, {1800, 50}, {9000, 10}};
    for (const auto& c : cases) {
        ChannelFixture f;
        f.channel.Init(SP_FRAME_AUDIO, 31, &f.sink);
        // An audio frame is delivered when the next PES packet starts, so three packets give two
        // frames.
        for (int i = 0; i < 3; ++i) {
            f.Send(Pes(0xC0, {1, 2, 3}, 90000 + i * c.step));
        }
        EXPECT_EQ(f.channel.MeasuredRate(), c.rate) << c.step;
        ASSERT_EQ(f.sink.frames.size(), 2u);
        EXPECT_EQ(f.sink.frames[1].info.timeStamp, static_cast<uint32_t>((90000 + c.step) / 90));
        EXPECT_EQ(f.sink.frames[1].info.frameSeq, 2);
    }
}

TEST(TsChannel, PayloadByAdaptationField)
{
    ChannelFixture f;
    f.channel.Init(SP_FRAME_AUDIO, 31, &f.sink);
    f.Send(Pes(0xC0, {9}, 0));
    // Adaptation field of 183 bytes or control 2: no payload.
    EXPECT_EQ(f.channel.InputPacket(0x100, TsPacket(0x100, false, f.counter++, {}, 183).data(), 188), 13);
    // The packet without payload was answered with 13 and added nothing to the one byte from the
    // PES packet.
    EXPECT_EQ(f.channel.PendingBytes(), 1);
    // Control 3 with a short adaptation field: the rest is payload.
    EXPECT_EQ(f.channel.InputPacket(0x100, TsPacket(0x100, false, f.counter++, {7, 8}).data(), 188), 0);
    // Just the two payload bytes are added; the stuffing in the adaptation field is not.
    EXPECT_EQ(f.channel.PendingBytes(), 3);
    // Wrong arguments.
    const Bytes p = TsPacket(0x100, false, 0, {1});
    // A foreign PID, a length other than 188 and a null pointer are refused with 6.
    EXPECT_EQ(f.channel.InputPacket(0x101, p.data(), 188), 6);
    EXPECT_EQ(f.channel.InputPacket(0x100, p.data(), 187), 6);
    EXPECT_EQ(f.channel.InputPacket(0x100, nullptr, 188), 6);
}

TEST(TsChannel, ContinuityCounters)
{
    struct Case {
        std::vector<uint8_t> counters;
        bool error;
    } cases[] = {{{14, 15, 0, 1}, false}, {{14, 3}, true}, {{5, 6, 6}, true}};
    for (const auto& c : cases) {
        ChannelFixture f;
        f.channel.Init(SP_FRAME_AUDIO, 31, &f.sink);
        const Bytes start = Pes(0xC0, {1}, 0);
        f.channel.InputPacket(0x100, TsPacket(0x100, true, c.counters[0], start).data(), 188);
        for (size_t i = 1; i < c.counters.size(); ++i) {
            f.channel.InputPacket(0x100, TsPacket(0x100, false, c.counters[i], {2}).data(), 188);
        }
        EXPECT_EQ(f.channel.ContinuityError(), c.error);
        // A jump drops nothing.
        EXPECT_EQ(f.channel.PendingBytes(), static_cast<int32_t>(c.counters.size()));
    }
}

TEST(TsChannel, AudioParameters)
{
    // For type 26 the rate and channels come from the ADTS header in the data: in 0x64 0x80 the
    // index is (0x64 >> 2) & 15 = 9, which is 12000 Hz, and 0x80 >> 6 gives 2 channels. The other
    // types have fixed values. A reserved index, like 13, or a header cut short falls back to
    // 16000 Hz.
    struct Case {
        int encodeType;
        Bytes head;
        int rate;
        int channels;
    } cases[] = {
        {26, {0xFF, 0xF1, 0x64, 0x80, 0, 0x1F, 0xFC}, 12000, 2},  // index 9
        {26, {0xFF, 0xF1, 0x74, 0x40, 0, 0x1F, 0xFC}, 16000, 1},  // index 13
        {26, {0xFF, 0xF1, 0x50}, 16000, 1},                       // too short for a header
        {14, {1, 2, 3}, 8000, 1},
        {22, {1, 2, 3}, 8000, 1},
        {31, {1, 2, 3}, 16000, 1},
    };
    for (const auto& c : cases) {
        ChannelFixture f;
        f.channel.Init(SP_FRAME_AUDIO, c.encodeType, &f.sink);
        f.Send(Pes(0xC0, c.head, 900));
        // There is no second PES packet to push the first one out.
        f.channel.Flush();
        ASSERT_EQ(f.sink.frames.size(), 1u);
        EXPECT_EQ(f.sink.frames[0].info.samplesPerSec, c.rate) << c.encodeType;
        EXPECT_EQ(f.sink.frames[0].info.channels, c.channels);
        EXPECT_EQ(f.sink.frames[0].info.bitsPerSample, 16);
        EXPECT_EQ(f.sink.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
        EXPECT_EQ(f.sink.frames[0].bytes, c.head);
        EXPECT_EQ(f.sink.frames[0].info.timeStamp, 10u);
    }
}

TEST(TsChannel, VideoWithoutPictureIsHeldAndTypeChanges)
{
    ChannelFixture f;
    f.channel.Init(SP_FRAME_VIDEO, SP_ENCODE_H264, &f.sink);
    Bytes headers = Sps(true);
    Append(headers, Pps());
    // This PES packet holds parameter sets and no picture. Delivering it when the next one starts
    // would give a frame without a picture, so it is joined to the slice that follows.
    f.Send(Pes(0xE0, headers, 0));
    f.Send(Pes(0xE0, Slice(true, 7), 3600));
    EXPECT_TRUE(f.sink.frames.empty());  // the parameter sets wait for a picture
    f.Send(Pes(0xE0, Slice(false, 5), 7200));
    ASSERT_EQ(f.sink.frames.size(), 1u);
    Bytes expected = headers;
    Append(expected, Slice(true, 7));
    EXPECT_EQ(f.sink.frames[0].bytes, expected);
    EXPECT_EQ(f.sink.frames[0].info.frameSubType, 0u);
    // Measured from the PES time stamps, 3600 ticks apart.
    EXPECT_EQ(f.sink.frames[0].info.frameRate, 25);
    // A change to frame type 3 is ignored; to audio the buffer is dropped.
    f.channel.Update(3, 1);
    EXPECT_EQ(f.channel.FrameType(), SP_FRAME_VIDEO);
    EXPECT_EQ(f.channel.EncodeType(), SP_ENCODE_H264);
    // Leaves data in the buffer, so that the zero pending bytes below prove that the change of
    // type dropped it.
    f.Send(Pes(0xE0, Slice(false, 5), 10800));
    f.channel.Update(SP_FRAME_AUDIO, 26);
    EXPECT_EQ(f.channel.FrameType(), SP_FRAME_AUDIO);
    EXPECT_EQ(f.channel.EncodeType(), 26);
    EXPECT_EQ(f.channel.PendingBytes(), 0);
}

// ---- TS parser ----

Bytes Pat(uint8_t counter, const std::vector<std::pair<uint16_t, uint16_t>>& programs)
{
    // A PAT section. Its length counts the 5 header bytes after it, 4 per program and the 4 CRC
    // bytes: 9 + 4n, which gives 13 for one program.
    Bytes s = {0x00, 0xB0, static_cast<uint8_t>(9 + 4 * programs.size()), 0, 1, 0xC1, 0, 0};
    for (const auto& p : programs) {
        Append(s, {static_cast<uint8_t>(p.first >> 8), static_cast<uint8_t>(p.first), static_cast<uint8_t>(0xE0 | (p.second >> 8)),
                   static_cast<uint8_t>(p.second)});
    }
    // Not a real CRC. The tests expect the tables to be accepted all the same, so a parser that
    // verified it would fail them.
    Append(s, {1, 2, 3, 4});
    // The pointer field: 0 means that the section starts with the next byte. A packet that starts
    // a section needs it.
    Bytes payload = {0};
    Append(payload, s);
    return TsPacket(0, true, counter, payload);
}

Bytes Pmt(uint16_t pid, uint8_t counter, uint16_t program, const std::vector<std::pair<uint8_t, uint16_t>>& streams)
{
    // A PMT section, whose length is 9 header bytes, 5 per stream and 4 of CRC: 13 + 5n. The PCR
    // PID is 0x100, and there are no program descriptors.
    Bytes s = {0x02, 0xB0, static_cast<uint8_t>(13 + 5 * streams.size()), static_cast<uint8_t>(program >> 8),
               static_cast<uint8_t>(program), 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00};
    for (const auto& e : streams) {
        Append(s, {e.first, static_cast<uint8_t>(0xE0 | (e.second >> 8)), static_cast<uint8_t>(e.second), 0xF0, 0});
    }
    Append(s, {1, 2, 3, 4});
    Bytes payload = {0};
    Append(payload, s);
    return TsPacket(pid, true, counter, payload);
}

// PES packets cut into TS packets with running continuity counters.
struct TsWriter {
    Bytes out;
    // One counter per PID, since each PID counts its own packets; a new PID starts at 0. Tables
    // get their counters from the test.
    std::map<uint16_t, uint8_t> counters;
    void Packet(const Bytes& p) { Append(out, p); }
    void PesOn(uint16_t pid, const Bytes& pes)
    {
        for (size_t at = 0; at < pes.size(); at += 184) {
            Bytes part(pes.begin() + at, pes.begin() + std::min(pes.size(), at + 184));
            Append(out, TsPacket(pid, at == 0, counters[pid]++, part));
        }
    }
};

TEST(TsStream, TablesChannelsAndEveryStreamFlushed)
{
    TsWriter w;
    // A PMT before the PAT creates nothing.
    w.Packet(Pmt(0x1000, 0, 1, {{0x1B, 0x100}}));
    w.Packet(Pat(0, {{1, 0x1000}}));
    // Six entries give four channels. 0x81 makes an audio channel with encode type 0, and the
    // second 0x1B a second video channel on 0x105.
    w.Packet(Pmt(0x1000, 1, 1, {{0x1B, 0x100}, {0x0F, 0x101}, {0x81, 0x102}, {0x05, 0x103}, {0xFF, 0x104}, {0x1B, 0x105}}));
    Bytes idr = Sps(true);
    Append(idr, Pps());
    Append(idr, Slice(true, 7, 0, 300));
    w.PesOn(0x100, Pes(0xE0, idr, 3600));
    w.PesOn(0x101, Pes(0xC0, {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3}, 3600));
    w.PesOn(0x100, Pes(0xE0, Slice(false, 5, 0, 50), 7200));
    w.PesOn(0x105, Pes(0xE1, idr, 3600));
    w.PesOn(0x101, Pes(0xC0, {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 4, 5, 6}, 5689));
    CTSStream parser;
    const auto frames = Parse(parser, w.out);
    // Four and not five also shows that the entry 0x100 of the early map was not counted twice.
    EXPECT_EQ(parser.ChannelCount(), 4u);  // 0x05 and 0xFF make none
    ASSERT_NE(parser.Channel(0x102), nullptr);
    EXPECT_EQ(parser.Channel(0x102)->FrameType(), SP_FRAME_AUDIO);
    EXPECT_EQ(parser.Channel(0x102)->EncodeType(), 0);
    EXPECT_EQ(parser.Channel(0x103), nullptr);
    // Both video streams' and the audio stream's last frames come out at the end.
    std::map<std::pair<uint32_t, int>, int> counts;
    for (const auto& f : frames) {
        // maCurrentChannel counts within a type: the video on 0x105 is 1, while the audio on 0x101
        // is 0 again.
        ++counts[std::make_pair(f.info.frameType, static_cast<int>(f.info.maCurrentChannel))];
        EXPECT_EQ(f.info.programNumber, 1u);
        EXPECT_EQ(f.info.programCount, 1u);
        // The audio total is 2 as well, because 0x102 counts as a channel although no packet
        // arrives for it.
        EXPECT_EQ(f.info.maTotalChannels, f.info.frameType == SP_FRAME_VIDEO ? 2u : 2u);
    }
    EXPECT_EQ(counts[std::make_pair(1u, 0)], 2);
    EXPECT_EQ(counts[std::make_pair(1u, 1)], 1);
    EXPECT_EQ(counts[std::make_pair(2u, 0)], 2);
}

// The valid packets have to come through unchanged around two faults: junk that imitates the sync
// byte, and a packet cut to 100 bytes.
TEST(TsStream, GarbageAndShortPacketsAreSkipped)
{
    TsWriter w;
    w.Packet(Pat(0, {{1, 0x1000}}));
    w.Packet(Pmt(0x1000, 0, 1, {{0x03, 0x101}}));
    std::vector<Bytes> payloads;
    for (int i = 0; i < 6; ++i) {
        // Each payload has its own length and fill value, so a lost, joined or swapped frame
        // shows.
        payloads.push_back(Bytes(100 + i, static_cast<uint8_t>(i)));
        w.PesOn(0x101, Pes(0xC0, payloads.back(), 3600 * i));
        if (i == 1) {
            Append(w.out, {0x47, 0x12, 0x47, 0x00, 0x99});  // junk holding sync bytes
        }
        if (i == 3) {
            // A packet cut short, then the next whole one.
            Bytes cut = TsPacket(0x101, false, 9, {1, 2, 3});
            cut.resize(100);
            Append(w.out, cut);
        }
    }
    for (unsigned seed : {1u, 2u}) {
        CTSStream again;
        const auto frames = Parse(again, w.out, es_test::RandomPieces(w.out.size(), seed, 400));
        ASSERT_EQ(frames.size(), payloads.size()) << seed;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].bytes, payloads[i]);
            // 3600 ticks at 90 kHz are 40 ms.
            EXPECT_EQ(frames[i].info.timeStamp, static_cast<uint32_t>(40 * i));
            EXPECT_EQ(frames[i].info.encodeType, 31u);
        }
    }
}

TEST(TsStream, APacketWaitsForTheByteAfterIt)
{
    // A packet is accepted when the byte after it shows where the next one begins, so the newest
    // packet is held back. Here ParseData is called directly, without an end of stream that would
    // release it.
    CTSStream parser;
    CLogicData data;
    data.Init();
    Sink sink;
    Bytes pat = Pat(0, {{1, 0x1000}});
    Bytes pmt = Pmt(0x1000, 0, 1, {{0x03, 0x101}});
    data.Attach(pat.data(), 188);
    parser.ParseData(&data, &sink);
    data.Attach(pmt.data(), 188);
    parser.ParseData(&data, &sink);
    EXPECT_EQ(parser.ChannelCount(), 0u);  // the PMT is the last packet: not read yet
    // One sync byte is enough to confirm the PMT before it; the channel appears although the new
    // packet has hardly begun.
    const uint8_t one = 0x47;
    data.Attach(&one, 1);
    parser.ParseData(&data, &sink);
    EXPECT_EQ(parser.ChannelCount(), 1u);
    EXPECT_EQ(parser.ParseData(nullptr, &sink), 6);
    int f = 0, e = 0;
    // 0x06 is private data, which says nothing about the coding, so it is refused. 0x24 is the
    // stream type of H.265.
    EXPECT_FALSE(CTSStream::GetEncodeType(0x06, &f, &e));
    EXPECT_TRUE(CTSStream::GetEncodeType(0x24, &f, &e));
    EXPECT_EQ(f, SP_FRAME_VIDEO);
    EXPECT_EQ(e, 12);
}

// The stream engine detects a transport stream and reads it with this parser.
TEST(TsStream, EngineDetectsAndReads)
{
    TsWriter w;
    w.Packet(Pat(0, {{1, 0x1000}}));
    w.Packet(Pmt(0x1000, 0, 1, {{0x03, 0x101}}));
    // Each PES packet is 14 + 150 = 164 bytes and fits in one transport packet. Of 40 packets 39
    // are read, and each frame needs the next start to be delivered, which leaves 38.
    for (int i = 0; i < 40; ++i) {
        w.PesOn(0x101, Pes(0xC0, Bytes(150, static_cast<uint8_t>(i)), 3600 * i));
    }
    const int32_t handle = stream_parser_create(0x100000);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(stream_parser_input_data(handle, w.out.data(), static_cast<int32_t>(w.out.size())), 0);
    std::vector<SPFrameInfo> frames;
    SPFrameInfo info{};
    // Fetches frames until the call returns something other than 0. The bytes are looked at here,
    // before the next call.
    while (stream_parser_get_frame(handle, &info) == 0) {
        frames.push_back(info);
        EXPECT_EQ(info.frameLength, 150);
        EXPECT_EQ(info.frame[0], static_cast<uint8_t>(frames.size() - 1));
    }
    // The last packet waits for a byte after it, the last frame for the end.
    EXPECT_EQ(frames.size(), 38u);
    EXPECT_EQ(stream_parser_destroy(handle), 0);
}

// ---- PS parser ----

Bytes H264Pictures(int count, std::vector<Bytes>* pictures)
{
    Bytes out;
    for (int i = 0; i < count; ++i) {
        Bytes au = Aud();
        if (i == 0) {
            Append(au, Sps(true));
            Append(au, Pps());
        }
        Append(au, Slice(i == 0, i == 0 ? 7 : 5, 0, 30 + 10 * i));
        pictures->push_back(au);
        Append(out, au);
    }
    return out;
}

TEST(PsStream, VideoAudioAndDataFromPacks)
{
    std::vector<Bytes> pictures;
    H264Pictures(4, &pictures);
    Bytes stream = {0x12, 0x34};  // bytes before the first pack are skipped
    for (size_t i = 0; i < pictures.size(); ++i) {
        // The second pack has stuffing, so a parser that assumes 14 header bytes would lose its
        // place there.
        Append(stream, PackHeader(i == 1 ? 3 : 0));
        if (i == 0) {
            // The map counts its CRC as stream entries. Its four bytes are as long as an entry and
            // must not become a stream.
            Append(stream, Psm({{0x1B, 0xE0, {}}, {0x90, 0xC0, {}}}, {}, true));
        }
        // Each picture in two PES packets; the second carries no PTS.
        const Bytes& p = pictures[i];
        const size_t half = p.size() / 2;
        // The picture takes its time from the first half; the second, without a PTS, must neither
        // clear it nor start a new frame. 9000 / 90 gives the 100 ms expected below, and each step
        // of 3600 adds 40.
        Append(stream, Pes(0xE0, Bytes(p.begin(), p.begin() + half), 9000 + 3600 * i));
        Append(stream, Pes(0xE0, Bytes(p.begin() + half, p.end())));
        Append(stream, Pes(0xC0, {static_cast<uint8_t>(i), 2, 3}, 9000 + 3600 * i));
        // Private stream 1 comes out as data frames, with a sequence count of its own.
        Append(stream, Pes(0xBD, {7, 7}, 9000));
    }
    // Seed 0 stands for a call without a list of pieces. The other two cut the same stream at
    // different places and must give equal frames.
    for (unsigned seed : {0u, 1u, 2u}) {
        SCOPED_TRACE(seed);
        CPSStream parser;
        const auto frames = Parse(parser, stream, seed == 0 ? std::vector<size_t>{} : es_test::RandomPieces(stream.size(), seed, 60));
        Sink split;
        split.frames = frames;
        const auto video = split.Of(SP_FRAME_VIDEO);
        const auto audio = split.Of(SP_FRAME_AUDIO);
        const auto data = split.Of(SP_FRAME_DATA);
        ASSERT_EQ(video.size(), pictures.size());
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(video[i].bytes, pictures[i]);
            EXPECT_EQ(video[i].info.timeStamp, static_cast<uint32_t>(100 + 40 * i));
            EXPECT_EQ(video[i].info.frameSeq, static_cast<int32_t>(i + 1));
            EXPECT_EQ(video[i].info.frameSubType, i == 0 ? 0u : 1u);
            EXPECT_EQ(video[i].info.encodeType, static_cast<uint32_t>(SP_ENCODE_H264));
            EXPECT_EQ(video[i].info.width, 320);
            EXPECT_EQ(video[i].info.streamType, static_cast<uint32_t>(SP_STREAM_PS));
        }
        ASSERT_EQ(audio.size(), 4u);
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(audio[i].bytes, Bytes({static_cast<uint8_t>(i), 2, 3}));
            EXPECT_EQ(audio[i].info.encodeType, 14u);  // PS map type 0x90
            EXPECT_EQ(audio[i].info.samplesPerSec, 8000);
            EXPECT_EQ(audio[i].info.bitsPerSample, 16);
            EXPECT_EQ(audio[i].info.channels, 1);
            EXPECT_EQ(audio[i].info.frameSeq, static_cast<int32_t>(i + 1));
        }
        ASSERT_EQ(data.size(), 4u);
        EXPECT_EQ(data[3].info.frameSeq, 4);
    }
}

TEST(PsStream, DescriptorsSwitchTheStreamType)
{
    auto be16 = [](int v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
    // Descriptor with the audio format. Rate, bits and channels are stored with 0x1234 added:
    // 44100 is 0xAC44 and goes in as 0xBE78, which still fits in 16 bits. The parser has to
    // subtract it again.
    Bytes kx = {'K', 'X', 'E', 'S', 0, 0};
    Append(kx, be16(22));
    Append(kx, {0, 0, static_cast<uint8_t>((44100 + 0x1234) >> 8), static_cast<uint8_t>(44100 + 0x1234)});
    Append(kx, be16(16 + 0x1234));
    Append(kx, be16(2 + 0x1234));
    Append(kx, {0, 0, 0, 0});
    Bytes stream = PackHeader();
    // The entry's type 0x91 is overruled by the descriptor, which names encode type 22.
    Append(stream, Psm({{0x91, 0xC0, kx}}));
    Append(stream, Pes(0xC0, {1, 2}, 900));
    Append(stream, PackHeader());
    // A ZEV stream descriptor: 2021-03-04 05:06:07.089.
    const Bytes zev = {0x40, 0x0E, 'H', 'K', 0, 0, 21, 0x32, 0x14, 0x61, 0xC2, 0xC8, 0x80, 0, 0, 0};
    // This time the descriptor belongs to the program and not to the stream. The second map
    // switches the stream type again, and frames after it carry the new one.
    Append(stream, Psm({{0x91, 0xC0, {}}}, zev));
    Append(stream, Pes(0xC0, {3}, 900));
    CPSStream parser;
    EXPECT_EQ(parser.GetStreamType(), SP_STREAM_PS);
    // The result tells whether the parser took the parameter.
    EXPECT_FALSE(parser.SetParam("drop_frames_before_ps_map", 1));
    EXPECT_TRUE(parser.SetParam("auto_detect_video_encode_type", 0));
    const auto frames = Parse(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.encodeType, 22u);
    EXPECT_EQ(frames[0].info.samplesPerSec, 44100);
    EXPECT_EQ(frames[0].info.bitsPerSample, 16);
    EXPECT_EQ(frames[0].info.channels, 2);
    EXPECT_EQ(frames[0].info.streamType, static_cast<uint32_t>(SP_STREAM_KXPS));
    EXPECT_EQ(frames[1].info.streamType, static_cast<uint32_t>(SP_STREAM_ZEV_PS));
    EXPECT_EQ(parser.GetStreamType(), SP_STREAM_ZEV_PS);
    EXPECT_EQ(frames[1].info.year, 2021u);
    EXPECT_EQ(frames[1].info.month, 3u);
}

TEST(PsStream, DropFramesBeforeTheFirstKeyFrame)
{
    std::vector<Bytes> pictures;
    H264Pictures(3, &pictures);
    Bytes stream;
    // A P picture and audio before the first I picture.
    Append(stream, PackHeader());
    Append(stream, Pes(0xE0, Slice(false, 5), 900));
    Append(stream, Pes(0xC0, {1}, 900));
    for (size_t i = 0; i < pictures.size(); ++i) {
        Append(stream, PackHeader());
        Append(stream, Pes(0xE0, pictures[i], 9000 + 3600 * i));
        Append(stream, Pes(0xC0, {2}, 9000 + 3600 * i));
    }
    CPSStream keep;
    CPSStream drop;
    EXPECT_TRUE(drop.SetParam("drop_frames_before_i", 1));
    const auto all = Parse(keep, stream);
    const auto dropped = Parse(drop, stream);
    // The lone P picture never completes the recognition of the coding.
    EXPECT_EQ(all.size(), 7u);
    // The I picture is delivered when the next one starts, so the audio of
    // its pack is still before it and dropped too.
    ASSERT_EQ(dropped.size(), 5u);
    EXPECT_EQ(dropped[0].info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(dropped[0].info.frameSubType, 0u);
}

TEST(PsStream, IncompletePackWaitsForTheNextPackHeader)
{
    Bytes stream = PackHeader();
    Append(stream, Pes(0xC0, {1, 2, 3}, 900));
    CPSStream parser;
    CLogicData data;
    data.Init();
    Sink sink;
    data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
    // The end of a pack is known when the next pack header arrives. With one pack in the buffer
    // nothing may be delivered yet, although its PES packet is complete.
    parser.ParseData(&data, &sink);
    EXPECT_TRUE(sink.frames.empty());
    // At the end no further header can come, so the rest is read as it is.
    parser.ParseEnd(&data, &sink);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].bytes, Bytes({1, 2, 3}));
    EXPECT_EQ(sink.frames[0].info.samplesPerSec, 16000);  // no map
}

TEST(PsStream, PrivateCodingSubtypes)
{
    // Type 0xB0 (encode type 129): cut by frame flags; subtype from the last
    // map (0), a PES with PES_priority 0 (2), or neither (1).
    Bytes stream = PackHeader();
    Append(stream, Psm({{0xB0, 0xE0, {}}}));
    // The last header byte, 0x80, has its low two bits clear, which marks a whole frame in one
    // packet.
    Append(stream, Pes(0xE0, {1, 1}, 900, {0x80}));
    Append(stream, PackHeader());
    // Same packet with the priority bit cleared, the one difference that makes its subtype 2.
    Append(stream, Pes(0xE0, {2, 2}, 4500, {0x80}, false));
    Append(stream, PackHeader());
    Append(stream, Pes(0xE0, {3, 3}, 8100, {0x80}));
    // A closing header, so that the third pack is complete as well.
    Append(stream, PackHeader());
    CPSStream parser;
    const auto frames = Parse(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.frameSubType, 0u);
    EXPECT_EQ(frames[1].info.frameSubType, 2u);
    EXPECT_EQ(frames[2].info.frameSubType, 1u);
    EXPECT_EQ(frames[0].info.encodeType, 129u);
    EXPECT_EQ(frames[2].bytes, Bytes({3, 3}));
}

// Takes the payloads of 0xE0, 0xC0 and 0xBD in stream order and joins them without separators. The
// map, the padding and 0xE1 add nothing.
TEST(PsStream, ExtractPayloadJoinsElementaryBytes)
{
    Bytes ps = PackHeader();
    Append(ps, Psm({{0x1B, 0xE0, {}}}));
    Append(ps, Pes(0xE0, {1, 2, 3}, 900));
    Append(ps, Pes(0xBE, {0, 0, 1, 0xE0, 0, 0}));  // padding holding a fake start code
    Append(ps, Pes(0xC0, {4, 5}));
    Append(ps, Pes(0xE1, {9, 9}));                // another id: not taken
    Append(ps, Pes(0xBD, {6}, 900));
    Bytes cut = Pes(0xE0, {7, 8, 9, 10});
    cut.resize(cut.size() - 2);                   // runs past the data: what is there
    Append(ps, cut);
    CSPDynamicBuffer out;
    EXPECT_EQ(ExtractPSPayload(ps.data(), static_cast<int32_t>(ps.size()), &out), 0);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // 6 bytes are less than a pack header; too little input and a null pointer both give -1.
    EXPECT_EQ(ExtractPSPayload(ps.data(), 6, &out), -1);
    EXPECT_EQ(ExtractPSPayload(nullptr, 100, &out), -1);
}

// ---- IMKH demultiplexer ----

TEST(PsDemux, ClockRollsOver)
{
    // The clock runs at 45 ticks per millisecond: 9000 ticks are 200 ms and take 59.900 s to 0.100
    // s of the next minute. The rows carry that through day, month and year, with February in
    // common years and in the leap years 2000 and 2024. For month 13 there is no length to compare
    // with, so the day simply goes on to 32.
    struct Case {
        CMPEG2PSDemux::DateTime from;
        uint32_t ticks;
        CMPEG2PSDemux::DateTime to;
    } cases[] = {
        {{2021, 5, 6, 23, 59, 59, 900}, 9000, {2021, 5, 7, 0, 0, 0, 100}},
        {{2021, 2, 28, 23, 59, 59, 900}, 9000, {2021, 3, 1, 0, 0, 0, 100}},
        {{2024, 2, 28, 23, 59, 59, 900}, 9000, {2024, 2, 29, 0, 0, 0, 100}},
        {{2000, 2, 29, 23, 59, 59, 999}, 45, {2000, 3, 1, 0, 0, 0, 0}},
        {{2021, 12, 31, 23, 59, 59, 999}, 45, {2022, 1, 1, 0, 0, 0, 0}},
        {{2021, 4, 30, 23, 0, 0, 0}, 45 * 3600 * 1000, {2021, 5, 1, 0, 0, 0, 0}},
        {{2021, 13, 31, 23, 59, 59, 999}, 45, {2021, 13, 32, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto t = c.from;
        CMPEG2PSDemux::AdvanceClock(&t, c.ticks);
        // Compared as lists, so that a failure prints all seven parts of the time.
        EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
                  std::vector<int>({c.to.year, c.to.month, c.to.day, c.to.hour, c.to.minute, c.to.second,
                                    c.to.millisecond}));
    }
}

// The demultiplexer reports through its own owner interface and not through IFrameCallBack, so it
// needs a recorder of its own.
struct DemuxSink : IPSDemuxOwner {
    int OnDemuxFrame(SPFrameInfo* info) override
    {
        Frame f;
        f.info = *info;
        f.bytes.assign(info->frame, info->frame + info->frameLength);
        frames.push_back(f);
        return 0;
    }
    std::vector<Frame> frames;
};

Bytes DemuxPack(uint32_t frameNumber)
{
    // Six stuffing bytes make the header 20 bytes long. The frame number goes into the last four,
    // high byte first, where the demultiplexer looks for it.
    Bytes p = PackHeader(6);
    p[16] = static_cast<uint8_t>(frameNumber >> 24);
    p[17] = static_cast<uint8_t>(frameNumber >> 16);
    p[18] = static_cast<uint8_t>(frameNumber >> 8);
    p[19] = static_cast<uint8_t>(frameNumber);
    return p;
}

TEST(PsDemux, WholeFrameModeJoinsPackets)
{
    CMPEG2PSDemux demux;
    DemuxSink sink;
    EXPECT_EQ(demux.InputData(1, Bytes{1}.data(), 1), CMPEG2PSDemux::kErrNoRoom);  // before Init
    ASSERT_EQ(demux.Init(), 0);
    demux.SetOwner(&sink);
    EXPECT_EQ(demux.SetStreamHeader(nullptr), CMPEG2PSDemux::kErrArgument);
    EXPECT_EQ(demux.InputData(1, nullptr, 4), CMPEG2PSDemux::kErrArgument);
    // Time descriptor 2021-03-04 05:06:07.089 and a video descriptor with
    // frame interval 3600.
    const Bytes time = {0x40, 0x0E, 'H', 'K', 0, 0, 21, 0x32, 0x14, 0x61, 0xC2, 0xC8, 0x80, 0, 0, 0};
    // Width and height are plain 16-bit numbers: 0x0140 = 320 and 0x00F0 = 240. A frame interval
    // of 3600 ticks at 90 kHz gives the rate of 25 checked below.
    const Bytes video = {0x42, 0x0E, 0, 0, 0, 0, 0x01, 0x40, 0x00, 0xF0, 0x00, 0, 0, 0x00, 0x1C, 0x20};
    // A PES before any map is skipped.
    Bytes frame = DemuxPack(7);
    Append(frame, Pes(0xE0, {9, 9}, 0, {0x00}));
    Append(frame, Psm({{0x1B, 0xE0, video}}, time));
    // The last header byte marks the part: 1 first, 3 middle, 2 last. The three payloads become
    // one frame with the time of the first packet, 90000 / 90 = 1000 ms.
    Append(frame, Pes(0xE0, {1, 2}, 90000, {0x01}));
    Append(frame, Pes(0xE0, {3}, -1, {0x03}));
    Append(frame, Pes(0xE0, {4, 5}, -1, {0x02}));
    // Mode 1 takes the input as a complete frame, so it is delivered within this call and no
    // further pack header is needed.
    ASSERT_EQ(demux.InputData(1, frame.data(), static_cast<int32_t>(frame.size())), 0);
    ASSERT_EQ(sink.frames.size(), 1u);
    const Frame f = sink.frames[0];
    EXPECT_EQ(f.bytes, Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(f.info.frameSubType, 0u);  // after a map
    EXPECT_EQ(f.info.encodeType, 4u);
    // The number DemuxPack wrote into the stuffing bytes, not a count of frames.
    EXPECT_EQ(f.info.frameSeq, 7);
    EXPECT_EQ(f.info.timeStamp, 1000u);
    EXPECT_EQ(f.info.width, 320);
    EXPECT_EQ(f.info.height, 240);
    EXPECT_EQ(f.info.frameRate, 25);
    EXPECT_EQ(f.info.streamType, static_cast<uint32_t>(SP_STREAM_ZEV_PS));
    EXPECT_EQ(std::vector<uint32_t>({f.info.year, f.info.month, f.info.day, f.info.hour, f.info.minute, f.info.second}),
              std::vector<uint32_t>({2021, 3, 4, 5, 6, 7}));

    // The next frame, 9000 ticks (45 kHz) later, after a pack header only:
    // subtype 1 and the clock advanced by 200 ms.
    Bytes next = DemuxPack(8);
    // 18000 ticks of the 90 kHz PTS are 9000 of the 45 kHz clock, or 200 ms. The pack has no time
    // descriptor, so the date has to be carried on from the frame before.
    Append(next, Pes(0xE0, {6}, 90000 + 18000, {0x00}));
    ASSERT_EQ(demux.InputData(1, next.data(), static_cast<int32_t>(next.size())), 0);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1].info.frameSubType, 1u);
    EXPECT_EQ(sink.frames[1].info.frameSeq, 8);
    EXPECT_EQ(sink.frames[1].info.millisecond, f.info.millisecond + 200);
}

TEST(PsDemux, BadPackHeadersResynchronise)
{
    CMPEG2PSDemux demux;
    DemuxSink sink;
    ASSERT_EQ(demux.Init(), 0);
    demux.SetOwner(&sink);
    // The audio format stands in this header: 2 channels, 16 bits, and the rate low byte first,
    // 0x40 0x1F = 0x1F40 = 8000. The audio frame below has to report these values.
    const uint8_t header[40] = {'I', 'M', 'K', 'H', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 16, 0x40, 0x1F, 0, 0};
    ASSERT_EQ(demux.SetStreamHeader(header), 0);
    Bytes stream = DemuxPack(1);
    Append(stream, Psm({{0x90, 0xC0, {}}}));
    Bytes mpeg1 = PackHeader();
    mpeg1[4] = 0x21;  // MPEG-1 marker bits: refused
    Append(stream, mpeg1);
    // With the refused header in front, the demultiplexer has to search through these bytes for
    // the next start code.
    Append(stream, {0xAB, 0xCD});
    Append(stream, DemuxPack(2));
    Append(stream, Pes(0xC0, {5, 6, 7}, 900, {0x00}));
    // Has no packets of its own; it shows where the pack before it ends, and adds no frame to the
    // one expected.
    Append(stream, DemuxPack(3));
    ASSERT_EQ(demux.InputData(0, stream.data(), static_cast<int32_t>(stream.size())), 0);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].bytes, Bytes({5, 6, 7}));
    EXPECT_EQ(sink.frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(sink.frames[0].info.encodeType, 14u);
    EXPECT_EQ(sink.frames[0].info.samplesPerSec, 8000);
    EXPECT_EQ(sink.frames[0].info.channels, 2);
    EXPECT_EQ(sink.frames[0].info.bitsPerSample, 16);
    // Audio frames do not take the pack's number, 2 here, and report -1.
    EXPECT_EQ(sink.frames[0].info.frameSeq, -1);
    // Input that would overflow the buffer is refused whole.
    std::vector<uint8_t> big(CMPEG2PSDemux::kInputSize + 1, 0);
    EXPECT_EQ(demux.InputData(0, big.data(), static_cast<int32_t>(big.size())), CMPEG2PSDemux::kErrNoRoom);
}

}  // namespace
