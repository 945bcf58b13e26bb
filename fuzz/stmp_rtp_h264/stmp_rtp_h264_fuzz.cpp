// H.264 reassembly over a run of frames: the first byte picks the SVC flag
// and whether the stream starts with stored parameter sets.
#include "../stmp_rtp_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    int32_t svc = data[0] & 1;
    stmp_video_info info{};
    if (data[0] & 2) {
        static const uint8_t kSets[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xF4, 0x0A, 0x0F, 0xC8,
                                        0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
        std::memcpy(info.param_sets, kSets, sizeof(kSets));
        info.param_sets_len = sizeof(kSets);
    }
    stmp_fuzz::Frames frames;
    frames.run(data + 1, size - 1, [&](stmp_node* head, int32_t count) {
        return stmp_function_table.RtpToH264(head, count, &info, svc);
    });
    if (info.param_sets_len < 0 || info.param_sets_len > STMP_PARAM_SETS_MAX) __builtin_trap();
    return 0;
}
