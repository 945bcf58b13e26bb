// TS demultiplexer and frame-buffer append on a run of 188-byte packets. A
// packet whose first byte is not the sync byte gets one (the demultiplexer
// must also refuse it as it came), so the fuzzer reaches the packet bodies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streamsvr_streamparser/stmp_ts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const stmp_function_table_t& t = stmp_function_table;
    stmp_ts_demux st;
    memset(&st, 0, sizeof(st));
    static uint8_t storage[8192];
    stmp_ts_frame_buf fb = {storage, sizeof(storage), 0, 0, 0};
    uint8_t packet[189];
    for (size_t at = 0; at < size; at += 188) {
        const size_t n = size - at < 188 ? size - at : 188;
        memset(packet, 0xFF, sizeof(packet));
        memcpy(packet, data + at, n);
        if (packet[0] != 0x47) {
            if (t.TsDemux(&st, packet, 188) != -1) __builtin_trap();
            packet[0] = 0x47;
        }
        t.TsDemux(&st, packet, static_cast<int32_t>(n));
        const int32_t r = t.TsDemux(&st, packet, 188);
        if (r == 0 && st.frame_ready && t.TsInputPacket(&fb, packet, 188) == -2) fb.used = 0;
        t.TsInputPacket(&fb, packet, 189);
        if (st.stream_count < 0 || st.stream_count > STMP_TS_MAX_STREAMS) __builtin_trap();
        if (fb.used < 0 || fb.used > fb.capacity) __builtin_trap();
    }
    return 0;
}
