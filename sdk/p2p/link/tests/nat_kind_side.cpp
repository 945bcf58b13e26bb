// One side of the NAT kinds test, run in a host namespace behind a NAT. It
// measures value T against the P2P server, tells the address the probe server
// saw its link socket come from, then runs the ICE agent towards the address
// the test passes back. Lines on standard output and input:
//   out "SIDE <valueT> <public ip> <public port>"
//   in  "PEER <ip> <port> <valueT> <local id hex> <peer id hex>"
//   out "RESULT 1 <remote ip> <remote port> <0: the link socket, 1: another>" or "RESULT 0"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/multi_stun_client.h"
#include "p2p_nat/ice_agent.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

bool hexId(const std::string& text, uint8_t* out)
{
    if (text.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        char* end = nullptr;
        const std::string byte = text.substr(static_cast<size_t>(i) * 2, 2);
        out[i] = static_cast<uint8_t>(std::strtoul(byte.c_str(), &end, 16));
        if (end == nullptr || *end != '\0') return false;
    }
    return true;
}

// The address the probe server saw this socket's probe come from; empty
// when no answer came (each try waits 1 s for it).
std::string publicAddress(int fd, const std::string& ip, int port, int& publicPort)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    P2PKeys keys;
    keys["seq"] = "77";
    keys["replacePort"] = "0";
    keys["replaceHost"] = "0";
    const std::string body = buildXmlBody(keys);
    const std::string text = "GET /p2p/stun/probe HTTP/1.1\r\nContent-Type: \r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        P2PMessage message;
        if (n <= 0 || parseP2PMessage(&message, buffer, static_cast<int>(n)) <= 0 || message.body == nullptr ||
            message.contentLength <= 0) {
            continue;
        }
        P2PKeys reply;
        onXmlParse(std::string(message.body, static_cast<size_t>(message.contentLength)).c_str(), reply);
        if (reply["seq"] != "77" || reply["ip"].empty()) continue;
        publicPort = std::atoi(reply["port"].c_str());
        return reply["ip"];
    }
    return std::string();
}

struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool success = false;
    ConnInfo info{};
    void onResult(bool ok, const ConnInfo* c, void*)
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        success = ok;
        if (c != nullptr) info = *c;
        changed.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <server ip> <server port> <probe port>\n", argv[0]);
        return 2;
    }
    const std::string serverIp = argv[1];
    const int serverPort = std::atoi(argv[2]);
    const int probePort = std::atoi(argv[3]);

    CMultiStunClient prober(true);
    P2PServerInfo server;
    server.address = serverIp;
    server.port = static_cast<uint16_t>(serverPort);
    prober.setServerInfo(server);
    testsupport::waitUntil([&] { return prober.getValueT() != kValueTUnknown; });
    const int valueT = prober.getValueT();
    prober.stop();

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        std::printf("RESULT 0\n");
        return 1;
    }
    int publicPort = 0;
    const std::string publicIp = publicAddress(fd, serverIp, probePort, publicPort);
    std::printf("SIDE %d %s %d\n", valueT, publicIp.empty() ? "-" : publicIp.c_str(), publicPort);
    std::fflush(stdout);

    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    std::istringstream in(line);
    std::string word, peerIp, localId, peerId;
    int peerPort = 0;
    int peerT = 0;
    in >> word >> peerIp >> peerPort >> peerT >> localId >> peerId;
    IceAgentConfig config{};
    config.fd = fd;
    config.timeoutMs = 3000;
    config.candidateCount = 1;
    std::snprintf(config.candidates[0].ip, sizeof(config.candidates[0].ip), "%s", peerIp.c_str());
    config.candidates[0].port = peerPort;
    config.localNatValue = valueT;
    config.peerNatValue = peerT;
    if (word != "PEER" || !hexId(localId, config.localId) || !hexId(peerId, config.peerId)) {
        std::printf("RESULT 0\n");
        return 2;
    }
    registerIceAgentFactory();
    Outcome outcome;
    CICEAgent* agent = new CICEAgent;
    bool started = agent->setConfig(&config) &&
                   agent->setConnInfoHandler(IceConnHandler(&Outcome::onResult, &outcome), nullptr) &&
                   agent->startConnectCheck();
    {
        std::unique_lock<std::mutex> guard(outcome.lock);
        if (started) {
            outcome.changed.wait_for(guard, std::chrono::seconds(60), [&] { return outcome.done; });
        }
    }
    agent->destroy();
    std::lock_guard<std::mutex> guard(outcome.lock);
    if (!outcome.success) {
        std::printf("RESULT 0\n");
    } else {
        std::printf("RESULT 1 %s %d %d\n", outcome.info.remote.ip, outcome.info.remote.port,
                    outcome.info.fd == fd ? 0 : 1);
    }
    std::fflush(stdout);
    return 0;
}
