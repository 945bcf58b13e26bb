// Vorbis packed configuration (as carried in the SDP) to the decoder
// configuration: each header behind its own 16-bit length.
#include <cstdio>
#include <cstring>

#include "infra/bit_reader.h"
#include "stmp_routines.h"
#include "streamsvr/svrlog.h"

namespace {

uint8_t* putHeader(uint8_t* out, const uint8_t* data, uint32_t len) {
    out[0] = static_cast<uint8_t>(len & 0xFF);
    out[1] = static_cast<uint8_t>(len >> 8);
    std::memcpy(out + 2, data, len);
    return out + 2 + len;
}

}  // namespace

extern "C" int32_t korvex_stmp_VorbisAnalyse(const uint8_t* buf, int32_t len, stmp_vorbis_config* out) {
    if (!buf || !out || len < 1 || len > STMP_VORBIS_CONFIG_MAX || len <= 8) return -1;
    Korvex::Ravud::CBitReader br(buf, static_cast<size_t>(len));
    if (br.bits(32) == 0) return -1;  // number of packed headers
    uint32_t ident = br.bits(24);
    uint32_t length = br.bits(16);
    // Header lengths are single bytes here (no lacing).
    uint32_t count = br.bits(8);
    uint32_t ident_len = br.bits(8);
    uint32_t comment_len = count >= 2 ? br.bits(8) : 0;
    uint32_t start = static_cast<uint32_t>(br.position() / 8);
    uint32_t total = static_cast<uint32_t>(len) - start;  // all three headers
    // The length covers either the whole configuration or, as RFC 5215
    // senders write it, the packed headers alone.
    if (length != static_cast<uint32_t>(len) && (br.overrun() || length != total)) {
        SVR_ERR("korvex_stmp_VorbisAnalyse fail length:%u buf_len:%u\n", length, static_cast<unsigned>(len));
        return -1;
    }
    if (br.overrun() || ident_len == 0) return -1;
    if (ident_len + comment_len > total || total > STMP_VORBIS_CONFIG_MAX - 6) return -1;
    uint32_t setup_len = total - ident_len - comment_len;
    const uint8_t* headers = buf + start;
    uint8_t* p = putHeader(out->config, headers, ident_len);
    if (comment_len) p = putHeader(p, headers + ident_len, comment_len);
    p = putHeader(p, headers + ident_len + comment_len, setup_len);
    out->ident = ident;
    out->config_len = static_cast<int16_t>(p - out->config);
    return 0;
}
