/*
 * Answers probe requests on a run of consecutive UDP ports, telling each sender the address and
 * port it was seen from. start() binds the sockets and then launches run(), which polls them all
 * from one thread. reportPort() and silence() change the answers of a single port while the thread
 * runs, and received() reads the counts; these share m_lock with run(). The socket list needs no
 * lock, since it changes only before the thread starts and after it is joined.
 */
#include "p2psim/stun_probe_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/random.h"
#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace qzsim {

namespace {

// Returns a descriptor the caller must close, or -1 with nothing left open. ip must be a dotted
// IPv4 address, since inet_pton() does not resolve names.
int bindUdp(const std::string& ip, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

StunProbeSim::StunProbeSim() = default;

StunProbeSim::~StunProbeSim() { stop(); }

bool StunProbeSim::start(int count, const std::string& address)
{
    if (count < 1 || pipe2(m_wake, O_CLOEXEC) != 0) {
        return false;
    }
    // Consecutive free ports: try bases in the ephemeral range until all bind.
    for (int attempt = 0; attempt < 200 && m_fds.empty(); ++attempt) {
        // With count 3 and base 40000, ports 40000 to 40002 must all bind. If 40001 is taken,
        // 40000 is closed again and another base is drawn.
        uint16_t base = static_cast<uint16_t>(Korvex::Ravud::Random::uniform(20000, 60000));
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            int fd = bindUdp(address, static_cast<uint16_t>(base + i));
            if (fd < 0) {
                break;
            }
            fds.push_back(fd);
        }
        // m_fds is filled only with a complete set, and that is also what ends the outer loop.
        if (static_cast<int>(fds.size()) == count) {
            m_fds = fds;
            m_basePort = base;
        } else {
            for (int fd : fds) {
                ::close(fd);
            }
        }
    }
    if (m_fds.empty()) {
        // No thread exists yet, so this only closes the wake pipe.
        stop();
        return false;
    }
    // One counter per socket, in place before run() can index them. stop() leaves them alone, so
    // the counts can still be read afterwards.
    m_received.assign(m_fds.size(), 0);
    m_thread = std::thread(&StunProbeSim::run, this);
    return true;
}

void StunProbeSim::stop()
{
    if (m_thread.joinable()) {
        char one = 1;
        if (::write(m_wake[1], &one, 1) < 0) {
            // The thread also ends when the pipe closes below.
        }
        m_thread.join();
    }
    for (int& fd : m_fds) {
        ::close(fd);
    }
    m_fds.clear();
    for (int* fd : {&m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// index is the position counted from the base port, not a port number. After reportPort(1, 6000),
// a probe sent from port 5000 to the second socket is told 6000.
void StunProbeSim::reportPort(int index, int port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_reported[index] = port;
}

// The port goes on receiving and counting probes; only its answers are withheld.
void StunProbeSim::silence(int index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_silent[index] = true;
}

std::vector<int> StunProbeSim::received() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_received;
}

void StunProbeSim::run()
{
    std::vector<char> datagram(65536);
    for (;;) {
        // Slot 0 is the wake pipe, so the socket with index 0 sits in slot 1, hence the i - 1
        // below.
        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        for (int fd : m_fds) {
            fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Several sockets can be ready at once. Each gives up one datagram per pass, and any
            // left over makes the next poll() return at once.
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            const int index = static_cast<int>(i - 1);
            sockaddr_in from;
            socklen_t length = sizeof(from);
            ssize_t n = ::recvfrom(fds[i].fd, datagram.data(), datagram.size() - 1, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                continue;
            }
            P2PMessage message;
            // Anything but a well-formed probe with a body is dropped before the counter, so
            // received() counts probes only.
            if (parseP2PMessage(&message, datagram.data(), static_cast<int>(n)) <= 0 || message.method == P2P_RESPONSE ||
                std::strcmp(message.url, "/p2p/stun/probe") != 0 || message.body == nullptr) {
                continue;
            }
            P2PKeys keys;
            onXmlParse(std::string(message.body, static_cast<size_t>(message.contentLength)).c_str(), keys);
            int reported = ntohs(from.sin_port);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Counted before the silence check, so a caller can see that an unanswered probe
                // did arrive.
                ++m_received[static_cast<size_t>(index)];
                if (m_silent.count(index) != 0) {
                    continue;
                }
                std::map<int, int>::const_iterator it = m_reported.find(index);
                if (it != m_reported.end()) {
                    reported = it->second;
                }
            }
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
            // seq comes from the probe, which lets the sender match the answer to its request.
            const std::string body =
                buildXmlBody({{"ip", ip}, {"port", std::to_string(reported)}, {"seq", keys["seq"]}});
            P2PMessage out;
            std::memset(&out, 0, sizeof(out));
            out.method = P2P_RESPONSE;
            out.status = 200;
            std::snprintf(out.reason, sizeof(out.reason), "OK");
            out.cseq = message.cseq;
            // Only the pointer is stored, so body has to live until buildP2PMessage() has run.
            out.body = body.c_str();
            out.contentLength = static_cast<int>(body.size());
            char text[kP2PMessageMax];
            int size = buildP2PMessage(&out, text, sizeof(text));
            // The answer leaves through the socket that got the probe, so its source port is the
            // one probed. If the message could not be built, nothing is sent.
            if (size > 0) {
                ::sendto(fds[i].fd, text, static_cast<size_t>(size), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                         sizeof(from));
            }
        }
    }
}

}  // namespace qzsim
