// The face of the P2P tunnel client that the device connection engine uses:
// local TCP ports on the loopback address mapped to ports of a device behind
// NAT. The tunnel library provides the implementation through
// setProxyClientFactory; tests hand in their own.
#ifndef LOGIN_PROXY_CLIENT_H
#define LOGIN_PROXY_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Korvex {
namespace QZCommon {

// What the tunnel knows about the link behind a local port.
struct LinkInfo {
    char deviceId[64];
    char remoteAddr[64];
    uint16_t remotePort;
};

// (user value, device id, device address, device port, client address,
// client port, result): how a link to a device was made.
typedef void (*P2PTraversalInfoHandler)(void* user, const char* deviceId, const char* dIp, uint16_t dPort,
                                        const char* cIp, uint16_t cPort, int result);

// Any thread.
class IProxyClient {
public:
    enum { kLinking = 0, kLinked = 1, kNoPort = 2 };
    enum { kDeviceOffline = 2, kDeviceOnline = 3 };

    virtual ~IProxyClient() {}

    // Maps a new local port to remotePort of the device; true with *localPort
    // set when the mapping exists (the link is built afterwards).
    virtual bool addPort(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int flag) = 0;
    // addPort, then the port's state every 100 ms until linked (true), gone
    // (false) or waitMs passed (false; 0 waits without limit). The mapping
    // and *localPort stay after a false result.
    virtual bool addPortSync(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int waitMs,
                             int flag);
    // Removes a mapping; false for a port the tunnel does not know.
    virtual bool deletePort(uint16_t localPort) = 0;
    // kLinking, kLinked or kNoPort; fills info (zeroed first) when given.
    virtual int queryPortState(uint16_t localPort, LinkInfo* info) = 0;
    // The P2P server's view of the device: kDeviceOnline or kDeviceOffline
    // (may wait up to 3 s).
    virtual int getState(const std::string& deviceId) = 0;
    virtual void setLogLevel(int level) = 0;
    virtual void regP2PTraversalInfoHandler(P2PTraversalInfoHandler handler, void* user) = 0;
};

// (P2P server address, port, authentication key, client name).
using ProxyClientFactory = std::function<std::unique_ptr<IProxyClient>(
    const std::string& server, uint16_t port, const std::string& key, const std::string& clientName)>;

// The factory used by every later CLoginManager::init; an empty one leaves
// the engine without a tunnel (every port request fails).
void setProxyClientFactory(ProxyClientFactory factory);
// The factory used while none was set with setProxyClientFactory: the kit
// installs its tunnel here, so a test's own factory still wins.
void setDefaultProxyClientFactory(ProxyClientFactory factory);
std::unique_ptr<IProxyClient> makeProxyClient(const std::string& server, uint16_t port, const std::string& key,
                                              const std::string& clientName);

}  // namespace QZCommon
}  // namespace Korvex

#endif
