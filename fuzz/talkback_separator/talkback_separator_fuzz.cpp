// Talkback connection bytes of any content, received in reads whose sizes
// the input picks, through the talkback separator: no read past the held
// bytes, items within the limits, and the batches drained.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../svr_quiet_log.h"
#include "rtspsvr_talkback/talkback_separator.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // The first byte picks the read size (1..256, or big reads), the second
    // whether heads come out as received (server and client) or canonical.
    const size_t step = data[0] & 0x80 ? 4096 + (data[0] & 0x7f) * 200 : 1 + data[0];
    const bool keepReceived = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    CHttpTalkbackStreamSeparator sep(keepReceived);
    size_t at = 0;
    while (at < size) {
        int room = 0;
        uint8_t* buf = sep.GetBuffer(&room);
        if (buf == nullptr || room <= 0) return 0;
        size_t n = size - at < step ? size - at : step;
        if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
        std::memcpy(buf, data + at, n);
        at += n;
        int got = sep.separate(static_cast<int>(n));
        while (got > 0) {
            int count = 0;
            Korvex::StreamSvr::SeparatorItem* items = sep.getPacket(&count);
            if (count != got || count > CHttpTalkbackStreamSeparator::kItemBlock) std::abort();
            for (int i = 0; i < count; ++i) {
                const int length = items[i].length;
                // A head as received fills at most the receive buffer.
                const int limit = items[i].channel == -1 && keepReceived
                                      ? static_cast<int>(CHttpTalkbackStreamSeparator::kRecvBufferSize)
                                      : static_cast<int>(CHttpTalkbackStreamSeparator::kMaxPayload);
                if (length < 0 || length > limit ||
                    static_cast<int>(items[i].frame.size()) != length) {
                    std::abort();
                }
                // Every byte of the item is readable.
                volatile uint8_t sum = 0;
                for (int k = 0; k < length; ++k) sum = static_cast<uint8_t>(sum + items[i].frame.getBuffer()[k]);
                (void)sum;
            }
            got = count == CHttpTalkbackStreamSeparator::kItemBlock ? sep.separate(0) : 0;
        }
    }
    return 0;
}
