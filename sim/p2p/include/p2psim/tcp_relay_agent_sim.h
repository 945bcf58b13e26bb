// A TCP relay agent on 127.0.0.1: the P2P server hands out tokens for it
// (issue); a client and a device each connect over TCP and bind with
// "POST /tcprelay/client-bind" or "/tcprelay/device-bind" and the token in
// the body. A token binds one client and one device, once each, within its
// lifetime; a token shown again is refused. Once both ends are bound the
// agent copies bytes between them. Test infrastructure only.
#ifndef P2PSIM_TCP_RELAY_AGENT_SIM_H
#define P2PSIM_TCP_RELAY_AGENT_SIM_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

class TcpRelayAgentSim {
public:
    struct Options {
        std::string user = "P2PClient";
        std::string password = "key";
        // Seconds from issue within which both ends must bind.
        int tokenLifetime = 30;
    };

    explicit TcpRelayAgentSim(const Options& options);
    ~TcpRelayAgentSim();
    TcpRelayAgentSim(const TcpRelayAgentSim&) = delete;
    TcpRelayAgentSim& operator=(const TcpRelayAgentSim&) = delete;

    // Listens on ip (dotted IPv4), port 0: any free one.
    bool start(const std::string& ip = "127.0.0.1");
    // Ends every connection and joins every thread.
    void stop();
    uint16_t port() const { return m_port; }
    std::string address() const { return m_ip + ":" + std::to_string(m_port); }

    // A fresh token for the device, valid for the lifetime from now.
    std::string issue(const std::string& deviceId);
    // The next binds are answered with these statuses, in order, before any
    // check (a 401 carries the agent's Date; -1: no answer at all).
    void scriptBindReplies(const std::vector<int>& statuses);
    // While paused the agent reads nothing from the bound ends.
    void setPaused(bool paused) { m_paused = paused; }

    int bindsAccepted() const { return m_accepted.load(); }
    // Binds refused: credentials, a token unknown, expired or already bound
    // on that side.
    int bindsRefused() const { return m_refused.load(); }
    uint64_t bytesForwarded() const { return m_forwarded.load(); }
    int openConnections();

private:
    struct Token {
        std::string deviceId;
        int64_t issuedAt = 0;
        bool client = false;
        bool device = false;
        int clientFd = -1;
        int deviceFd = -1;
        std::string clientRest;  // bytes after the bind request
        std::string deviceRest;
    };
    void acceptLoop();
    void serveBind(int fd);
    bool checkAuth(const void* message);
    void pump(int from, int to, std::string rest);

    Options m_options;
    std::string m_ip;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
    std::set<int> m_fds;
    std::map<std::string, Token> m_tokens;
    std::set<std::string> m_nonces;
    std::deque<int> m_scripted;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_refused{0};
    std::atomic<uint64_t> m_forwarded{0};
};

}  // namespace qzsim

#endif
