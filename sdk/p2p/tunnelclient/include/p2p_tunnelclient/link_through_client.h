// The link attempts of one mapped port: direct P2P always, relay and LAN when
// the options allow, all started at once. Their results land in one record
// that the link decision reads; one process-wide thread drives every running
// attempt.
#ifndef P2P_TUNNELCLIENT_LINK_THROUGH_CLIENT_H
#define P2P_TUNNELCLIENT_LINK_THROUGH_CLIENT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/thread.h"
#include "p2p_link/link_through.h"
#include "p2p_tunnel/proxy_config.h"
#include "p2p_tunnel/proxy_p2p_client.h"

namespace Korvex {
namespace Nyx {

class CP2PLinkThroughClient;
class CP2PLinkThroughRelay;
class CP2PLinkThroughLocal;

// What an attempt reports on success.
using LinkAttemptInfo = LinkResult;

enum LinkAttemptState { linkAttemptNotStarted = 0, linkAttemptRunning = 1, linkAttemptSucceeded = 2, linkAttemptFailed = 3 };

struct LinkThroughResult {
    int32_t localState = linkAttemptNotStarted;
    int32_t p2pState = linkAttemptNotStarted;
    int32_t relayState = linkAttemptNotStarted;
    LinkAttemptInfo localLink;
    LinkAttemptInfo p2pLink;
    LinkAttemptInfo relayLink;
    bool peerSupportsLinkSwitch = true;
};

// Start record of the direct attempt.
struct LinkThroughStunConfig {
    char server[128];
    int32_t port;
    uint8_t flag;
    uint8_t pad[3];
    int32_t timeoutMs;
    uint8_t reserved[28];
};
static_assert(sizeof(LinkThroughStunConfig) == 168, "start record layout");
const int kLinkThroughStunDefaultPort = 3478;
const int kLinkThroughStunTimeoutMs = 10000;
// Server text cut to 127 characters and NUL-padded, port, 10000 ms.
LinkThroughStunConfig makeLinkThroughStunConfig(const std::string& server, int port);

// NAT value T for an attempt whose own NAT is not known.
const int kNatValueUnknown = 0x0FFFFFFF;

class CLinkThroughClientImpl {
public:
    struct Options {
        bool relayEnabled = true;
        bool option0 = true;
        bool localEnabled = true;
        bool option10 = true;
        bool option12 = true;
    };
    // startAttempts false: no attempt runs; results come through the
    // on*Result calls only (tests script them this way).
    CLinkThroughClientImpl(const std::shared_ptr<CProxyP2PClient>& p2pClient, const P2PServerInfo& server,
                           const Options& options, const std::string& deviceId, uint16_t localPort, int flag,
                           bool useValueT, bool startAttempts);
    virtual ~CLinkThroughClientImpl();
    CLinkThroughClientImpl(const CLinkThroughClientImpl&) = delete;
    CLinkThroughClientImpl& operator=(const CLinkThroughClientImpl&) = delete;

    LinkThroughResult getResult();
    // One pass of the link thread; false when no attempt is left running.
    bool drive();

    void onP2PResult(int state, const LinkAttemptInfo& info, int linkType);
    void onRelayResult(int state, const LinkAttemptInfo& info, int linkType);
    void onLocalResult(int state, const LinkAttemptInfo& info, int linkType);
    void onPeerVersion(const std::string& version);
    // Scripted attempts: mark one as running.
    void setRunning(bool p2p, bool relay, bool local);

    uint16_t localPort() const { return m_localPort; }
    int valueT() const { return m_valueT; }

private:
    std::shared_ptr<CProxyP2PClient> m_p2pClient;
    P2PServerInfo m_server;
    std::unique_ptr<CP2PLinkThroughClient> m_p2pAttempt;
    std::unique_ptr<CP2PLinkThroughRelay> m_relayAttempt;
    std::unique_ptr<CP2PLinkThroughLocal> m_localAttempt;
    std::mutex m_resultLock;
    LinkThroughResult m_result;
    Options m_options;
    bool m_p2pActive = false;
    bool m_relayActive = false;
    bool m_localActive = false;
    uint16_t m_localPort;
    int m_valueT;
};

// The handle the tunnel client keeps per port. Destruction takes the attempts
// off the link thread.
class CLinkThroughClient {
public:
    // Options from config (3 relay, 0, 9 LAN, 10, 12); value T unknown.
    CLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& p2pClient, const P2PServerInfo& server,
                       const std::shared_ptr<CProxyClientConfig>& config, const std::string& deviceId,
                       uint16_t localPort, int flag, bool useValueT);
    CLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& p2pClient, const P2PServerInfo& server,
                       bool relayEnabled, bool option0, bool localEnabled, bool option10, bool option12,
                       const std::string& deviceId, uint16_t localPort, int flag, bool useValueT);
    // No attempts: the test scripts the results through impl().
    CLinkThroughClient(const std::string& deviceId, uint16_t localPort);
    ~CLinkThroughClient();
    CLinkThroughClient(const CLinkThroughClient&) = delete;
    CLinkThroughClient& operator=(const CLinkThroughClient&) = delete;

    LinkThroughResult getResult() { return m_impl->getResult(); }
    CLinkThroughClientImpl& impl() { return *m_impl; }
    const std::string& deviceId() const { return m_deviceId; }

private:
    std::string m_deviceId;
    std::shared_ptr<CLinkThroughClientImpl> m_impl;
};

// "link through client thread": every 10 ms a heartbeat for each running
// attempt of every registered port; ports whose attempts all ended leave it.
class CLinkThroughSingleThread : public Ravud::CThread {
public:
    // The process's thread, started on first use; null once the process
    // exits (then nothing more is driven).
    static CLinkThroughSingleThread* instance();
    void add(const std::shared_ptr<CLinkThroughClientImpl>& impl);
    // After it returns the thread holds no reference taken from impl's list
    // entry (a pass in progress may still hold its copy).
    void remove(const CLinkThroughClientImpl* impl);
    size_t registered();
    void threadProc() override;

private:
    CLinkThroughSingleThread();
    std::mutex m_lock;
    std::vector<std::shared_ptr<CLinkThroughClientImpl>> m_list;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
