// MPEG-4 Visual over RTP: the elementary stream as sent, with the stored
// configuration in front of I frames that come without one.
#include "stmp_nal.h"
#include "stmp_reassembly_util.h"

namespace {

// Position of the next 00 00 01 <code> at or after from, or -1.
int32_t findCode(const uint8_t* p, int32_t len, int32_t from, uint8_t code) {
    // Resuming at pos + 3 steps over the start code just tested, so the loop moves forward each
    // time.
    for (int32_t pos = stmp::findStartCode(p, len, from); pos >= 0; pos = stmp::findStartCode(p, len, pos + 3)) {
        if (pos + 3 < len && p[pos + 3] == code) return pos;
    }
    return -1;
}

constexpr uint8_t kVosCode = 0xB0;
constexpr uint8_t kVopCode = 0xB6;

}  // namespace

extern "C" int32_t korvex_stmp_RtpToMpeg4(stmp_node* head, int32_t count, stmp_video_info* info) {
    if (!head || !info || count <= 0) return -1;
    bool config_in_frame = false;
    bool vop_found = false;
    uint32_t frame_type = STMP_FRAME_UNDECIDED;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        stmp::setPayload(node, 0);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (i == 0) {
            // A configuration is looked for just in the first packet of the frame.
            int32_t vos = findCode(p, len, 0, kVosCode);
            if (vos >= 0) {
                int32_t vop = findCode(p, len, vos + 4, kVopCode);
                // The configuration runs up to the first VOP, or to the packet's end if there is
                // none in it.
                int32_t end = vop >= 0 ? vop : len;
                if (end - vos < STMP_PARAM_SETS_MAX) {
                    std::memcpy(info->param_sets, p + vos, static_cast<size_t>(end - vos));
                    info->param_sets_len = end - vos;
                    config_in_frame = true;
                }
            }
        }
        if (!vop_found) {
            int32_t vop = findCode(p, len, 0, kVopCode);
            if (vop >= 0) {
                vop_found = true;
                // vop_coding_type: the top two bits after the start code; a
                // code at the very end of the packet says nothing.
                if (vop + 4 < len) frame_type = (p[vop + 4] >> 6) == 0 ? STMP_FRAME_I : STMP_FRAME_P;
                else vop_found = false;
            }
        }
    }
    // No picture type was found. A configuration stored above stays in info for later calls.
    if (!vop_found) {
        info->frame_type = STMP_FRAME_UNDECIDED;
        return 0;
    }
    if (frame_type == STMP_FRAME_I && !config_in_frame && info->param_sets_len > 0) {
        int32_t n = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
        std::memcpy(head->ext_hdr, info->param_sets, static_cast<size_t>(n));
        head->ext_hdr_len = n;
    }
    info->frame_type = frame_type;
    // Parses again when a new configuration may have changed the size, or when the size is still
    // unknown. If parsing fails, the previous size stays.
    if (config_in_frame || (info->width == 0 && info->param_sets_len > 0)) {
        int32_t width = 0, height = 0;
        int32_t n = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
        if (stmp_function_table.ParseMpeg4Header(info->param_sets, n, &width, &height, nullptr) == 0) {
            info->width = stmp::clampDimension(width);
            info->height = stmp::clampDimension(height);
        }
    }
    info->progressive = 1;
    return 1;
}
