// The LAN link attempt: a "local-channel" request for the device goes to the
// LAN's broadcast address (the LAN target setting of p2p_client) with the LAN
// credentials, and the device that answers 200 to a request this attempt
// sent becomes the path: the answer's sender is the peer.
#ifndef P2P_LINK_LINK_LOCAL_H
#define P2P_LINK_LINK_LOCAL_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "infra/mutex.h"
#include "p2p_link/link_through.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2psdk_channel_client.h"

namespace Korvex {
namespace Nyx {

enum LocalChannelState { localChannelInit = 0, localChannelWait = 1, localChannelSuccess = 2, localChannelFail = 3 };

const uint64_t kLocalLinkWaitMs = 2000;
// LAN credentials unless the caller's settings give others.
extern const char* const kLanDefaultUser;

class CP2PLinkThroughLocal {
public:
    CP2PLinkThroughLocal(const std::string& deviceId, const LinkResultCallback& result, int mediaType,
                         uint16_t localPort, const std::string& user = kLanDefaultUser,
                         const std::string& password = std::string());
    ~CP2PLinkThroughLocal();
    CP2PLinkThroughLocal(const CP2PLinkThroughLocal&) = delete;
    CP2PLinkThroughLocal& operator=(const CP2PLinkThroughLocal&) = delete;

    // One step; the driver calls it about every 10 ms.
    void heartbeat();
    int getState();
    // When the next send is due (foundation clock, ms).
    uint64_t resendTime() const { return m_resendTime; }
    uint64_t startTime() const { return m_startTime; }
    std::shared_ptr<Socket> linkSocket() const { return m_linkSocket; }

private:
    void readArrived();
    void onChannelWait();
    void sendRequest();
    void report(int kind);
    void setState(int state);

    Ravud::CMutex m_lock;
    int m_state;
    std::shared_ptr<Socket> m_linkSocket;
    std::string m_deviceId;
    std::string m_user;
    std::string m_password;
    ConnInfo m_connInfo;
    LinkResultCallback m_result;
    std::unique_ptr<P2PSDK::CP2PSDKChannelClient> m_channel;
    int m_mediaType;
    uint16_t m_localPort;
    uint64_t m_startTime;
    uint64_t m_resendTime;
    uint64_t m_resendInterval;
    std::set<int32_t> m_sent;
    bool m_reported;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
