// MPEG-4 Visual configuration reader (visual object sequence up to the video
// object layer) and the elementary-stream analysers built on it.
#include <cstdint>

#include "infra/bit_reader.h"
#include "stmp_nal.h"
#include "stmp_routines.h"

namespace {

enum : uint32_t {
    kVosStart = 0x000001B0,
    kVosEnd = 0x000001B1,
    kUserData = 0x000001B2,
    kGov = 0x000001B3,
    kVisualObject = 0x000001B5,
    kVop = 0x000001B6,
};

enum Outcome { kContinue, kFound, kFailed };

// The visual object header after its start code.
bool readVisualObject(Korvex::Ravud::CBitReader& br) {
    if (br.flag()) br.skip(7);  // is_visual_object_identifier: verid, priority
    if (br.bits(4) != 1) return false;  // only video objects
    if (br.flag()) {                    // video_signal_type
        br.skip(4);                     // video_format, video_range
        if (br.flag()) br.skip(24);     // colour primaries, transfer, matrix
    }
    return !br.overrun();
}

// The video object layer after its start code.
Outcome readVol(Korvex::Ravud::CBitReader& br, int32_t* width, int32_t* height, int32_t* resolution_out) {
    br.skip(1);  // random_accessible_vol
    br.skip(8);  // video_object_type_indication
    uint32_t verid = 1;
    if (br.flag()) {  // is_object_layer_identifier
        verid = br.bits(4);
        br.skip(3);  // priority
    }
    if (br.bits(4) == 15) br.skip(16);  // aspect_ratio_info, extended par
    if (br.flag()) {                    // vol_control_parameters
        br.skip(2);                     // chroma_format
        br.skip(1);                     // low_delay
        if (br.flag()) br.skip(79);     // vbv_parameters
    }
    uint32_t shape = br.bits(2);
    if (shape == 3 && verid != 1) br.skip(4);  // video_object_layer_shape_extension
    br.skip(1);                                // marker
    int32_t resolution = static_cast<int32_t>(br.bits(16));
    br.skip(1);       // marker
    if (br.flag()) {  // fixed_vop_rate
        int bits = 0;
        for (int32_t v = resolution - 1; v > 0; v >>= 1) ++bits;
        br.skip(bits < 1 ? 1 : bits);  // fixed_vop_time_increment
    }
    if (br.overrun()) return kFailed;
    if (shape == 1 || shape == 3) return kFailed;
    if (shape == 2) return kContinue;  // binary only: no size here
    br.skip(1);
    int32_t w = static_cast<int32_t>(br.bits(13));
    br.skip(1);
    int32_t h = static_cast<int32_t>(br.bits(13));
    if (br.overrun()) return kFailed;
    *width = w;
    *height = h;
    if (resolution_out) *resolution_out = resolution;
    return kFound;
}

}  // namespace

extern "C" {

int32_t korvex_stmp_ParseMpeg4Header(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                                     int32_t* vop_time_increment_resolution) {
    if (!buf || len <= 0 || !width || !height) return -1;
    Korvex::Ravud::CBitReader br(buf, static_cast<size_t>(len));
    while (true) {
        br.alignToByte();
        if (br.overrun() || br.bitsLeft() < 32) return -1;
        uint32_t code = br.peek(32);
        if (code == kVop) return -1;
        if (code >= 0x00000120 && code <= 0x0000012F) {
            br.skip(32);
            Outcome o = readVol(br, width, height, vop_time_increment_resolution);
            if (o == kFound) return 0;
            if (o == kFailed) return -1;
            continue;
        }
        if (code == kVisualObject) {
            br.skip(32);
            if (!readVisualObject(br)) return -1;
        } else if (code == kVosStart) {
            br.skip(40);  // with profile_and_level_indication
        } else if (code == kGov) {
            br.skip(52);  // with time_code, closed_gov, broken_link
        } else if (code == kUserData) {
            br.skip(48);
        } else {
            // Video object start codes, the sequence end and anything else.
            br.skip(32);
        }
    }
}

int32_t stmp_es_mpeg4_frame_letter(const uint8_t* buf, int32_t len) {
    if (!buf || len <= 0) return 'P';
    for (int32_t pos = 0; (pos = stmp::findStartCode(buf, len, pos)) >= 0; pos += 3) {
        if (pos + 3 < len && buf[pos + 3] == 0xB6) {
            if (pos + 4 >= len) return 'P';
            return buf[pos + 4] < 64 ? 'I' : 'P';  // vop_coding_type 0
        }
    }
    return 'P';
}

int32_t stmp_es_mpeg4_size(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                           int32_t* vop_time_increment_resolution) {
    if (!buf || len <= 64) return -1;
    for (int32_t pos = 0; (pos = stmp::findStartCode(buf, len, pos)) >= 0; pos += 3) {
        if (pos + 3 < len && buf[pos + 3] == 0xB0) {
            return stmp_function_table.ParseMpeg4Header(buf + pos, len - pos, width, height,
                                                        vop_time_increment_resolution);
        }
    }
    return -1;
}

}  // extern "C"
