// One side of the NAT kinds test, run in a host namespace behind a NAT. It
// measures value T against the P2P server, tells the address the probe server
// saw its link socket come from, then runs the ICE agent towards the address
// the test passes back. Lines on standard output and input:
//   out "SIDE <valueT> <public ip> <public port>"
//   in  "PEER <ip> <port> <valueT> <local id hex> <peer id hex>"
//   out "RESULT 1 <remote ip> <remote port> <0: the link socket, 1: another>" or "RESULT 0"
// With a direct link, the move of a proxy channel from a relay to it:
//   in  "MOVE device <relay ip> <relay port>"  out "ECHO <port>", then in "END"
//   in  "MOVE client <relay ip> <relay port> <echo port>"
//   out "MOVED <1: on the direct link> <1: every byte back in order> <bytes>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/multi_stun_client.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_nat/ice_agent.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

// Takes exactly 16 hex digits and fills out[0] to out[7], two digits a byte: "0a1f..." gives 10,
// then 31. On false, out may already hold the bytes before the bad pair, so callers must drop it.
bool hexId(const std::string& text, uint8_t* out)
{
    if (text.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        char* end = nullptr;
        const std::string byte = text.substr(static_cast<size_t>(i) * 2, 2);
        out[i] = static_cast<uint8_t>(std::strtoul(byte.c_str(), &end, 16));
        // strtoul stops at the first character it can't use, so for "4g" end points at 'g' and not
        // at the terminator, and the whole id is refused.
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
    // The same number is looked for in the reply below, so a datagram that answers something else
    // is not taken for this probe's answer.
    keys["seq"] = "77";
    keys["replacePort"] = "0";
    keys["replaceHost"] = "0";
    // The body is built before the header text because Content-Length has to state its size.
    const std::string body = buildXmlBody(keys);
    const std::string text = "GET /p2p/stun/probe HTTP/1.1\r\nContent-Type: \r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    // Each turn sends the probe again, since either datagram may be lost. A datagram that doesn't
    // fit uses up a turn too, so stray traffic can't keep the loop going past ten.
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
        // recv adds no terminator, so the body is copied by its stated length into a string, which
        // gives the parser a terminated text.
        onXmlParse(std::string(message.body, static_cast<size_t>(message.contentLength)).c_str(), reply);
        if (reply["seq"] != "77" || reply["ip"].empty()) continue;
        // Written only on success; after ten failed tries the caller's own starting value stays in
        // place.
        publicPort = std::atoi(reply["port"].c_str());
        return reply["ip"];
    }
    return std::string();
}

// Carries the ICE result from the agent's callback to main. The lock guards done, success and
// info; main sleeps on changed until done is set, and reads the rest under the lock.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool success = false;
    ConnInfo info{};
    void onResult(bool ok, const ConnInfo* c, void*)
    {
        // Setting done under the lock keeps the wakeup from falling between main's check of done
        // and its going to sleep.
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        success = ok;
        // A result may come without connection details; info then keeps its zeros.
        if (c != nullptr) info = *c;
        changed.notify_all();
    }
};


// The relay on the public network pairs the first two senders it hears;
// "hello" until it answers "ok" (it has heard both).
bool joinRelay(int fd, const sockaddr_in& relay)
{
    // With no answer at all this gives up after 100 waits of 200 ms, about 20 s. The repeats are
    // needed: the relay says "ok" only to the sender of the "hello" it is handling, so the end
    // that came first learns of the pairing from a later "hello".
    for (int attempt = 0; attempt < 100; ++attempt) {
        ::sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) continue;
        char buffer[16];
        // Once the other end has its "ok" it may start sending, and the relay passes that on
        // before this end has its own. Such datagrams fail the length and content test and are
        // dropped here.
        if (::recv(fd, buffer, sizeof(buffer), 0) == 2 && std::memcmp(buffer, "ok", 2) == 0) return true;
    }
    return false;
}

// Describes the relay path by hand, as no ICE agent ran for it. The memset leaves fd at 0; the
// real socket goes to the channel registry as a separate argument.
ConnInfo pathInfo(const std::string& remoteIp, int remotePort)
{
    ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    std::snprintf(info.local.ip, sizeof(info.local.ip), "0.0.0.0");
    std::snprintf(info.remote.ip, sizeof(info.remote.ip), "%s", remoteIp.c_str());
    info.remote.port = remotePort;
    return info;
}

// A TCP echo service on 127.0.0.1 for one connection.
struct Echo {
    int listenFd = -1;
    int port = 0;
    std::thread thread;
    bool start()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        // The address asks for port 0, so the kernel picks a free one, and getsockname reads it
        // back for the ECHO line. Listening starts before the thread does, so a connection made
        // early waits in the queue.
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listenFd, 4) != 0 ||
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return false;
        }
        port = ntohs(addr.sin_port);
        thread = std::thread([this] {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::vector<char> buffer(65536);
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                // A send that takes fewer bytes than were read ends the echo, as going on would
                // leave a gap in the stream. MSG_NOSIGNAL turns a closed peer into an error return
                // where a SIGPIPE would end the process.
                if (n <= 0 || ::send(fd, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(fd);
        });
        return true;
    }
    // The shutdown wakes a thread still blocked in accept4, without which join would hang if
    // nobody ever connected. It does not touch an accepted connection: the thread then ends only
    // when that connection does, so its user must be gone first. The listening descriptor is
    // closed after the join, when the thread can no longer use it.
    ~Echo()
    {
        ::shutdown(listenFd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listenFd);
    }
};

bool connected(const std::shared_ptr<CPtcpChannel>& channel)
{
    return testsupport::waitUntil([&] { return channel->state() == ptcpChannelConnSuccess; });
}

// The device end: a channel on the relay path towards the echo service, and
// a new link's channel on the direct path that a resume hands over.
void deviceMove(int directFd, const ConnInfo& direct, const sockaddr_in& relay, const std::string& relayIp,
                int relayPort)
{
    // Declared first and so destroyed last, after the proxy channels that connect to it.
    Echo echo;
    const int relayFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    const bool ready =
        echo.start() && relayFd >= 0 && ::bind(relayFd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
    // The client joins the relay once it knows the echo port.
    std::printf("ECHO %d\n", ready ? echo.port : 0);
    std::fflush(stdout);
    if (!ready || !joinRelay(relayFd, relay)) {
        // The one place where this function closes relayFd itself; further on the descriptor is
        // handed to a Socket.
        if (relayFd >= 0) ::close(relayFd);
        return;
    }
    const ProxyTarget target{"127.0.0.1", static_cast<uint16_t>(echo.port)};
    CPtcpChannelMng& registry = CPtcpChannelMng::instance();
    // The proxy channels come before the ptcp channels because the callbacks below are built from
    // their raw pointers, which do not keep them alive.
    std::unique_ptr<CProxyChannel> onRelay(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
    std::unique_ptr<CProxyChannel> onDirect(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
    std::shared_ptr<CPtcpChannel> relayEnd =
        registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, onRelay.get()),
                        pathInfo(relayIp, relayPort), std::make_shared<Socket>(relayFd, true), "DEV-1", 1);
    std::shared_ptr<CPtcpChannel> directEnd =
        registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, onDirect.get()),
                        direct, std::make_shared<Socket>(directFd, true), "DEV-1", 1);
    onRelay->setTargets({target}, 4);
    onDirect->setTargets({target}, 4);
    onRelay->setChannel(relayEnd);
    onDirect->setChannel(directEnd);
    // The device is the passive end on both paths; clientMove calls connect() on its two channels.
    relayEnd->accept();
    directEnd->accept();
    onRelay->start();
    onDirect->start();
    std::string line;
    // Holds both paths open while the client streams and switches. The text isn't looked at, so
    // the end of input releases it as well.
    std::getline(std::cin, line);  // END
    // The order matters: the proxies stop and the ptcp ends close before the proxies are freed,
    // since the callbacks still point at them. The registry entries go last.
    onRelay->stop();
    onDirect->stop();
    relayEnd->ptcp()->close();
    directEnd->ptcp()->close();
    onRelay.reset();
    onDirect.reset();
    registry.destroy(relayEnd->getId());
    registry.destroy(directEnd->getId());
}

// Gives the same pseudo-random bytes for a given size on every run, so a lost, repeated or shifted
// piece shows up when the echoed stream is compared with what was sent.
std::string pattern(size_t size)
{
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 2^32 by definition. From 12345 the first step gives
        // 3554416254.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after very few steps.
        // The first value yields 0xDC.
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// The client end: a stream through the relay path; once part of it is back
// the channel moves to the direct path, and the rest is written after.
void clientMove(int directFd, const ConnInfo& direct, const sockaddr_in& relay, const std::string& relayIp,
                int relayPort, int echoPort)
{
    // These three live outside the setup checks so that the MOVED line is printed whatever fails;
    // a failed setup reports "MOVED 0 0 0" and the test need not wait for its timeout.
    bool moved = false;
    bool intact = false;
    std::string back;
    const int relayFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (relayFd >= 0 && ::bind(relayFd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
        joinRelay(relayFd, relay)) {
        CPtcpChannelMng& registry = CPtcpChannelMng::instance();
        // One proxy serves both paths here, and both ptcp callbacks point at it; the device end
        // has a proxy for each path.
        std::unique_ptr<CProxyChannel> proxy(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
        std::shared_ptr<CPtcpChannel> relayEnd =
            registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, proxy.get()),
                            pathInfo(relayIp, relayPort), std::make_shared<Socket>(relayFd, true), "DEV-1", 1);
        std::shared_ptr<CPtcpChannel> directEnd =
            registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, proxy.get()),
                            direct, std::make_shared<Socket>(directFd, true), "DEV-1", 1);
        proxy->setChannel(relayEnd);
        // 2097152 bytes: the switch begins once 524288 are back, and the writer pauses after
        // 1048576.
        const std::string sent = pattern(2u << 20);
        // Each step needs the one before it: the relay channel must be up before the proxy starts
        // on it, and the proxy must report success before a local connection is made. The listener
        // is given port 0, and its port is read back through localPort().
        if (relayEnd->connect() && connected(relayEnd) && proxy->listenLocal(0, ProxyTarget{"127.0.0.1",
                                                                     static_cast<uint16_t>(echoPort)}) &&
            proxy->start() &&
            testsupport::waitUntil([&] { return proxy->getState() == proxyChannelConnSuccess; })) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            local.sin_port = htons(proxy->localPort());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
                std::atomic<bool> secondHalf{false};
                // Writing has its own thread because the bytes come back while more go out; a
                // single thread that only wrote could fill the buffers on the way and block with
                // nobody reading.
                std::thread writer([&] {
                    const size_t half = sent.size() / 2;
                    size_t at = 0;
                    while (at < sent.size()) {
                        if (at == half) {
                            testsupport::waitUntil([&] { return secondHalf.load(); });
                        }
                        // Capping each send at the half mark makes at land on it exactly, even
                        // after short sends. A send across the mark would skip the pause above,
                        // and the second half would no longer be held back for the switch.
                        const size_t end = at < half ? half : sent.size();
                        const ssize_t n = ::send(fd, sent.data() + at, std::min<size_t>(end - at, 65536), MSG_NOSIGNAL);
                        if (n <= 0) return;
                        at += static_cast<size_t>(n);
                    }
                });
                std::vector<char> buffer(65536);
                bool switched = false;
                while (back.size() < sent.size()) {
                    pollfd p{fd, POLLIN, 0};
                    // Ends the loop after 30 s of silence, which also covers a writer that gave up
                    // on an error.
                    if (::poll(&p, 1, 30000) != 1) break;
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    back.append(buffer.data(), static_cast<size_t>(n));
                    // At a quarter, the writer may have sent up to half, so the switch can happen
                    // with bytes still under way on the relay, the case where loss or reordering
                    // would show.
                    if (!switched && back.size() >= sent.size() / 4) {
                        switched = true;
                        directEnd->connect();
                        if (proxy->beginSwitch(directEnd) &&
                            testsupport::waitUntil([&] { return proxy->switchState() == switchStateInit; })) {
                            // A switch state back at switchStateInit isn't proof by itself, so the
                            // move counts only if the direct channel is now the current one and no
                            // failure was recorded.
                            moved = proxy->currentChannel() == directEnd && proxy->switchFailures() == 0;
                        }
                        // Released even if the switch failed, so that the stream can still finish
                        // and intact is judged apart from moved.
                        secondHalf = true;
                    }
                }
                // Needed when the loop broke off before the switch: the writer could be waiting
                // for this flag. The shutdown then frees it from a blocked send, so the join can
                // return.
                secondHalf = true;
                ::shutdown(fd, SHUT_RDWR);
                writer.join();
                intact = back == sent;
            }
            ::close(fd);
        }
        proxy->stop();
        relayEnd->ptcp()->close();
        directEnd->ptcp()->close();
        proxy.reset();
        registry.destroy(relayEnd->getId());
        registry.destroy(directEnd->getId());
    }
    std::printf("MOVED %d %d %zu\n", moved ? 1 : 0, intact ? 1 : 0, back.size());
    std::fflush(stdout);
}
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
    // The wait may also end without a value, so valueT can still be kValueTUnknown here; it is
    // reported and used as it stands.
    prober.stop();

    // This one socket sends the probe and is then given to the ICE agent. The NAT's mapping
    // belongs to its local port, so the public port announced to the peer would not hold for a
    // different socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        std::printf("RESULT 0\n");
        return 1;
    }
    int publicPort = 0;
    const std::string publicIp = publicAddress(fd, serverIp, probePort, publicPort);
    // The test splits this line at spaces; without the "-" an empty address would let the port
    // slide into the address field.
    std::printf("SIDE %d %s %d\n", valueT, publicIp.empty() ? "-" : publicIp.c_str(), publicPort);
    // Standard output to a pipe is buffered in full, so without the flush the test would wait for
    // a line still held here.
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
    // The two hexId calls also fill the ids in config, so this check has to come before setConfig.
    if (word != "PEER" || !hexId(localId, config.localId) || !hexId(peerId, config.peerId)) {
        std::printf("RESULT 0\n");
        return 2;
    }
    registerIceAgentFactory();
    Outcome outcome;
    CICEAgent* agent = new CICEAgent;
    // The handler is set before the checks start, so that no result can arrive with nobody to take
    // it. The first step that fails skips the rest, and the wait below is then skipped too.
    bool started = agent->setConfig(&config) &&
                   agent->setConnInfoHandler(IceConnHandler(&Outcome::onResult, &outcome), nullptr) &&
                   agent->startConnectCheck();
    {
        std::unique_lock<std::mutex> guard(outcome.lock);
        if (started) {
            // The predicate covers a result that came before the wait began, as well as wakeups
            // without cause. The 60 s limit stays below the 120 s the test allows for the RESULT
            // line.
            outcome.changed.wait_for(guard, std::chrono::seconds(60), [&] { return outcome.done; });
        }
    }
    // The guard's block has ended by now, so a callback still running can take the lock while the
    // agent is being destroyed.
    agent->destroy();
    std::unique_lock<std::mutex> guard(outcome.lock);
    if (!outcome.success) {
        std::printf("RESULT 0\n");
    } else {
        // The last field tells whether the link came up on the announced socket; the test calls a
        // link "at once" only if both sides print 0 and the ports match those announced.
        std::printf("RESULT 1 %s %d %d\n", outcome.info.remote.ip, outcome.info.remote.port,
                    outcome.info.fd == fd ? 0 : 1);
    }
    std::fflush(stdout);
    if (!outcome.success) return 0;
    // The link runs on another socket, so the announced one has no further use.
    if (outcome.info.fd != fd) ::close(fd);
    std::string move;
    // The test sends no MOVE line when the other side has no link; the closed input then counts as
    // a normal end with status 0.
    if (!std::getline(std::cin, move)) return 0;
    std::istringstream words(move);
    std::string role, relayIp;
    int relayPort = 0;
    int echoPort = 0;
    // The device's line has no echo port, so the last read fails and echoPort stays 0; only the
    // client branch uses it.
    words >> word >> role >> relayIp >> relayPort >> echoPort;
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(static_cast<uint16_t>(relayPort));
    inet_pton(AF_INET, relayIp.c_str(), &relay.sin_addr);
    const ConnInfo direct = outcome.info;
    if (role == "device") {
        deviceMove(direct.fd, direct, relay, relayIp, relayPort);
    } else if (role == "client") {
        clientMove(direct.fd, direct, relay, relayIp, relayPort, echoPort);
    }
    return 0;
}
