// The component through which the RTSP server makes the network sender that
// it hands to a data source's start, when such a component is registered.
#pragma once

#include "component/component.h"

namespace Korvex {
namespace VarEdovuradi {
class CMediaStreamSender;
}

namespace StreamSvr {

class ISenderCreateFactory : public Component::IUnknown {
public:
    static constexpr const char* iid = "ISenderCreateFactory";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ISenderCreateFactory* create() = 0;
    };

    // A new sender, not yet bound to a socket (the caller binds, attaches
    // and closes it); null when out of memory. The reactor pool must be built.
    virtual VarEdovuradi::CMediaStreamSender* createSender();
};

}  // namespace StreamSvr
}  // namespace Korvex
