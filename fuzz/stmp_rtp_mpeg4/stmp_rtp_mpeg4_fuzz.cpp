// MPEG-4 Visual reassembly over a run of frames.
#include "../stmp_rtp_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    stmp_video_info info{};
    stmp_fuzz::Frames frames;
    frames.run(data, size, [&](stmp_node* head, int32_t count) {
        return stmp_function_table.RtpToMpeg4(head, count, &info);
    });
    return 0;
}
