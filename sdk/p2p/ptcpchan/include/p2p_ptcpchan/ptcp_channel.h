// A PTCP channel: one PTCP connection over a direct UDP link, with the small
// state machine the tunnel polls, and the process-wide registry of channels.
#ifndef P2P_PTCPCHAN_PTCP_CHANNEL_H
#define P2P_PTCPCHAN_PTCP_CHANNEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "infra/function.h"
#include "infra/mutex.h"
#include "memory/packet.h"
#include "p2p_nat/ice_agent.h"
#include "p2p_natsock/socket.h"
#include "p2p_ptcpchan/ptcp.h"

namespace Korvex {
namespace Nyx {

enum PtcpChannelState {
    ptcpChannelInit = 0,
    ptcpChannelConnStart = 1,
    ptcpChannelConnFail = 2,
    ptcpChannelConnSuccess = 3,
    ptcpChannelDisconnect = 4,
};

// The state's text, "unkown state" for a value without one.
const char* ptcpChannelStateText(int state);

// Owner callback: (now in ms, channel id), on the reactor thread.
typedef Ravud::TFunction2<void, uint64_t, uint32_t> PtcpChannelCallback;

struct PtcpTraversalInfo {
    std::string deviceId;
    char remoteAddress[128];
    int remotePort;
    char localAddress[128];
    int localPort;
    int linkType;
};

struct PtcpLinkInfo {
    char deviceId[64];
    char remoteAddress[64];
    uint16_t remotePort;
};

class CPtcpChannel : public IPtcpNotify {
public:
    CPtcpChannel(int recvTimerValue, int sendBufferSize, int recvBufferSize, const PtcpChannelCallback& callback,
                 const ConnInfo& info, const std::shared_ptr<Socket>& linkSocket, const std::string& deviceId,
                 int linkType);
    ~CPtcpChannel() override;
    CPtcpChannel(const CPtcpChannel&) = delete;
    CPtcpChannel& operator=(const CPtcpChannel&) = delete;

    // Configures, binds to the link's socket and sends the connect message.
    bool connect();
    // As connect, but waits for the peer's connect message.
    bool accept();
    // Connect time-out (state 1 -> 2 after 10 s) and failure (2 -> 4).
    void heartbeat(uint64_t now);
    // Silence: state 3 -> 4 after 30 s without a readable event.
    void longTimeTaskDeal(uint64_t now);

    int state();
    void setId(uint32_t id);
    uint32_t getId();
    int linkType() const { return m_linkType; }

    int send(const Memory::CPacket& packet);
    int writev(const Memory::CPacket* packets, int count, int* sent);
    // Peeks the first received packet: its size, or -1 when there is none
    // or the channel is not connected.
    int receive(Memory::CPacket& packet);
    void discardFirst();
    int sendFreeSpace();
    void traversalInfo(PtcpTraversalInfo& out);
    void portLinkInfo(PtcpLinkInfo& out);
    void stopRecvTimer();
    CPtcp* ptcp() { return m_ptcp.get(); }

    void onConnect(int result) override;
    void onException(int code) override;
    void onClose() override;
    void onReadable() override;
    void onWritable() override;

private:
    bool start(bool sendConnect);
    void setState(int state);

    Ravud::CMutex m_stateLock;
    int m_state = ptcpChannelInit;
    PtcpChannelCallback m_callback;
    Ravud::CMutex m_recvTimeLock;
    uint64_t m_lastRecv = 0;
    Ravud::CMutex m_startLock;
    uint64_t m_connectStart;
    ConnInfo m_info;
    std::shared_ptr<Socket> m_linkSocket;
    std::string m_deviceId;
    Ravud::CMutex m_idLock;
    uint32_t m_id = 0;
    int m_linkType;
    int m_sendBufferSize;
    int m_recvBufferSize;
    std::unique_ptr<CPtcp> m_ptcp;
};

// Registry of channels by id. Ids are drawn from the system's cryptographic
// generator (they must not be guessed); a drawn id already in use is drawn again.
class CPtcpChannelMng {
public:
    // Fills id; false when the generator failed.
    typedef std::function<bool(uint32_t& id)> IdSource;

    CPtcpChannelMng();
    // The process-wide registry.
    static CPtcpChannelMng& instance();

    // Null when no id could be drawn.
    std::shared_ptr<CPtcpChannel> create(int recvTimerValue, int sendBufferSize, int recvBufferSize,
                                         const PtcpChannelCallback& callback, const ConnInfo& info,
                                         const std::shared_ptr<Socket>& linkSocket, const std::string& deviceId,
                                         int linkType);
    bool destroy(uint32_t id);
    std::shared_ptr<CPtcpChannel> find(uint32_t id);
    size_t size();
    // Replaces the id generator (tests); an empty source restores the default.
    void setIdSource(const IdSource& source);

private:
    bool createId(uint32_t& id);

    Ravud::CMutex m_lock;
    std::map<uint32_t, std::shared_ptr<CPtcpChannel>> m_channels;
    IdSource m_idSource;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
