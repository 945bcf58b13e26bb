// The tunnel's handle on its client of the P2P server: starts it with the
// server's information, follows its login state, answers whether a device is
// online, and takes its notifications.
#ifndef P2P_TUNNEL_PROXY_P2P_CLIENT_H
#define P2P_TUNNEL_PROXY_P2P_CLIENT_H

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "infra/plain_mutex.h"
#include "p2p_client/p2p_client.h"

namespace Korvex {
namespace Nyx {

enum P2PClientState {
    p2pClientInit = 0,
    p2pClientConfig = 1,
    p2pClientOffLine = 2,
    p2pClientLogin = 3,
    p2pClientUnauthorized = 4,
    p2pClientForbidden = 5,
    p2pClientOnline = 6,
};

// The text of a P2PClientState ("p2p client Init" ... "p2p client Online"),
// "unkown state" for any other value.
const char* p2pClientStateName(int state);

// Notifications kept of each kind; older ones give way, since nothing in
// the tunnel reads them.
const size_t kProxyP2PNotificationsKept = 32;

class CProxyP2PClient : public INotify {
public:
    // Makes the P2P-server client with this object as its notification target.
    typedef IP2PClient* (*Factory)(INotify* owner);

    // enabled 0: every device query answers "not online". factory null:
    // the kit's client of the P2P server.
    explicit CProxyP2PClient(int enabled, Factory factory = nullptr);
    // Closes the client of the P2P server and waits until it reports its end
    // (event 0), at most 60 s of the foundation's clock. Not on the thread
    // that delivers its notifications.
    ~CProxyP2PClient() override;
    CProxyP2PClient(const CProxyP2PClient&) = delete;
    CProxyP2PClient& operator=(const CProxyP2PClient&) = delete;

    // Keeps the server information, makes the client and goes online (6).
    // false when started before or the client cannot be made. Any thread.
    bool start(const P2PServerInfo& server);
    // Asks the P2P server, waiting up to timeoutMs; false at once when not
    // enabled or not online. Any thread; no lock is held while asking.
    bool isDeviceOnline(const std::string& deviceId, int timeoutMs);
    int getState();
    P2PServerInfo getServerInfo();
    // The client of the P2P server (empty before start), for link attempts
    // that reach the server through it.
    std::shared_ptr<IP2PClient> getClient();

    // From the client's thread. 0: the client is gone; 1, 2, 3, 4: online,
    // offline, unauthorized, forbidden; anything else: init.
    void onEvent(unsigned type) override;
    void onRequest(const P2PRequestDescription& request) override;
    void onResponse(const P2PResponse& response) override;

    size_t keptRequests();
    size_t keptResponses();

private:
    int m_enabled;
    Factory m_factory;
    Ravud::CPlainMutex m_stateLock;
    int m_state RAVUD_GUARDED_BY(m_stateLock);
    P2PServerInfo m_server RAVUD_GUARDED_BY(m_stateLock);
    std::shared_ptr<IP2PClient> m_client RAVUD_GUARDED_BY(m_stateLock);
    bool m_starting RAVUD_GUARDED_BY(m_stateLock);
    Ravud::CPlainMutex m_requestLock;
    std::deque<P2PRequestDescription> m_requests RAVUD_GUARDED_BY(m_requestLock);
    Ravud::CPlainMutex m_responseLock;
    std::deque<P2PResponse> m_responses RAVUD_GUARDED_BY(m_responseLock);
    std::atomic<bool> m_destroyed;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
