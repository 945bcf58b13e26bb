// Audio and plain reassembly: the first byte picks the routine (AAC, MPEG
// audio, Vorbis, assist frame, plain payloads) and the AAC rate and channels.
#include "../stmp_rtp_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    static const int32_t kRates[] = {8000, 16000, 44100, 48000, 7350, 96000, 22050, 12345};
    const stmp_function_table_t& t = stmp_function_table;
    int which = data[0] % 5;
    int32_t rate = kRates[(data[0] >> 3) & 7];
    int32_t channels = (data[0] >> 6) + 1;
    stmp_mpa_info mpa{};
    int32_t ident = 0;
    uint8_t kind = 255;
    stmp_fuzz::Frames frames;
    frames.run(data + 1, size - 1, [&](stmp_node* head, int32_t count) {
        switch (which) {
            case 0: return t.RtpToAac(head, count, rate, channels);
            case 1: return t.RtpToMpa(head, count, &mpa);
            case 2: return t.RtpToVorbis(head, count, &ident);
            case 3: return t.RtpToAssistFrame(head, count, &kind);
            default: return t.RtpToFrame(head, count, nullptr);
        }
    });
    return 0;
}
