#include "streamsvr/kxseparator.h"

#include <string.h>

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

CKXSeparator::CKXSeparator()
{
    SVR_DEBUG("CKXSeparator create \n");
}

CKXSeparator::~CKXSeparator() {}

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
    if (st.recvLen < kWindow) {
        *freeLen = kWindow - st.recvLen;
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

    for (int i = 0; i < st.itemCapacity; ++i) {
        st.items[i].clear();
    }
    st.itemCount = 0;

    const int held = st.recvLen;
    int pos = 0;
    while (pending.frame.valid() || held - pos > kMinHeld) {
        if (pending.frame.valid()) {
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
                return -1;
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
            return -1;
        }
        const int channel = p[1];
        const uint32_t announced = (static_cast<uint32_t>(p[2]) << 24) |
                                   (static_cast<uint32_t>(p[3]) << 16) |
                                   (static_cast<uint32_t>(p[4]) << 8) | p[5];
        const int32_t length = static_cast<int32_t>(announced);
        if (length <= 0 || length > kMaxPayload) {
            SVR_ERR("invalid KX payload length:%d (1 to %d)\n", length,
                    static_cast<int>(kMaxPayload));
            return -1;
        }
        const int payloadHeld = held - pos - kHeaderSize;
        // Filled in place: the item (or the pending record) gets the packet
        // without a frame to copy from.
        SeparatorItem& item = payloadHeld < length ? pending : st.items[st.itemCount];
        item.frame.reinit(length, MEDIA_MEMORY_PACKET);
        if (!item.frame.valid()) {
            SVR_ERR("get packet failed, size:%d\n", length);
            return -1;
        }
        pos += kHeaderSize;
        if (payloadHeld < length) {
            item.frame.putBuffer(st.buffer + pos, payloadHeld);
            pending.channel = channel;
            pending.length = length;
            pos = held;
            break;
        }
        item.frame.putBuffer(st.buffer + pos, length);
        item.channel = channel;
        item.length = length;
        pos += length;
        if (++st.itemCount == st.itemCapacity) {
            break;
        }
    }

    const int left = held - pos;
    if (left > 0 && pos > 0) {
        memmove(st.buffer, st.buffer + pos, left);
    }
    st.recvLen = left;
    return st.itemCount;
}

}  // namespace StreamSvr
}  // namespace Korvex
