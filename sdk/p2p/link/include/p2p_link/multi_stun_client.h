// Measures how this host's NAT hands out external ports ("value T"): probes
// go from one UDP socket to several consecutive ports of a probe server that
// the P2P server names, and the smallest step between the external ports the
// server saw is the value (1 when above 9; 0x0FFFFFFF while unknown). The
// same object keeps a small grant queue: each registered callback is called
// once, at most one per grant interval (120000 ms).
#ifndef P2P_LINK_MULTI_STUN_CLIENT_H
#define P2P_LINK_MULTI_STUN_CLIENT_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/function.h"
#include "infra/thread.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

enum MultiStunState {
    multiStunIdle = 0,
    multiStunAskServer = 1,
    multiStunWaitServer = 2,
    multiStunProbe = 3,
    multiStunWaitProbe = 4,
    multiStunEvaluate = 5,
    multiStunWaitRound = 6
};

const int32_t kValueTUnknown = 0x0FFFFFFF;
const uint64_t kMultiStunProbeMs = 3000;
const uint64_t kMultiStunServerWaitMaxMs = 3000;
const uint64_t kMultiStunRoundMs = 180000;
const uint64_t kMultiStunGrantMs = 120000;
// A probe server reply naming more ports than this is not taken.
const int kMultiStunPortsMax = 16;

typedef Ravud::TFunction0<void> StunGrantCallback;

class CMultiStunClient : public Ravud::CThread {
public:
    // The process's instance: created with its thread on first use, stopped
    // at exit.
    static CMultiStunClient* instance();

    // startThread false: no thread; the owner calls tick and grantTick.
    explicit CMultiStunClient(bool startThread);
    ~CMultiStunClient() override;
    CMultiStunClient(const CMultiStunClient&) = delete;
    CMultiStunClient& operator=(const CMultiStunClient&) = delete;

    // Any round in progress restarts with the server request.
    void setServerInfo(const P2PServerInfo& info);
    int32_t getValueT() const { return m_valueT.load(); }

    // false when the key is taken already.
    bool addGrant(uint64_t key, const StunGrantCallback& callback);
    // Once this returns the callback is not called (unless it is the one
    // running on this very thread).
    void removeGrant(const StunGrantCallback& callback);

    // One step of the prober at now (foundation clock, ms).
    void tick(uint64_t now);
    // Calls the first waiting grant when the interval since the last one has
    // passed.
    void grantTick(uint64_t now);
    // One datagram as if read from sender (dotted address) at now; on the
    // thread that ticks.
    void onDatagram(const char* data, int length, const std::string& sender, uint64_t now);
    // Ends the thread; nothing is called back once it returns.
    void stop();

    // What the owner and tests can watch.
    int state();
    uint64_t deadline() const { return m_deadline.load(); }
    uint64_t probeStart() const { return m_probeStart.load(); }
    int serverRequests() const { return m_serverRequests.load(); }
    int probesSent() const { return m_probesSent.load(); }
    int datagramsRead() const { return m_datagramsRead.load(); }
    uint16_t localPort() const;
    std::string stunIp() const;
    std::vector<int> stunPorts() const;

protected:
    void threadProc() override;

private:
    void readArrived();
    void step(uint64_t now);
    void sendServerRequest(uint64_t now);
    void sendProbes(uint64_t now);
    void dealServerMessage(const char* data, int length, uint64_t now);
    void dealStunMessage(const char* data, int length);
    void resetProbe();
    void calculateValueT();
    void setState(int state);

    std::shared_ptr<Socket> m_socket;
    std::atomic<int32_t> m_valueT;
    mutable std::mutex m_stateLock;
    P2PServerInfo m_serverInfo;
    // The server's address as last resolved for sending; its replies come from there.
    std::string m_serverIp;
    std::string m_stunIp;
    std::vector<int> m_stunPorts;
    int m_state;
    std::atomic<uint64_t> m_probeStart;
    uint64_t m_interval;
    std::atomic<uint64_t> m_deadline;
    std::vector<int> m_natPorts;
    std::map<int, uint32_t> m_probeSeq;

    std::recursive_mutex m_callLock;
    std::mutex m_grantLock;
    uint64_t m_lastGrant;
    bool m_granted;
    std::map<uint64_t, StunGrantCallback> m_grants;
    uint64_t m_grantInterval;

    std::atomic<int> m_serverRequests;
    std::atomic<int> m_probesSent;
    std::atomic<int> m_datagramsRead;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
