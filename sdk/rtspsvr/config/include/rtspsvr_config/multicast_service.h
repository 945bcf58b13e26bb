// The standing multicast services' component interface ("IMulticastService";
// class ids "TsMulticast" and "UdpMulticast"): the server options hand them
// each changed "Multicast" and "RemoteChannel" item.
#ifndef RTSPSVR_CONFIG_MULTICAST_SERVICE_H
#define RTSPSVR_CONFIG_MULTICAST_SERVICE_H

#include "component/factory.h"
#include "component/unknown.h"
#include "infra/error.h"
#include "rtspsvr_config/config_items.h"

namespace Korvex {
namespace StreamApp {

class IMulticastService : public Component::IUnknown {
public:
    static constexpr const char* iid = "IMulticastService";
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IMulticastService* create() = 0;
    };
    // Each default sets the last error 0x10030010 and answers false.
    virtual bool setRemoteChannels(const CRemoteChannelsConfig*)
    {
        Ravud::setLastError(0x10030010);
        return false;
    }
    virtual bool setConfig(const CMulticastConfig*)
    {
        Ravud::setLastError(0x10030010);
        return false;
    }
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
