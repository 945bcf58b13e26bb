// Input: one control byte (bit 0: whole-frame input mode, bit 1: give a
// stream header, the rest: piece size, 0 for one piece), then the program
// stream, fed in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../sp_quiet_log.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

namespace {

class COwner : public IPSDemuxOwner {
public:
    int OnDemuxFrame(SPFrameInfo* info) override
    {
        if (info->frameLength < 0 || info->frameLength > CMPEG2PSDemux::kFrameSize ||
            (info->frameLength > 0 && info->frame == nullptr)) {
            abort();
        }
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < info->frameLength; ++i) {
            sum = static_cast<uint8_t>(sum + info->frame[i]);
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    CMPEG2PSDemux demux;
    if (demux.Init() != 0) {
        abort();
    }
    COwner owner;
    demux.SetOwner(&owner);
    if (data[0] & 2) {
        uint8_t header[40];
        std::memset(header, 0, sizeof(header));
        std::memcpy(header, "IMKH", 4);
        header[14] = 1;
        header[15] = 16;
        header[16] = 0x40;
        header[17] = 0x1F;
        demux.SetStreamHeader(header);
    }
    const size_t piece = (data[0] >> 2) == 0 ? size : (data[0] >> 2) * 13u;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        uint8_t* block = new uint8_t[n];
        std::memcpy(block, data + at, n);
        const int result = demux.InputData(data[0] & 1, block, static_cast<int32_t>(n));
        delete[] block;
        if (result != 0) {
            abort();
        }
    }
    return 0;
}
