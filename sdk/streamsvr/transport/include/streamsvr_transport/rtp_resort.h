// Reordering of RTP datagrams received on a UDP port. A UDP transport on an
// RTP channel (even, not negative) makes one "Local" IRtpResort when a
// factory is registered and offers every datagram to it; without one the
// datagrams go straight to the data procedure.
#ifndef STREAMSVR_TRANSPORT_RTP_RESORT_H
#define STREAMSVR_TRANSPORT_RTP_RESORT_H

#include <stdint.h>

#include "component/factory.h"
#include "component/unknown.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {

// One datagram in the reordering component. The transport makes it with
// both integers 0; a packet handed back by output is delivered only when
// first is positive. second is the component's own.
struct RtpResortPacket {
    CMediaFrame frame;
    int first = 0;
    int second = 0;
};

// Used from one receive thread at a time.
class IRtpResort : public Component::IUnknown {
public:
    static constexpr const char* iid = "IRtpResort";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IRtpResort* create() = 0;
    };

    enum {
        statusHeld = 1,   // taken; nothing to hand out yet
        statusFlush = 2,  // hand out with the flush flag set
        statusReady = 3,  // packets are ready; hand them out
    };

    // Takes the packet; status is preset to statusHeld by the caller.
    virtual void input(RtpResortPacket& packet, int& status) = 0;
    // The next packet to deliver into packet; false when none is left. With
    // flush every held packet comes out, in sequence order.
    virtual bool output(RtpResortPacket& packet, bool flush) = 0;
    // True when the packet is to be delivered at once, untouched.
    virtual bool bypass(const RtpResortPacket& packet) = 0;
};

// Registers this library's reordering component as the "Local" IRtpResort
// factory, holding up to window packets (2 to 1024; others give 32). UDP
// transports whose channel is set afterwards use it. Any thread; the last
// call's window holds for components made afterwards.
void registerRtpResortComponent(int window = 32);
// Removes the registration; later channels get no reordering.
void unregisterRtpResortComponent();

}  // namespace StreamSvr
}  // namespace Korvex

#endif
