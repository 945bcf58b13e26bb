/*
 * Cuts received bytes into request or reply heads and length-prefixed audio packets. The buffer,
 * its fill level and the item list live in the status block of the base class; separate() adds the
 * new bytes, fills the items from the front and moves an unfinished rest to the start of the
 * buffer for the next call. Items stay usable until that next call, which clears them.
 */
#include "rtspsvr_talkback/talkback_separator.h"

#include <cstring>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

const char kTalkRequestHead[] =
    "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\nConnection: "
    "keep-alive\r\nCache-Control: no-cache\r\nContent-Type: Auido/KXAV\r\n\r\n";
// The HOST line is what the client and separate() recognise a reply by.
const char kTalkReplyHead[] =
    "HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\nCache-Control: "
    "no-cache\r\nContent-Type:Audio/KXAV\r\n\r\n";

namespace {

// Searches by length, because the receive buffer is not a terminated string. Null when the text is
// absent.
const uint8_t* find(const uint8_t* bytes, size_t length, const char* text) {
    return static_cast<const uint8_t*>(memmem(bytes, length, text, std::strlen(text)));
}

}  // namespace

// A negative count, a missing buffer, an overfull buffer, an oversized packet, an unknown head or
// a lack of packet memory all give -1.
int CHttpTalkbackStreamSeparator::separate(int received) {
    SeparatorStatus& st = *m_status;
    for (int i = 0; i < st.filled; ++i) st.items[static_cast<size_t>(i)].clear();
    st.itemCount = 0;
    st.filled = 0;
    if (received < 0 || st.buffer == nullptr) return -1;
    // Counted wide: a huge count must not wrap into a small one.
    const int64_t total = static_cast<int64_t>(st.recvLen) + received;
    if (total > st.bufferCapacity) {
        SVR_ERR("m_recv_len:%lld is larger than %d\n", static_cast<long long>(total), st.bufferCapacity);
        st.recvLen = 0;
        return -1;
    }
    st.recvLen = static_cast<int32_t>(total);
    const int held = st.recvLen;
    auto broken = [&st]() {
        st.recvLen = 0;
        return -1;
    };

    int pos = 0;
    // At least 6 bytes are needed, the size of a packet header, so p[0] to p[5] can be read. A
    // full item list also ends the loop; the rest stays in the buffer for a call with 0.
    while (held - pos > 5 && st.itemCount < st.itemCapacity) {
        const uint8_t* p = st.buffer + pos;
        const size_t avail = static_cast<size_t>(held - pos);
        StreamSvr::SeparatorItem& item = st.items[static_cast<size_t>(st.itemCount)];
        if (p[0] == '$') {
            // Bytes 2 to 5, high byte first: 0, 0, 1, 0x40 is 320, and the whole packet takes 326
            // bytes.
            const uint64_t length = (static_cast<uint64_t>(p[2]) << 24) | (static_cast<uint64_t>(p[3]) << 16) |
                                    (static_cast<uint64_t>(p[4]) << 8) | p[5];
            if (length > kMaxPayload) {
                SVR_ERR("talk packet length:%llu is larger than %d\n", static_cast<unsigned long long>(length),
                        static_cast<int>(kMaxPayload));
                return broken();
            }
            // The packet is not complete yet; its bytes stay where they are until more arrive.
            if (avail < kHeaderSize + length) break;
            const int size = static_cast<int>(length);
            item.frame.reinit(size, StreamSvr::MEDIA_MEMORY_PACKET);
            if (!item.frame.valid() || item.frame.putBuffer(p + kHeaderSize, size) != size) {
                SVR_ERR("Invalid frame, maybe insufficient packet memory pool\n");
                item.clear();
                return broken();
            }
            item.channel = p[1];
            item.length = size;
            pos += kHeaderSize + size;
        } else {
            const uint8_t* end = find(p, avail, "\r\n\r\n");
            if (end == nullptr) {
                // A head split over reads waits for its end, as long as it fits.
                if (held < st.bufferCapacity) break;
                SVR_ERR("talk parse fail: %d bytes without a head end\n", static_cast<int>(avail));
                return broken();
            }
            const size_t headLen = static_cast<size_t>(end - p) + 4;
            const char* canonical = nullptr;
            // Tested first because a request contains the HOST line too and would otherwise pass
            // for a reply.
            if (find(p, headLen, "/videotalk HTTP/1.1") != nullptr) {
                canonical = kTalkRequestHead;
            } else if (find(p, headLen, "HOST: Talk Server/1.0") != nullptr) {
                canonical = kTalkReplyHead;
            }
            if (canonical == nullptr) {
                // The head may carry credentials: only its size is logged.
                SVR_ERR("talk parse fail: unknown head of %d bytes\n", static_cast<int>(headLen));
                return broken();
            }
            const bool asReceived = m_keepReceived;
            const void* text = asReceived ? static_cast<const void*>(p) : canonical;
            const int size = asReceived ? static_cast<int>(headLen) : static_cast<int>(std::strlen(canonical));
            item.frame.reinit(size, StreamSvr::MEDIA_MEMORY_PACKET);
            if (!item.frame.valid() || item.frame.putBuffer(text, size) != size) {
                SVR_ERR("Invalid frame, maybe insufficient packet memory pool\n");
                item.clear();
                return broken();
            }
            // -1 marks a head. An audio packet's channel is one byte, 0 to 255, so the two cannot
            // be confused.
            item.channel = -1;
            item.length = size;
            // The received head is consumed, whatever its length.
            pos += static_cast<int>(headLen);
        }
        ++st.itemCount;
    }
    st.filled = st.itemCount;
    // The uncut rest moves to the front: with 400 bytes held and one packet of 326 cut, 74 remain.
    // The regions may overlap, hence memmove.
    if (pos > 0) {
        std::memmove(st.buffer, st.buffer + pos, static_cast<size_t>(held - pos));
        st.recvLen = held - pos;
    }
    return st.itemCount;
}

}  // namespace StreamApp
}  // namespace Korvex
