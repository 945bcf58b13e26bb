// The tunnel client: local TCP ports on the loopback address mapped to ports
// of devices behind NAT. Every accepted connection is carried as a session
// over the link the client chose for its port (direct P2P, LAN or relay).
#ifndef P2P_TUNNELCLIENT_PROXY_CLIENT_H
#define P2P_TUNNELCLIENT_PROXY_CLIENT_H

#include <cstdint>
#include <memory>

#include "p2p_tunnelclient/proxy_client_impl.h"

namespace Korvex {
namespace Nyx {

const unsigned kProxyClientVersionMajor = 6;
const unsigned kProxyClientVersionMinor = 0;
const unsigned kProxyClientVersionRevision = 0;

class CProxyClient {
public:
    // Null texts read as empty; an empty client name is "P2PClient". A server
    // address with ':' switches the process's sockets to IPv6 (ports then
    // listen on ::1).
    CProxyClient(const char* serverAddr, int serverPort, const char* authKey, const ProxyEventCallback& callback,
                 const char* clientName);
    CProxyClient(const char* serverAddr, int serverPort, const char* authKey, const ProxyEventCallback& callback,
                 const char* clientName, const CProxyClientImpl::Hooks& hooks);
    ~CProxyClient();
    CProxyClient(const CProxyClient&) = delete;
    CProxyClient& operator=(const CProxyClient&) = delete;

    // Maps *localPort (0: any) to remotePort of the device; true once the
    // port listens and the link attempts run (event 1 with the bound port).
    bool addPort(const char* deviceId, int remotePort, uint16_t* localPort, int flag);
    // addPort, then waits until the port links (true), disappears or the
    // time-out (ms of the foundation's clock, 0 none) passes (false; the
    // mapping stays).
    bool addPortSync(const char* deviceId, int remotePort, uint16_t* localPort, unsigned timeoutMs, int flag);
    bool deletePort(int localPort);
    // 0 linking, 1 linked, 2 unknown; info (130 bytes) cleared first.
    int queryPortState(int localPort, LinkInfo* info);
    // 3 online, 2 offline at the P2P server (waits up to 3 s).
    int getState(const char* deviceId);
    void setLogLevel(int level);
    void regP2PTraversalInfoHandler(const TraversalInfoHandler& handler);

    CProxyClientImpl& impl() { return *m_impl; }

private:
    std::unique_ptr<CProxyClientImpl> m_impl;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
