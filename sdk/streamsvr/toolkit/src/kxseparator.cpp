#include "streamsvr/kxseparator.h"

#include <string.h>

#include "packet_views.h"
#include "separator_cut.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// '$', channel, 32-bit big-endian payload length.
const int kHeaderSize = 6;
// A cut needs more than this many held bytes.
const int kMinHeld = 12;

}  // namespace

struct KXSeparatorInternal {
    // Where the items come from.
    CPacketViews views;
};

CKXSeparator::CKXSeparator() : m_internal(new KXSeparatorInternal)
{
    SVR_DEBUG("CKXSeparator create \n");
}

CKXSeparator::~CKXSeparator()
{
    delete m_internal;
}

uint8_t* CKXSeparator::GetBuffer(int* freeLen)
{
    SeparatorStatus& st = *m_status;
    SeparatorItem& pending = st.pending;
    if (pending.frame.valid()) {
        // The rest of the payload goes straight into its frame.
        const int have = static_cast<int>(pending.frame.size());
        *freeLen = pending.length - have;
        return pending.frame.getBuffer() + have;
    }
    if (st.buffer == nullptr) {
        *freeLen = 0;
        SVR_ERR("StreamSeparator have not enough buffer(%d) to recv(%d)\n", st.recvLen, 0);
        return nullptr;
    }
    // The window, within the receive buffer (it always is, see separate).
    const int window = st.bufferCapacity < kWindow ? st.bufferCapacity : static_cast<int>(kWindow);
    if (st.recvLen < window) {
        *freeLen = window - st.recvLen;
        return st.buffer + st.recvLen;
    }
    *freeLen = 0;
    if (st.recvLen == kWindow) {
        SVR_INFO("StreamSeparator have not enouth buffer to recv! \n");
    } else {
        SVR_ERR("m_recv_len:%d is larger than %d\n", st.recvLen, static_cast<int>(kWindow));
    }
    return nullptr;
}

int CKXSeparator::separate(int received)
{
    SeparatorStatus& st = *m_status;
    SeparatorItem& pending = st.pending;
    if (received < 0) {
        return -1;
    }
    if (pending.frame.valid()) {
        const int have = static_cast<int>(pending.frame.size());
        if (received > pending.length - have) {
            SVR_ERR("m_recv_len:%d is larger than %d, this: %p\n", have + received, pending.length,
                    static_cast<void*>(this));
            return -1;
        }
        pending.frame.resize(have + received);
    } else {
        st.recvLen += received;
        if (st.recvLen > kWindow) {
            SVR_ERR("m_recv_len:%d is larger than %d, this: %p\n", st.recvLen,
                    static_cast<int>(kWindow), static_cast<void*>(this));
            return -1;
        }
    }

    // The entries are refilled in place; what the last call left beyond
    // this call's items goes before the held bytes are kept.
    CPacketViews& views = m_internal->views;
    st.itemCount = 0;
    auto broken = [&views, &st]() {
        views.clearStale(st);
        return -1;
    };

    const int held = st.recvLen;
    int pos = 0;
    // Items are views of the receive packet when the held bytes are in it
    // (a status handed over from zero-copy mode may hold them elsewhere).
    const uint8_t* packetStart = st.recvPacket.getBuffer();
    const bool inPacket = packetStart != nullptr && st.buffer >= packetStart &&
                          st.buffer + st.bufferCapacity <= packetStart + st.recvPacket.size();
    // A pending item is only ever made just before the loop ends.
    const bool inPending = pending.frame.valid();
    while (inPending || held - pos > kMinHeld) {
        if (inPending) {
            if (static_cast<int>(pending.frame.size()) == pending.length) {
                st.items[st.itemCount++] = pending;
                pending.clear();
            }
            break;
        }
        const uint8_t* p = st.buffer + pos;
        const int avail = held - pos;
        if (p[0] != '$' && SeparatorCut::isMessageStart(p, avail)) {
            const SeparatorCut::TakeResult took = SeparatorCut::takeMessage(st, p, avail, pos);
            if (took == SeparatorCut::kTakeBroken) {
                return broken();
            }
            if (took == SeparatorCut::kTakeStop) {
                break;
            }
            continue;
        }
        if (p[0] != '$') {
            char text[80];
            SVR_ERR("stream error, %s \n\n",
                    SeparatorCut::describeBytes(p, avail, text, sizeof(text)));
            return broken();
        }
        const int channel = p[1];
        const uint32_t announced = (static_cast<uint32_t>(p[2]) << 24) |
                                   (static_cast<uint32_t>(p[3]) << 16) |
                                   (static_cast<uint32_t>(p[4]) << 8) | p[5];
        const int32_t length = static_cast<int32_t>(announced);
        if (length <= 0 || length > kMaxPayload) {
            SVR_ERR("invalid KX payload length:%d (1 to %d)\n", length,
                    static_cast<int>(kMaxPayload));
            return broken();
        }
        const int payloadHeld = held - pos - kHeaderSize;
        if (payloadHeld < length && kHeaderSize + length <= kWindow) {
            // Whole in the window once it has arrived: it stays there.
            break;
        }
        if (payloadHeld < length) {
            // The rest of a long payload is received into its frame.
            pending.frame.reinit(length, MEDIA_MEMORY_PACKET);
            if (!pending.frame.valid()) {
                SVR_ERR("get packet failed, size:%d\n", length);
                return broken();
            }
            pending.frame.putBuffer(st.buffer + pos + kHeaderSize, payloadHeld);
            pending.channel = channel;
            pending.length = length;
            pos = held;
            break;
        }
        // One copy per byte: the item is the stretch of the receive packet
        // it was received into, which is not written again while it lives.
        SeparatorItem& item = st.items[st.itemCount];
        pos += kHeaderSize;
        bool made = false;
        if (inPacket) {
            made = views.replace(item, st.itemCount, st.recvPacket, packetStart, st.buffer + pos, length);
        } else {
            item.frame.reinit(length, MEDIA_MEMORY_PACKET);
            made = item.frame.putBuffer(st.buffer + pos, length) == length;
        }
        if (!made) {
            SVR_ERR("get packet failed, size:%d\n", length);
            return broken();
        }
        item.channel = channel;
        item.length = length;
        pos += length;
        if (++st.itemCount == st.itemCapacity) {
            break;
        }
    }

    views.clearStale(st);
    // GetBuffer offers the window behind the buffer's start.
    const int left = held - pos;
    if (!views.keepHeld(st, pos, left, kWindow - left)) {
        return -1;
    }
    return st.itemCount;
}

}  // namespace StreamSvr
}  // namespace Korvex
