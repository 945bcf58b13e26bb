// TS packer, demultiplexer, frame-buffer append and the TS-to-frame decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/svrlog_capture.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/stmp_ts.h"
#include "streamsvr_streamparser/streamdec_ts.h"
#include "streamsvr_streamparser/ts2frame.h"

using namespace Korvex::StreamSvr;
typedef std::vector<uint8_t> Bytes;

namespace {

// The packer and demultiplexer calls go through this function table rather than by direct calls;
// only stmp_ts_crc32 is called by its own name.
const stmp_function_table_t& T = stmp_function_table;

// Zeroing first makes all counters start at 0. Streams are stored without gaps, so a kind of 0
// drops its stream: with audioKind 0, the kind passed first is stream 0 whatever it is, and
// several tests pass AAC there. A pcr_index of -1 is out of range on purpose, which makes the
// packer put the PCR on the first stream.
stmp_ts_program_info makeInfo(int videoKind, int audioKind)
{
    stmp_ts_program_info info;
    memset(&info, 0, sizeof(info));
    info.program_count = 1;
    stmp_ts_program& p = info.programs[0];
    p.pcr_index = -1;
    if (videoKind > 0) p.streams[p.stream_count++].kind = videoKind;
    if (audioKind > 0) p.streams[p.stream_count++].kind = audioKind;
    return info;
}

// Asks for the length first, then packs into a buffer of exactly that size, so each call also
// checks that the two functions agree. The time is in 90 kHz ticks. The info must be the same
// object from frame to frame, because the packer keeps the continuity counters in it.
Bytes pack(stmp_ts_program_info& info, int stream, const Bytes& frame, uint64_t time, bool psi)
{
    stmp_ts_pack_param param = {0, stream, frame.data(), static_cast<int32_t>(frame.size()), psi ? 1 : 0, time};
    const int32_t need = T.TsGetPackLen(&param, &info);
    EXPECT_GT(need, 0);
    // The checks in this helper don't stop the test, so a refused length of -1 must become an
    // empty buffer here instead of a huge size.
    Bytes out(need > 0 ? need : 0);
    const int32_t n = T.TsPack(&param, out.data(), static_cast<int32_t>(out.size()), &info);
    EXPECT_EQ(n, need);
    out.resize(n > 0 ? n : 0);
    return out;
}

// A PID has 13 bits: the low five of byte 1 and all of byte 2. The mask removes the unit-start
// flag, so 0x41 0x00 gives 0x100.
int pidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// Joins the 33 bits of a PES time stamp, stored as 3, 15 and 15 bits with a marker bit after each
// group. The masks and the last shift drop the markers and the four prefix bits, so the same code
// reads a PTS or a DTS.
uint64_t readPts(const uint8_t* p)
{
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

// A frame of n bytes: a start code with the NAL header byte, then a counter.
Bytes nal(int header, size_t n, int seed = 0)
{
    // The filler runs from 0x20 to 0x6F and so never holds a 0 or 1 that could form a start code
    // by accident. A different seed shifts the pattern, which lets a test tell frames apart. The
    // final resize matters only for n below 5, where it cuts the start code itself.
    Bytes f = {0, 0, 0, 1, static_cast<uint8_t>(header)};
    while (f.size() < n) f.push_back(static_cast<uint8_t>(0x20 + (seed + f.size()) % 0x50));
    f.resize(n);
    return f;
}

// Builds a parameter set pair (0x67, 0x68) and an IDR slice (0x65) behind a 3-byte start code, 20
// bytes in all, then fills up to n. The filler comes from nal() without its own five leading
// bytes: for n = 100 it asks for 85 bytes and appends 80. An n below 20 still gives 20 bytes.
Bytes keyFrame(size_t n, int seed = 0)
{
    Bytes f = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 1, 0x65};
    Bytes rest = nal(0x65, n > f.size() ? n - f.size() + 5 : 5, seed);
    f.insert(f.end(), rest.begin() + 5, rest.end());
    return f;
}

// NAL type 9 is the access unit delimiter. These six bytes are what the packer puts in front of an
// H.264 frame that has a 4-byte start code and no delimiter yet.
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

// Gives the bytes a test must expect back for an H.264 frame, since the delimiter added by the
// packer stays in the payload and comes out of the decoder too.
Bytes withAud(const Bytes& f)
{
    Bytes out = kAud;
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

// The two adaptation values are the length bytes of the adaptation field in the first and the last
// packet, and aud is the number of delimiter bytes added in front of the frame.
struct EdgeCase {
    const char* name;
    int kind;
    size_t length;
    int packets;
    int firstAdaptation;
    int lastAdaptation;
    int aud;
};

TEST(TsPack, EdgePacketsAreExact)
{
    // A first packet has 188 - 4 header - 1 length byte - 7 for flags and PCR = 176 bytes for the
    // PES. Its header takes 19, which leaves 157 for the frame, or 151 behind a 6-byte delimiter.
    // One byte more needs a second packet with a single payload byte, so its field length is 188 -
    // 5 - 1 = 182. For 100 bytes of H.264 the field is 188 - 5 - (19 + 6 + 100) = 58.
    const EdgeCase cases[] = {
        {"h264 100 bytes", STMP_TS_KIND_H264, 100, 1, 58, 58, 6},
        {"aac 157 bytes", STMP_TS_KIND_AAC, 157, 1, 7, 7, 0},
        {"aac 158 bytes", STMP_TS_KIND_AAC, 158, 2, 7, 182, 0},
        {"h264 151 bytes", STMP_TS_KIND_H264, 151, 1, 7, 7, 6},
        {"h264 152 bytes", STMP_TS_KIND_H264, 152, 2, 7, 182, 6},
    };
    // Bit 32 is set, so a time cut to 32 bits anywhere on the way would fail the PCR, PTS and DTS
    // checks below.
    const uint64_t time = 0x123456789ull;  // 33 bits
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        stmp_ts_program_info info = makeInfo(c.kind, 0);
        Bytes frame = c.kind == STMP_TS_KIND_H264 ? nal(0x67, c.length) : Bytes(c.length, 0xA5);
        // The last byte differs from the rest, so losing it or putting it in the wrong place
        // shows, above all at 158 bytes where it travels alone in the second packet.
        if (c.kind != STMP_TS_KIND_H264) frame[c.length - 1] = 0x5A;
        Bytes out = pack(info, 0, frame, time, false);
        ASSERT_EQ(out.size(), size_t(188) * c.packets);
        const uint8_t* p = out.data();
        EXPECT_EQ(p[0], 0x47);
        EXPECT_EQ(p[1], 0x41);  // payload_unit_start, PID 0x100
        EXPECT_EQ(p[2], 0x00);
        // Adaptation field and payload are both present, and the continuity counter starts at 0.
        EXPECT_EQ(p[3], 0x30);
        EXPECT_EQ(p[4], c.firstAdaptation);
        // Of the flags in the adaptation field only the PCR flag is set.
        EXPECT_EQ(p[5], 0x10);
        // PCR base = time, reserved bits set, extension 0.
        const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                              (uint64_t(p[9]) << 1) | (p[10] >> 7);
        EXPECT_EQ(base, time);
        EXPECT_EQ(p[10] & 0x7F, 0x7E);
        EXPECT_EQ(p[11], 0x00);
        // Flags and PCR fill bytes 5 to 11; what remains of the field must be stuffing. With a
        // field length of 7 the loop doesn't run, with 58 it covers bytes 12 to 62.
        for (int i = 12; i < 5 + c.firstAdaptation; ++i) ASSERT_EQ(p[i], 0xFF) << i;
        const uint8_t* pes = p + 5 + c.firstAdaptation;
        EXPECT_EQ(pes[0], 0);
        EXPECT_EQ(pes[1], 0);
        EXPECT_EQ(pes[2], 1);
        EXPECT_EQ(pes[3], c.kind == STMP_TS_KIND_H264 ? 0xE0 : 0xC0);
        // The PES length counts what follows the length field: 3 bytes of flags and header length,
        // 10 of time stamps, then delimiter and frame. For 100 bytes of H.264 that is 13 + 6 + 100
        // = 119.
        EXPECT_EQ((pes[4] << 8) | pes[5], int(13 + c.aud + c.length));
        EXPECT_EQ(pes[6], 0x80);
        // Both time stamps are announced, 5 bytes each, which gives the header length of 10. The
        // prefixes 3 and 1 checked next mark the PTS and the DTS that goes with it.
        EXPECT_EQ(pes[7], 0xC0);
        EXPECT_EQ(pes[8], 10);
        EXPECT_EQ(pes[9] >> 4, 0x3);
        EXPECT_EQ(pes[14] >> 4, 0x1);
        EXPECT_EQ(readPts(pes + 9), time);
        EXPECT_EQ(readPts(pes + 14), time);
        // The frame begins after 9 fixed PES header bytes and 10 bytes of time stamps. The later
        // packets are appended to this, so the final comparison covers the whole frame across
        // packet borders.
        Bytes payload(pes + 19, p + 188);
        for (int i = 1; i < c.packets; ++i) {
            const uint8_t* q = p + 188 * i;
            EXPECT_EQ(q[1], 0x01);  // no payload_unit_start
            EXPECT_EQ(q[3], 0x30 | i);
            // Packets after the first carry an adaptation field too, at least one byte long, so
            // the flags byte at q[5] really belongs to the field. It is 0: the PCR goes only into
            // the first packet of a frame.
            EXPECT_GE(q[4], 1);
            EXPECT_EQ(q[5], 0x00);
            payload.insert(payload.end(), q + 5 + q[4], q + 188);
        }
        if (c.packets > 1) {
            EXPECT_EQ(p[188 * (c.packets - 1) + 4], c.lastAdaptation);
        }
        Bytes expect = c.aud ? withAud(frame) : frame;
        EXPECT_EQ(payload, expect);
        // The counter kept in the info is the value for the next packet: it equals the number of
        // packets sent so far, modulo 16.
        EXPECT_EQ(info.programs[0].streams[0].cc, c.packets & 0x0F);
    }
}

// Each frame fits in one packet, so the PES length and the bytes up to the packet's end show how
// much was put in front. The H.265 row has a 4-byte start code as well and still gets no
// delimiter.
TEST(TsPack, DelimiterOnlyForH264FramesWithoutOne)
{
    struct Case {
        int kind;
        Bytes frame;
        int aud;
    } cases[] = {
        {STMP_TS_KIND_H264, nal(0x41, 40), 6},
        {STMP_TS_KIND_H264, nal(0x09, 40), 0},              // already starts with a delimiter
        {STMP_TS_KIND_H264, Bytes{0, 0, 1, 0x41, 1, 2}, 0},  // 3-byte start code
        {STMP_TS_KIND_H264, Bytes{0, 0, 0, 1}, 0},           // too short to tell
        {STMP_TS_KIND_H265, nal(0x40, 40), 0},
    };
    for (const Case& c : cases) {
        stmp_ts_program_info info = makeInfo(c.kind, 0);
        Bytes out = pack(info, 0, c.frame, 0, false);
        ASSERT_EQ(out.size(), 188u);
        const uint8_t* pes = out.data() + 5 + out[4];
        const uint8_t* end = out.data() + 188;
        EXPECT_EQ((pes[4] << 8) | pes[5], int(13 + c.aud + c.frame.size()));
        // Skipping exactly c.aud bytes must land on the first byte of the frame. The content of
        // the delimiter is not compared here; the edge packet test does that.
        EXPECT_EQ(Bytes(pes + 19 + c.aud, end), c.frame);
    }
}

TEST(TsPack, PsiTablesAndTheirCrc)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(stmp_ts_crc32(digits, 9), 0x0376E6E7u);  // CRC-32/MPEG-2 check value

    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, STMP_TS_KIND_AAC);
    // One counter serves both tables: PAT and PMT of this call each carry 15, and it then wraps to
    // 0 in its 4 bits.
    info.psi_cc = 15;
    Bytes out = pack(info, 0, nal(0x41, 50), 9000, true);
    // The tables come first: PAT, PMT, then one packet with the frame.
    ASSERT_EQ(out.size(), 3u * 188);
    EXPECT_EQ(info.psi_cc, 0);

    const uint8_t* pat = out.data();
    EXPECT_EQ(pidOf(pat), 0);
    EXPECT_TRUE(pat[1] & 0x40);
    EXPECT_EQ(pat[3] & 0x0F, 15);
    // The section starts behind the 4-byte header, the length byte, the adaptation field and the
    // pointer_field. The pointer is 0 because the stuffing sits in the adaptation field, not
    // between pointer and section.
    const uint8_t* s = pat + 5 + pat[4] + 1;
    EXPECT_EQ(pat[5 + pat[4]], 0);  // pointer_field
    EXPECT_EQ(s + 3 + 13, pat + 188) << "the section ends the packet";
    // The section length 13 is 5 header bytes, 4 for one program and 4 of CRC. The last pair, 0xF0
    // 0x01, is PID 0x1001 under three reserved bits, which is where the PMT is looked for below.
    EXPECT_EQ(Bytes(s, s + 12), (Bytes{0x00, 0xB0, 13, 0x00, 0x10, 0xC1, 0, 0, 0x00, 0x01, 0xF0, 0x01}));
    // This CRC has no final inversion, so running it over a section together with its stored CRC
    // gives 0.
    EXPECT_EQ(stmp_ts_crc32(s, 3 + 13), 0u) << "CRC verifies";

    const uint8_t* pmt = out.data() + 188;
    EXPECT_EQ(pidOf(pmt), 0x1001);
    EXPECT_EQ(pmt[3] & 0x0F, 15);
    s = pmt + 5 + pmt[4] + 1;
    EXPECT_EQ(s + 3 + 23, pmt + 188);
    // The length 23 is 9 header bytes, two streams of 5 and 4 of CRC. Byte pair 0xE1 0x00 at
    // offset 8 is the PCR PID 0x100; then come stream type 0x1B on PID 0x100 and 0x0F on PID
    // 0x101.
    EXPECT_EQ(Bytes(s, s + 22), (Bytes{0x02, 0xB0, 23, 0x00, 0x01, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1,
                                       0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00}));
    EXPECT_EQ(stmp_ts_crc32(s, 3 + 23), 0u);
    const uint32_t stored = (uint32_t(s[22]) << 24) | (s[23] << 16) | (s[24] << 8) | s[25];
    // Checks the byte order as well: the CRC is stored with its high byte first, right behind the
    // 22 bytes it covers.
    EXPECT_EQ(stored, stmp_ts_crc32(s, 22));

    // The PCR stream index picks the PCR PID; out of range means the first stream.
    info.programs[0].pcr_index = 1;
    out = pack(info, 1, Bytes(30, 0xFF), 9000, true);
    s = out.data() + 188 + 5 + out[188 + 4] + 1;
    // Bytes 8 and 9 of the section hold the PCR PID, which has moved from 0x100 to that of stream
    // 1.
    EXPECT_EQ(((s[8] & 0x1F) << 8) | s[9], 0x101);
    EXPECT_EQ(out[2 * 188 + 2], 0x01) << "audio on PID 0x101";
    const uint8_t* pes = out.data() + 2 * 188 + 5 + out[2 * 188 + 4];
    EXPECT_EQ(pes[3], 0xC1);
}

// Goes through each length up to 200000 for both streams, with and without tables, so that each
// way of filling the last packet occurs. The lengths 1 to 4 also cover frames that end inside the
// start code. Only sizes and the last sync byte are checked, not the content.
TEST(TsPack, PackLenMatchesEverySize)
{
    const int kMax = 200000;
    Bytes frame = nal(0x41, kMax);
    // Payload per packet is at least 182 bytes once a frame spans packets, so an eighth more plus
    // 4096 is ample for headers, tables and stuffing.
    Bytes out(kMax + kMax / 8 + 4096);
    for (int psi = 0; psi < 2; ++psi) {
        // The info lives through all lengths of a round, so the counters wrap many times; the
        // length needed must not depend on them.
        stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, STMP_TS_KIND_AAC);
        for (int stream = 0; stream < 2; ++stream) {
            for (int32_t len = 1; len <= kMax; ++len) {
                stmp_ts_pack_param param = {0, stream, frame.data(), len, psi, uint64_t(len)};
                const int32_t need = T.TsGetPackLen(&param, &info);
                const int32_t got = T.TsPack(&param, out.data(), static_cast<int32_t>(out.size()), &info);
                ASSERT_EQ(got, need) << "length " << len << " stream " << stream << " psi " << psi;
                // This check must stay ahead of the next one: if both calls refused with -1, the
                // remainder would be -1 and the test stops before it indexes out[got - 188].
                ASSERT_EQ(got % 188, 0);
                ASSERT_EQ(out[got - 188], 0x47);
            }
        }
    }
}

// Starts from one valid parameter set and spoils one thing at a time, restoring it from ok in
// between. A refusal is -1 from both functions.
TEST(TsPack, RefusesBadArguments)
{
    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, 0);
    Bytes frame = nal(0x41, 500);
    Bytes out(4096);
    stmp_ts_pack_param ok = {0, 0, frame.data(), 500, 1, 0};
    const int32_t need = T.TsGetPackLen(&ok, &info);
    ASSERT_GT(need, 0);
    EXPECT_EQ(T.TsPack(&ok, out.data(), need - 1, &info), -1) << "output too small";
    // Exactly the announced size is enough, and the announcement still holds after the refused
    // call before it.
    EXPECT_EQ(T.TsPack(&ok, out.data(), need, &info), need);
    EXPECT_EQ(T.TsPack(nullptr, out.data(), 4096, &info), -1);
    EXPECT_EQ(T.TsPack(&ok, nullptr, 4096, &info), -1);
    EXPECT_EQ(T.TsPack(&ok, out.data(), 4096, nullptr), -1);
    stmp_ts_pack_param bad = ok;
    bad.data = nullptr;
    EXPECT_EQ(T.TsPack(&bad, out.data(), 4096, &info), -1);
    bad = ok;
    bad.length = 0;
    EXPECT_EQ(T.TsPack(&bad, out.data(), 4096, &info), -1);
    bad.length = -5;
    EXPECT_EQ(T.TsGetPackLen(&bad, &info), -1);
    bad = ok;
    bad.stream_index = 1;  // only one stream set up
    EXPECT_EQ(T.TsPack(&bad, out.data(), 4096, &info), -1);
    bad.stream_index = -1;
    EXPECT_EQ(T.TsGetPackLen(&bad, &info), -1);
    bad = ok;
    bad.program_index = 1;
    EXPECT_EQ(T.TsPack(&bad, out.data(), 4096, &info), -1);
    // The count itself is checked, not just the index: program index 0 is refused with no
    // programs, and also when the count is above the maximum.
    stmp_ts_program_info none = info;
    none.program_count = 0;
    EXPECT_EQ(T.TsGetPackLen(&ok, &none), -1);
    none.program_count = STMP_TS_MAX_PROGRAMS + 1;
    EXPECT_EQ(T.TsPack(&ok, out.data(), 4096, &none), -1);
}

// A packet with the given header fields and payload (stuffed in front).
Bytes packet(int pid, bool unitStart, const Bytes& payload, int cc = 0)
{
    // Payload goes to the end of the packet and the adaptation field takes up the space before it:
    // 10 bytes give a field length of 173 and start at byte 178. From 184 bytes on there is no
    // field and anything beyond 184 is dropped. The pid must fit 13 bits and cc 4 bits, since
    // neither is masked.
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    const int n = static_cast<int>(payload.size());
    if (n >= 184) {
        p[3] = static_cast<uint8_t>(0x10 | cc);
        memcpy(&p[4], payload.data(), 184);
    } else {
        p[3] = static_cast<uint8_t>(0x30 | cc);
        p[4] = static_cast<uint8_t>(183 - n);
        // With 183 bytes of payload the field is only its length byte, 0. Byte 5 is then payload,
        // not flags.
        if (p[4] > 0) p[5] = 0;
        memcpy(&p[188 - n], payload.data(), n);
    }
    return p;
}

// Wraps a table body for use as a packet payload: a pointer_field of 0 in front and the CRC
// behind, high byte first. The CRC covers the body only, not the pointer.
Bytes section(Bytes body)
{
    Bytes s = {0x00};
    s.insert(s.end(), body.begin(), body.end());
    const uint32_t crc = stmp_ts_crc32(body.data(), static_cast<int32_t>(body.size()));
    s.push_back(crc >> 24);
    s.push_back(crc >> 16);
    s.push_back(crc >> 8);
    s.push_back(crc);
    return s;
}

// Takes pairs of program number and PID. The section length counts 5 header bytes, 4 per program
// and 4 of CRC, so two programs give 17. It is written as one byte and the section must fit in one
// packet, which keeps the lists short.
Bytes patPacket(std::vector<std::pair<int, int>> programs)
{
    const int len = 4 * static_cast<int>(programs.size()) + 9;
    Bytes b = {0x00, 0xB0, static_cast<uint8_t>(len), 0, 1, 0xC1, 0, 0};
    for (auto& pr : programs) {
        b.push_back(pr.first >> 8);
        b.push_back(pr.first);
        b.push_back(0xE0 | (pr.second >> 8));
        b.push_back(pr.second);
    }
    return packet(0, true, section(b));
}

// Takes pairs of stream type and PID; descriptorBytes puts that many filler bytes between the
// header and the first stream. The length is 9 header bytes, 5 per stream, 4 of CRC and the
// descriptors: 23 for two streams without any. The PCR PID is fixed at 0x100.
Bytes pmtPacket(int pid, std::vector<std::pair<int, int>> streams, int descriptorBytes = 0)
{
    const int len = 13 + 5 * static_cast<int>(streams.size()) + descriptorBytes;
    Bytes b = {0x02, 0xB0, static_cast<uint8_t>(len), 0, 1, 0xC1, 0, 0, 0xE1, 0x00,
               static_cast<uint8_t>(0xF0), static_cast<uint8_t>(descriptorBytes)};
    for (int i = 0; i < descriptorBytes; ++i) b.push_back(0x42);
    for (auto& s : streams) {
        b.push_back(s.first);
        b.push_back(0xE0 | (s.second >> 8));
        b.push_back(s.second);
        b.push_back(0xF0);
        b.push_back(0x00);
    }
    return packet(pid, true, section(b));
}

// The same state is used throughout, and the PAT has to come first because it tells the
// demultiplexer which PID carries the PMT.
TEST(TsDemux, LearnsProgramAndStreams)
{
    stmp_ts_demux st;
    memset(&st, 0, sizeof(st));
    // Program 0 (the network PID) is skipped.
    Bytes pat = patPacket({{0, 0x0010}, {1, 0x0100}});
    EXPECT_EQ(T.TsDemux(&st, pat.data(), 188), 0);
    EXPECT_EQ(st.pmt_pid, 0x0100);
    EXPECT_EQ(st.program_count, 1);

    struct Case {
        int streamType;
        int kind;
    } cases[] = {{0x1B, STMP_TS_KIND_H264}, {0x24, STMP_TS_KIND_H265}, {0x02, STMP_TS_KIND_MPEG2},
                 {0x10, STMP_TS_KIND_MPEG4}, {0x03, STMP_TS_KIND_MPA},  {0x0F, STMP_TS_KIND_OTHER},
                 {0x06, STMP_TS_KIND_OTHER}};
    for (const Case& c : cases) {
        // The six descriptor bytes must be skipped to find the first stream. The third stream has
        // no room and is left out, and each new PMT replaces the previous streams instead of
        // adding to them.
        Bytes pmt = pmtPacket(0x0100, {{c.streamType, 0x0200}, {0x0F, 0x0201}, {0x03, 0x202}}, 6);
        EXPECT_EQ(T.TsDemux(&st, pmt.data(), 188), 0);
        EXPECT_EQ(st.stream_count, 2) << "at most two streams";
        EXPECT_EQ(st.kinds[0], c.kind) << std::hex << c.streamType;
        EXPECT_EQ(st.pids[0], 0x0200);
        EXPECT_EQ(st.kinds[1], STMP_TS_KIND_OTHER) << "AAC is not one of the kinds read";
        EXPECT_EQ(st.pids[1], 0x0201);
    }
    // This is the PID of the stream that was left out, so its packets count as unknown: -2, as
    // distinct from -1 for a malformed packet.
    Bytes unknown = packet(0x0202, false, Bytes(10, 0));
    EXPECT_EQ(T.TsDemux(&st, unknown.data(), 188), -2);
    Bytes sdt = packet(0x0011, true, Bytes(10, 0));
    EXPECT_EQ(T.TsDemux(&st, sdt.data(), 188), -2);
}

TEST(TsDemux, BadPacketsAndLyingLengths)
{
    stmp_ts_demux st;
    memset(&st, 0, sizeof(st));
    Bytes pat = patPacket({{1, 0x1001}});
    Bytes pmt = pmtPacket(0x1001, {{0x1B, 0x100}});
    ASSERT_EQ(T.TsDemux(&st, pat.data(), 188), 0);
    ASSERT_EQ(T.TsDemux(&st, pmt.data(), 188), 0);
    ASSERT_EQ(st.stream_count, 1);

    // A PES header without time stamps followed by a slice. Its 15 bytes leave an adaptation field
    // of 168, and the variants below change single bytes of this packet.
    Bytes good = packet(0x100, true, Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0x65, 1, 2});
    Bytes noStartCode = packet(0x100, true, Bytes{0, 1, 1, 0xE0, 0, 0, 0x80, 0, 0});
    Bytes wrongSync = good;
    wrongSync[0] = 0x46;
    Bytes noPayload = good;  // adaptation field only, but a unit start
    noPayload[3] = 0x20;
    noPayload[4] = 183;
    Bytes fieldTooLong = good;  // adaptation length beyond the packet
    fieldTooLong[4] = 200;
    // The header still promises a payload, but 4 + 1 + 183 uses up all 188 bytes, so the unit
    // start has nothing to read.
    Bytes fieldFillsAll = good;
    fieldFillsAll[4] = 183;
    Bytes shortPes = packet(0x100, true, Bytes{0, 0});
    struct Case {
        const char* name;
        const Bytes* p;
        int size;
        int result;
    } cases[] = {
        {"good", &good, 188, 0},
        {"short", &good, 187, -1},
        {"long", &good, 189, -1},
        {"sync", &wrongSync, 188, -1},
        {"no start code", &noStartCode, 188, -1},
        {"unit start without payload", &noPayload, 188, -1},
        {"adaptation length 200", &fieldTooLong, 188, -1},
        {"adaptation length 183", &fieldFillsAll, 188, -1},
        {"2-byte pes", &shortPes, 188, -1},
    };
    // One byte larger than a packet, so that the case with size 189 stays within the buffer.
    Bytes big(189);
    for (const Case& c : cases) {
        memcpy(big.data(), c.p->data(), 188);
        EXPECT_EQ(T.TsDemux(&st, big.data(), c.size), c.result) << c.name;
    }
    EXPECT_EQ(T.TsDemux(nullptr, good.data(), 188), -1);
    EXPECT_EQ(T.TsDemux(&st, nullptr, 188), -1);

    // A PCR flag in a 1-byte adaptation field is not read.
    const uint64_t before = st.last_pcr;
    // The payload of 182 bytes makes the field one byte long, just the flags. The six bytes after
    // it are payload, so reading them as a PCR would change last_pcr.
    Bytes flagOnly = packet(0x100, false, Bytes(182, 0x11));
    flagOnly[4] = 1;
    flagOnly[5] = 0x10;
    EXPECT_EQ(T.TsDemux(&st, flagOnly.data(), 188), 0);
    EXPECT_EQ(st.last_pcr, before);
    // A PCR in a full field is read, in milliseconds.
    Bytes withPcr = flagOnly;
    withPcr[4] = 7;
    // Divided by 90 ticks per millisecond this is 12345000. The 33-bit base is spread over four
    // whole bytes and the top bit of a fifth; byte 11, part of the extension, keeps its 0x11 and
    // doesn't alter the result.
    const uint64_t base = 90000ull * 12345;
    withPcr[6] = static_cast<uint8_t>(base >> 25);
    withPcr[7] = static_cast<uint8_t>(base >> 17);
    withPcr[8] = static_cast<uint8_t>(base >> 9);
    withPcr[9] = static_cast<uint8_t>(base >> 1);
    withPcr[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    EXPECT_EQ(T.TsDemux(&st, withPcr.data(), 188), 0);
    EXPECT_EQ(st.last_pcr, 12345000u);

    // A PES takes its PTS as its time; one without a PTS the last PCR.
    const uint64_t pts = 90ull * 777777;
    Bytes timed = packet(0x100, true,
                         Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                               static_cast<uint8_t>(pts >> 22), static_cast<uint8_t>((pts >> 14) | 1),
                               static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>((pts << 1) | 1), 0, 0, 1, 0x41, 0x88});
    EXPECT_EQ(T.TsDemux(&st, timed.data(), 188), 0);
    EXPECT_EQ(st.pes_time[0], 777777u);
    EXPECT_TRUE(st.pes_start);
    // The flags byte 0x00 announces no PTS, so the time falls back to the 12345000 ms read from
    // the PCR above.
    Bytes untimed = packet(0x100, true, Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0, 0, 0, 1, 0x41, 0x88});
    EXPECT_EQ(T.TsDemux(&st, untimed.data(), 188), 0);
    EXPECT_EQ(st.pes_time[0], 12345000u);
}

TEST(TsInputPacket, AppendsPayloadsWithoutPesHeaders)
{
    uint8_t storage[400];
    stmp_ts_frame_buf fb = {storage, 400, 0, 0, 0};
    // Nine fixed header bytes and five of PTS are cut off, which leaves 0xAA and 0xBB.
    Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1, 0xAA, 0xBB};
    Bytes first = packet(0x100, true, pes);
    EXPECT_EQ(T.TsInputPacket(&fb, first.data(), 188), 0);
    EXPECT_EQ(fb.used, 2);
    EXPECT_EQ(storage[0], 0xAA);
    EXPECT_EQ(storage[1], 0xBB);
    Bytes next = packet(0x100, false, Bytes(184, 0x33));
    EXPECT_EQ(T.TsInputPacket(&fb, next.data(), 188), 0);
    EXPECT_EQ(fb.used, 186);
    EXPECT_EQ(fb.packets, 2);
    EXPECT_EQ(T.TsInputPacket(&fb, next.data(), 188), 0);
    EXPECT_EQ(fb.used, 370);
    // 370 + 184 = 554 is more than the 400 bytes of storage. The packet is refused whole, and the
    // bytes already there stay as they are.
    EXPECT_EQ(T.TsInputPacket(&fb, next.data(), 188), -2) << "does not fit";
    EXPECT_EQ(fb.used, 370);

    Bytes sdt = packet(0x0011, true, Bytes(50, 0x44));
    // Unlike the demultiplexer, which answers -2 for this PID, the append function reports success
    // and adds nothing.
    EXPECT_EQ(T.TsInputPacket(&fb, sdt.data(), 188), 0);
    EXPECT_EQ(fb.used, 370) << "SDT ignored";
    // A PES header longer than the payload: nothing appended.
    Bytes cut = packet(0x100, true, Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 20, 1, 2});
    // The header claims 9 + 20 bytes, but the payload has only 11.
    EXPECT_EQ(T.TsInputPacket(&fb, cut.data(), 188), 0);
    EXPECT_EQ(fb.used, 370);
    EXPECT_EQ(fb.skip, 0);

    EXPECT_EQ(T.TsInputPacket(&fb, first.data(), 100), -1);
    EXPECT_EQ(T.TsInputPacket(nullptr, first.data(), 188), -1);
    stmp_ts_frame_buf empty = {nullptr, 100, 0, 0, 0};
    EXPECT_EQ(T.TsInputPacket(&empty, first.data(), 188), -1);
    stmp_ts_frame_buf zero = {storage, 0, 0, 0, 0};
    EXPECT_EQ(T.TsInputPacket(&zero, first.data(), 188), -1);
    // The fourth field claims 500, beyond the 400-byte capacity; the packet must be refused rather
    // than written behind the storage.
    stmp_ts_frame_buf lying = {storage, 400, 0, 500, 0};
    EXPECT_EQ(T.TsInputPacket(&lying, next.data(), 188), -2);
}

// Our packer's stream of frames: video on stream 0, audio on stream 1.
struct Muxed {
    Bytes ts;
    std::vector<Bytes> video;
    std::vector<uint64_t> times;  // milliseconds
    std::vector<int> types;
};

// Frames 0, 5, 10 and so on are key frames and bring PAT and PMT with them. Sizes grow from frame
// to frame so that packet counts and stuffing differ. Frames are 40 ms apart, starting at 1000 ms,
// and times 90 gives the ticks for the packer.
Muxed muxStream(int frames, int kind = STMP_TS_KIND_H264)
{
    Muxed m;
    stmp_ts_program_info info = makeInfo(kind, STMP_TS_KIND_AAC);
    for (int i = 0; i < frames; ++i) {
        const bool key = i % 5 == 0;
        Bytes f = key ? keyFrame(3000 + 37 * i, i) : nal(0x41, 200 + 211 * i, i);
        const uint64_t ms = 1000 + 40 * i;
        Bytes p = pack(info, 0, f, ms * 90, key);
        m.ts.insert(m.ts.end(), p.begin(), p.end());
        Bytes a = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC};
        a.resize(120 + i, static_cast<uint8_t>(i));
        p = pack(info, 1, a, ms * 90 + 5, false);
        m.ts.insert(m.ts.end(), p.begin(), p.end());
        // For H.264 the packer adds a delimiter that comes back out of the decoder, so the
        // expected bytes include it; H.265 comes back unchanged.
        m.video.push_back(kind == STMP_TS_KIND_H264 ? withAud(f) : f);
        m.times.push_back(ms);
        m.types.push_back(key ? 'I' : 'P');
    }
    return m;
}

struct Decoded {
    std::vector<CMediaFrame> frames;
    std::vector<int> results;
};

// Gives one result per input. A ready frame must be taken with Output at once, since further
// inputs are refused until then. The input that made it ready isn't given again: the decoder holds
// it and processes it during Output. Bytes at the end that don't fill a step are not fed.
Decoded feed(CStreamDecTs& dec, const Bytes& ts, size_t step = 188)
{
    Decoded d;
    for (size_t at = 0; at + step <= ts.size(); at += step) {
        CMediaFrame in(static_cast<int>(step), MEDIA_MEMORY_PACKET);
        in.putBuffer(ts.data() + at, static_cast<int>(step));
        const int r = dec.Input(in);
        d.results.push_back(r);
        if (r == STREAM_PARSER_INPUT_READY) {
            CMediaFrame out;
            dec.Output(out);
            d.frames.push_back(out);
        }
    }
    return d;
}

Bytes bytesOf(const CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

TEST(TsToFrame, OurStreamRoundTrips)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    const int kFrames = 12;
    Muxed m = muxStream(kFrames);
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    Decoded d = feed(dec, m.ts);
    // The last frame completes only with the first packet of a next one.
    ASSERT_EQ(d.frames.size(), size_t(kFrames - 1));
    for (int i = 0; i < kFrames - 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bytesOf(d.frames[i]), m.video[i]);
        EXPECT_EQ(d.frames[i].getTimeStamp(0), m.times[i]);
        EXPECT_EQ(d.frames[i].getType(), m.types[i]);
        EXPECT_EQ(d.frames[i].getSequence(), i);
    }
    // Table and audio packets must give 0 as well, not an error.
    for (int r : d.results) EXPECT_TRUE(r == 0 || r == STREAM_PARSER_INPUT_READY) << r;
    // 204-byte inputs (a packet and 16 more bytes) work alike.
    Bytes wide;
    for (size_t at = 0; at < m.ts.size(); at += 188) {
        wide.insert(wide.end(), m.ts.begin() + at, m.ts.begin() + at + 188);
        wide.insert(wide.end(), 16, 0xEE);
    }
    // With RTP as the output type the frames come out just as they do for raw frames.
    CStreamDecTs dec2(PACKET_TYPE_TS, PACKET_TYPE_RTP);
    Decoded d2 = feed(dec2, wide, 204);
    ASSERT_EQ(d2.frames.size(), size_t(kFrames - 1));
    EXPECT_EQ(bytesOf(d2.frames[3]), m.video[3]);
}

// Feeds by hand instead of through feed(), to see the state between the ready result and Output.
TEST(TsToFrame, FrameCompletesWithTheNextFramesFirstPacket)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    Muxed m = muxStream(2);
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    std::vector<int> results;
    size_t at = 0;
    int ready = -1;
    for (; at < m.ts.size(); at += 188) {
        CMediaFrame in(188, MEDIA_MEMORY_PACKET);
        in.putBuffer(m.ts.data() + at, 188);
        const int r = dec.Input(in);
        results.push_back(r);
        if (r == STREAM_PARSER_INPUT_READY) {
            ready = static_cast<int>(at / 188);
            // Until the frame is taken every input is refused and changes nothing.
            EXPECT_EQ(dec.Input(in), STREAM_PARSER_FRAME_PENDING);
            // The spelling is that of the logged text and has to match it.
            EXPECT_TRUE(capture.saw("invaild"));
            break;
        }
    }
    ASSERT_GE(ready, 0);
    // The ready packet is the first packet of frame 2: PUSI on the video PID,
    // behind PAT, PMT, the key frame and the audio of frame 1.
    EXPECT_EQ(pidOf(&m.ts[at]), 0x100);
    EXPECT_TRUE(m.ts[at + 1] & 0x40);
    // PAT and PMT and the audio packets gave 0.
    for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i], 0);
    CMediaFrame out;
    // Besides handing out frame 1, this call processes the packet that was held back.
    dec.Output(out);
    EXPECT_EQ(bytesOf(out), m.video[0]);
    // The held packet was put again and began frame 2.
    CMediaFrame empty;
    // Frame 2 has only its first packet so far, so Output leaves the target without a valid frame
    // and logs the reason.
    dec.Output(empty);
    EXPECT_FALSE(empty.valid());
    EXPECT_TRUE(capture.saw("frame not complete."));
    StreamStatis statis;
    // The pattern shows that GetStatis reports 0 without writing to the start of the structure.
    memset(&statis, 0x5A, sizeof(statis));
    EXPECT_EQ(dec.GetStatis(statis), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&statis)[0], 0x5A);
}

TEST(TsToFrame, PrivateFramesCarryTypeCodecAndTime)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    Muxed m = muxStream(7);
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_PRIVATE_FRAME);
    Decoded d = feed(dec, m.ts);
    ASSERT_EQ(d.frames.size(), 6u);
    for (size_t i = 0; i < d.frames.size(); ++i) {
        KxFrameInfo info;
        const Bytes b = bytesOf(d.frames[i]);
        ASSERT_EQ(kxframe_parse(b.data(), static_cast<int>(b.size()), &info), KXFRAME_OK);
        EXPECT_EQ(info.header.type, m.types[i] == 'I' ? KXFRAME_TYPE_I : KXFRAME_TYPE_P);
        EXPECT_EQ(info.header.sequence, i);
        // The private header has only 16 bits for the time, so it is compared with the low part;
        // the full time is checked on the media frame below.
        EXPECT_EQ(info.header.msStamp, m.times[i] & 0xFFFF);
        EXPECT_EQ(Bytes(b.begin() + info.headerLength, b.begin() + info.headerLength + info.bodyLength), m.video[i]);
        // Codec and frame rate are checked for key frames only.
        if (m.types[i] == 'I') {
            EXPECT_EQ(info.encodeCode, 2);
            EXPECT_EQ(info.frameRate, 25);
        }
        EXPECT_EQ(d.frames[i].getTimeStamp(0), m.times[i]);
    }
}

TEST(TsToFrame, H265PrivateFrames)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H265, STMP_TS_KIND_AAC);
    // VPS, then an IDR_W_RADL slice; then TRAIL_R slices (first_slice_segment_in_pic_flag set).
    Bytes idr = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF};
    idr.resize(500, 0x5C);
    Bytes trail = {0, 0, 0, 1, 0x02, 0x01, 0xD0};
    trail.resize(300, 0x3A);
    // Key frames sit at 0 and 3, so i % 3 == 0 serves both as the switch for the tables and as the
    // expected type. The last frame only completes the one before it.
    std::vector<Bytes> frames = {idr, trail, trail, idr, trail};
    Bytes ts;
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes p = pack(info, 0, frames[i], 3600 * i, i % 3 == 0);
        ts.insert(ts.end(), p.begin(), p.end());
    }
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_PRIVATE_FRAME);
    Decoded d = feed(dec, ts);
    ASSERT_EQ(d.frames.size(), frames.size() - 1);
    for (size_t i = 0; i < d.frames.size(); ++i) {
        KxFrameInfo fi;
        const Bytes b = bytesOf(d.frames[i]);
        ASSERT_EQ(kxframe_parse(b.data(), static_cast<int>(b.size()), &fi), KXFRAME_OK);
        const bool key = i % 3 == 0;
        EXPECT_EQ(fi.header.type, key ? KXFRAME_TYPE_I : KXFRAME_TYPE_P) << i;
        if (key) {
            EXPECT_EQ(fi.encodeCode, 12);
        }
        // H.265 gets no delimiter from the packer, so the body is the frame exactly as it went in.
        EXPECT_EQ(Bytes(b.begin() + fi.headerLength, b.begin() + fi.headerLength + fi.bodyLength), frames[i]);
        EXPECT_EQ(d.frames[i].getTimeStamp(0), 40u * i);
    }
}

// Each block uses its own decoder, so that the error state of one case can't affect the next.
TEST(TsToFrame, BadInputGivesErrorsNotCrashes)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    Muxed m = muxStream(3);
    {
        // Shorter than a packet.
        CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
        CMediaFrame in(100, MEDIA_MEMORY_PACKET);
        in.putBuffer(m.ts.data(), 100);
        EXPECT_EQ(dec.Input(in), STREAM_PARSER_FAILED);
        CMediaFrame empty;
        EXPECT_EQ(dec.Input(empty), STREAM_PARSER_FAILED);
    }
    {
        // A broken PES start in the middle of a frame drops the partial frame.
        CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
        Bytes ts = m.ts;
        size_t second = 0;
        int starts = 0;
        for (size_t at = 0; at < ts.size(); at += 188) {
            // The counter goes up only for unit starts on the video PID, because the conditions
            // before it stop the evaluation; second ends up at the first packet of video frame 2.
            if (pidOf(&ts[at]) == 0x100 && (ts[at + 1] & 0x40) && ++starts == 2) second = at;
        }
        ASSERT_GT(second, 0u);
        // Overwrites the first byte of the PES start code, which lies right behind the adaptation
        // field.
        ts[second + 5 + ts[second + 4]] = 0x07;
        Decoded d = feed(dec, ts);
        EXPECT_NE(std::find(d.results.begin(), d.results.end(), STREAM_PARSER_FAILED), d.results.end());
        // The frames that come out are whole frames of the stream.
        for (const CMediaFrame& f : d.frames) {
            const Bytes b = bytesOf(f);
            EXPECT_NE(std::find(m.video.begin(), m.video.end(), b), m.video.end());
        }
    }
    {
        // The PMT moves the first stream to another PID mid-frame.
        CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
        // Eight packets are the PAT, the PMT and six of the key frame, whose 3000 bytes need more
        // than that, so the frame is still open when the new PMT arrives.
        Decoded d = feed(dec, Bytes(m.ts.begin(), m.ts.begin() + 188 * 8));
        Bytes pmt = pmtPacket(0x1001, {{0x1B, 0x300}, {0x0F, 0x101}});
        // The changed PID ends the open frame with an error, as its remaining packets can no
        // longer be matched to it.
        Decoded d2 = feed(dec, pmt);
        ASSERT_EQ(d2.results.size(), 1u);
        EXPECT_EQ(d2.results[0], STREAM_PARSER_FAILED);
        // Packets of the old PID are now unknown and taken without effect.
        Decoded d3 = feed(dec, Bytes(m.ts.begin() + 188 * 8, m.ts.end()));
        // Only frame 0 of this three-frame stream carries tables, so no later PMT brings the old
        // PID back.
        EXPECT_TRUE(d3.frames.empty());
    }
    {
        // AAC as the first stream, H.264 behind it: every frame is refused.
        stmp_ts_program_info info = makeInfo(STMP_TS_KIND_AAC, STMP_TS_KIND_H264);
        Bytes ts;
        for (int i = 0; i < 4; ++i) {
            Bytes p = pack(info, 0, Bytes(300, 0x11), 90 * 40 * i, i == 0);
            ts.insert(ts.end(), p.begin(), p.end());
            p = pack(info, 1, i == 0 ? keyFrame(100) : nal(0x41, 100), 90 * 40 * i, false);
            ts.insert(ts.end(), p.begin(), p.end());
        }
        capture.take();
        CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
        Decoded d = feed(dec, ts);
        EXPECT_TRUE(d.frames.empty());
        EXPECT_NE(std::find(d.results.begin(), d.results.end(), STREAM_PARSER_FAILED), d.results.end());
        EXPECT_TRUE(capture.saw("unsupported encode type, 6."));
    }
    {
        // The frame buffer holds 512 KiB; a larger frame fails, the next one passes.
        stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, 0);
        Bytes ts;
        const Bytes huge = keyFrame(CTs2Frame::FRAME_CAPACITY + 1000);
        const Bytes small1 = nal(0x41, 500, 1);
        const Bytes small2 = nal(0x41, 600, 2);
        const Bytes small3 = nal(0x41, 700, 3);
        // The order matters: small1 must come out before the failure, small2 shows that the
        // decoder has recovered, and small3 is there only to complete small2. The different seeds
        // keep the frames distinguishable.
        for (const Bytes* f : {&small1, &huge, &small2, &small3}) {
            Bytes p = pack(info, 0, *f, 0, f == &small1);
            ts.insert(ts.end(), p.begin(), p.end());
        }
        CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
        Decoded d = feed(dec, ts);
        EXPECT_NE(std::find(d.results.begin(), d.results.end(), STREAM_PARSER_FAILED), d.results.end());
        // Stops the test before d.frames[0] is read if nothing came out.
        ASSERT_GE(d.frames.size(), 1u);
        EXPECT_EQ(bytesOf(d.frames[0]), withAud(small1));
        ASSERT_EQ(d.frames.size(), 2u) << "nothing of the broken frame passes";
        EXPECT_EQ(bytesOf(d.frames[1]), withAud(small2));
    }
}

TEST(TsToFrame, KeyFrameWithLongHeadersBeforeItsSliceIsKept)
{
    // Parameter sets and a long SEI push the IDR slice out of the first packet.
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, 0);
    Bytes key = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x06, 0x05};
    // The slice begins at offset 700, while the first packet holds only 151 bytes of the frame
    // besides the delimiter. The type therefore can't be known from the first packet, and the
    // frame must not be dropped for that.
    key.resize(700, 0x77);
    Bytes idr = nal(0x65, 900);
    key.insert(key.end(), idr.begin(), idr.end());
    std::vector<Bytes> frames = {key, nal(0x41, 300), key, nal(0x41, 400), nal(0x41, 100)};
    Bytes ts;
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes p = pack(info, 0, frames[i], 90 * 40 * i, i % 2 == 0);
        ts.insert(ts.end(), p.begin(), p.end());
    }
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    Decoded d = feed(dec, ts);
    ASSERT_EQ(d.frames.size(), frames.size() - 1);
    // Stops before the last frame, which stays incomplete. That one is also not a key frame
    // although its index is even, so the rule used for the type would not fit it.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(bytesOf(d.frames[i]), withAud(frames[i])) << i;
        EXPECT_EQ(d.frames[i].getType(), i % 2 == 0 ? 'I' : 'P') << i;
    }
}

TEST(TsToFrame, SlicesInPesPacketsOfTheirOwnStayOneFrame)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, 0);
    // first_mb_in_slice 0 (top bit set) starts a picture; 40 (0x3F 0x00...) does not.
    const Bytes first = {0, 0, 1, 0x41, 0x9A, 1, 2, 3, 4, 5};
    const Bytes second = {0, 0, 1, 0x41, 0x02, 0x90, 6, 7, 8, 9};
    // The 3-byte start codes keep the packer from adding delimiters, so only the slice header
    // shows where a picture starts. The six PES packets make three complete frames: the key frame
    // and two pairs. The final piece is there to close the second pair.
    std::vector<Bytes> pieces = {keyFrame(300), first, second, first, second, nal(0x41, 50)};
    Bytes ts;
    for (size_t i = 0; i < pieces.size(); ++i) {
        Bytes p = pack(info, 0, pieces[i], 3600 * i, i == 0);
        ts.insert(ts.end(), p.begin(), p.end());
    }
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    Decoded d = feed(dec, ts);
    ASSERT_EQ(d.frames.size(), 3u);
    Bytes two = first;
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(bytesOf(d.frames[1]), two);
    EXPECT_EQ(bytesOf(d.frames[2]), two);
    // The second pair starts with piece 3, at 3 * 3600 ticks = 120 ms; its other slice came with
    // 160 ms.
    EXPECT_EQ(d.frames[2].getTimeStamp(0), 120u) << "the time of the frame's first PES";
}

// Drives the assembler directly. With the last flag a frame can be completed by its own final
// packet, without waiting for the next frame.
TEST(TsToFrame, LastFlagCompletesTheFrame)
{
    testsupport::SvrLogCapture capture(Korvex::StreamSvr::SVR_LOG_INFO);
    Muxed m = muxStream(3);
    CTs2Frame asm_;
    size_t lastVideo = 0;
    for (size_t at = 0; at < m.ts.size(); at += 188) {
        // Audio of the last frame follows this packet, so the flag is not on the last packet of
        // the stream.
        if (pidOf(&m.ts[at]) == 0x100) lastVideo = at;
    }
    int frames = 0;
    for (size_t at = 0; at < m.ts.size(); at += 188) {
        int r = asm_.inputPacket(&m.ts[at], 188, at == lastVideo);
        // The packet belongs to the next frame and has not been taken. The finished frame must be
        // cleared and the same packet put in again, or its bytes would be missing from the next
        // frame.
        if (r == CTs2Frame::TS_INPUT_BEFORE) {
            ++frames;
            asm_.clearFrame();
            r = asm_.inputPacket(&m.ts[at], 188, at == lastVideo);
        }
        if (r == CTs2Frame::TS_INPUT_COMPLETE) {
            ++frames;
            Bytes got(asm_.frameLength());
            EXPECT_EQ(asm_.copyFrame(got.data(), static_cast<int>(got.size())), asm_.frameLength());
            EXPECT_EQ(got, m.video.back());
            EXPECT_EQ(asm_.frameTime(), m.times.back());
            // A target one byte too small is refused rather than filled in part.
            EXPECT_EQ(asm_.copyFrame(got.data(), static_cast<int>(got.size()) - 1), -1);
        }
    }
    // Two frames end through the start of the next one and the third through the flag. The audio
    // packets after it must not report anything more.
    EXPECT_EQ(frames, 3);

    // A last packet that also starts a frame ends the frame before it first.
    stmp_ts_program_info info = makeInfo(STMP_TS_KIND_H264, 0);
    const Bytes first = keyFrame(900);
    const Bytes tiny = nal(0x41, 60);
    Bytes ts = pack(info, 0, first, 0, true);
    const Bytes tail = pack(info, 0, tiny, 3600, false);
    // The frame must fit in one packet, so that this packet is both a start and the last one.
    ASSERT_EQ(tail.size(), 188u);
    ts.insert(ts.end(), tail.begin(), tail.end());
    CTs2Frame one;
    std::vector<Bytes> got;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const int last = at + 188 == ts.size();
        int r = one.inputPacket(&ts[at], 188, last);
        if (r == CTs2Frame::TS_INPUT_BEFORE) {
            // The data has to be copied before clearFrame, which gives up the finished frame.
            got.emplace_back(one.frameData(), one.frameData() + one.frameLength());
            one.clearFrame();
            // The repeated call passes the flag again; now that the earlier frame is gone, the
            // same packet starts and completes its own frame.
            r = one.inputPacket(&ts[at], 188, last);
        }
        if (r == CTs2Frame::TS_INPUT_COMPLETE) got.emplace_back(one.frameData(), one.frameData() + one.frameLength());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], withAud(first));
    EXPECT_EQ(got[1], withAud(tiny));
}

}  // namespace
