// JPEG reassembly: the first byte gives the length of a received header
// extension that follows it and goes with every frame's first packet.
#include "../stmp_rtp_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    size_t ext_len = data[0];
    if (ext_len > size - 1) ext_len = size - 1;
    const uint8_t* ext = data + 1;
    stmp_video_info info{};
    stmp_fuzz::Frames frames;
    frames.setExtension(ext, static_cast<int32_t>(ext_len));
    frames.run(data + 1 + ext_len, size - 1 - ext_len, [&](stmp_node* head, int32_t count) {
        return stmp_function_table.RtpToJpeg(head, count, &info);
    });
    return 0;
}
