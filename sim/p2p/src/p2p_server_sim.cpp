/*
 * Serves requests over UDP and TCP from one thread and lets other threads change its answers
 * meanwhile. run() polls both sockets, cuts TCP streams into messages and passes requests to
 * answer(), which logs the URL, checks the credentials and picks a reply by path. A request for a
 * registered device goes out over UDP instead, and run() later sends the device's response back to
 * the asker remembered under its CSeq. m_lock guards the tables shared between the setters,
 * answer() and run(); it is not recursive, so answer() releases it before calling checkAuth() or
 * the issuer.
 */
#include "p2psim/p2p_server_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace qzsim {

namespace {

// Returns a bound socket of the given type, or -1 with nothing left open. bound is written only on
// success and holds the real port, which matters when port is 0 and the system picks one.
int bindLoopback(int type, const std::string& ip, uint16_t port, uint16_t& bound)
{
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

void sendText(int fd, const std::string& text, const std::string& ip, uint16_t port)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
        return;
    }
    ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Writes rest only on a match, so callers can chain several prefixes over one variable.
// "/info/device/d1" with the prefix "/info/device/" leaves d1; a bare prefix leaves an empty rest.
bool startsWith(const std::string& text, const char* prefix, std::string& rest)
{
    size_t n = std::strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    rest = text.substr(n);
    return true;
}

}  // namespace

P2PServerSim::P2PServerSim(const Options& options) : m_options(options) {}

P2PServerSim::~P2PServerSim() { stop(); }

bool P2PServerSim::start(uint16_t udpPort, uint16_t tcpPort)
{
    m_udp = bindLoopback(SOCK_DGRAM, m_options.bindAddress, udpPort, m_udpPort);
    m_tcp = bindLoopback(SOCK_STREAM, m_options.bindAddress, tcpPort, m_tcpPort);
    // The thread starts only after all descriptors exist, because run() reads them without a lock.
    // On failure stop() finds no thread to join and just closes what was opened.
    if (m_udp < 0 || m_tcp < 0 || ::listen(m_tcp, 16) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    m_thread = std::thread(&P2PServerSim::run, this);
    return true;
}

void P2PServerSim::stop()
{
    if (m_thread.joinable()) {
        char one = 1;
        if (::write(m_wake[1], &one, 1) < 0) {
            // The thread also ends when the pipe closes below.
        }
        m_thread.join();
    }
    // Closing waits until the thread is joined, since run() polls these descriptors and a closed
    // number could be reused elsewhere. Each is reset to -1, so a second stop(), such as the
    // destructor's, does nothing.
    for (int* fd : {&m_udp, &m_tcp, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void P2PServerSim::setDevice(const std::string& id, const P2PSimDevice& device)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_devices[id] = device;
}

void P2PServerSim::registerDevice(const std::string& id, const std::string& ip, uint16_t port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_registered[id] = Pending{ip, port};
}

std::vector<std::string> P2PServerSim::urls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_urls;
}

// Applies the same clockSkew as checkAuth(), so a client that signs with the time given in a 401
// lands inside the accepted window.
std::string P2PServerSim::serverDate() const
{
    time_t now = static_cast<time_t>(p2pNowSeconds() + m_options.clockSkew);
    tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string P2PServerSim::reply(int cseq, int status, const char* reason, const std::string& body, bool challenge)
{
    const std::string date = challenge ? serverDate() : std::string();
    return buildP2PResponse(cseq, status, reason, body, challenge ? date.c_str() : nullptr);
}

// Stops at the first failed check and names it in why. The order matters: testing the nonce also
// records it, so that step has to follow all the others. Takes m_lock itself; the caller must not
// hold it.
bool P2PServerSim::checkAuth(const void* raw, std::string& why)
{
    const P2PMessage& message = *static_cast<const P2PMessage*>(raw);
    if (message.wssePresent == 0) {
        why = "no token";
        return false;
    }
    if (m_options.user != message.username) {
        why = "user";
        return false;
    }
    std::string text = m_options.password;
    // A name without a backslash is hashed together with the realm: user u, realm r and password p
    // give r:u:p. A name with one uses the password alone.
    if (std::strchr(message.username, '\\') == nullptr) {
        text = m_options.realm + ":" + message.username + ":" + m_options.password;
    }
    char digest[32];
    calcPasswordDigest(message.nonce, message.created, text.c_str(), digest);
    if (std::strcmp(digest, message.passwordDigest) != 0) {
        why = "digest";
        return false;
    }
    int64_t created = parseServerTime(message.created);
    int64_t now = p2pNowSeconds() + m_options.clockSkew;
    // Both limits are inclusive. With a window of 60, a skew of 300 and a wall clock at 1000, now
    // is 1300 and times from 1240 to 1360 pass. A parse result of 0 is refused whatever the
    // window.
    if (created == 0 || created > now + m_options.createdWindow || created < now - m_options.createdWindow) {
        why = "created";
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A nonce is spent only by a request that passed; a replay never does.
    if (!m_nonces.insert(message.nonce).second) {
        why = "nonce";
        return false;
    }
    return true;
}

void P2PServerSim::setRelayAddress(const std::string& address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_relayAddress = address;
}

void P2PServerSim::setStunReply(const std::string& stun, const std::string& portNum)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stun = stun;
    m_stunPortNum = portNum;
}

void P2PServerSim::setTcpRelayIssuer(const TcpRelayIssuer& issue, int ignore)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_tcpRelayIssuer = issue;
    m_tcpRelayIgnore = ignore;
}

std::string P2PServerSim::answer(const std::string& request, const std::string& fromIp, uint16_t fromPort)
{
    P2PMessage message;
    if (parseP2PMessage(&message, request.data(), static_cast<int>(request.size())) < 0 ||
        message.method == P2P_RESPONSE) {
        return std::string();
    }
    const std::string url = message.url;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_urls.push_back(url);
    }
    if (url == "/online/stun") {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stun.empty() ? reply(message.cseq, 404, "Not Found", std::string(), false)
                              : reply(message.cseq, 200, "OK",
                                      buildXmlBody({{"STUN", m_stun}, {"PortNum", m_stunPortNum}}), false);
    }
    std::string why;
    if (!checkAuth(&message, why)) {
        ++m_rejected;
        return reply(message.cseq, 401, "Unauthorized", std::string(), true);
    }
    ++m_accepted;
    std::string id;
    if (url == "/probe/p2psrv") {
        return reply(message.cseq, 200, "OK", std::string(), false);
    }
    if (url == "/online/relay") {
        std::string relay;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            relay = m_relayAddress;
        }
        return relay.empty() ? reply(message.cseq, 404, "Not Found", std::string(), false)
                             : reply(message.cseq, 200, "OK", buildXmlBody({{"Address", relay}}), false);
    }
    if (startsWith(url, "/online/p2psrv/", id) || startsWith(url, "/probe/device/", id) ||
        startsWith(url, "/info/device/", id)) {
        if (!isValidDeviceId(id)) {
            return reply(message.cseq, 400, "Bad Request", std::string(), false);
        }
        P2PSimDevice device;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            std::map<std::string, P2PSimDevice>::const_iterator it = m_devices.find(id);
            if (it == m_devices.end()) {
                return reply(message.cseq, 404, "Not Found", std::string(), false);
            }
            device = it->second;
        }
        // The three prefixes differ in their second character, which tells them apart: o for
        // online, p for probe, and info is what remains.
        if (url[1] == 'o') {
            if (device.us.empty()) {
                return reply(message.cseq, 404, "Not Found", std::string(), false);
            }
            return reply(message.cseq, 200, "OK", buildXmlBody({{"US", device.us}}), false);
        }
        if (url[1] == 'p') {
            return device.online ? reply(message.cseq, 200, "OK", std::string(), false)
                                 : reply(message.cseq, 404, "Offline", std::string(), false);
        }
        return reply(message.cseq, 200, "OK", device.info, false);
    }
    if (startsWith(url, "/device/", id)) {
        // For "/device/d1/tcprelay-channel" id is d1/tcprelay-channel, so slash is 2 and deviceId
        // is d1. A path that ends with the id has no slash and gets 400.
        size_t slash = id.find('/');
        std::string deviceId = slash == std::string::npos ? id : id.substr(0, slash);
        if (!isValidDeviceId(deviceId) || slash == std::string::npos) {
            return reply(message.cseq, 400, "Bad Request", std::string(), false);
        }
        // Left empty for other paths or when no issuer is set, which sends the request on to the
        // forwarding below. Otherwise the callback is copied under the lock and run without it, so
        // it may call the simulator's setters without a deadlock.
        TcpRelayIssuer issue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (id.substr(slash + 1) == "tcprelay-channel" && m_tcpRelayIssuer) {
                ++m_tcpRelayRequests;
                if (m_tcpRelayIgnore > 0) {
                    --m_tcpRelayIgnore;
                    return std::string();
                }
                issue = m_tcpRelayIssuer;
            }
        }
        if (issue) {
            std::string agent;
            std::string token;
            if (!issue(deviceId, agent, token)) {
                return reply(message.cseq, 404, "Not Found", std::string(), false);
            }
            return reply(message.cseq, 200, "OK", buildXmlBody({{"Agent", agent}, {"Token", token}}), false);
        }
        // The lock is held while the asker is stored and the request sent. run() takes the same
        // lock before looking up a response, so even an immediate answer finds its entry.
        std::lock_guard<std::mutex> guard(m_lock);
        std::map<std::string, Pending>::const_iterator it = m_registered.find(deviceId);
        if (it == m_registered.end()) {
            return reply(message.cseq, 404, "Not Found", std::string(), false);
        }
        // Forwarded unchanged; the device's answer goes back to the asker.
        m_forwarded[message.cseq] = Pending{fromIp, fromPort};
        sendText(m_udp, request, it->second.ip, it->second.port);
        return std::string();
    }
    return reply(message.cseq, 404, "Not Found", std::string(), false);
}

// The TCP connections live in this function alone, so they need no lock. The poll set is rebuilt
// each round as wake pipe, UDP socket, listener and then the connections, so entry i belongs to
// connection i - 3.
void P2PServerSim::run()
{
    struct Connection {
        int fd;
        std::string buffer;
    };
    std::vector<Connection> connections;
    std::vector<char> datagram(65536);
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_udp, POLLIN, 0});
        fds.push_back({m_tcp, POLLIN, 0});
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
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
        if (fds[1].revents & POLLIN) {
            sockaddr_in from;
            socklen_t length = sizeof(from);
            ssize_t n = ::recvfrom(m_udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0) {
                char ip[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
                uint16_t port = ntohs(from.sin_port);
                std::string text(datagram.data(), static_cast<size_t>(n));
                P2PMessage message;
                if (parseP2PMessage(&message, text.data(), static_cast<int>(text.size())) >= 0 &&
                    message.method == P2P_RESPONSE) {
                    // A device's answer to a forwarded request.
                    std::lock_guard<std::mutex> guard(m_lock);
                    bool fromDevice = false;
                    for (const auto& r : m_registered) {
                        fromDevice = fromDevice || (r.second.ip == ip && r.second.port == port);
                    }
                    std::map<int, Pending>::iterator it = m_forwarded.find(message.cseq);
                    if (fromDevice && it != m_forwarded.end()) {
                        sendText(m_udp, text, it->second.ip, it->second.port);
                    }
                } else {
                    std::string out = answer(text, ip, port);
                    if (!out.empty()) {
                        sendText(m_udp, out, ip, port);
                    }
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            // A new connection goes to the end of the vector and has no entry in this round's fds,
            // so the indices below still match; it is first polled in the next round.
            int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.push_back({fd, std::string()});
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Connection& c = connections[i - 3];
            ssize_t n = ::recv(c.fd, datagram.data(), datagram.size(), 0);
            bool drop = n <= 0;
            if (n > 0) {
                c.buffer.append(datagram.data(), static_cast<size_t>(n));
            }
            // Messages split the stream by their own size.
            while (!drop && !c.buffer.empty()) {
                P2PMessage message;
                int whole = parseP2PMessage(&message, c.buffer.data(), static_cast<int>(c.buffer.size()));
                // Waits for more bytes on -2, and also on -1 while the blank line that ends the
                // headers is absent and the buffer is below kP2PMessageMax. A -1 with that line
                // present or the buffer that large counts as broken, and the connection is dropped
                // below.
                if (whole == -2 || (whole == -1 && c.buffer.find("\r\n\r\n") == std::string::npos &&
                                    c.buffer.size() < static_cast<size_t>(kP2PMessageMax))) {
                    break;
                }
                if (whole < 0) {
                    drop = true;
                    break;
                }
                // whole is the length of the first message. If the buffer holds a 300-byte request
                // and 50 bytes of the next, the 300 are answered and erased, and the loop then
                // tries the 50.
                std::string out = answer(c.buffer.substr(0, static_cast<size_t>(whole)), "127.0.0.1", 0);
                c.buffer.erase(0, static_cast<size_t>(whole));
                if (!out.empty() && ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                    drop = true;
                }
            }
            if (drop) {
                ::close(c.fd);
                // Only marked here: erasing now would shift the later connections against their
                // fds entries. The sweep after this loop removes them.
                c.fd = -1;
            }
        }
        for (size_t i = 0; i < connections.size();) {
            if (connections[i].fd < 0) {
                connections.erase(connections.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // The connections are local to this thread, so stop() cannot close them; it has to happen
    // before the thread ends.
    for (const Connection& c : connections) {
        ::close(c.fd);
    }
}

}  // namespace qzsim
