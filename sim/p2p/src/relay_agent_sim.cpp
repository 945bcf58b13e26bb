/*
 * Relays UDP datagrams on a loopback port between two ends that have bound to the same token. A
 * single thread in run() reads the socket and hands each datagram to onDatagram(), which first
 * forwards traffic of completed pairs unparsed and only then treats the rest as requests. A
 * request either issues a token, binds the client end or binds the device end, in that order. The
 * bindings in m_tokens are guarded by m_lock, and an end is known only by its "ip:port" text.
 * stop() wakes the thread through a pipe and joins it before closing descriptors.
 */
#include "p2psim/relay_agent_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "infra/random.h"
#include "agent_auth.h"
#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace qzsim {

namespace {
// On a match, rest gets whatever follows the prefix, which may be empty; on a mismatch it is left
// untouched. A text shorter than the prefix simply compares unequal.
bool relayPathRest(const std::string& text, const std::string& prefix, std::string& rest)
{
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    rest = text.substr(prefix.size());
    return true;
}

std::string relayReplyText(int cseq, int status, const char* reason, const P2PKeys& keys)
{
    return buildP2PResponse(cseq, status, reason, buildXmlBody(keys));
}
}  // namespace

RelayAgentSim::RelayAgentSim(const Options& options) : m_options(options) {}

RelayAgentSim::~RelayAgentSim() { stop(); }

bool RelayAgentSim::start()
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one. On failure an opened socket
    // stays in m_fd, where stop() closes it.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        return false;
    }
    socklen_t length = sizeof(addr);
    // Reads back the port the kernel chose, before the thread starts.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread(&RelayAgentSim::run, this);
    return true;
}

void RelayAgentSim::stop()
{
    if (m_thread.joinable()) {
        char c = 0;
        (void)::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    // The thread is already joined, so run() can't poll a closed descriptor. Resetting to -1 lets
    // stop() run again from the destructor.
    for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void RelayAgentSim::run()
{
    std::vector<char> buffer(65536);
    for (;;) {
        // The pipe comes first and is checked first, so a stop request wins over waiting
        // datagrams.
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        sockaddr_in from = {};
        socklen_t length = sizeof(from);
        // One byte is held back so that the terminator written below still fits after the largest
        // read.
        ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size() - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            continue;
        }
        buffer[static_cast<size_t>(n)] = '\0';
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        onDatagram(buffer.data(), static_cast<int>(n), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
    }
}

void RelayAgentSim::send(const std::string& text, const std::string& to)
{
    size_t colon = to.rfind(':');
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(to.c_str() + colon + 1)));
    inet_pton(AF_INET, to.substr(0, colon).c_str(), &addr.sin_addr);
    ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

// raw must point to a P2PMessage. Call it without m_lock held, as the mutex itself is passed on
// together with m_nonces.
bool RelayAgentSim::checkAuth(const void* raw)
{
    return agentauth::checkWsse(*static_cast<const P2PMessage*>(raw), m_options.user, m_options.password, m_lock,
                                m_nonces);
}

void RelayAgentSim::onDatagram(const char* data, int length, const std::string& from)
{
    // Between the two ends of a complete binding every datagram is data,
    // whatever it looks like (a carried RTSP request reads like a request here).
    std::string to;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_tokens) {
            const Binding& b = entry.second;
            // A half-bound token forwards nothing, so a client still waiting for its device is
            // heard as a requester. Token age plays no part here: it limits only the client's
            // bind.
            if (b.client.empty() || b.device.empty()) {
                continue;
            }
            if (from == b.client) {
                to = b.device;
            } else if (from == b.device) {
                to = b.client;
            }
        }
    }
    // The lock is released before sending; only the copied address is used from here on.
    if (!to.empty()) {
        send(std::string(data, static_cast<size_t>(length)), to);
        ++m_forwarded;
        return;
    }
    P2PMessage message;
    // Unparsable input and stray responses are counted but get no reply.
    if (parseP2PMessage(&message, data, length) <= 0 || message.method == P2P_RESPONSE) {
        ++m_refused;
        return;
    }
    const std::string url = message.url;
    std::string token;
    // The device shows only the token, which reached it through the P2P
    // server's checked path; it binds once, after the client.
    if (!relayPathRest(url, "/relay/device/", token) && !checkAuth(&message)) {
        ++m_refused;
        send(relayReplyText(message.cseq, 401, "Unauthorized", P2PKeys()), from);
        return;
    }
    const int64_t now = p2pNowSeconds();
    if (url == "/relay/agent") {
        uint8_t raw[8];
        if (!Korvex::Ravud::Random::bytes(raw, sizeof(raw))) {
            send(relayReplyText(message.cseq, 500, "No Token", P2PKeys()), from);
            return;
        }
        // Eight bytes give 16 hex digits plus a terminator. Each step writes two digits and a
        // terminator that the next step overwrites, so byte 10 becomes "0a".
        char text[17];
        for (int i = 0; i < 8; ++i) {
            std::snprintf(text + 2 * i, 3, "%02x", raw[i]);
        }
        Binding binding;
        // Ties the token to the requester: the client bind must come from this same address and
        // port.
        binding.issuedTo = from;
        binding.issuedAt = now;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tokens[text] = binding;
        }
        send(relayReplyText(message.cseq, 200, "OK", {{"Agent", address()}, {"Token", text}}), from);
        return;
    }
    const bool client = relayPathRest(url, "/relay/start/", token);
    const bool device = !client && relayPathRest(url, "/relay/device/", token);
    if (!client && !device) {
        send(relayReplyText(message.cseq, 404, "Not Found", P2PKeys()), from);
        return;
    }
    bool taken = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::map<std::string, Binding>::iterator it = m_tokens.find(token);
        if (it != m_tokens.end()) {
            Binding& b = it->second;
            if (client) {
                // With a lifetime of 30, a token aged exactly 30 seconds still binds and one aged
                // 31 does not.
                taken = b.client.empty() && from == b.issuedTo && now - b.issuedAt <= m_options.tokenLifetime;
                if (taken) {
                    b.client = from;
                }
            } else {
                // The device must differ from the client, or one address would fill both ends and
                // have its datagrams sent back to itself.
                taken = b.device.empty() && !b.client.empty() && from != b.client;
                if (taken) {
                    b.device = from;
                }
            }
        }
    }
    // An unknown token, a wrong sender, an expired token and an end already bound all get the same
    // 403.
    if (!taken) {
        ++m_refused;
        send(relayReplyText(message.cseq, 403, "Forbidden", P2PKeys()), from);
        return;
    }
    send(relayReplyText(message.cseq, 200, "OK", P2PKeys()), from);
}

}  // namespace qzsim
