/*
 * Answers one kind of query on a UDP socket: a request for this device's own information gets 200
 * and the stored text, while any other message that parses gets 404. start() binds the socket and
 * launches a thread in run(), which sleeps in poll() on the socket and a pipe. stop() writes to
 * the pipe, joins the thread and only then closes the descriptors.
 */
#include "p2psim/lan_device_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace qzsim {

LanDeviceSim::LanDeviceSim(const std::string& deviceId, const std::string& info) : m_id(deviceId), m_info(info) {}

LanDeviceSim::~LanDeviceSim() { stop(); }

bool LanDeviceSim::start(const std::string& address, uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    socklen_t length = sizeof(addr);
    // getsockname() overwrites addr with what was really bound, so with port 0 the number picked
    // by the system reaches m_port. A failure at any step goes through stop(), which closes
    // whatever was opened.
    if (m_fd < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread(&LanDeviceSim::run, this);
    return true;
}

void LanDeviceSim::stop()
{
    if (m_thread.joinable()) {
        char one = 1;
        if (::write(m_wake[1], &one, 1) < 0) {
            // Nothing more to do: the join below waits anyway.
        }
        m_thread.join();
    }
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void LanDeviceSim::run()
{
    char buffer[kP2PMessageMax];
    for (;;) {
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the socket, so a stop wins over queued queries; the byte needs no reading
        // because the loop ends here.
        if (fds[0].revents != 0) {
            return;
        }
        sockaddr_in from;
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            continue;
        }
        // Counted before parsing, so datagrams that get no answer below count too.
        ++m_queries;
        P2PMessage message;
        if (parseP2PMessage(&message, buffer, static_cast<int>(n)) < 0) {
            continue;
        }
        const bool mine = std::string(message.url) == "/info/device/" + m_id;
        P2PMessage out;
        std::memset(&out, 0, sizeof(out));
        out.method = P2P_RESPONSE;
        out.status = mine ? 200 : 404;
        std::snprintf(out.reason, sizeof(out.reason), "%s", mine ? "OK" : "Not Found");
        // With an empty m_info the zeroed fields stay, and the 200 goes out without a body.
        if (mine && !m_info.empty()) {
            out.body = m_info.c_str();
            out.contentLength = static_cast<int>(m_info.size());
        }
        char text[kP2PMessageMax];
        int written = buildP2PMessage(&out, text, sizeof(text));
        if (written > 0) {
            ::sendto(m_fd, text, static_cast<size_t>(written), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
}

}  // namespace qzsim
