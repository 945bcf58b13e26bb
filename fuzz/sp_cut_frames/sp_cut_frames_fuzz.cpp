// Input: one byte choosing the preset encode type (0: recognise), then
// pieces, each a 2-byte big-endian length, a flags byte and the bytes.
// Ended with Flush or DeliverNow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../sp_frame_check.h"
#include "../sp_quiet_log.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    static const int kTypes[] = {0, 1, 4, 9, 11, 12, 129, 7};
    CFrameCheck check;
    CCutFrames cutter;
    cutter.SetCallback(&check);
    cutter.SetEncodeType(kTypes[data[0] % 8]);
    size_t at = 1;
    while (at + 3 <= size) {
        size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        const uint8_t flags = data[at + 2];
        at += 3;
        if (n > size - at) {
            n = size - at;
        }
        std::vector<uint8_t> piece(data + at, data + at + n);
        CutPacket p{};
        p.data = piece.data();
        p.length = static_cast<uint32_t>(n);
        p.frameFlags = flags;
        p.noAnalysis = flags & 0x10;
        cutter.SetPiecePts((flags & 0x20) != 0, at);
        cutter.InputData(p);
        at += n;
    }
    if (data[0] & 0x80) {
        cutter.Flush();
    } else {
        cutter.DeliverNow();
    }
    return 0;
}
