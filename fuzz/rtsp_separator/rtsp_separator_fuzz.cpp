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

#include "streamsvr/rtspseparator.h"
#include "streamsvr/svrlog.h"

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

// A copied item the consumer keeps, and its bytes when it came.
struct Kept {
    CMediaFrame frame;
    std::vector<uint8_t> bytes;
};

void check(const std::vector<Kept>& kept)
{
    for (const Kept& k : kept) {
        if (k.frame.size() != k.bytes.size() || memcmp(k.frame.getBuffer(), k.bytes.data(), k.bytes.size()) != 0) {
            abort();
        }
    }
}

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
    static const bool quiet = CSvrLog::instance()->setConsoleOutput(false) >= 0 &&
                              CSvrLog::instance()->setDebuggerOutput(false) >= 0;
    (void)quiet;
    if (size < 2 || size > (1u << 18)) {
        return 0;
    }
    const bool zeroCopy = (data[0] & 1) != 0;
    const bool release = (data[0] & 2) != 0;
    const bool keepCopies = (data[0] & 4) != 0;
    const bool switchHalfway = !zeroCopy && (data[0] & 8) != 0;
    uint32_t rng = data[1] * 2654435761u + 1;
    data += 2;
    size -= 2;

    CRtspSeparator sep;
    sep.setOptimizing(zeroCopy ? 1 : 0);
    std::map<int, Frame> held;
    std::vector<Kept> kept;
    size_t heldCount = 0;
    size_t offset = 0;
    for (int idle = 0; idle < 3;) {
        if (switchHalfway && offset >= size / 2) {
            sep.setOptimizing(1);
        }
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        if (where == nullptr) {
            break;
        }
        rng = rng * 1103515245u + 12345u;
        size_t n = std::min<size_t>(size - offset, 1 + (rng >> 8) % 3000);
        n = std::min<size_t>(n, static_cast<size_t>(freeLen));
        memcpy(where, data + offset, n);
        offset += n;
        if (n == 0) {
            ++idle;
        }
        const int cut = sep.separate(static_cast<int>(n));
        if (cut < 0) {
            break;
        }
        int count = 0;
        SeparatorItem* items = sep.getPacket(&count);
        if (count != cut) {
            abort();
        }
        check(held);
        check(kept);
        for (int i = 0; i < count; ++i) {
            const SeparatorItem& item = items[i];
            const uint8_t* p = item.frame.getBuffer();
            if (p == nullptr || item.length <= 0 || item.frame.size() < uint32_t(item.length)) {
                abort();
            }
            if (keepCopies && item.frame.getMemoryKind() == MEDIA_MEMORY_PACKET && kept.size() < 4000) {
                kept.push_back(Kept{item.frame, std::vector<uint8_t>(p, p + item.frame.size())});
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
    }
    check(kept);
    return 0;
}
