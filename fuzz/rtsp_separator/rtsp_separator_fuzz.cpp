// CRtspSeparator, plain or zero-copy, fed in reads of random sizes. Byte 0
// picks the mode, whether the consumer releases frames, whether it keeps
// copied items, and whether plain mode switches to zero-copy halfway; byte 1
// seeds the read sizes. The consumer keeps the raw packets of the frame in
// progress (and the copied items it chose to keep) and checks that none of
// them changes while it holds them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "../separator_feed.h"
#include "streamsvr/rtspseparator.h"

using namespace Korvex::StreamSvr;

namespace {

struct Held {
    const uint8_t* where;
    std::vector<uint8_t> bytes;
};

// The packets of one channel's frame in progress.
struct Frame {
    uint32_t timestamp = 0;
    std::vector<Held> packets;
};

void check(const std::map<int, Frame>& frames)
{
    for (const auto& channel : frames) {
        for (const Held& h : channel.second.packets) {
            if (memcmp(h.where, h.bytes.data(), h.bytes.size()) != 0) {
                abort();
            }
        }
    }
}

uint32_t timestampOf(const uint8_t* p)
{
    return (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    if (size < 2 || size > (1u << 18)) {
        return 0;
    }
    const bool zeroCopy = (data[0] & 1) != 0;
    const bool release = (data[0] & 2) != 0;
    const bool keepCopies = (data[0] & 4) != 0;
    const bool switchHalfway = !zeroCopy && (data[0] & 8) != 0;
    const uint32_t seed = data[1];
    data += 2;
    size -= 2;

    CRtspSeparator sep;
    sep.setOptimizing(zeroCopy ? 1 : 0);
    std::map<int, Frame> held;
    std::vector<KeptItem> kept;
    size_t heldCount = 0;
    auto beforeRead = [&](size_t offset) {
        if (switchHalfway && offset >= size / 2) {
            sep.setOptimizing(1);
        }
    };
    FeedSeparator(sep, data, size, seed, 3000, beforeRead, [&](SeparatorItem* items, int count, int cut) {
        if (count != cut) {
            abort();
        }
        check(held);
        CheckKept(kept);
        for (int i = 0; i < count; ++i) {
            const SeparatorItem& item = items[i];
            const uint8_t* p = item.frame.getBuffer();
            if (p == nullptr || item.length <= 0 || item.frame.size() < uint32_t(item.length)) {
                abort();
            }
            if (keepCopies && item.frame.getMemoryKind() == MEDIA_MEMORY_PACKET && kept.size() < 4000) {
                kept.push_back(KeptItem{item.frame, std::vector<uint8_t>(p, p + item.frame.size())});
            }
            if (item.channel == -1) {
                if (p[item.length] != 0) {
                    abort();
                }
                continue;
            }
            if (p[0] != '$' || p[1] != item.channel || ((p[2] << 8) | p[3]) + 4 != item.length) {
                abort();
            }
            const bool rtp = item.length >= 16;
            const bool marker = rtp && (p[5] & 0x80) != 0;
            // A frame ends with its marker, or before a packet with a new
            // time stamp; the consumer then lets its packets go.
            Frame& frame = held[item.channel];
            if (rtp && !frame.packets.empty() && frame.timestamp != timestampOf(p)) {
                frame.packets.clear();
            }
            if (rtp) {
                frame.timestamp = timestampOf(p);
            }
            if (marker) {
                frame.packets.clear();
                const MediaInterleaveInfo* info = item.frame.getInterleaveInfo();
                if (release && info != nullptr) {
                    *info->heldFrom = info->endOffset;
                    *info->reason = 1;
                }
            } else if (item.frame.getMemoryKind() == MEDIA_MEMORY_RAW && ++heldCount < 100000) {
                frame.packets.push_back(Held{p, std::vector<uint8_t>(p, p + item.length)});
            }
        }
    });
    CheckKept(kept);
    return 0;
}
