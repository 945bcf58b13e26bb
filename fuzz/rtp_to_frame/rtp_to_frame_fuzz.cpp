// The RTP decoder on a run of packets, for every encode type: byte 0 picks
// the encode type, byte 1 the destination, drop on loss and interleaving;
// then each packet is a 16-bit big-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../svr_quiet_log.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/streamdec_rtp.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 18)) return 0;
    QuietSvrLog();
    static const int kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16, 17, 13};
    static const int kDestinations[] = {PACKET_TYPE_PRIVATE_FRAME, PACKET_TYPE_RAW_FRAME, PACKET_TYPE_RTP};
    const int type = kTypes[data[0] % 16];
    CStreamDecRtp dec(PACKET_TYPE_RTP, kDestinations[(data[1] & 3) % 3]);
    RtpDecodeParam p = {};
    p.encodeType = type;
    p.payloadType = 96;
    p.encodeCode = 2;
    p.video.frameRate = 25;
    p.video.clockRate = 90000;
    p.audio.trackCount = 1;
    p.audio.trackIndex = static_cast<uint8_t>(data[1] >> 5);  // 0..7, out of range too
    p.audio.pairs[0].channels = 2;
    p.audio.pairs[0].sampleRateCode = static_cast<uint8_t>(data[0] >> 4);
    p.dropOnLoss = (data[1] & 4) != 0;
    dec.SetParam(p);
    const bool interleaved = (data[1] & 8) != 0;
    // Every packet stays alive until the decoder is gone.
    std::vector<CMediaFrame> packets;
    packets.reserve(size / 2);
    for (size_t at = 2; at + 2 <= size;) {
        size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        CMediaFrame in(static_cast<int>(n) + 4, MEDIA_MEMORY_PACKET);
        if (interleaved) {
            const uint8_t prefix[4] = {'$', 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            in.putBuffer(prefix, 4);
        }
        in.putBuffer(data + at, static_cast<int>(n));
        at += n;
        packets.push_back(in);
        const int r = dec.Input(packets.back());
        if (r == STREAM_PARSER_INPUT_READY) {
            for (int k = 0; k < 4096; ++k) {
                CMediaFrame out;
                dec.Output(out);
                if (!out.valid()) break;
                if (out.getBuffer() == nullptr) __builtin_trap();
            }
        } else if (r != STREAM_PARSER_TAKEN && r != STREAM_PARSER_FAILED) {
            __builtin_trap();
        }
    }
    StreamStatis s = {};
    dec.GetStatis(s);
    return 0;
}
