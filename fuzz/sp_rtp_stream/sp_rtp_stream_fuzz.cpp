// Input: one byte choosing the video encode type and one the audio encode
// type, one byte of flags (bit 0 discard frames after a loss), then packets,
// each behind a 2-byte big-endian length. Video uses payload type 96, audio
// 97.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_frame_check.h"
#include "../sp_quiet_log.h"
#include "streamparser/rtp_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1u << 20)) {
        return 0;
    }
    static const int kTypes[] = {1, 2, 3, 4, 7, 14, 22, 26, 31, 48, 99};
    const int count = sizeof(kTypes) / sizeof(kTypes[0]);
    CRTPStream parser;
    parser.SetParam("rtp_payload_type", 96);
    parser.SetParam("rtp_encode_type", kTypes[data[0] % count]);
    parser.SetParam("rtp_audio_payload_type", 97);
    parser.SetParam("rtp_audio_encode_type", kTypes[data[1] % count]);
    parser.SetParam("rtp_audio_sample", (data[2] & 2) ? 44100 : 0);
    parser.SetParam("rtp_audio_channels", data[2] >> 4);
    parser.SetParam("rtp_discard_flag", data[2] & 1);
    CLogicData input;
    if (input.Init(0) != 0) {
        abort();
    }
    CFrameCheck check;
    for (size_t at = 3; at + 2 <= size;) {
        size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        std::vector<uint8_t> packet(data + at, data + at + n);
        at += n;
        // An empty block is refused by the input and would leave the last
        // packet in place; a caller never hands one over.
        if (n == 0) {
            continue;
        }
        if (input.Attach(packet.data(), static_cast<int32_t>(n)) != 0) {
            abort();
        }
        parser.ParseData(&input, &check);
        // Nothing carries over from one packet to the next.
        if (input.KeptSize() != 0) {
            abort();
        }
    }
    return 0;
}
