#include "tunnel_client_factory.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "login/proxy_client.h"
#include "p2p_tunnelclient/proxy_client.h"

namespace {

using Korvex::QZCommon::IProxyClient;

// The engine's view of the tunnel client.
class TunnelClient : public IProxyClient {
public:
    TunnelClient(const std::string& server, uint16_t port, const std::string& key, const std::string& name)
        : m_client(server.c_str(), port, key.c_str(), Korvex::Nyx::ProxyEventCallback(), name.c_str())
    {
    }
    bool addPort(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int flag) override
    {
        return m_client.addPort(deviceId.c_str(), remotePort, localPort, flag);
    }
    bool deletePort(uint16_t localPort) override { return m_client.deletePort(localPort); }
    int queryPortState(uint16_t localPort, Korvex::QZCommon::LinkInfo* info) override
    {
        Korvex::Nyx::LinkInfo link;
        const int state = m_client.queryPortState(localPort, &link);
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
            std::memcpy(info->deviceId, link.deviceId, sizeof(info->deviceId));
            std::memcpy(info->remoteAddr, link.remoteIp, sizeof(info->remoteAddr));
            info->remotePort = link.remotePort;
        }
        return state;
    }
    int getState(const std::string& deviceId) override { return m_client.getState(deviceId.c_str()); }
    void setLogLevel(int level) override { m_client.setLogLevel(level); }
    // Links are not reported to the traversal handler yet.
    void regP2PTraversalInfoHandler(Korvex::QZCommon::P2PTraversalInfoHandler, void*) override {}

private:
    Korvex::Nyx::CProxyClient m_client;
};

}  // namespace

void installTunnelClientFactory()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Korvex::QZCommon::setDefaultProxyClientFactory(
            [](const std::string& server, uint16_t port, const std::string& key, const std::string& name) {
                return std::unique_ptr<IProxyClient>(new TunnelClient(server, port, key, name));
            });
    });
}
