// One frame as one MPEG-2 program-stream pack: pack header, system header,
// stream map and the PES packets of the frame. Every pack can start a
// stream. The field writers are the ones the TS packer uses.
#include <cstring>

#include "stmp_routines.h"
#include "streamsvr_streamparser/stmp_mpeg2_write.h"
#include "streamsvr_streamparser/stmp_ps.h"

namespace {

// Holds only while the video kinds are numbered below STMP_TS_KIND_OTHER; that value and those
// above it count as audio.
bool isVideo(int32_t kind) { return kind < STMP_TS_KIND_OTHER; }

// The index is the stream's place in the whole program, not among its own type: video at 0 and
// audio at 1 give 0xE0 and 0xC1.
uint8_t streamId(int32_t kind, int32_t index)
{
    return static_cast<uint8_t>((isVideo(kind) ? 0xE0 : 0xC0) + index);
}

// The stream_type of the map; H.265 and AAC as the TS packer writes them.
uint8_t psStreamType(int32_t kind)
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

// Append cursor over the caller's buffer. The bytes before used are finished and already handed to
// the callback, so a piece must be complete before it is delivered.
struct Writer {
    uint8_t* out;
    int32_t size;
    int32_t used;
    const stmp_ps_pack_param* param;

    // Appends n bytes and hands them to the callback; false when they do not fit.
    bool put(const uint8_t* bytes, int32_t n)
    {
        // Compares with the space left instead of adding n to used, so the sum cannot overflow.
        if (n > size - used) return false;
        std::memcpy(out + used, bytes, static_cast<size_t>(n));
        deliver(used, n);
        used += n;
        return true;
    }
    void deliver(int32_t at, int32_t n)
    {
        if (param->piece_proc != nullptr) param->piece_proc(out + at, n, param->user);
    }
};

}  // namespace

// Returns the number of bytes written, or -1. The callback runs while the pack is being built, so
// when the buffer runs out at a later piece, the earlier ones have already been delivered.
extern "C" int32_t korvex_stmp_PsPack(const stmp_ps_pack_param* param, uint8_t* out, int32_t out_size,
                                      const stmp_ps_program_info* info)
{
    if (!param || !out || out_size <= 0 || !info || !param->data || param->length <= 0) return -1;
    // The upper limit also sizes the map array below, which has room for STMP_PS_MAX_STREAMS
    // entries.
    if (info->program_count != 1 || info->stream_count < 1 || info->stream_count > STMP_PS_MAX_STREAMS) return -1;
    if (param->stream_index < 0 || param->stream_index >= info->stream_count) return -1;
    // The rate is a 22-bit field; the pack header spreads it over 8, 8 and 6 bits and ends with
    // two marker bits.
    const uint32_t rate = static_cast<uint32_t>(info->mux_rate) & 0x3FFFFF;
    Writer w = {out, out_size, 0, param};

    uint8_t pack[STMP_PS_PACK_HEADER] = {0x00, 0x00, 0x01, 0xBA};
    stmp_ps_write_scr(pack + 4, param->time);
    pack[10] = static_cast<uint8_t>(rate >> 14);
    pack[11] = static_cast<uint8_t>(rate >> 6);
    pack[12] = static_cast<uint8_t>((rate << 2) | 0x03);
    // Five reserved bits set and a stuffing length of 0, so the next header follows directly.
    pack[13] = 0xF8;
    if (!w.put(pack, sizeof(pack))) return -1;

    int32_t audio = 0;
    int32_t video = 0;
    for (int32_t i = 0; i < info->stream_count; ++i) {
        if (isVideo(info->kinds[i])) {
            ++video;
        } else {
            ++audio;
        }
    }
    // The length 0x000C counts the 12 bytes behind the length field: six of rate, bounds and
    // flags, then two stream entries of three bytes.
    const uint8_t system[STMP_PS_SYSTEM_HEADER] = {
        0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C,
        static_cast<uint8_t>(0x80 | (rate >> 15)), static_cast<uint8_t>(rate >> 7),
        static_cast<uint8_t>((rate << 1) | 0x01),
        static_cast<uint8_t>(audio << 2),
        static_cast<uint8_t>(0xE0 | video),
        0xFF,
        0xB8, 0xC0, 0x40,  // all audio streams: buffer bound 64 x 128 bytes
        0xB9, 0xE2, 0x00,  // all video streams: buffer bound 512 x 1024 bytes
    };
    if (!w.put(system, sizeof(system))) return -1;

    // The map; its length counts everything after the length field, CRC included.
    uint8_t map[16 + 4 * STMP_PS_MAX_STREAMS] = {0x00, 0x00, 0x01, 0xBC};
    // Four bytes per stream: type, id and an empty descriptor length. Two streams give entries =
    // 8, mapLength = 24 and a length field of 18.
    const int32_t entries = 4 * info->stream_count;
    const int32_t mapLength = 16 + entries;
    map[4] = static_cast<uint8_t>((mapLength - 6) >> 8);
    map[5] = static_cast<uint8_t>(mapLength - 6);
    map[6] = 0xE0;
    map[7] = 0xFF;
    map[8] = 0;
    map[9] = 0;
    map[10] = static_cast<uint8_t>(entries >> 8);
    map[11] = static_cast<uint8_t>(entries);
    for (int32_t i = 0; i < info->stream_count; ++i) {
        uint8_t* e = map + 12 + 4 * i;
        e[0] = psStreamType(info->kinds[i]);
        e[1] = streamId(info->kinds[i], i);
        e[2] = 0;
        e[3] = 0;
    }
    // Runs over everything written so far, start code included, so it has to come after the last
    // entry.
    const uint32_t crc = stmp_ts_crc32(map, 12 + entries);
    uint8_t* c = map + 12 + entries;
    c[0] = static_cast<uint8_t>(crc >> 24);
    c[1] = static_cast<uint8_t>(crc >> 16);
    c[2] = static_cast<uint8_t>(crc >> 8);
    c[3] = static_cast<uint8_t>(crc);
    if (!w.put(map, mapLength)) return -1;

    // A zero or negative limit ends up at the minimum, which also keeps the loop below advancing.
    int32_t piece = param->max_pes_payload;
    if (piece < STMP_PS_PES_MIN) piece = STMP_PS_PES_MIN;
    if (piece > STMP_PS_PES_MAX) piece = STMP_PS_PES_MAX;
    // Same function and index as in the map, so the PES packets carry the id the map announces.
    const uint8_t id = streamId(info->kinds[param->stream_index], param->stream_index);
    for (int32_t at = 0; at < param->length; at += piece) {
        const int32_t n = param->length - at < piece ? param->length - at : piece;
        // The packet is built in place, without put, so the room for header and data is checked
        // before the first byte is written.
        if (STMP_PS_PES_HEADER + n > w.size - w.used) return -1;
        uint8_t* h = w.out + w.used;
        // Three bytes of flags and header length plus ten of time stamps follow the length field,
        // hence 13 on top of the data.
        const int32_t pesLength = n + 13;
        h[0] = 0x00;
        h[1] = 0x00;
        h[2] = 0x01;
        h[3] = id;
        h[4] = static_cast<uint8_t>(pesLength > 0xFFFF ? 0 : pesLength >> 8);
        h[5] = static_cast<uint8_t>(pesLength > 0xFFFF ? 0 : pesLength);
        h[6] = 0x80;
        h[7] = 0xC0;
        h[8] = 10;
        // Each piece of the frame repeats the same time, as PTS and as DTS.
        stmp_pes_write_time(h + 9, STMP_PES_PTS, param->time);
        stmp_pes_write_time(h + 14, STMP_PES_DTS, param->time);
        std::memcpy(h + STMP_PS_PES_HEADER, param->data + at, static_cast<size_t>(n));
        w.deliver(w.used, STMP_PS_PES_HEADER + n);
        w.used += STMP_PS_PES_HEADER + n;
    }
    return w.used;
}
