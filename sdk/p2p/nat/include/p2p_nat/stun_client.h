// STUN client component: learns the public address of a UDP socket the
// caller owns.
#ifndef P2P_NAT_STUN_CLIENT_H
#define P2P_NAT_STUN_CLIENT_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "component/factory.h"
#include "component/unknown.h"
#include "infra/function.h"
#include "p2p_nat/sc_link.h"
#include "p2p_natsock/address.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

class CNATEventDriver;

typedef Ravud::TFunction3<void, bool, const StunBindingResult*, void*> StunBindingHandler;

// What setConfig copies.
struct StunClientConfig {
    // The caller's UDP socket; 0 is refused. Never closed by the client.
    int fd;
    // STUN server (numeric or host name) and port.
    char serverIp[128];
    int serverPort;
    // true: the binding runs on the client's driver thread and
    // sendBindingRequest returns at once; false: on the calling thread.
    bool async;
    // Overall time-out of one binding; above 10000 is taken as 10000.
    // Requests repeat every timeoutMs / 10.
    int timeoutMs;
    StunBindingHandler handler;
    void* userData;
    // 1: every datagram complemented byte by byte both ways.
    uint8_t invert;
};

class IStunClient : public Component::IUnknown {
public:
    static constexpr const char* iid = "StunClient";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStunClient* create() = 0;
    };

    virtual bool setConfig(const StunClientConfig* config) = 0;
    virtual bool sendBindingRequest() = 0;
};

// Registers the "Local" factory of IStunClient once (it stays until exit).
void registerStunClientFactory();

// Binding states.
enum StunClientState { stunIdle = 0, stunConfigured = 1, stunBinding = 2, stunSendFailed = 3, stunTimedOut = 4,
                       stunSucceeded = 5 };

// Accepts only a Binding Success Response from the server's address that
// answers one of the requests of the running binding (same transaction id).
// The handler is called once per binding and may destroy the client.
class CStunClient : public IStunClient {
public:
    CStunClient();

    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool setConfig(const StunClientConfig* config) override;
    bool sendBindingRequest() override;

    // One step of the binding (public for tests on the test clock): true
    // while it goes on.
    bool heartbeat(uint64_t now);
    int state();
    // What the receive step does with one datagram (complemented first when
    // inversion is on): true when it was the binding's answer.
    bool onDatagram(uint8_t* data, size_t length, const Address& from);

protected:
    ~CStunClient() override;

private:
    bool runBinding();
    // succeeded (when given) receives the outcome before the handler runs.
    bool step(uint64_t now, bool* succeeded);
    void sendMessage();
    void recvMessage();
    bool dealDatagram(uint8_t* data, size_t length, const Address& from);
    bool dealMessage(const CStunMSG& msg, const Address& from);

    std::mutex m_lock;
    std::shared_ptr<Socket> m_socket;
    StunClientConfig m_config{};
    StunBindingResult m_result{};
    Address m_server;
    CSCLink m_link;
    int m_state = stunIdle;
    uint64_t m_lastSend = 0;
    uint64_t m_start = 0;
    // Transaction ids of the requests of the running binding.
    std::vector<std::array<uint8_t, kStunTransactionIdSize>> m_sent;
    std::shared_ptr<CNATEventDriver> m_driver;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
