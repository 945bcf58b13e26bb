#ifndef STREAMSVR_STREAMSEPARATOR_H
#define STREAMSVR_STREAMSEPARATOR_H

#include <stdint.h>

#include <vector>

#include "memory/packet.h"
#include "memory/shared_ptr.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {

// One piece cut from the byte stream of an RTSP connection.
struct SeparatorItem {
    CMediaFrame frame;
    // -1 for an RTSP message, else the interleave channel byte.
    int32_t channel = -1;
    // Bytes of the message or packet. For the pending item: the length
    // expected once all its bytes have arrived.
    int32_t length = 0;

    void clear()
    {
        frame.clear();
        channel = -1;
        length = 0;
    }
};

// Cuts the byte stream of one RTSP connection into messages and interleaved
// packets. The caller loop: GetBuffer, receive at most the free bytes there,
// separate with the count, then take getPacket's items (valid until the next
// separate). One thread drives a separator; nothing is locked.
class IStreamSeparator {
public:
    enum {
        kRecvBufferSize = 32768,
        kItemBlock = 32,
    };

    // The receive buffer and items, kept in a shared object so that a
    // replacement separator carries on with the bytes already received.
    struct SeparatorStatus {
        SeparatorStatus();

        uint8_t* buffer;
        Memory::CPacket recvPacket;
        // Plain modes: bytes held from the buffer start; zero-copy: write
        // position.
        int32_t recvLen;
        std::vector<SeparatorItem> items;
        int32_t itemCapacity;
        int32_t itemCount;
        // Entries from itemCount up to here may still hold items of an
        // earlier call; the ones after it hold no bytes.
        int32_t filled;
        SeparatorItem pending;
        int32_t bufferCapacity;
        // Zero-copy mode only: bytes already cut into items, and the offset
        // from which bytes are still held by items.
        int32_t consumed;
        int32_t heldFrom;
    };
    typedef Memory::TSharedPtr<SeparatorStatus> StatusPtr;

    IStreamSeparator();
    virtual ~IStreamSeparator();

    // received bytes were written where GetBuffer pointed. The number of
    // items cut (0: more bytes needed), -1 when the stream is broken.
    virtual int separate(int received) = 0;
    // Where to receive next and how many bytes fit; null with free 0 when
    // nothing fits.
    virtual uint8_t* GetBuffer(int* freeLen);
    virtual void setOptimizing(int on);

    // The items of the last separate call, in stream order.
    SeparatorItem* getPacket(int* count);
    StatusPtr getStatus() const;
    // Adopts another separator's status; -1 for an empty one.
    int setStatus(const StatusPtr& status);

    IStreamSeparator(const IStreamSeparator&) = delete;
    IStreamSeparator& operator=(const IStreamSeparator&) = delete;

protected:
    StatusPtr m_status;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
