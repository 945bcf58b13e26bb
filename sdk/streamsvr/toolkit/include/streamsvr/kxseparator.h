#ifndef STREAMSVR_KXSEPARATOR_H
#define STREAMSVR_KXSEPARATOR_H

#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamSvr {

struct KXSeparatorInternal;

// The KX private interleaving: '$', channel, 32-bit length, payload; items
// hold the payload only, in a packet of their own (as the RTSP separator's
// plain mode hands them out). Messages and packets that fit go through a
// 4096-byte window; the rest of a longer payload is received straight into
// its item's frame.
class CKXSeparator : public IStreamSeparator {
public:
    enum {
        kWindow = 4096,
        // Largest payload accepted; a larger length is a broken stream.
        kMaxPayload = 16 * 1024 * 1024,
    };

    CKXSeparator();
    ~CKXSeparator() override;

    int separate(int received) override;
    uint8_t* GetBuffer(int* freeLen) override;

private:
    KXSeparatorInternal* m_internal;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
