// How the separator fuzz targets feed a separator: reads of pseudo-random
// sizes into the buffer it offers, each followed by the cut and a look at
// the items, until the input is used up; and the copies a consumer keeps,
// which must not change while it holds them.
#ifndef FUZZ_SEPARATOR_FEED_H
#define FUZZ_SEPARATOR_FEED_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "svr_quiet_log.h"
#include "streamsvr/streamseparator.h"

// An item the consumer keeps, and its bytes when it came.
struct KeptItem {
    Korvex::StreamSvr::CMediaFrame frame;
    std::vector<uint8_t> bytes;
};

inline void CheckKept(const std::vector<KeptItem>& kept)
{
    for (const KeptItem& k : kept) {
        if (k.frame.size() != k.bytes.size() || memcmp(k.frame.getBuffer(), k.bytes.data(), k.bytes.size()) != 0) {
            abort();
        }
    }
}

// Reads of 1 to maxRead bytes (sizes from seed) until three reads in a row
// find nothing left, the separator offers no buffer or fails a cut.
// beforeRead(offset) runs before each read; onItems(items, count, cut)
// after each cut.
template <typename Separator, typename BeforeRead, typename OnItems>
void FeedSeparator(Separator& sep, const uint8_t* data, size_t size, uint32_t seed, uint32_t maxRead,
                   BeforeRead beforeRead, OnItems onItems)
{
    uint32_t rng = seed * 2654435761u + 1;
    size_t offset = 0;
    for (int idle = 0; idle < 3;) {
        beforeRead(offset);
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        if (where == nullptr) {
            break;
        }
        rng = rng * 1103515245u + 12345u;
        size_t n = std::min<size_t>(size - offset, 1 + (rng >> 8) % maxRead);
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
        Korvex::StreamSvr::SeparatorItem* items = sep.getPacket(&count);
        onItems(items, count, cut);
    }
}

#endif
