// The talkback sessions as components: "HttpTalkbackSvrSession" (the server
// side, one new object per connection the service loader hands over) and
// "Talkback" (the client side), both of class "Local".
#pragma once

#include <cstdint>
#include <string>

#include "component/component.h"
#include "infra/function.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamApp {

class IHttpTalkbackSvrSession : public Component::IUnknown {
public:
    static constexpr const char* iid = "HttpTalkbackSvrSession";
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Null (logged) without the device's audio decoder or without any
        // talk encoder.
        virtual IHttpTalkbackSvrSession* create() = 0;
    };

    // Takes the connection: true when the session serves it from now on; it
    // then ends itself when the connection ends, whatever references are
    // left. false when it refused: the handle is still the caller's.
    virtual bool handOff(int sock, const char* bytes, int length) = 0;
};

class ITalkback : public Component::IUnknown {
public:
    static constexpr const char* iid = "Talkback";
    // Each received audio frame (type 'A', stream number the packet's
    // channel); an empty frame says the talk failed or ended.
    typedef Ravud::TFunction1<void, StreamSvr::CMediaFrame&> DataProc;
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Null when the reactor cannot start.
        virtual ITalkback* create() = 0;
    };

    // Ends talking: no callback runs or follows once this returns. true.
    virtual bool stop() = 0;
    // Starts connecting; false (logged) for bad arguments or a connect that
    // fails at once. The outcome comes through the data callback.
    virtual bool start(const char* address, int port) = 0;
    virtual bool attach(const DataProc& proc) = 0;
    // One audio frame to the device; false before the reply head arrived,
    // after stop, or when the connection takes nothing.
    virtual bool sendMedia(const uint8_t* data, int length) = 0;
    // Sent only in answer to a 401 (Digest preferred, Basic only when that
    // is all the device offers). Before start.
    virtual void setCredentials(const std::string& user, const std::string& password) = 0;
    // The reply head arrived and stop was not called.
    virtual bool talking() = 0;
};

// Register the factories once per process (later calls do nothing); they
// stay registered for the life of the process.
void initStreamAppHttpTalkbackSvrComponent();
void initStreamAppHttpTalkClientComponent();

}  // namespace StreamApp
}  // namespace Korvex
