// Transport-stream packing and demultiplexing for one program with at most
// two elementary streams. Every read of a packet stays inside its 188 bytes.
#include "streamsvr_streamparser/stmp_ts.h"

#include <cstdio>
#include <cstring>

#include "infra/byte_reader.h"
#include "infra/byte_writer.h"
#include "stmp_ts_routines.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/stmp_mpeg2_write.h"

namespace {

// Packs frames into 188-byte transport-stream packets and takes such packets apart again. Packing
// checks the request, computes the exact size, optionally writes PAT and PMTs, and then spreads a
// PES header and the frame over packets. Demultiplexing takes one packet per call and learns the
// PMT PID from the PAT and the streams from the PMT, which must arrive in that order, before it
// reports frame starts. A separate routine appends packet payloads to a frame buffer. State
// between calls, such as continuity counters and scan positions, lives in the caller's structures.
const int kPacket = STMP_TS_PACKET_SIZE;
const int kPesHeader = 19;    // start code, stream id, length, flags, PTS and DTS
// 188 less the 4-byte packet header and 8 bytes of adaptation field.
const int kFirstPayload = 176;  // behind the 8-byte adaptation field with the PCR
const int kNextPayload = 182;   // behind a 2-byte adaptation field
const uint16_t kPatPid = 0x0000;
const uint16_t kSdtPid = 0x0011;
const uint16_t kTransportStreamId = 0x0010;
// An H.264 access unit delimiter (type 9) with a 4-byte start code; F0 allows any slice type in
// the picture.
const uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

using Korvex::Ravud::getBe16;
using Korvex::Ravud::putBe32;

// Depends on the numeric order of the kinds: whatever is below STMP_TS_KIND_OTHER gets a video
// stream id in korvex_stmp_TsPack.
bool isVideoKind(int32_t kind) { return kind < STMP_TS_KIND_OTHER; }

uint8_t streamType(int32_t kind)
{
    switch (kind) {
    case STMP_TS_KIND_MPEG4: return 0x10;
    case STMP_TS_KIND_H264: return 0x1B;
    case STMP_TS_KIND_H265: return 0x24;
    case STMP_TS_KIND_MPA: return 0x03;
    case STMP_TS_KIND_AAC: return 0x0F;
    default: return 0x00;
    }
}

int32_t kindOfStreamType(uint8_t type)
{
    switch (type) {
    case 0x02: return STMP_TS_KIND_MPEG2;
    case 0x03: return STMP_TS_KIND_MPA;
    case 0x10: return STMP_TS_KIND_MPEG4;
    case 0x1B: return STMP_TS_KIND_H264;
    // Our own packer writes H.265 with this type; reading it back must work.
    case 0x24: return STMP_TS_KIND_H265;
    // An unknown type still takes one of the two stream slots in readPmt, so its packets are
    // recognised by PID.
    default: return STMP_TS_KIND_OTHER;
    }
}

uint16_t pmtPid(int programIndex) { return static_cast<uint16_t>(0x1000 + programIndex + 1); }

// Two PIDs per program, from 0x100 up: stream 1 of program 1 has 0x103.
uint16_t esPid(int programIndex, int streamIndex) { return static_cast<uint16_t>(0x100 + 2 * programIndex + streamIndex); }

// The program and stream of a pack request, or null when they are out of range.
const stmp_ts_program* checkedProgram(const stmp_ts_pack_param* param, const stmp_ts_program_info* info)
{
    // The order matters: the program index is checked against the count before it is used to reach
    // the stream count.
    if (!param || !info) return nullptr;
    if (info->program_count < 1 || info->program_count > STMP_TS_MAX_PROGRAMS) return nullptr;
    if (param->program_index < 0 || param->program_index >= info->program_count) return nullptr;
    const stmp_ts_program& program = info->programs[param->program_index];
    if (program.stream_count < 1 || program.stream_count > STMP_TS_MAX_STREAMS) return nullptr;
    if (param->stream_index < 0 || param->stream_index >= program.stream_count) return nullptr;
    return &program;
}

// 6 when an access unit delimiter goes in front of the frame, else 0.
int audLength(const stmp_ts_pack_param* param, int32_t kind)
{
    // Five bytes are needed to read the first NAL type. A frame that starts with a 3-byte code, or
    // already with a delimiter, gets none.
    if (kind != STMP_TS_KIND_H264 || !param->data || param->length < 5) return 0;
    const uint8_t* d = param->data;
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return 0;
    return (d[4] & 0x1F) == 9 ? 0 : 6;
}

// Bytes of the packets of one frame, without PSI; -1 when too large.
int64_t framePacketBytes(int64_t aud, int64_t length)
{
    const int64_t total = kPesHeader + aud + length;
    if (total <= kFirstPayload) return kPacket;
    // Adding 24 is the first packet's share (176 - 19 = 157) taken off and 181 added to round up.
    // With a delimiter and 1000 bytes, 1030 / 182 gives 5 further packets, 1128 bytes in all.
    return ((aud + length + 24) / kNextPayload) * kPacket + kPacket;
}

// One PSI section behind pointer_field 0 in a packet of its own.
void writeSection(uint8_t* p, uint16_t pid, int32_t* cc, const uint8_t* section, int length)
{
    // The payload is the pointer field, the section and its 4-byte CRC.
    int at = stmp_ts_write_packet_head(p, pid, true, cc, 1 + length + 4, nullptr);
    p[at++] = 0x00;  // pointer_field
    std::memcpy(p + at, section, static_cast<size_t>(length));
    putBe32(p + at + length, stmp_ts_crc32(section, length));
}

void writePsi(uint8_t* out, const stmp_ts_program_info* info)
{
    // A copy, so that info keeps its counter; korvex_stmp_TsPack advances it once per PSI set.
    // This works because each PSI PID has exactly one packet in a set.
    int32_t cc = info->psi_cc;
    uint8_t section[183];
    // Counts what follows the length field: 5 fixed bytes, 4 per program and the CRC's 4. Two
    // programs give 17.
    const int patLength = 4 * info->program_count + 9;
    int n = 0;
    section[n++] = 0x00;  // table_id
    section[n++] = static_cast<uint8_t>(0xB0 | ((patLength >> 8) & 0x0F));
    section[n++] = static_cast<uint8_t>(patLength);
    section[n++] = static_cast<uint8_t>(kTransportStreamId >> 8);
    section[n++] = static_cast<uint8_t>(kTransportStreamId);
    section[n++] = 0xC1;  // version 0, current
    section[n++] = 0x00;
    section[n++] = 0x00;
    for (int i = 0; i < info->program_count; ++i) {
        // Numbers start at 1 because program number 0 would announce the network PID.
        const int number = i + 1;
        section[n++] = static_cast<uint8_t>(number >> 8);
        section[n++] = static_cast<uint8_t>(number);
        section[n++] = static_cast<uint8_t>(0xE0 | (pmtPid(i) >> 8));
        section[n++] = static_cast<uint8_t>(pmtPid(i));
    }
    writeSection(out, kPatPid, &cc, section, n);
    for (int i = 0; i < info->program_count; ++i) {
        const stmp_ts_program& program = info->programs[i];
        // checkedProgram looks only at the program being packed, while a PMT is written for all of
        // them, so the other counts are bounded here.
        const int streams = program.stream_count < 0 ? 0
                            : program.stream_count > STMP_TS_MAX_STREAMS ? STMP_TS_MAX_STREAMS
                                                                         : program.stream_count;
        // An index outside the streams falls back to the first stream.
        const int pcrIndex = program.pcr_index >= 0 && program.pcr_index < streams ? program.pcr_index : 0;
        const uint16_t pcrPid = esPid(i, pcrIndex);
        // 9 fixed bytes, 5 per stream and the CRC's 4: 23 for two streams.
        const int pmtLength = 5 * streams + 13;
        const int number = i + 1;
        n = 0;
        section[n++] = 0x02;
        section[n++] = static_cast<uint8_t>(0xB0 | ((pmtLength >> 8) & 0x0F));
        section[n++] = static_cast<uint8_t>(pmtLength);
        section[n++] = static_cast<uint8_t>(number >> 8);
        section[n++] = static_cast<uint8_t>(number);
        section[n++] = 0xC1;
        section[n++] = 0x00;
        section[n++] = 0x00;
        section[n++] = static_cast<uint8_t>(0xE0 | (pcrPid >> 8));
        section[n++] = static_cast<uint8_t>(pcrPid);
        section[n++] = 0xF0;  // program_info_length 0
        section[n++] = 0x00;
        for (int s = 0; s < streams; ++s) {
            const uint16_t pid = esPid(i, s);
            section[n++] = streamType(program.streams[s].kind);
            section[n++] = static_cast<uint8_t>(0xE0 | (pid >> 8));
            section[n++] = static_cast<uint8_t>(pid);
            section[n++] = 0xF0;  // ES_info_length 0
            section[n++] = 0x00;
        }
        int32_t pmtCc = info->psi_cc;
        writeSection(out + kPacket * (i + 1), pmtPid(i), &pmtCc, section, n);
    }
}

// Where the payload of a packet begins (4..188), or -1 when it has none.
int payloadOffset(const uint8_t* p)
{
    const int control = (p[3] >> 4) & 0x03;
    if (control == 1) return 4;
    // A field length of 183 gives offset 188, an empty payload, so callers have to check the
    // remaining length before reading.
    if (control == 3 && p[4] < 184) return 5 + p[4];
    return -1;
}

// The section of a PSI packet: its start and the bytes that follow it in the
// packet, or false when the pointer field leads outside the packet.
bool sectionOf(const uint8_t* p, int payload, const uint8_t** section, int* available)
{
    // Reads the byte at payload, which therefore has to be inside the packet; readPat and readPmt
    // are called only after a length check.
    const int start = payload + 1 + p[payload];
    if (start >= kPacket) return false;
    *section = p + start;
    *available = kPacket - start;
    return true;
}

void readPat(stmp_ts_demux* st, const uint8_t* p, int payload)
{
    const uint8_t* s = nullptr;
    int available = 0;
    if (!sectionOf(p, payload, &s, &available) || available < 8 || s[0] != 0x00) return;
    const int sectionLength = ((s[1] & 0x0F) << 8) | s[2];
    // With one program the section length is 13 and end is 12, which leaves room for the single
    // entry at 8. Entries beyond this packet are cut off by the next check.
    int end = 3 + sectionLength - 4;  // before the CRC
    if (end > available) end = available;
    for (int at = 8; at + 4 <= end; at += 4) {
        const int pid = getBe16(s + at + 2) & 0x1FFF;
        // PIDs below 32 are reserved for tables of the standard, so such entries are passed over.
        // The first other entry wins; further programs are ignored.
        if (pid >= 32) {
            st->pmt_pid = pid;
            st->program_count = 1;
            break;
        }
    }
}

// Forgets the open frame of all streams but keeps the clock and PES times. A tail of all ones
// cannot be mistaken for part of a start code.
void resetFrameState(stmp_ts_demux* st)
{
    st->started = 0;
    st->frame_boundary = 0;
    st->frame_start = 0;
    for (int i = 0; i < STMP_TS_MAX_STREAMS; ++i) {
        st->has_picture[i] = 0;
        st->picture_search[i] = 0;
        st->scan_tail[i] = 0xFFFFFFFFu;
    }
}

void readPmt(stmp_ts_demux* st, const uint8_t* p, int payload)
{
    const uint8_t* s = nullptr;
    int available = 0;
    if (!sectionOf(p, payload, &s, &available) || available < 12 || s[0] != 0x02) return;
    const int sectionLength = ((s[1] & 0x0F) << 8) | s[2];
    // The section has to lie completely in this packet, and 13 is the length of a PMT without
    // streams: 9 fixed bytes and the CRC.
    if (3 + sectionLength > available || sectionLength < 13) return;
    const int end = 3 + sectionLength - 4;
    const int programInfo = ((s[10] & 0x0F) << 8) | s[11];
    int32_t kinds[STMP_TS_MAX_STREAMS] = {0, 0};
    int32_t pids[STMP_TS_MAX_STREAMS] = {0, 0};
    int count = 0;
    for (int at = 12 + programInfo; count < STMP_TS_MAX_STREAMS && at + 5 <= end;) {
        kinds[count] = kindOfStreamType(s[at]);
        pids[count] = getBe16(s + at + 1) & 0x1FFF;
        ++count;
        // Steps over the 5 fixed bytes and the stream's descriptors, whose length is in the low 12
        // bits.
        at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4]);
    }
    // Compared before the new values are stored. PMTs are repeated regularly, and an identical one
    // must not disturb a frame in progress.
    bool changed = count != st->stream_count;
    for (int i = 0; i < count; ++i) {
        changed = changed || kinds[i] != st->kinds[i] || pids[i] != st->pids[i];
    }
    st->stream_count = count;
    for (int i = 0; i < STMP_TS_MAX_STREAMS; ++i) {
        st->kinds[i] = kinds[i];
        st->pids[i] = pids[i];
    }
    // Frames of streams that went away must not continue in new ones.
    if (changed) resetFrameState(st);
}

// NAL units met in a run of elementary-stream bytes.
struct NalScan {
    int firstType = -1;         // type of the first NAL unit that starts in the run
    bool pictureStart = false;  // the first slice of a picture starts in the run
    bool picture = false;       // any slice starts in the run
};

// tail holds the bytes before the run (0xFFFFFFFF: none).
uint32_t scanNals(int32_t kind, const uint8_t* es, int n, uint32_t tail, NalScan* out)
{
    // Holds the latest four bytes, so a start code split between packets is still found: if one
    // run ends in 00 00 and the next begins 01 65, the byte 65 is recognised as a NAL header.
    uint32_t w = tail;
    for (int i = 0; i < n; ++i) {
        if ((w & 0xFFFFFF) == 0x000001) {
            if (kind == STMP_TS_KIND_H264) {
                const int type = es[i] & 0x1F;
                if (out->firstType < 0) out->firstType = type;
                if (type >= 1 && type <= 5) {
                    out->picture = true;
                    // first_mb_in_slice 0: the first slice of a picture, not
                    // a further slice in a PES of its own.
                    if (i + 1 >= n || (es[i + 1] & 0x80)) out->pictureStart = true;
                }
            } else {
                const int type = (es[i] >> 1) & 0x3F;
                if (out->firstType < 0) out->firstType = type;
                // In H.265 types 0 to 31 are the slice types; parameter sets and the rest come
                // after them.
                if (type <= 31) {
                    out->picture = true;
                    // first_slice_segment_in_pic_flag; taken as set when the
                    // byte lies in the next packet.
                    if (i + 2 >= n || (es[i + 2] & 0x80)) out->pictureStart = true;
                }
            }
        }
        w = (w << 8) | es[i];
    }
    return w;
}

// NAL units that open an access unit when they follow its last picture.
bool opensAccessUnit(int32_t kind, int type)
{
    // For H.264 these are SEI, parameter sets and the delimiter, then 14 to 18; for H.265 the
    // parameter sets, delimiter, prefix SEI and the reserved or unspecified types that may precede
    // a picture.
    if (kind == STMP_TS_KIND_H264) return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

bool hasNoPesHeader(uint8_t streamId)
{
    // For these stream ids the data follows the length field directly, with no flags or timestamps
    // in between.
    return streamId == 0xBC || streamId == 0xBE || streamId == 0xBF || streamId == 0xF0 || streamId == 0xF1 ||
           streamId == 0xF2 || streamId == 0xF8 || streamId == 0xFF;
}

uint64_t readTimestamp(const uint8_t* p)
{
    // Collects the 33 bits from five bytes, dropping the prefix in the first and the marker bits
    // at the end of the first, third and fifth.
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

}  // namespace

extern "C" {

int32_t korvex_stmp_TsGetPackLen(const stmp_ts_pack_param* param, const stmp_ts_program_info* info)
{
    const stmp_ts_program* program = checkedProgram(param, info);
    if (!program || param->length <= 0) return -1;
    // Must come from the same function as in korvex_stmp_TsPack, or the size would not match the
    // bytes written.
    const int aud = audLength(param, program->streams[param->stream_index].kind);
    int64_t total = framePacketBytes(aud, param->length);
    // One packet for the PAT and one PMT packet per program.
    if (param->with_psi) total += int64_t(kPacket) * (info->program_count + 1);
    // Summed in 64 bits, so that a total beyond the return type is noticed and refused.
    return total > INT32_MAX ? -1 : static_cast<int32_t>(total);
}

int32_t korvex_stmp_TsPack(const stmp_ts_pack_param* param, uint8_t* out, int32_t out_size,
                           stmp_ts_program_info* info)
{
    const stmp_ts_program* checked = checkedProgram(param, info);
    if (!checked || !out || out_size <= 0 || !param->data || param->length <= 0) return -1;
    const int32_t need = korvex_stmp_TsGetPackLen(param, info);
    if (need < 0 || out_size < need) return -1;
    stmp_ts_program& program = info->programs[param->program_index];
    stmp_ts_stream_info& stream = program.streams[param->stream_index];
    uint8_t* p = out;
    if (param->with_psi) {
        writePsi(p, info);
        // Advanced after writing, so the set just written carries the old value; the counter has 4
        // bits.
        info->psi_cc = (info->psi_cc + 1) & 0x0F;
        p += kPacket * (info->program_count + 1);
    }
    const uint16_t pid = esPid(param->program_index, param->stream_index);
    const int aud = audLength(param, stream.kind);
    const int64_t total = kPesHeader + aud + int64_t(param->length);
    // PTS and DTS have 33 bits.
    const uint64_t time = param->time & 0x1FFFFFFFFull;

    uint8_t pes[kPesHeader + 6];
    const int64_t pesLength = 13 + aud + int64_t(param->length);
    // The field has 16 bits; a larger PES gets 0, which stands for an open length. 1000 bytes with
    // a delimiter give 1019.
    const int pesPacketLength = pesLength > 65535 ? 0 : static_cast<int>(pesLength);
    pes[0] = 0x00;
    pes[1] = 0x00;
    pes[2] = 0x01;
    pes[3] = static_cast<uint8_t>((isVideoKind(stream.kind) ? 0xE0 : 0xC0) + 2 * param->program_index +
                                  param->stream_index);
    pes[4] = static_cast<uint8_t>(pesPacketLength >> 8);
    pes[5] = static_cast<uint8_t>(pesPacketLength);
    pes[6] = 0x80;
    pes[7] = 0xC0;  // PTS and DTS
    pes[8] = 10;
    // PTS and DTS carry the same time, since the request holds only one; the prefixes 3 and 1 mark
    // the first and second of a pair.
    stmp_pes_write_time(pes + 9, 0x3, time);
    stmp_pes_write_time(pes + 14, 0x1, time);
    std::memcpy(pes + kPesHeader, kAud, static_cast<size_t>(aud));
    const int head = kPesHeader + aud;

    // First packet: PES header, delimiter and the start of the frame.
    const int first = total <= kFirstPayload ? static_cast<int>(total) : kFirstPayload;
    // Passing the time makes this packet carry the PCR, which is why it holds at most 176 payload
    // bytes.
    int at = stmp_ts_write_packet_head(p, pid, true, &stream.cc, first, &time);
    std::memcpy(p + at, pes, static_cast<size_t>(head));
    std::memcpy(p + at + head, param->data, static_cast<size_t>(first - head));
    p += kPacket;
    // With a delimiter and 1000 bytes, 151 are done here and 849 remain: four packets of 182 and
    // one of 121.
    int64_t done = first - head;
    while (done < param->length) {
        const int64_t left = param->length - done;
        const int n = left > kNextPayload ? kNextPayload : static_cast<int>(left);
        at = stmp_ts_write_packet_head(p, pid, false, &stream.cc, n, nullptr);
        std::memcpy(p + at, param->data + done, static_cast<size_t>(n));
        p += kPacket;
        done += n;
    }
    return static_cast<int32_t>(p - out);
}

// Returns 0 for a packet that was taken in, -1 for a malformed one and -2 for a PID that is
// neither PSI nor a known stream. Elementary packets seen before the PMT therefore give -2.
int32_t korvex_stmp_TsDemux(stmp_ts_demux* st, const uint8_t* p, int32_t size)
{
    if (!st || !p || size != kPacket || p[0] != 0x47) return -1;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool unitStart = (p[1] & 0x40) != 0;
    const int payload = payloadOffset(p);
    const int payloadLength = payload < 0 ? 0 : kPacket - payload;

    if (pid == kPatPid) {
        if (payloadLength >= 8) readPat(st, p, payload);
        st->frame_ready = 0;
        return 0;
    }
    if (st->program_count > 0 && pid == st->pmt_pid) {
        if (payloadLength >= 13) readPmt(st, p, payload);
        st->frame_ready = 0;
        return 0;
    }
    int index = -1;
    for (int i = 0; i < st->stream_count && i < STMP_TS_MAX_STREAMS; ++i) {
        if (st->pids[i] == pid) {
            index = i;
            break;
        }
    }
    if (index < 0) return -2;

    const int control = (p[3] >> 4) & 0x03;
    // The PCR needs the flags byte and its 6 bytes inside the field.
    if ((control & 0x02) && p[4] >= 7 && p[4] <= 183 && (p[5] & 0x10)) {
        const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                              (uint64_t(p[9]) << 1) | (p[10] >> 7);
        // From 90 kHz ticks to milliseconds, the unit of pes_time as well.
        st->last_pcr = base / 90;
    }
    const int32_t kind = st->kinds[index];
    const bool nalKind = kind == STMP_TS_KIND_H264 || kind == STMP_TS_KIND_H265;
    if (unitStart) {
        // Without a payload this points one past the packet; the length test below returns before
        // it is read.
        const uint8_t* pes = p + (payload < 0 ? kPacket : payload);
        if (payloadLength < 3 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "invalid pes header.\n");
            return -1;
        }
        int header = payloadLength;  // a header cut by the packet end leaves no data here
        // Stands in when the PES carries no readable PTS.
        uint64_t time = st->last_pcr;
        if (payloadLength >= 4 && hasNoPesHeader(pes[3])) {
            header = 6;
        } else if (payloadLength >= 9) {
            header = 9 + pes[8];
            if ((pes[7] & 0x80) && pes[8] >= 5 && payloadLength >= 14) time = readTimestamp(pes + 9) / 90;
        }
        if (header > payloadLength) header = payloadLength;
        st->program_index = 0;
        st->stream_index = index;
        st->pes_time[index] = time;
        st->pes_start = 1;
        bool frameStart = false;
        if (nalKind) {
            NalScan scan;
            // Scanned with an empty tail, because a new PES does not continue the bytes of the one
            // before. The tail is kept for the packets that follow.
            st->scan_tail[index] = scanNals(kind, pes + header, payloadLength - header, 0xFFFFFFFFu, &scan);
            // A picture or a unit that opens an access unit starts a frame once
            // the open frame holds a picture; before the first frame, either does.
            const bool opens = scan.pictureStart || (scan.firstType >= 0 && opensAccessUnit(kind, scan.firstType));
            // Parameter sets followed by their picture in a second PES count as one frame: the
            // sets open it, and the picture finds has_picture still 0. The next first slice then
            // finds it set and opens a new frame.
            frameStart = opens && (st->has_picture[index] || !st->started);
            if (frameStart) {
                st->has_picture[index] = scan.picture;
            } else if (scan.picture) {
                st->has_picture[index] = 1;
            }
            // Later packets of this PES are scanned only while the open frame still lacks a
            // picture.
            st->picture_search[index] = !st->has_picture[index];
        } else if (kind == STMP_TS_KIND_MPEG2 || kind == STMP_TS_KIND_MPEG4) {
            frameStart = true;
        }
        st->frame_start = frameStart;
        if (nalKind || kind == STMP_TS_KIND_MPEG2 || kind == STMP_TS_KIND_MPEG4) {
            // Evaluated before started is set, so the very first frame has a start but no
            // boundary, as there is no earlier frame to close.
            st->frame_boundary = frameStart && st->started;
            if (frameStart) st->started = 1;
        }
    } else {
        st->program_index = 0;
        st->stream_index = index;
        st->pes_start = 0;
        st->frame_boundary = 0;
        st->frame_start = 0;
        if (nalKind && st->picture_search[index] && payloadLength > 0) {
            NalScan scan;
            // Continues with the tail of the stream's previous packet, so a start code across the
            // packet border is not lost.
            st->scan_tail[index] = scanNals(kind, p + payload, payloadLength, st->scan_tail[index], &scan);
            if (scan.picture) {
                st->has_picture[index] = 1;
                st->picture_search[index] = 0;
            }
        }
    }
    // Holds from the first video frame start on; a PAT or PMT packet clears it until the next
    // elementary packet.
    if (st->started) st->frame_ready = 1;
    return 0;
}

// Appends one packet's elementary data to the buffer. It does not filter by stream, so the caller
// must pass the packets of a single one; only the SDT is passed over.
int32_t korvex_stmp_TsInputPacket(stmp_ts_frame_buf* fb, const uint8_t* p, int32_t size)
{
    if (!fb || !p || size != kPacket || !fb->buf || fb->capacity <= 0) return -1;
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid == kSdtPid) return 0;
    const int payload = payloadOffset(p);
    if (payload < 0 || payload >= kPacket) {
        fb->skip = 0;
        return 0;
    }
    const uint8_t* data = p + payload;
    int n = kPacket - payload;
    const bool unitStart = (p[1] & 0x40) != 0;
    // A nonzero skip makes this one packet go in whole, PES header included; the flag is cleared
    // afterwards.
    if (fb->skip == 0 && unitStart && n >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] >= 0xC0) {
        // With fewer than 9 bytes the header length is not readable; n + 1 forces the branch
        // below, which drops the packet.
        const int header = n >= 9 ? 9 + data[8] : n + 1;
        if (header > n) {
            fb->skip = 0;
            return 0;
        }
        data += header;
        n -= header;
    }
    fb->skip = 0;
    // Checked before copying, so on -2 the buffer, used and packets are as they were. Subtracting
    // from the capacity avoids an overflow that adding to used could cause.
    if (fb->used < 0 || fb->used > fb->capacity || n > fb->capacity - fb->used) return -2;
    std::memcpy(fb->buf + fb->used, data, static_cast<size_t>(n));
    fb->used += n;
    fb->packets += 1;
    return 0;
}

}  // extern "C"
