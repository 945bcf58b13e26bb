// A P2P server simulator on 127.0.0.1 (UDP and TCP): answers the server's
// paths from a scripted device list, forwards "/device/<id>/..." to a
// registered device and checks every WSSE digest. Test and demonstration
// infrastructure only.
#ifndef P2PSIM_P2P_SERVER_SIM_H
#define P2PSIM_P2P_SERVER_SIM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

struct P2PSimDevice {
    // "US" answer of "/online/p2psrv/<id>": host, ':' and port; an empty
    // text means the device is unknown here.
    std::string us;
    // Whether "/probe/device/<id>" answers 200.
    bool online = true;
    // Raw body of "/info/device/<id>".
    std::string info;
};

class P2PServerSim {
public:
    struct Options {
        std::string user = "user";
        std::string password = "password";
        std::string realm = "qzp2p";
        // Seconds a Created may differ from the simulator's clock.
        int createdWindow = 60;
        // The simulator's clock runs this many seconds ahead of the wall clock.
        int clockSkew = 0;
        // The IPv4 address both sockets bind (a test network's public side).
        std::string bindAddress = "127.0.0.1";
    };

    explicit P2PServerSim(const Options& options);
    ~P2PServerSim();
    P2PServerSim(const P2PServerSim&) = delete;
    P2PServerSim& operator=(const P2PServerSim&) = delete;

    // Binds UDP and TCP on the bind address (0: any free port) and starts serving.
    bool start(uint16_t udpPort = 0, uint16_t tcpPort = 0);
    void stop();
    uint16_t udpPort() const { return m_udpPort; }
    uint16_t tcpPort() const { return m_tcpPort; }

    void setDevice(const std::string& id, const P2PSimDevice& device);
    // Requests to "/device/<id>/..." go to this UDP address; its replies go
    // back to the asker.
    void registerDevice(const std::string& id, const std::string& ip, uint16_t port);

    // What "/online/relay" answers as "Address" ("host:port"); empty: 404.
    void setRelayAddress(const std::string& address);

    // What "/online/stun" answers: "STUN" (host:port of the probe server)
    // and "PortNum", as texts so that a test can send bad ones; an empty
    // stun: 404. That path carries no token.
    void setStunReply(const std::string& stun, const std::string& portNum);

    // Answers "/device/<id>/tcprelay-channel" itself: issue gives the agent
    // ("ip:port") and a token for the device (false: 404). The first
    // `ignore` such requests get no answer at all.
    typedef std::function<bool(const std::string& deviceId, std::string& agent, std::string& token)> TcpRelayIssuer;
    void setTcpRelayIssuer(const TcpRelayIssuer& issue, int ignore = 0);
    int tcpRelayRequests() const { return m_tcpRelayRequests.load(); }

    // Request URLs seen, in order, and how many got 401.
    std::vector<std::string> urls() const;
    int rejected() const { return m_rejected.load(); }
    int accepted() const { return m_accepted.load(); }

    // The answer to one request text, as the simulator would send it; empty
    // for a forwarded request or a reply. For tests and the TCP side.
    std::string answer(const std::string& request, const std::string& fromIp, uint16_t fromPort);

private:
    struct Pending {
        std::string ip;
        uint16_t port;
    };
    void run();
    bool checkAuth(const void* message, std::string& why);
    std::string reply(int cseq, int status, const char* reason, const std::string& body, bool challenge);
    std::string serverDate() const;

    Options m_options;
    int m_udp = -1;
    int m_tcp = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_udpPort = 0;
    uint16_t m_tcpPort = 0;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::map<std::string, P2PSimDevice> m_devices;
    std::map<std::string, Pending> m_registered;
    std::map<int, Pending> m_forwarded;  // cseq -> asker
    std::set<std::string> m_nonces;
    std::string m_relayAddress;
    std::string m_stun;
    std::string m_stunPortNum;
    std::vector<std::string> m_urls;
    TcpRelayIssuer m_tcpRelayIssuer;
    int m_tcpRelayIgnore = 0;
    std::atomic<int> m_tcpRelayRequests{0};
    std::atomic<int> m_rejected{0};
    std::atomic<int> m_accepted{0};
};

}  // namespace qzsim

#endif
