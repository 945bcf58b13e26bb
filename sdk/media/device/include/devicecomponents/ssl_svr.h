// The device's TLS server ("ISslSvr", class "Local"): it ends TLS on
// connections to its own address and hands their plain bytes on as the
// application that registered it decided (to the RTSP server for rtsps).
#ifndef DEVICECOMPONENTS_SSL_SVR_H
#define DEVICECOMPONENTS_SSL_SVR_H

#include <cstdint>

#include "component/component.h"

namespace Korvex {
namespace Manager {

class ISslSvr : public Component::IUnknown {
public:
    static constexpr const char* iid = "ISslSvr";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ISslSvr* instance() = 0;
    };

    // Listens on address:port; parameter is settled between the caller and
    // the component (may be null). Negative on failure.
    virtual int start(const int32_t* parameter, const char* address, uint16_t port);
    // The server configuration record of the RTSP server (opaque here).
    virtual bool setConfig(const void* record);
    // Stops listening and ends the connections it serves; nothing of it
    // runs once this returns.
    virtual void stop(bool force);
    // A TCP connection accepted elsewhere whose TLS has not started; the
    // component owns handle from the call on. Negative on failure.
    virtual int addNewConnect(int handle, const char* bytes, int length);
};

}  // namespace Manager
}  // namespace Korvex

#endif
