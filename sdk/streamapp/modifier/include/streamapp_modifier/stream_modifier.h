// Stream modifiers: components that change a server stream's frames on their
// way out (and a client's frames on their way in), such as the MIKEY
// encryption of a live source, made per source id by class name.
#pragma once

#include <stdint.h>

#include "component/factory.h"
#include "component/unknown.h"
#include "infra/function.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {
class CSdpParser;
}  // namespace StreamSvr

namespace StreamApp {

class IStreamModifier : public Component::IUnknown {
public:
    static constexpr const char* iid = "IStreamModifier";

    class IFactory : public Component::IFactoryUnknown {
    public:
        // A new modifier for the source id; null when none can be made.
        virtual IStreamModifier* create(const char* srcId) = 0;
    };

    // Called with (0, 0) when the modifier needs a new negotiation.
    typedef Ravud::TFunction<void, int, int> NotifyProc;

    // Every operation a modifier does not provide sets the last error
    // 0x10030010 (not supported) and returns false.
    virtual bool init(const NotifyProc& notify);
    // Writes what the modifier needs into the source's SDP.
    virtual bool initSdp(StreamSvr::CSdpParser& sdp);
    // count: in the room of ssrc, out the number written.
    virtual bool getSsrc(uint32_t* ssrc, int& count);
    // A frame the source sends.
    virtual bool modify(int mediaIndex, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out);
    // A frame a client sent (the talk channel).
    virtual bool modifyReceived(int mediaIndex, StreamSvr::CMediaFrame& frame, StreamSvr::CMediaFrame& out);
    virtual bool deinit();
};

}  // namespace StreamApp
}  // namespace Korvex
