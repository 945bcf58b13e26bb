// The frame encoder on one frame: byte 0 picks the encode type, byte 1 the
// destination (RTP, TS, PS, TS over RTP), the frame type letter and the
// output mode; the rest is the frame (private or elementary).
#include <cstddef>
#include <cstdint>

#include "../svr_quiet_log.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/streamenc.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 20)) return 0;
    QuietSvrLog();
    static const int kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16, 17, 10};
    static const int kDestinations[] = {PACKET_TYPE_RTP, PACKET_TYPE_TS, PACKET_TYPE_PS, PACKET_TYPE_TS_OVER_RTP};
    static const int kLetters[] = {'I', 'P', 'A', 'J', 1, 2, 'M', 'W'};
    const int type = kTypes[data[0] & 15];
    const int dst = kDestinations[data[1] & 3];
    const int letter = kLetters[(data[1] >> 2) & 7];
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, dst);
    const uint32_t flags = (data[0] >> 4) & 3;
    const uint8_t ext[16] = {0xAB, 0xAC, 0, 3};
    enc.SetParam(CRtpSendState(type, 96, 1, 0, 7, (data[0] & 0x40) ? 44100 : 90000, flags, 16, ext));
    enc.SetParam(TsMuxParam{(data[0] & 0x80) ? -1 : type, RTP_ENCODE_AAC, 7});
    enc.SetParam(PsMuxParam{type, RTP_ENCODE_AAC, (data[1] & 0x80) ? 100 : 8000, 2000000});
    enc.SetParam(PacketOutputParam{(data[1] >> 5) & 1, '$', 2, static_cast<uint8_t>((data[1] >> 6) & 1), 1460});
    CMediaFrame in(static_cast<int>(size - 2), MEDIA_MEMORY_PACKET);
    in.putBuffer(data + 2, static_cast<int>(size - 2));
    in.setType(letter);
    in.setTimeStamp(40, 0);
    if (enc.Input(in) == STREAM_PARSER_INPUT_READY) {
        for (int k = 0; k < 100000; ++k) {
            CMediaFrame out;
            enc.Output(out);
            if (!out.valid()) break;
            if (out.size() == 0) __builtin_trap();
        }
    }
    return 0;
}
