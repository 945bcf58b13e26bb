// The device's TLS server ("ISslSvr", class "Local"): it ends TLS on
// connections to its own address and hands their plain bytes on as the
// application that registered it decided (to the RTSP server for rtsps).
#ifndef DEVICECOMPONENTS_SSL_SVR_H
#define DEVICECOMPONENTS_SSL_SVR_H

#include <cstdint>
#include <memory>

#include "component/component.h"

namespace Korvex {
namespace VarEdovuradi {
class CSockTlsStream;
}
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
    // A connection whose TLS session another component established and
    // from which it already read (and decrypted) bytes, which come first on
    // the plain side. The component shares the stream from the call on;
    // negative when it cannot take it (a null stream, a session of a TLS
    // library it does not know).
    virtual int addNewConnect(const std::shared_ptr<VarEdovuradi::CSockTlsStream>& stream, const char* bytes,
                              int length);
};

}  // namespace Manager
}  // namespace Korvex

#endif
