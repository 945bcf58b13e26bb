// Input: one control byte (bit 0: whole-frame input mode, bit 1: give a
// stream header, the rest: piece size, 0 for one piece), then the program
// stream, fed in pieces. In whole-frame mode each piece is fed twice, the
// second time after restoring the state saved before it: both give the
// same frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../sp_quiet_log.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

namespace {

// Keeps a small record per frame rather than its bytes, so two runs over the same block can be
// compared with one vector comparison.
class COwner : public IPSDemuxOwner {
public:
    int OnDemuxFrame(SPFrameInfo* info) override
    {
        // An empty frame may carry a null pointer; a frame with bytes may not.
        if (info->frameLength < 0 || info->frameLength > CMPEG2PSDemux::kFrameSize ||
            (info->frameLength > 0 && info->frame == nullptr)) {
            abort();
        }
        // Reads every claimed byte, so a bad length shows up under a sanitizer. The sum depends on
        // order: bytes 1, 2 give 33, while 2, 1 give 63.
        uint32_t sum = 0;
        for (int32_t i = 0; i < info->frameLength; ++i) {
            sum = sum * 31 + info->frame[i];
        }
        frames.push_back({info->frameType, info->frameSubType, static_cast<uint32_t>(info->frameLength), sum,
                          static_cast<uint32_t>(info->frameSeq)});
        return 0;
    }
    struct Seen {
        uint32_t type, subType, length, sum, sequence;
        bool operator==(const Seen& o) const
        {
            return type == o.type && subType == o.subType && length == o.length && sum == o.sum &&
                   sequence == o.sequence;
        }
    };
    std::vector<Seen> frames;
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
    // Never zero, so the loop always advances. A control byte of 0x0B gives 2 * 13 = 26 bytes; the
    // largest piece is 63 * 13 = 819.
    const size_t piece = (data[0] >> 2) == 0 ? size : (data[0] >> 2) * 13u;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        // An exact-size heap block lets a sanitizer catch a read past the piece, and freeing it
        // each round exposes a pointer kept after the call.
        uint8_t* block = new uint8_t[n];
        std::memcpy(block, data + at, n);
        const bool whole = (data[0] & 1) != 0;
        // Must be taken before the first feed, since that call may change the state the replay has
        // to start from.
        const CMPEG2PSDemux::UnitState before = demux.SaveUnitState();
        owner.frames.clear();
        const int result = demux.InputData(data[0] & 1, block, static_cast<int32_t>(n));
        if (result != 0) {
            abort();
        }
        if (whole) {
            // Copied because the owner's list is cleared for the second run.
            const std::vector<COwner::Seen> first = owner.frames;
            demux.RestoreUnitState(before);
            owner.frames.clear();
            if (demux.InputData(1, block, static_cast<int32_t>(n)) != 0 || !(owner.frames == first)) {
                abort();
            }
        }
        delete[] block;
    }
    return 0;
}
