// CKXSeparator fed in reads of random sizes (byte 0 seeds them); long
// payloads are received into their pending frames. The consumer keeps every
// other item and checks that none of them changes while it holds them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../separator_feed.h"
#include "streamsvr/kxseparator.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    if (size < 1 || size > (1u << 18)) {
        return 0;
    }
    CKXSeparator sep;
    std::vector<KeptItem> kept;
    auto noHook = [](size_t) {};
    FeedSeparator(sep, data + 1, size - 1, data[0], 5000, noHook, [&](SeparatorItem* items, int count, int) {
        CheckKept(kept);
        for (int i = 0; i < count; ++i) {
            const SeparatorItem& item = items[i];
            if (item.frame.getBuffer() == nullptr || item.length <= 0 ||
                item.frame.size() < uint32_t(item.length) ||
                (item.channel == -1 && item.frame.getBuffer()[item.length] != 0)) {
                abort();
            }
            if ((i & 1) == 0 && kept.size() < 4000) {
                const uint8_t* p = item.frame.getBuffer();
                kept.push_back(KeptItem{item.frame, std::vector<uint8_t>(p, p + item.frame.size())});
            }
        }
    });
    CheckKept(kept);
    return 0;
}
