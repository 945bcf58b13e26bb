// MPEG-2 video analyser: picture size, frame rate and frame letter from the
// sequence and picture headers of an elementary-stream buffer.
#include <cstdint>

#include "infra/bit_reader.h"
#include "stmp_nal.h"
#include "stmp_routines.h"

namespace {

int32_t frameRate(uint32_t code) {
    switch (code) {
        case 0: return 0;
        case 1:
        case 2: return 24;
        case 4:
        case 5: return 30;
        case 6: return 50;
        case 7:
        case 8: return 60;
        default: return 25;
    }
}

}  // namespace

extern "C" int32_t stmp_es_mpeg2_analyse(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                                         int32_t* frame_rate, int32_t* frame_letter) {
    if (!buf || !width || !height || !frame_rate || !frame_letter || len <= 4) return -1;
    for (int32_t pos = 0; (pos = stmp::findStartCode(buf, len, pos)) >= 0;) {
        if (pos + 3 >= len) break;
        uint8_t code = buf[pos + 3];
        int32_t body = pos + 4;
        Korvex::Ravud::CBitReader br(buf + body, static_cast<size_t>(len - body));
        if (code == 0xB3) {  // sequence header
            uint32_t w = br.bits(12);
            uint32_t h = br.bits(12);
            br.skip(4);  // aspect_ratio_information
            uint32_t rate_code = br.bits(4);
            br.skip(18 + 1 + 10 + 1);  // bit_rate, marker, vbv_buffer_size, constrained flag
            if (br.flag()) br.skip(64 * 8);  // intra_quantiser_matrix
            if (br.flag()) br.skip(64 * 8);  // non_intra_quantiser_matrix
            if (!br.overrun()) {
                *width = static_cast<int32_t>(w);
                *height = static_cast<int32_t>(h);
                *frame_rate = frameRate(rate_code);
                *frame_letter = 'I';
                // The matrices are not byte aligned; go on behind them.
                pos = body + static_cast<int32_t>((br.position() + 7) / 8);
                continue;
            }
        } else if (code == 0x00) {  // picture header
            br.skip(10);            // temporal_reference
            uint32_t type = br.bits(3);
            if (!br.overrun()) *frame_letter = type == 1 ? 'I' : type == 3 ? 'B' : 'P';
        }
        // Extensions, GOP, user data and slices: on to the next start code.
        pos = body;
    }
    return 0;
}
