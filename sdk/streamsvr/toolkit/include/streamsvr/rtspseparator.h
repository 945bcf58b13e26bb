#ifndef STREAMSVR_RTSPSEPARATOR_H
#define STREAMSVR_RTSPSEPARATOR_H

#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamSvr {

struct RtspSeparatorInternal;

// Standard interleaving: '$', channel, 16-bit length, packet. Plain mode
// hands each item out in a packet of its own, which stays valid however long
// its holder keeps it: an interleaved packet is the stretch of the receive
// buffer it arrived in (that buffer is not written again while any such item
// lives), a message a copy with a NUL after it. Zero-copy mode (setOptimizing(1))
// hands interleaved packets out as raw frames pointing into the receive
// buffer, which stays in place until the consumer releases them through the
// frame's interleave record; it falls back to plain mode on irregular input.
class CRtspSeparator : public IStreamSeparator {
public:
    CRtspSeparator();
    ~CRtspSeparator() override;

    int separate(int received) override;
    uint8_t* GetBuffer(int* freeLen) override;
    // 1 switches zero-copy mode on, 0 off.
    void setOptimizing(int on) override;

    // Whether zero-copy mode is on (it switches itself off on irregular
    // input).
    bool isOptimizing() const;

private:
    int separatePlain(int received);
    int separateZeroCopy(int received);
    uint8_t* getBufferZeroCopy(int* freeLen);
    uint8_t* newPooledBlock(int* freeLen);
    uint8_t* switchBuffer(int* freeLen);
    void ageOldBuffer();
    bool countItem(int index);
    bool growItems(int index);
    bool keepHeld(int pos, int left, int awaited);
    bool ownReceivePacket();

    RtspSeparatorInternal* m_internal;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
