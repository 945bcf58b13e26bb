// The device end of the P2P tunnel on 127.0.0.1: it takes "p2p-channel"
// requests only as the P2P server forwards them (from the server's address),
// answers with its own candidates and identifier, and lets the kit's ICE
// agent open the path, which accepts checks only with the asker's identifier.
#ifndef DEVICESIM_TUNNEL_TUNNEL_DEVICE_H
#define DEVICESIM_TUNNEL_TUNNEL_DEVICE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

class TunnelDeviceSim {
public:
    struct Options {
        std::string deviceId = "DEV-1";
        // The P2P server whose forwarded requests count.
        std::string serverIp = "127.0.0.1";
        uint16_t serverPort = 0;
        // Answer each new request with 100 first, the candidates only to its
        // repetition.
        bool trying = false;
        // The LAN side: a socket on this address and port takes
        // "local-channel" requests that carry the LAN credentials. Empty: none.
        std::string lanAddress;
        uint16_t lanPort = 0;
        std::string lanUser = "P2PClient";
        std::string lanPassword;
        // Seconds a request's creation time may differ from the clock.
        int createdWindow = 60;
        // Answer every LAN request with this status instead (0: check and answer).
        int lanStatus = 0;
        // Put a PTCP channel with sessions on every link made (then nothing
        // else may read the link's socket).
        bool carrySessions = false;
        // Where sessions may go ("ip", port), and how many at once per link.
        std::vector<std::pair<std::string, uint16_t>> targets;
        size_t maxSessions = 8;
        // SYNs naming the first target connect to the second instead (a
        // service that listens elsewhere than the port the asker names).
        std::vector<std::pair<std::pair<std::string, uint16_t>, std::pair<std::string, uint16_t>>> redirects;
        // Answer direct requests (a "p2p-channel" that names no relay agent)
        // but never run their checks, as a device behind a NAT that no hole
        // gets through.
        bool refuseDirect = false;
        // Answer direct requests but start their checks only at releaseDirect
        // (the asker's checks wait 2 s): a direct link that comes up after the relay.
        bool holdDirect = false;
        // The P2P version the device tells in its answers (empty: none).
        std::string version = "6.0.0";
    };

    // One link the device made: both ends as its ICE agent saw them.
    struct Link {
        int cseq = 0;
        // Through a relay agent ("relay-channel"): the agent is the far end.
        bool relay = false;
        bool done = false;
        bool success = false;
        int fd = -1;
        std::string localIp;
        int localPort = 0;
        std::string remoteIp;
        int remotePort = 0;
    };

    explicit TunnelDeviceSim(const Options& options);
    ~TunnelDeviceSim();
    TunnelDeviceSim(const TunnelDeviceSim&) = delete;
    TunnelDeviceSim& operator=(const TunnelDeviceSim&) = delete;

    // Binds its control socket on 127.0.0.1 and serves; register that port
    // with the P2P server.
    bool start();
    void stop();
    uint16_t controlPort() const { return m_controlPort; }

    void releaseDirect() { m_directHeld = false; }
    std::vector<Link> links();
    // LAN links made: each has the socket the answer came from, which the
    // asker takes as its path.
    std::vector<int> lanLinkFds();
    uint16_t lanPort() const { return m_lanPort; }
    int lanRequests() const { return m_lanRequests.load(); }
    // LAN requests refused for their credentials, time or a nonce already spent.
    int lanRefused() const { return m_lanRefused.load(); }
    int requests() const { return m_requests.load(); }
    // Sessions open over all links, and SYNs refused.
    size_t sessions();
    int refusedSyns();
    // Datagrams not taken: another sender, another device, another path, a
    // body that cannot be read.
    int refused() const { return m_refused.load(); }

private:
    struct LinkState;
    void run();
    void onDatagram(const char* data, int length, const std::string& fromIp, uint16_t fromPort);
    void answer(const std::string& text, const std::string& ip, uint16_t port);
    void startChannels();
    void startHeldChecks();
    void onLanDatagram(const char* data, int length, const std::string& fromIp, uint16_t fromPort);
    bool checkLanAuth(const void* message);

    Options m_options;
    int m_control = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_controlPort = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::map<int, std::shared_ptr<LinkState>> m_links;  // by cseq
    int m_lan = -1;
    uint16_t m_lanPort = 0;
    std::vector<int> m_lanLinks;
    std::set<std::string> m_nonces;
    std::atomic<int> m_lanRequests{0};
    std::atomic<int> m_lanRefused{0};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_refused{0};
    std::atomic<bool> m_directHeld;
};

}  // namespace qzsim

#endif
