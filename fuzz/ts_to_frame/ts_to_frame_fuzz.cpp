// TS-to-frame decoders (raw and private frames) on a run of 188-byte
// packets. A packet whose first byte is not the sync byte is given to the
// decoders cut to that byte's value (a truncated packet), then whole with
// the sync byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamdec_ts.h"

using namespace Korvex::StreamSvr;

namespace {

// One input frame for every packet: each Output follows its Input at once,
// so the decoder holds no packet when the bytes change.
void put(CStreamDecTs& dec, CMediaFrame& in, const uint8_t* bytes, int length)
{
    in.resize(length);
    memcpy(in.getBuffer(), bytes, static_cast<size_t>(length));
    const int r = dec.Input(in);
    if (r == STREAM_PARSER_INPUT_READY) {
        CMediaFrame out;
        dec.Output(out);
        if (out.valid() && out.size() == 0) __builtin_trap();
    } else if (r != STREAM_PARSER_TAKEN && r != STREAM_PARSER_FAILED) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    static bool quiet = [] {
        CSvrLog::instance()->setConsoleOutput(false);
        return true;
    }();
    (void)quiet;
    CStreamDecTs raw(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    CStreamDecTs wrapped(PACKET_TYPE_TS, PACKET_TYPE_PRIVATE_FRAME);
    uint8_t packet[204];
    CMediaFrame in(sizeof(packet), MEDIA_MEMORY_PACKET);
    for (size_t at = 0; at < size; at += 188) {
        const size_t n = size - at < 188 ? size - at : 188;
        memset(packet, 0xFF, sizeof(packet));
        memcpy(packet, data + at, n);
        if (packet[0] != 0x47) {
            put(raw, in, packet, packet[0] % 188);
            packet[0] = 0x47;
        }
        put(raw, in, packet, 188);
        put(wrapped, in, packet, n == 188 ? 204 : 188);
    }
    return 0;
}
