/*
 * Relays RTSP over TCP between clients and a server on loopback, recording client requests and
 * able to inject a "File Over" announcement. One thread accepts clients, opens a server connection
 * for each and starts a carrier thread that moves data both ways. Carriers cut the stream into
 * whole messages and interleaved packets before passing them on, which is what makes recording and
 * injecting possible. m_lock guards the sockets, carriers and recorded requests; a pipe wakes the
 * acceptor when stop() is called.
 */
#include "testsupport/rtsp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

// Sent to the client as if the server had asked. The Content-Length has to match the body:
// "OffLine:" is 8 bytes and "File Over" 9, together 17.
const char kFileOver[] =
    "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 9999\r\nContent-Type: text/parameters\r\n"
    "Content-Length: 17\r\n\r\nOffLine:File Over";

bool sendAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Length of the first whole unit of buf (an interleaved packet or an RTSP
// message with its body); 0 while it is incomplete.
size_t unitLength(const std::string& buf)
{
    if (buf.empty()) return 0;
    if (buf[0] == '$') {
        if (buf.size() < 4) return 0;
        // An interleaved packet has a four-byte header whose last two bytes are the payload
        // length, high byte first: 0x01 0x02 is 258, so the unit is 262 bytes.
        const size_t n = 4 + ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]));
        return buf.size() >= n ? n : 0;
    }
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t body = 0;
    const std::string head = buf.substr(0, end);
    // The leading CRLF ties the match to the start of a header line. With no such header the body
    // counts as empty.
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:", "\r\nContent-length:"}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) body = static_cast<size_t>(atol(head.c_str() + at + strlen(name)));
    }
    // A head ending at 100 with a body of 17 makes a unit of 100 + 4 + 17 = 121 bytes.
    const size_t n = end + 4 + body;
    return buf.size() >= n ? n : 0;
}

}  // namespace

bool RtspRelay::start(int targetPort)
{
    m_target = targetPort;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The pipe has to exist before the acceptor thread, which polls it. What was opened before a
    // failure stays in the members until stop() closes it.
    if (m_listen < 0 || ::pipe(m_wake) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

std::string RtspRelay::url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> RtspRelay::requests()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

void RtspRelay::cut()
{
    // Set before the sockets are walked: a connection added after the walk is then ended by its
    // own carrier, which checks the flag after each poll. Later clients are closed as soon as they
    // are accepted, as the flag is not cleared here.
    m_cut = true;
    std::lock_guard<std::mutex> g(m_lock);
    // Only shut down, not closed; closing is left to the carrier, which may still be using the
    // descriptor.
    for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
}

void RtspRelay::stop()
{
    if (m_wake[1] >= 0) {
        const char c = 'x';
        (void)!::write(m_wake[1], &c, 1);
    }
    // The acceptor goes first, so that no carrier can be added after cut() and the swap below.
    if (m_acceptor.joinable()) m_acceptor.join();
    cut();
    std::vector<std::thread> carriers;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Moved out so that the joins run without m_lock, which each carrier needs for its
        // cleanup.
        carriers.swap(m_carriers);
    }
    for (std::thread& t : carriers) t.join();
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void RtspRelay::acceptLoop()
{
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before the listener, so a pending client cannot delay the stop.
        if (p[1].revents != 0) return;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (m_cut) {
            ::close(client);
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_target));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        // Held over both sockets and the thread start, so cut() sees the pair together and a
        // carrier that ends at once finds its sockets listed.
        std::lock_guard<std::mutex> g(m_lock);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        m_carriers.emplace_back([this, client, server] { carry(client, server); });
    }
}

void RtspRelay::carry(int client, int server)
{
    std::string fromClient;
    std::string fromServer;
    int packets = 0;
    bool announced = false;
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // The one-second timeout bounds how long a carrier on a quiet connection takes to notice
        // m_cut.
        if (::poll(p, 2, 1000) < 0) break;
        if (m_cut) break;
        bool done = false;
        for (int side = 0; side < 2 && !done; ++side) {
            if (p[side].revents == 0) continue;
            const ssize_t n = ::recv(p[side].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                done = true;
                break;
            }
            // Each direction keeps its own remainder, because one recv() may end in the middle of
            // a unit or bring several.
            std::string& pending = side == 0 ? fromClient : fromServer;
            pending.append(buf, static_cast<size_t>(n));
            size_t unit;
            while ((unit = unitLength(pending)) > 0) {
                const std::string u = pending.substr(0, unit);
                pending.erase(0, unit);
                if (side == 0) {
                    // Interleaved packets from the client are passed on but not recorded as
                    // requests.
                    if (u[0] != '$') {
                        // The client's answer to the announcement stays here.
                        if (u.compare(0, 5, "RTSP/") == 0) continue;
                        std::lock_guard<std::mutex> g(m_lock);
                        m_requests.push_back(u);
                    }
                    if (!sendAll(server, u.data(), u.size())) done = true;
                } else {
                    if (!sendAll(client, u.data(), u.size())) done = true;
                    if (u[0] == '$') {
                        ++m_packets;
                        const int after = m_fileOverAfter.load();
                        // With m_fileOverAfter at 3, the announcement follows the third
                        // interleaved packet of this connection, and goes out once per connection.
                        // packets advances just while a threshold is set, whereas m_packets counts
                        // over all connections. Injecting between whole units keeps the
                        // announcement from splitting a packet.
                        if (!announced && after > 0 && ++packets >= after) {
                            announced = true;
                            if (!sendAll(client, kFileOver, strlen(kFileOver))) done = true;
                            ++m_fileOvers;
                        }
                    }
                }
            }
        }
        if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // Closing and delisting happen under one lock, so cut() cannot shut down a descriptor number
    // that has since been reused.
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_sockets.begin(); it != m_sockets.end();) {
        if (*it == client || *it == server) {
            ::close(*it);
            it = m_sockets.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace testsupport
