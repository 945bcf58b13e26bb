// CKXSeparator fed in reads of random sizes (byte 0 seeds them); long
// payloads are received into their pending frames. The consumer keeps every
// other item and checks that none of them changes while it holds them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streamsvr/kxseparator.h"
#include "streamsvr/svrlog.h"

using namespace Korvex::StreamSvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = CSvrLog::instance()->setConsoleOutput(false) >= 0 &&
                              CSvrLog::instance()->setDebuggerOutput(false) >= 0;
    (void)quiet;
    if (size < 1 || size > (1u << 18)) {
        return 0;
    }
    uint32_t rng = data[0] * 2654435761u + 1;
    ++data;
    --size;
    CKXSeparator sep;
    struct Kept {
        CMediaFrame frame;
        std::vector<uint8_t> bytes;
    };
    std::vector<Kept> kept;
    auto check = [&kept] {
        for (const Kept& k : kept) {
            if (k.frame.size() != k.bytes.size() ||
                memcmp(k.frame.getBuffer(), k.bytes.data(), k.bytes.size()) != 0) {
                abort();
            }
        }
    };
    size_t offset = 0;
    for (int idle = 0; idle < 3;) {
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        if (where == nullptr) {
            break;
        }
        rng = rng * 1103515245u + 12345u;
        size_t n = std::min<size_t>(size - offset, 1 + (rng >> 8) % 5000);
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
        check();
        for (int i = 0; i < count; ++i) {
            const SeparatorItem& item = items[i];
            if (item.frame.getBuffer() == nullptr || item.length <= 0 ||
                item.frame.size() < uint32_t(item.length) ||
                (item.channel == -1 && item.frame.getBuffer()[item.length] != 0)) {
                abort();
            }
            if ((i & 1) == 0 && kept.size() < 4000) {
                const uint8_t* p = item.frame.getBuffer();
                kept.push_back(Kept{item.frame, std::vector<uint8_t>(p, p + item.frame.size())});
            }
        }
    }
    check();
    return 0;
}
