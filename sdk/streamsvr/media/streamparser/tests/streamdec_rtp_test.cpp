// The RTP decoder on hand-made packets: ordering, loss, duplicates, frame
// ends, the payload type probe, held packets, interleaved runs, raw packets
// of the zero-copy separator and malformed headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamsvr/debugfilter.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "testsupport/svrlog_capture.h"

namespace {

using namespace Korvex::StreamSvr;
using Bytes = std::vector<uint8_t>;

// The default sender of a Pkt. A decoder that has seen no packet logs its SSRC as zero, so even
// the first packet of a test counts as an SSRC change in the log.
const uint32_t kSsrc = 0x11223344;

// The fields of one RTP packet before build() turns them into bytes. Tests often keep one Pkt and
// change a few fields between puts, so a marker or payload set earlier stays in force until it is
// assigned again.
struct Pkt {
    uint16_t seq = 0;
    uint32_t ts = 0;
    bool marker = false;
    Bytes payload;
    uint8_t pt = 96;
    uint32_t ssrc = kSsrc;
    // Copied as it is, so its own length field must fit: bytes 2 and 3 count the 32-bit words
    // after the head, as 00 01 does for four more bytes.
    Bytes ext;        // extension with its 4-byte head
    int padding = 0;  // padding bytes, the last one holding the count
    // Goes unmasked into the low four bits of the first header byte, so it has to stay within 0 to
    // 15; 16 would set the extension bit instead.
    int csrc = 0;
};

// A packet of the track's payload type and SSRC.
Pkt packet(uint16_t seq, uint32_t ts, Bytes payload, bool marker = false)
{
    Pkt p;
    p.seq = seq;
    p.ts = ts;
    p.marker = marker;
    p.payload = std::move(payload);
    return p;
}

// Lays out header, CSRC list, extension, payload and padding in the order RFC 3550 gives them, in
// network byte order. Nothing is validated: the malformed-header test starts from a good result
// and damages single bytes of it.
Bytes build(const Pkt& p)
{
    Bytes b;
    // 0x80 is RTP version 2. With padding, an extension and two CSRCs the byte becomes 0x80 + 0x20
    // + 0x10 + 2 = 0xB2.
    b.push_back(static_cast<uint8_t>(0x80 | (p.padding ? 0x20 : 0) | (p.ext.empty() ? 0 : 0x10) | p.csrc));
    // The marker shares its byte with the payload type: type 96 is 0x60 without the marker and
    // 0xE0 with it.
    b.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.pt));
    b.push_back(static_cast<uint8_t>(p.seq >> 8));
    b.push_back(static_cast<uint8_t>(p.seq));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(p.ts >> s));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(p.ssrc >> s));
    for (int i = 0; i < p.csrc * 4; ++i) b.push_back(0);
    b.insert(b.end(), p.ext.begin(), p.ext.end());
    b.insert(b.end(), p.payload.begin(), p.payload.end());
    // Starts at 1 because the count byte is part of the padding: padding 3 gives 0, 0, 3.
    for (int i = 1; i < p.padding; ++i) b.push_back(0);
    if (p.padding) b.push_back(static_cast<uint8_t>(p.padding));
    return b;
}

// Adds the four-byte RTSP interleaving head: a dollar sign, channel 0 and the packet length with
// its high byte first. The length has 16 bits, so a packet must stay below 65536 bytes.
Bytes interleave(const Bytes& rtp)
{
    Bytes b = {'$', 0, static_cast<uint8_t>(rtp.size() >> 8), static_cast<uint8_t>(rtp.size())};
    b.insert(b.end(), rtp.begin(), rtp.end());
    return b;
}

CMediaFrame frameOf(const Bytes& bytes)
{
    CMediaFrame f(static_cast<int>(bytes.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    return f;
}

// H.264 units: an IDR slice, a P slice (first_mb 0, slice_type 0) and the
// parameter sets of a 320x240 Baseline stream.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x12, 0x34};
const Bytes kPSlice = {0x41, 0xE0, 0x11, 0x22, 0x33};
// The low five bits of a unit's first byte are its H.264 type: 0x67 gives 7 (sequence parameter
// set), 0x68 gives 8 (picture parameter set), 0x65 gives 5 (IDR) and 0x41 gives 1 (other slice).
const Bytes kSps = {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10,
                    0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42, 0x99, 0x20};
const Bytes kPps = {0x68, 0xCB, 0x83, 0xCB, 0x20};

// Wraps bytes from up to but not including to in an FU-A payload. The unit's first byte is split
// over the two head bytes, so from has to be at least 1 or that byte would come back twice. For
// kIdr (0x65) the first piece starts 0x7C 0x85, a middle one 0x7C 0x05 and the last one 0x7C 0x45.
Bytes fuA(const Bytes& nal, size_t from, size_t to, bool start, bool end)
{
    Bytes b = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F))};
    b.insert(b.end(), nal.begin() + static_cast<long>(from), nal.begin() + static_cast<long>(to));
    return b;
}

// Drives one CStreamDecRtp the way a caller has to: put a packet, and when Input reports a frame,
// call Output until it gives nothing more. Packets and frames pile up in order over the whole
// test, so an index counts from the first put.
class Decoder {
public:
    // An encode type above 10 gets the audio values (encode code 14, no video clock), the others
    // the video values (code 2, 90 kHz). The audio track is filled in for both. Tests that look
    // into the private header rely on these numbers.
    explicit Decoder(int encodeType, int dst = PACKET_TYPE_PRIVATE_FRAME, bool dropOnLoss = false)
        : dec(PACKET_TYPE_RTP, dst)
    {
        RtpDecodeParam p = {};
        p.encodeType = encodeType;
        p.payloadType = 96;
        p.channel = 3;
        p.encodeCode = encodeType > 10 ? 14 : 2;
        p.video.frameRate = 25;
        p.video.clockRate = encodeType > 10 ? 0 : 90000;
        p.audio.trackCount = 1;
        p.audio.pairs[0].channels = 1;
        p.audio.pairs[0].sampleRateCode = 2;  // 8000 Hz
        p.dropOnLoss = dropOnLoss ? 1 : 0;
        // A non-fatal check, because the fatal ASSERT macros return from the function and do not
        // compile in a constructor.
        EXPECT_EQ(dec.SetParam(p), 0);
    }

    // Puts the packet (kept alive here) and collects every frame.
    int put(const Pkt& p) { return putBytes(build(p)); }
    // The frame is stored before Input sees it, so the test can later compare its buffer with what
    // comes out. Output is called only after STREAM_PARSER_INPUT_READY; for other results the
    // caller gets the code and the frame list stays as it was.
    int putBytes(const Bytes& bytes)
    {
        packets.push_back(frameOf(bytes));
        const int r = dec.Input(packets.back());
        if (r == STREAM_PARSER_INPUT_READY) drain();
        return r;
    }
    // One put can end more than one frame, so Output is called until it leaves the frame invalid.
    // The limit of 2000 is far above what any test here expects and turns an endless supply into a
    // failure instead of a hang.
    void drain()
    {
        for (int i = 0; i < 2000; ++i) {
            // A new frame object each round, so that valid() speaks of this call and not of the
            // one before.
            CMediaFrame out;
            dec.Output(out);
            if (!out.valid()) return;
            frames.push_back(out);
        }
        FAIL() << "Output never ran dry";
    }
    // A copy of frame i, for comparing by value. An index out of range throws from at(), which is
    // why tests assert the frame count first.
    Bytes bytesOf(size_t i) const
    {
        const CMediaFrame& f = frames.at(i);
        return Bytes(f.getBuffer(), f.getBuffer() + f.size());
    }
    // The body of private frame i.
    Bytes bodyOf(size_t i, KxFrameInfo* info = nullptr) const
    {
        // The private frame is parsed first, since the body's place and length are known only from
        // its header. A caller that passes info also gets the parsed header; otherwise a local one
        // serves.
        const Bytes b = bytesOf(i);
        KxFrameInfo local;
        KxFrameInfo& k = info ? *info : local;
        EXPECT_EQ(kxframe_parse(b.data(), static_cast<int>(b.size()), &k), KXFRAME_OK);
        return Bytes(b.begin() + k.headerLength, b.begin() + k.headerLength + k.bodyLength);
    }

    CStreamDecRtp dec;
    std::vector<CMediaFrame> packets;
    std::vector<CMediaFrame> frames;
};

// Puts a four-byte start code ahead of each unit, the form in which the decoder hands out H.264,
// so expected frames can be written as lists of units.
Bytes annexB(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The marker ends each frame at once. Times count from the first frame, so stamp 5000 becomes 0
// ms, and 3600 ticks later at 90 kHz is 3600 / 90 = 40 ms.
TEST(StreamDecRtpTest, SingleUnitFramesGetSequenceTimeAndType)
{
    testsupport::SvrLogCapture log;
    Decoder d(RTP_ENCODE_H264);
    Pkt p = packet(100, 5000, kIdr, true);
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    EXPECT_TRUE(log.contains(">>> RTP SSRC CHANGES from [00000000] to [11223344]"));
    ASSERT_EQ(d.frames.size(), 1u);
    KxFrameInfo info;
    EXPECT_EQ(d.bodyOf(0, &info), annexB({kIdr}));
    EXPECT_EQ(info.header.type, KXFRAME_TYPE_I);
    EXPECT_EQ(info.header.channel, 3);
    EXPECT_EQ(info.header.sequence, 0u);
    EXPECT_EQ(info.encodeCode, 2);
    EXPECT_EQ(d.frames[0].getType(), 'I');
    EXPECT_EQ(d.frames[0].getTimeStamp(0), 0u);
    EXPECT_EQ(d.frames[0].getSequence(), 0);
    EXPECT_EQ(d.frames[0].getStreamNumber(), 3);
    // The counter holds the number the next frame will get, one above the number of the frame just
    // handed out.
    EXPECT_EQ(d.dec.frameSequence(), 1u);

    p.seq = 101;
    p.ts += 3600;
    p.payload = kPSlice;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].getType(), 'P');
    EXPECT_EQ(d.frames[1].getTimeStamp(0), 40u);
    EXPECT_EQ(d.bodyOf(1, &info), annexB({kPSlice}));
    EXPECT_EQ(info.header.type, KXFRAME_TYPE_P);
    EXPECT_EQ(info.header.sequence, 1u);
    EXPECT_EQ(d.dec.heldCount(), 0);
}

// An IDR in two FU-A pieces. The first has no marker and is merely taken; the second completes the
// frame, and the unit's first byte 0x65 has to be rebuilt from the two FU-A head bytes.
TEST(StreamDecRtpTest, RawFramesForTheRawDestination)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(7, 90, fuA(kIdr, 1, 4, true, false));
    EXPECT_EQ(d.put(p), STREAM_PARSER_TAKEN);
    p.seq = 8;
    p.payload = fuA(kIdr, 4, kIdr.size(), false, true);
    p.marker = true;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), annexB({kIdr}));
    EXPECT_EQ(d.frames[0].getType(), 'I');
}

TEST(StreamDecRtpTest, NewTimeStampWithoutMarkerEndsTheFrameBefore)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 1000, kIdr);
    EXPECT_EQ(d.put(p), STREAM_PARSER_TAKEN);
    p.seq = 2;
    p.ts = 4600;
    p.payload = kPSlice;
    // The packet is not taken by the first frame; Output puts it again.
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), annexB({kIdr}));
    // The P slice that ended the first frame is now the start of the second one and stays held
    // until something ends that too.
    EXPECT_EQ(d.dec.heldCount(), 1);
    p.seq = 3;
    p.ts = 8200;
    // This one put yields two frames: its new time stamp ends the frame at 4600, and its own
    // marker ends the frame at 8200. Counted from 1000, they lie at 3600 / 90 = 40 ms and 7200 /
    // 90 = 80 ms.
    p.marker = true;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 3u);
    EXPECT_EQ(d.bytesOf(1), annexB({kPSlice}));
    EXPECT_EQ(d.frames[1].getTimeStamp(0), 40u);
    EXPECT_EQ(d.frames[2].getTimeStamp(0), 80u);
}

// A marker does not end a frame that holds no picture yet. The sets stay held even though the IDR
// comes with another time stamp, and they come out in front of it as one frame, so a reader finds
// them together with the picture that needs them.
TEST(StreamDecRtpTest, ParameterSetsAloneWaitForThePicture)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 1000, kSps);
    EXPECT_EQ(d.put(p), STREAM_PARSER_TAKEN);
    p.seq = 2;
    p.payload = kPps;
    p.marker = true;
    EXPECT_EQ(d.put(p), STREAM_PARSER_TAKEN);
    EXPECT_TRUE(d.frames.empty());
    p.seq = 3;
    p.ts = 4600;
    p.payload = kIdr;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), annexB({kSps, kPps, kIdr}));
    EXPECT_EQ(d.frames[0].getType(), 'I');
}

// One run of sequence numbers with the counts expected after it.
struct LossCase {
    const char* name;
    std::vector<uint16_t> seqs;  // one frame (same time stamp); the last has the marker
    bool dropOnLoss;
    size_t frames;
    uint32_t lost;
    uint32_t sequenceAfter;  // the frame sequence counter afterwards
};

TEST(StreamDecRtpTest, LossDuplicatesAndLatePacketsWithinOneFrame)
{
    // An IDR cut into FU-A pieces, one per listed packet.
    const LossCase cases[] = {
        {"in order", {10, 11, 12, 13}, true, 1, 0, 1},
        {"12 lost, dropped", {10, 11, 13, 14}, true, 0, 1, 1},
        {"12 lost, kept", {10, 11, 13, 14}, false, 1, 1, 2},
        {"duplicate", {10, 11, 11, 12, 13}, true, 1, 0, 1},
        {"12 late", {10, 11, 13, 12, 14}, false, 1, 1, 2},
        {"wrap", {65534, 65535, 0, 1}, true, 1, 0, 1},
        {"wrap with loss", {65534, 65535, 1, 2}, true, 0, 1, 1},
    };
    // In the two cases where 12 is lost, 13 arrives where 12 was due: one packet is counted and
    // one frame number is used up. If the frame is kept it takes a second number, hence 2 instead
    // of 1. In the late case 12 comes after 13 and neither takes the loss back nor makes 14 look
    // like another gap. Going from 65535 to 0 is a normal step.
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME, c.dropOnLoss);
        for (size_t i = 0; i < c.seqs.size(); ++i) {
            const bool last = i + 1 == c.seqs.size();
            // Each packet carries the whole body of the IDR and differs only in its start and end
            // bits, so the cases compare counts and leave the frame's bytes alone.
            Pkt p = packet(c.seqs[i], 9000, fuA(kIdr, 1, kIdr.size(), i == 0, last), last);
            // The result differs from case to case and is left unchecked; the counts below tell
            // the outcome.
            d.put(p);
        }
        EXPECT_EQ(d.frames.size(), c.frames);
        StreamStatis s = {};
        EXPECT_EQ(d.dec.GetStatis(s), 0);
        EXPECT_EQ(s.lostRecent, c.lost);
        EXPECT_EQ(s.lostTotal, c.lost);
        EXPECT_EQ(s.ssrc, kSsrc);
        EXPECT_EQ(d.dec.frameSequence(), c.sequenceAfter);
        StreamStatis again = {};
        d.dec.GetStatis(again);
        EXPECT_EQ(again.lostRecent, 0u);  // reading cleared it
        EXPECT_EQ(again.lostTotal, c.lost);
    }
}

// The first packet opens an FU-A unit that never gets its end. The gap shows only when packet 3
// arrives with a new time stamp, so the held piece has to be thrown away without harming the P
// slice that has just come.
TEST(StreamDecRtpTest, GapBeforeANewFrameDropsTheUnfinishedOne)
{
    testsupport::SvrLogCapture log;
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME, true);
    Pkt p = packet(1, 1000, fuA(kIdr, 1, 4, true, false));
    d.put(p);
    // Packet 2 (the end of the IDR) is lost; packet 3 starts the next frame.
    p.seq = 3;
    p.ts = 4600;
    p.payload = kPSlice;
    p.marker = true;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), annexB({kPSlice}));
    // The lost frame is skipped in the numbering; a frame start is no loss of its own.
    EXPECT_EQ(d.frames[0].getSequence(), 1);
    EXPECT_TRUE(log.contains("discover lost frame seq 0"));
    StreamStatis s = {};
    d.dec.GetStatis(s);
    // Compare the case table above: a gap inside a frame raises lostTotal, a gap found at a new
    // time stamp does not.
    EXPECT_EQ(s.lostTotal, 0u);
}

// Number 17 after 500 and stamp 77 after 1000 would look like a broken stream. With dropOnLoss
// set, getting both frames shows that the new SSRC restarts the tracking of sequence numbers.
TEST(StreamDecRtpTest, SsrcChangeRestartsNumberingWithoutLoss)
{
    testsupport::SvrLogCapture log;
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME, true);
    Pkt p = packet(500, 1000, kIdr, true);
    d.put(p);
    p.ssrc = 0xCAFEBABE;
    p.seq = 17;
    p.ts = 77;
    d.put(p);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_TRUE(log.contains("from [11223344] to [cafebabe]"));
    StreamStatis s = {};
    d.dec.GetStatis(s);
    EXPECT_EQ(s.lostTotal, 0u);
    EXPECT_EQ(s.ssrc, 0xCAFEBABEu);
    EXPECT_EQ(s.lastSequence, 17);
}

TEST(StreamDecRtpTest, ForeignPayloadTypeProbe)
{
    // Redundancy packets sharing the track's numbering: after the probe
    // they only move the expected sequence number.
    {
        Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME, true);
        uint16_t seq = 1;
        // Video takes the numbers 1, 3 and 5, the foreign packets 2, 4 and 6. The video numbers
        // alone have holes, which must not be counted as loss.
        for (int frame = 0; frame < 3; ++frame) {
            Pkt p = packet(seq++, 1000 + 3600 * frame, kIdr, true);
            d.put(p);
            Pkt red = p;
            red.pt = 127;
            red.seq = seq++;
            red.payload = {1, 2, 3};
            EXPECT_EQ(d.put(red), STREAM_PARSER_TAKEN);
        }
        EXPECT_EQ(d.frames.size(), 3u);
        StreamStatis s = {};
        d.dec.GetStatis(s);
        EXPECT_EQ(s.lostTotal, 0u);
    }
    // A foreign stream of its own numbering is ignored.
    {
        Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME, true);
        for (int frame = 0; frame < 3; ++frame) {
            // Pkt's default SSRC is kept, so only the payload type tells this stream from the
            // video. Its numbers 40000 to 40002 must not become the expected ones, as the video
            // goes on with 1, 2 and 3.
            Pkt other;
            other.pt = 127;
            other.seq = static_cast<uint16_t>(40000 + frame);
            other.ts = 5;
            other.payload = {9, 9, 9};
            EXPECT_EQ(d.put(other), STREAM_PARSER_TAKEN);
            Pkt p = packet(static_cast<uint16_t>(1 + frame), 1000 + 3600 * frame, kIdr, true);
            d.put(p);
        }
        EXPECT_EQ(d.frames.size(), 3u);
        StreamStatis s = {};
        d.dec.GetStatis(s);
        EXPECT_EQ(s.lostTotal, 0u);
    }
}

// Type 13 is accepted by SetParam, but no frame can be made of it. Each packet has the marker and
// would end a frame, so each put fails, while the log gets one line for all five.
TEST(StreamDecRtpTest, UnsupportedEncodeTypeFailsEveryFrameAndLogsOnce)
{
    testsupport::SvrLogCapture log;
    Decoder d(13, PACKET_TYPE_RAW_FRAME);
    for (int i = 0; i < 5; ++i) {
        Pkt p = packet(static_cast<uint16_t>(i + 1), 160 * static_cast<uint32_t>(i), {1, 2, 3, 4}, true);
        EXPECT_EQ(d.put(p), STREAM_PARSER_FAILED);
    }
    EXPECT_TRUE(d.frames.empty());
    EXPECT_EQ(log.count("not right"), 1);
    EXPECT_EQ(log.count("make frame err"), 0);
}

// Bytes that Input has to refuse, with a name for the trace.
struct MalformedCase {
    const char* name;
    Bytes bytes;
};

TEST(StreamDecRtpTest, MalformedHeadersAreRefusedAndDropThePartialFrame)
{
    Pkt good = packet(2, 1000, {0x7C, 0x85, 1, 2, 3});
    // The good packet has 12 header bytes and 5 payload bytes. Here its last byte claims 200 bytes
    // of padding, far more than the payload holds.
    Bytes padTooLong = build(good);
    padTooLong[0] |= 0x20;
    padTooLong.back() = 200;
    // With the extension bit set, the payload's first four bytes 7C 85 01 02 are read as an
    // extension head, whose length 0x0102 asks for 258 words where one byte is left.
    Bytes extPastEnd = build(good);
    extPastEnd[0] |= 0x10;
    // Cut to 14 bytes, so only two of the four bytes of an extension head are there and its length
    // cannot be read.
    Bytes extHeadPastEnd = Bytes(extPastEnd.begin(), extPastEnd.begin() + 14);
    extHeadPastEnd[0] |= 0x10;
    // A CSRC count of 15 needs 60 bytes after the fixed header, and 5 are there.
    Bytes csrcPastEnd = build(good);
    csrcPastEnd[0] |= 0x0F;
    const Bytes whole = build(good);
    const MalformedCase cases[] = {
        {"12 bytes", Bytes(whole.begin(), whole.begin() + 12)},
        {"padding beyond the payload", padTooLong},
        {"extension length beyond the end", extPastEnd},
        {"extension head beyond the end", extHeadPastEnd},
        {"CSRC list beyond the end", csrcPastEnd},
        {"interleaved length beyond the end", Bytes({'$', 0, 0x10, 0x00, 0x80, 0x60, 0, 1})},
    };
    // Each case first leaves an open FU-A piece in a new decoder, so a held count of 0 afterwards
    // shows that the refused packet took the partial frame with it.
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
        Pkt first = packet(1, 1000, fuA(kIdr, 1, 4, true, false));
        EXPECT_EQ(d.put(first), STREAM_PARSER_TAKEN);
        EXPECT_EQ(d.putBytes(c.bytes), STREAM_PARSER_FAILED);
        EXPECT_EQ(d.dec.heldCount(), 0);
        EXPECT_TRUE(d.frames.empty());
    }
}

// The packet has 12 + 8 + 8 + 5 + 3 = 36 bytes: header, two CSRCs, an extension of one word,
// payload and padding. Just the 5 payload bytes may come out.
TEST(StreamDecRtpTest, PaddingCsrcAndExtensionAreStripped)
{
    Decoder d(RTP_ENCODE_AUDIO, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 0, {1, 2, 3, 4, 5}, true);
    p.csrc = 2;
    p.padding = 3;
    p.ext = {0x12, 0x34, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), p.payload);
    EXPECT_EQ(d.frames[0].getType(), 'A');
}

TEST(StreamDecRtpTest, AbsoluteTimeExtensionDatesThePrivateFrame)
{
    Decoder d(RTP_ENCODE_AUDIO);
    const uint64_t unixSeconds = 1700000000;  // 2023-11-14
    // NTP counts seconds from 1900 and Unix from 1970, 2208988800 seconds apart. The sum,
    // 3908988800, still fits in 32 bits.
    const uint32_t ntp = static_cast<uint32_t>(unixSeconds + 2208988800ull);
    Pkt p = packet(1, 0, {1, 2, 3, 4}, true);
    p.ext = {0xAB, 0xAC, 0x00, 0x01, static_cast<uint8_t>(ntp >> 24), static_cast<uint8_t>(ntp >> 16),
             static_cast<uint8_t>(ntp >> 8), static_cast<uint8_t>(ntp)};
    d.put(p);
    ASSERT_EQ(d.frames.size(), 1u);
    KxFrameInfo info;
    EXPECT_EQ(d.bodyOf(0, &info), p.payload);
    EXPECT_EQ(kxframe_unpack_time(info.header.dateTime), unixSeconds);
    EXPECT_EQ(d.frames[0].getTime(), static_cast<double>(unixSeconds));
    EXPECT_EQ(info.header.type, KXFRAME_TYPE_AUDIO);
    EXPECT_EQ(info.encodeCode, 14);
    EXPECT_EQ(info.sampleRateCode, 2);
}

// 9000000 ticks times 1000 is 9000000000, more than 32 bits hold, so a conversion to milliseconds
// that multiplies in 32 bits would wrap. The right result is 9000000 / 90 = 100000.
TEST(StreamDecRtpTest, LargeTimeStampStepsKeepTheFrameTimeRight)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 0, kIdr, true);
    d.put(p);
    // A 100-second step (after a pause) at 90 kHz.
    p.seq = 2;
    p.ts = 9000000;
    d.put(p);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].getTimeStamp(0), 100000u);
}

// Frames in decoding order: B-frames carry times before the P-frame sent
// ahead of them, as their time stamps say (also across the 32-bit wrap).
TEST(StreamDecRtpTest, BFramesTimeStampsBeforeTheFrameAheadKeepTheirTimes)
{
    // The second base lies 4096 ticks before the wrap: frame time 1 (3600 ticks) is still ahead of
    // it, time 2 (7200 ticks) has wrapped to 3104.
    for (const uint32_t base : {1000u, 0xFFFFF000u}) {
        SCOPED_TRACE(base);
        Decoder d(RTP_ENCODE_H264);
        const struct {
            int ticks;  // 40 ms frames at 90 kHz
            const Bytes& payload;
        } order[] = {{0, kIdr}, {3, kPSlice}, {1, kPSlice}, {2, kPSlice}, {6, kPSlice}, {4, kPSlice}, {5, kPSlice}};
        uint16_t seq = 1;
        for (const auto& f : order) {
            Pkt p = packet(seq++, base + static_cast<uint32_t>(f.ticks) * 3600u, f.payload, true);
            // Frames leave in the order they came; nothing is sorted. From time 3 back to time 1
            // the stamp falls by 7200 ticks, which must give 40 ms after 120 ms and not a huge
            // step forward.
            EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
        }
        ASSERT_EQ(d.frames.size(), 7u);
        for (size_t i = 0; i < 7; ++i) {
            const uint64_t want = static_cast<uint64_t>(order[i].ticks) * 40u;
            EXPECT_EQ(d.frames[i].getTimeStamp(0), want) << i;
            KxFrameInfo info;
            d.bodyOf(i, &info);
            EXPECT_EQ(info.header.msStamp, want) << i;
        }
    }
}

// RTP carries L16 with the high byte first. The expected bytes, each pair swapped, are those of a
// little-endian host.
TEST(StreamDecRtpTest, L16SamplesAreTurnedToHostOrder)
{
    Decoder d(RTP_ENCODE_L16, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 0, {0x01, 0x02, 0x03, 0x04}, true);
    d.put(p);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), Bytes({0x02, 0x01, 0x04, 0x03}));
}

// The first two packets are held until the marker on the third ends the frame; then Output gives
// the three one by one. They share the frame's type and number, and the frame counter moves once
// per frame, not once per packet.
TEST(StreamDecRtpTest, PassThroughHandsOutThePacketsOfEachFrame)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RTP);
    Pkt p;
    p.ts = 1000;
    for (uint16_t s = 1; s <= 3; ++s) {
        p.seq = s;
        p.marker = s == 3;
        p.payload = fuA(kIdr, 1, kIdr.size(), s == 1, s == 3);
        d.put(p);
    }
    ASSERT_EQ(d.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.frames[i].getBuffer(), d.packets[i].getBuffer());  // shared, not copied
        EXPECT_EQ(d.frames[i].getType(), 'I');
        EXPECT_EQ(d.frames[i].getSequence(), 0);
    }
    EXPECT_EQ(d.dec.heldCount(), 0);
    EXPECT_EQ(d.dec.frameSequence(), 1u);
}

TEST(StreamDecRtpTest, PrivatePayloadsKeepTheirOwnHeader)
{
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, 'I');
    kxframe_set_sequence(&b, 4242);
    kxframe_set_ms_stamp(&b, 65000);
    kxframe_set_time(&b, 1700000000);
    kxframe_set_encode(&b, 2);
    kxframe_set_size(&b, 1920, 1080);
    const Bytes body(3000, 0x5A);
    int headerLength = 0;
    // The lengths must be known before the buffer is made: the body goes behind headerLength, and
    // the header is written in front of it last.
    const uint32_t total = expand_len(&b, static_cast<int>(body.size()), &headerLength);
    Bytes kx(total);
    std::memcpy(kx.data() + headerLength, body.data(), body.size());
    kxframe_write_header(&b, kx.data(), total);

    Decoder d(RTP_ENCODE_PRIVATE_VIDEO);
    Pkt p;
    p.ts = 0;
    // Cut into pieces of 1400 bytes, at least three for the 3000-byte body and its header. They
    // share time stamp 0, and the piece that reaches the end carries the marker.
    for (size_t at = 0, s = 1; at < kx.size(); at += 1400, ++s) {
        p.seq = static_cast<uint16_t>(s);
        p.payload.assign(kx.begin() + static_cast<long>(at), kx.begin() + static_cast<long>(std::min(kx.size(), at + 1400)));
        p.marker = at + 1400 >= kx.size();
        d.put(p);
    }
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), kx);
    EXPECT_EQ(d.frames[0].getType(), 'I');
    // The number comes from the payload's own header; the decoder's counter would have given 0.
    // Likewise the time below is the header's seconds in milliseconds plus its millisecond stamp.
    EXPECT_EQ(d.frames[0].getSequence(), 4242);
    EXPECT_EQ(d.frames[0].getTime(), 1700000000.0);
    EXPECT_EQ(d.frames[0].getTimeStamp(0), 1700000000ull * 1000 + 65000);
    // The millisecond stamp wraps at 65536.
    Decoder d2(RTP_ENCODE_PRIVATE_VIDEO);
    // From 65000 to 464 the stamp passes the wrap: 464 + 65536 - 65000 = 1000 ms. The header's
    // seconds stay the same, so the step has to come from the stamp alone.
    for (uint32_t ms : {65000u, 464u}) {
        kxframe_set_ms_stamp(&b, static_cast<uint16_t>(ms));
        kxframe_write_header(&b, kx.data(), total);
        Pkt one = packet(static_cast<uint16_t>(ms), ms, kx, true);
        d2.put(one);
    }
    ASSERT_EQ(d2.frames.size(), 2u);
    EXPECT_EQ(d2.frames[1].getTimeStamp(0) - d2.frames[0].getTimeStamp(0), 1000u);
}

// One Input gets three packets in one buffer. The second ends the IDR frame, and the third, of a
// later time stamp, must neither join that frame nor get lost.
TEST(StreamDecRtpTest, InterleavedRunsArePutPacketByPacket)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt a = packet(1, 1000, fuA(kIdr, 1, 4, true, false));
    Pkt b = a;
    b.seq = 2;
    b.marker = true;
    b.payload = fuA(kIdr, 4, kIdr.size(), false, true);
    Pkt c = packet(3, 4600, kPSlice);
    Bytes run = interleave(build(a));
    for (const Pkt* p : {&b, &c}) {
        const Bytes more = interleave(build(*p));
        run.insert(run.end(), more.begin(), more.end());
    }
    EXPECT_EQ(d.putBytes(run), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), annexB({kIdr}));
    // The packet after the frame end waits in the decoder.
    Pkt e = c;
    // Same time stamp as the waiting packet, now with a marker, so both slices come out as one
    // frame. Numbers 1 to 4 then lie without a gap.
    e.seq = 4;
    e.marker = true;
    EXPECT_EQ(d.putBytes(interleave(build(e))), STREAM_PARSER_INPUT_READY);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.bytesOf(1), annexB({kPSlice, kPSlice}));
    StreamStatis s = {};
    d.dec.GetStatis(s);
    EXPECT_EQ(s.lostTotal, 0u);
}

// Packets of one time stamp without a marker never end a frame, so they fill the decoder up to its
// limit. The next packet clears what is held and is then taken as the start of a new frame, which
// its marker ends at once.
TEST(StreamDecRtpTest, HeldPacketLimitStartsOver)
{
    testsupport::SvrLogCapture log;
    Decoder d(RTP_ENCODE_AUDIO, PACKET_TYPE_RAW_FRAME);
    Pkt p;
    p.ts = 0;
    p.payload = {1, 2};
    for (int i = 0; i < CStreamDecRtp::kHeldMax; ++i) {
        p.seq = static_cast<uint16_t>(i + 1);
        ASSERT_EQ(d.put(p), STREAM_PARSER_TAKEN);
    }
    EXPECT_EQ(d.dec.heldCount(), CStreamDecRtp::kHeldMax);
    p.seq = static_cast<uint16_t>(CStreamDecRtp::kHeldMax + 1);
    p.marker = true;
    EXPECT_EQ(d.put(p), STREAM_PARSER_INPUT_READY);
    EXPECT_TRUE(log.contains("frame packet count exceed 1024! clean to go ahead."));
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.bytesOf(0), p.payload);  // only the packet after the reset
}

// A packet in the zero-copy separator's buffer, with its release words.
struct RawPacket {
    // The frame gets the addresses of this object's bytes and release words, so a RawPacket must
    // stay where it is for as long as the decoder may write to them. The start value -5 is none of
    // the values expected from the decoder and shows a word left untouched. Members are destroyed
    // in reverse order, so the frame goes before the bytes.
    Bytes bytes;
    int32_t heldFrom = -5;
    int32_t reason = -5;
    CMediaFrame frame;
    RawPacket(const Bytes& b, int32_t endOffset) : bytes(b), frame(0, MEDIA_MEMORY_RAW)
    {
        // Taken from the member and not from the argument, which may be a temporary that is gone
        // after the constructor.
        frame.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
        frame.setInterleaveInfo(&heldFrom, &reason, endOffset);
    }
};

TEST(StreamDecRtpTest, RawPacketsGetTheirReleaseWords)
{
    Decoder d(RTP_ENCODE_H264, PACKET_TYPE_RAW_FRAME);
    Pkt p = packet(1, 1000, kSps, true);
    // Parameter sets only: status 3.
    RawPacket sps(interleave(build(p)), 500);
    EXPECT_EQ(d.dec.Input(sps.frame), STREAM_PARSER_TAKEN);
    EXPECT_EQ(sps.reason, 3);
    EXPECT_EQ(sps.heldFrom, -5);
    // A packet that ends the frame before it: status 2 when it is put again.
    p.seq = 2;
    p.ts = 4600;
    p.marker = false;
    p.payload = kIdr;
    RawPacket idr(interleave(build(p)), 600);
    EXPECT_EQ(d.dec.Input(idr.frame), STREAM_PARSER_TAKEN);
    p.seq = 3;
    p.ts = 8200;
    p.payload = kPSlice;
    RawPacket next(interleave(build(p)), 700);
    EXPECT_EQ(d.dec.Input(next.frame), STREAM_PARSER_INPUT_READY);
    CMediaFrame out;
    d.dec.Output(out);
    ASSERT_TRUE(out.valid());
    // Read after Output on purpose: Input has only found that the packet belongs to the next
    // frame, and Output puts it again.
    EXPECT_EQ(next.reason, 2);
    // A broken packet: everything before it is released.
    RawPacket broken(Bytes({'$', 0, 0, 3, 0x80, 0x60, 0}), 900);
    EXPECT_EQ(d.dec.Input(broken.frame), STREAM_PARSER_FAILED);
    EXPECT_EQ(broken.reason, 1);
    // The offset given is where the packet ends in the separator's buffer. The packet is 7 bytes
    // long, so it begins at 893.
    EXPECT_EQ(broken.heldFrom, 900 - 7);
}

TEST(StreamDecRtpTest, LossTraceFollowsTheDebugFilter)
{
    testsupport::SvrLogCapture log;
    // Each round loses packet 2 between 1 and 3 within one time stamp. A count of 1 after three
    // rounds means that exactly one of the filters lets the line through.
    for (const char* filter : {"", "rtp2frame", "ts2frame"}) {
        debugFilterSet(filter, nullptr);
        Decoder d(RTP_ENCODE_AUDIO, PACKET_TYPE_RAW_FRAME);
        for (uint16_t s : {1, 3}) {
            Pkt p = packet(s, 0, {1});
            d.put(p);
        }
    }
    // The filter is set by a free function and not tied to a decoder, so it would otherwise stay
    // in force for the tests that follow.
    debugFilterSet(nullptr, nullptr);
    EXPECT_EQ(log.count("lost pack happen!! seq:3,m_last_seq:1"), 1);
}

}  // namespace
