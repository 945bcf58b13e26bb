// A relay server and its agent in one UDP socket on 127.0.0.1: "/relay/agent"
// hands out this agent and a token issued to the asker's address;
// "/relay/start/<token>" binds the asker as the token's client end (only the
// address it was issued to, once, within the token's lifetime);
// "/relay/device/<token>" binds the device end once, after the client. Then
// datagrams go from each bound end to the other, and from nobody else.
// Requests but the device's bind need the WSSE credentials of the P2P
// server. Test infrastructure only.
#ifndef P2PSIM_RELAY_AGENT_SIM_H
#define P2PSIM_RELAY_AGENT_SIM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qzsim {

class RelayAgentSim {
public:
    struct Options {
        std::string user = "P2PClient";
        std::string password = "key";
        // Seconds a token may wait for its client.
        int tokenLifetime = 30;
    };

    explicit RelayAgentSim(const Options& options);
    ~RelayAgentSim();
    RelayAgentSim(const RelayAgentSim&) = delete;
    RelayAgentSim& operator=(const RelayAgentSim&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    int forwarded() const { return m_forwarded.load(); }
    // Requests or datagrams refused: credentials, a token not issued, used,
    // expired or shown from another address, data from an end not bound.
    int refused() const { return m_refused.load(); }

private:
    struct Binding {
        std::string issuedTo;  // "ip:port" of the asker of "/relay/agent"
        int64_t issuedAt = 0;  // foundation wall clock, seconds
        std::string client;    // bound ends, "ip:port"
        std::string device;
    };
    void run();
    void onDatagram(const char* data, int length, const std::string& from);
    void send(const std::string& text, const std::string& to);
    bool checkAuth(const void* message);

    Options m_options;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, Binding> m_tokens;
    std::set<std::string> m_nonces;
    std::atomic<int> m_forwarded{0};
    std::atomic<int> m_refused{0};
};

}  // namespace qzsim

#endif
