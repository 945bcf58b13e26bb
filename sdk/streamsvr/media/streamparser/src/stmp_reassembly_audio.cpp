// Audio over RTP: AAC (one access unit per packet) to ADTS, MPEG audio
// without its payload header, and Vorbis packets behind a 2-byte length.
#include <cstdio>

#include "streamsvr/svrlog.h"
#include "stmp_reassembly_util.h"

namespace {

constexpr int32_t kAuHeaderSection = 4;  // AU-headers-length and one 16-bit AU-header
constexpr int32_t kAdtsHeader = 7;
constexpr int32_t kMpaHeader = 4;
constexpr int32_t kVorbisHeader = 6;  // ident, flags and packet count, 16-bit length

int adtsSamplingIndex(int32_t rate) {
    switch (rate) {
        case 96000: return 0;
        case 88200: return 1;
        case 64000: return 2;
        case 48000: return 3;
        case 44100: return 4;
        case 32000: return 5;
        case 24000: return 6;
        case 22050: return 7;
        case 16000: return 8;
        case 12000: return 9;
        case 11025: return 10;
        case 7350: return 12;
        default: return 11;  // 8000 and every rate ADTS cannot name
    }
}

// Sampling rates by frequency index (rows) and version bits (columns:
// MPEG-2.5, reserved, MPEG-2, MPEG-1); 0 is reserved.
const int32_t kMpaRates[3][4] = {
    {11025, 0, 22050, 44100},
    {12000, 0, 24000, 48000},
    {8000, 0, 16000, 32000},
};
const int32_t kMpaRateCodes[] = {0, 4000, 8000, 11025, 16000, 20000, 22050, 32000,
                                 44100, 48000, 96000, 128000, 192000, 64000};

uint8_t mpaRateCode(int32_t rate) {
    for (uint8_t i = 0; i < sizeof(kMpaRateCodes) / sizeof(kMpaRateCodes[0]); ++i) {
        if (kMpaRateCodes[i] == rate) return i;
    }
    return 0;  // 12000 and 24000 have no code
}

}  // namespace

extern "C" {

int32_t korvex_stmp_RtpToAac(stmp_node* head, int32_t count, int32_t sample_rate, int32_t channels) {
    if (!head || count <= 0) return -1;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len < kAuHeaderSection) return -1;
        // Only one 16-bit AU-header (13-bit size, 3-bit index) is understood:
        // several access units, or another header layout, would come out as
        // one malformed ADTS frame.
        if (stmp::getBe16(p) != 16) return -2;
        stmp::setPayload(node, kAuHeaderSection);
        if (i != 0) continue;
        if (len > 10 && p[4] == 0xFF && p[10] == 0xFC) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_DEBUG, "the aac header is exist\n");
            continue;
        }
        int32_t frame_len = (stmp::getBe16(p + 2) >> 3) + kAdtsHeader;
        // The 13-bit ADTS length cannot describe a larger access unit.
        if (frame_len > 0x1FFF) return -1;
        int index = adtsSamplingIndex(sample_rate);
        uint8_t* h = node->ext_hdr;
        h[0] = 0xFF;
        h[1] = 0xF1;
        h[2] = static_cast<uint8_t>((index << 2) | 0x40 | ((channels >> 2) & 1));
        h[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frame_len >> 11));
        h[4] = static_cast<uint8_t>((frame_len >> 3) & 0xFF);
        h[5] = static_cast<uint8_t>(((frame_len & 7) << 5) | 0x1F);
        h[6] = 0xFC;
        node->ext_hdr_len = kAdtsHeader;
    }
    return 1;
}

int32_t korvex_stmp_RtpToMpa(stmp_node* head, int32_t count, stmp_mpa_info* info) {
    if (!head || !info || count <= 0) return -1;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len < kMpaHeader) return -1;
        stmp::setPayload(node, kMpaHeader);
        if (i != 0) continue;
        // The first packet starts with an audio frame header.
        if (len < kMpaHeader + 4) return -1;
        const uint8_t* a = p + kMpaHeader;
        if (a[0] != 0xFF || (a[1] & 0xE0) != 0xE0) continue;  // not at a frame start: nothing learnt
        int version = (a[1] >> 3) & 3;
        int layer_bits = (a[1] >> 1) & 3;
        int rate_index = (a[2] >> 2) & 3;
        if (layer_bits == 0 || rate_index == 3 || kMpaRates[rate_index][version] == 0) return -1;
        info->layer = static_cast<uint8_t>(4 - layer_bits);
        info->sample_rate_code = mpaRateCode(kMpaRates[rate_index][version]);
        info->channels = (a[3] & 0x80) ? 1 : 2;
    }
    return 1;
}

int32_t korvex_stmp_RtpToVorbis(stmp_node* head, int32_t count, int32_t* ident) {
    if (!head || !ident || count <= 0) return -1;
    int32_t total = 0;
    stmp_node* node = head;
    for (int32_t i = 0; i < count; ++i, node = node->next) {
        if (!node || !node->rtp_payload) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "warn node or rtp is null\n");
            break;
        }
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = node->rtp_payload_len;
        if (len <= 5) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "rtp_len:%d is too small\n", len);
            return -1;
        }
        int32_t packet_ident = (p[0] << 16) | (p[1] << 8) | p[2];
        int data_type = (p[3] >> 4) & 3;
        int packets = p[3] & 0x0F;
        if (data_type == 3) return -1;
        if (data_type == 0 && packet_ident != *ident) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "identify not match\n");
            return -1;
        }
        if (data_type == 1) *ident = packet_ident;
        if (packets > 1) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "not support this vorbis packed type,pkts:%d\n", packets);
            return -1;
        }
        stmp::setPayload(node, kVorbisHeader);
        total += node->payload_len;
        // The length prefix holds 16 bits; a longer packet cannot be described.
        if (total > 0xFFFF) return -1;
    }
    head->ext_hdr[0] = static_cast<uint8_t>(total & 0xFF);
    head->ext_hdr[1] = static_cast<uint8_t>(total >> 8);
    head->ext_hdr_len = 2;
    return 1;
}

}  // extern "C"
