// The tunnel's client of the P2P server: four blocking questions and
// asynchronous requests whose replies go to the owner.
#ifndef P2P_CLIENT_P2P_CLIENT_H
#define P2P_CLIENT_P2P_CLIENT_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "p2p_client/p2p_message.h"
#include "p2p_client/udp_client.h"

namespace Korvex {
namespace Nyx {

// What the owner asks to send: the URL is "/device/<id>/<path>" for a
// device, else the path; cseq 0 draws one (written back).
struct P2PRequestDescription {
    int cseq = 0;
    std::string path;
    std::string deviceId;
    P2PKeys body;
};

class INotify {
public:
    virtual ~INotify() {}
    // 0: the P2P client is gone.
    virtual void onEvent(unsigned event) = 0;
    virtual void onRequest(const P2PRequestDescription& request) = 0;
    virtual void onResponse(const P2PResponse& response) = 0;
};

class IP2PClient {
public:
    // Closes the client; it is deleted then and must not be used again.
    virtual void close() = 0;
    virtual bool isServerOnline(const P2PServerInfo& server, int timeoutMs) = 0;
    virtual bool isDeviceOnline(const P2PServerInfo& server, const std::string& deviceId, int timeoutMs) = 0;
    virtual bool sendRequest(const P2PServerInfo& server, P2PRequestDescription& request, bool needAuth) = 0;
    virtual bool getDeviceInfo(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                               int timeoutMs) = 0;
    virtual bool getFromServer(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                               int timeoutMs) = 0;
    virtual bool getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs) = 0;
    virtual ~IP2PClient() {}
};

// Where LAN queries go: the broadcast address (default 255.255.255.255) and
// port (default 28591).
void setP2PLanTarget(const std::string& address, uint16_t port);
void getP2PLanTarget(std::string& address, uint16_t& port);

class CP2PClientImpl : public IP2PClient, public IUdpClientNotify {
public:
    explicit CP2PClientImpl(INotify* owner);

    void close() override;
    bool isServerOnline(const P2PServerInfo& server, int timeoutMs) override;
    bool isDeviceOnline(const P2PServerInfo& server, const std::string& deviceId, int timeoutMs) override;
    bool sendRequest(const P2PServerInfo& server, P2PRequestDescription& request, bool needAuth) override;
    bool getDeviceInfo(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                       int timeoutMs) override;
    bool getFromServer(const P2PServerInfo& server, const std::string& deviceId, int size, char* buffer,
                       int timeoutMs) override;
    bool getFromDevice(const std::string& deviceId, int size, char* buffer, int timeoutMs) override;

    void onReadable() override;
    void onPolled() override {}
    void onClosed() override;
    void onIdleTimeout() override {}

    int timeOffset() const;

private:
    ~CP2PClientImpl() override;
    bool findDeviceServer(const P2PServerInfo& server, const std::string& deviceId, std::string& host,
                          uint16_t& port, int timeoutMs);
    bool expectsReply(const Address& from, int cseq);

    INotify* m_owner;
    CUdpClient* m_udp;
    mutable std::mutex m_lock;
    int m_timeOffset;
    // Replies count only from a server we sent to, with a CSeq we sent.
    std::deque<int> m_sentCseqs;
    std::deque<Address> m_servers;
};

// Null when owner is null.
CP2PClientImpl* createP2PClient(INotify* owner);

}  // namespace Nyx
}  // namespace Korvex

#endif
