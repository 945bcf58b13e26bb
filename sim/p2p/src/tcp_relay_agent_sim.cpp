/*
 * Relays TCP byte streams between a client and a device that present the same token. acceptLoop()
 * gives each connection its own thread in serveBind(), which reads one bind request, checks it
 * against a token from issue() and marks that end as present. The thread that completes the pair
 * starts a second one, and the two run pump() in opposite directions. m_lock guards the tokens,
 * descriptors, threads and scripted replies. Accepted descriptors are shut down by the threads but
 * closed in stop(), after every join.
 */
#include "p2psim/tcp_relay_agent_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/random.h"
#include "agent_auth.h"
#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace qzsim {

namespace {
// Upper bound on how long an idle connection thread takes to notice that m_running or m_paused has
// changed.
const int kAgentPollSliceMs = 100;

// send() may take only part of the data, so this repeats until all of it is written. MSG_NOSIGNAL
// turns a vanished peer into a false result instead of a SIGPIPE that would end the process.
bool agentSendAll(int fd, const char* data, size_t size)
{
    for (size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

TcpRelayAgentSim::TcpRelayAgentSim(const Options& options) : m_options(options) {}

TcpRelayAgentSim::~TcpRelayAgentSim() { stop(); }

bool TcpRelayAgentSim::start(const std::string& ip)
{
    m_ip = ip;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    if (m_listen < 0 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 16) != 0) {
        return false;
    }
    socklen_t length = sizeof(addr);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    // Must be set before the thread starts, because acceptLoop() tests it first and would
    // otherwise return at once.
    m_running = true;
    m_acceptThread = std::thread(&TcpRelayAgentSim::acceptLoop, this);
    return true;
}

void TcpRelayAgentSim::stop()
{
    // The exchange lets a single caller do the teardown; a later call, such as the destructor's,
    // returns here.
    if (!m_running.exchange(false)) {
        return;
    }
    ::shutdown(m_listen, SHUT_RDWR);
    // accept4() waits without a timeout, and the shutdown above is what makes it return. After
    // this join no new connection can be registered.
    m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // The threads are moved out so that they can be joined without the lock. serveBind() takes
        // m_lock itself, so joining while holding it could deadlock.
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Closing waits until all threads are gone. Closed earlier, a number could be reused by a new
    // connection while a pump or a token still refers to it.
    for (int fd : m_fds) {
        ::close(fd);
    }
    m_fds.clear();
    ::close(m_listen);
    m_listen = -1;
}

// Counts accepted descriptors not yet closed, including those already shut down, because the set
// shrinks only in stop().
int TcpRelayAgentSim::openConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_fds.size());
}

// Returns 24 hex digits made from 12 random bytes, or an empty string if no random bytes were
// available. The token admits one client and one device, in either order.
std::string TcpRelayAgentSim::issue(const std::string& deviceId)
{
    uint8_t raw[12];
    if (!Korvex::Ravud::Random::bytes(raw, sizeof(raw))) {
        return std::string();
    }
    char text[2 * sizeof(raw) + 1];
    for (size_t i = 0; i < sizeof(raw); ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", raw[i]);
    }
    Token token;
    token.deviceId = deviceId;
    token.issuedAt = p2pNowSeconds();
    std::lock_guard<std::mutex> guard(m_lock);
    m_tokens[text] = token;
    return text;
}

// Replaces the queue; each complete bind request takes one entry. Zero means normal handling, a
// negative value silence, and anything else the status to send. With {0, 503, -1} the first
// request is judged normally, the second gets 503 and the third no answer.
void TcpRelayAgentSim::scriptBindReplies(const std::vector<int>& statuses)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_scripted.assign(statuses.begin(), statuses.end());
}

void TcpRelayAgentSim::acceptLoop()
{
    while (m_running) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt, not the listener, so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Checked again under the lock, so a connection that arrives during stop() is closed here
        // instead of getting a thread.
        if (!m_running) {
            ::close(fd);
            return;
        }
        m_fds.insert(fd);
        m_threads.emplace_back(&TcpRelayAgentSim::serveBind, this, fd);
    }
}

bool TcpRelayAgentSim::checkAuth(const void* raw)
{
    return agentauth::checkWsse(*static_cast<const P2PMessage*>(raw), m_options.user, m_options.password, m_lock,
                                m_nonces);
}

void TcpRelayAgentSim::serveBind(int fd)
{
    std::string buffer;
    std::vector<char> chunk(4096);
    for (;;) {
        // One bind request per connection; what follows it is relayed.
        P2PMessage message;
        // -2 stands for "more bytes needed", which also fits an empty buffer. -1 is treated the
        // same way until the blank line after the headers has arrived or the buffer has reached
        // kP2PMessageMax; after that it is a refusal.
        int whole = buffer.empty() ? -2 : parseP2PMessage(&message, buffer.data(), static_cast<int>(buffer.size()));
        const bool incomplete = whole == -2 || (whole == -1 && buffer.find("\r\n\r\n") == std::string::npos &&
                                                buffer.size() < static_cast<size_t>(kP2PMessageMax));
        if (!incomplete) {
            if (whole < 0 || message.method == P2P_RESPONSE) {
                ++m_refused;
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            break;
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kAgentPollSliceMs);
        // Tested even when poll() timed out, so a silent connection cannot hold up the join in
        // stop().
        if (!m_running) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        buffer.append(chunk.data(), static_cast<size_t>(n));
    }
    P2PMessage message;
    const int whole = parseP2PMessage(&message, buffer.data(), static_cast<int>(buffer.size()));
    const std::string url = message.url;
    const bool client = url == "/tcprelay/client-bind";
    const bool device = url == "/tcprelay/device-bind";
    P2PKeys keys;
    if (message.body != nullptr && message.contentLength > 0) {
        onXmlParse(std::string(message.body, static_cast<size_t>(message.contentLength)).c_str(), keys);
    }
    const std::string tokenText = keys.count("Token") != 0 ? keys["Token"] : std::string();
    // Bytes read beyond the request belong to the stream. If 340 bytes came in and the request
    // took 300, the last 40 are kept for the other end.
    std::string rest = buffer.substr(static_cast<size_t>(whole));

    int scripted = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_scripted.empty()) {
            scripted = m_scripted.front();
            m_scripted.pop_front();
        }
    }
    if (scripted < 0) {
        return;  // scripted silence: the connection stays open, unanswered
    }
    int status = 200;
    // A scripted status bypasses the path and signature checks; a scripted 200 still has to pass
    // the token lookup below.
    if (scripted != 0) {
        status = scripted;
    } else if ((!client && !device) || (message.method != P2P_POST && message.method != P2P_KXPOST)) {
        status = 404;
    } else if (!checkAuth(&message)) {
        status = 401;
    }
    bool paired = false;
    int clientFd = -1;
    int deviceFd = -1;
    std::string clientRest;
    std::string deviceRest;
    if (status == 200) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::map<std::string, Token>::iterator it = m_tokens.find(tokenText);
        const int64_t now = p2pNowSeconds();
        // The age limit applies to both ends: with a lifetime of 30, the second end may still bind
        // at 30 seconds but gets 404 at 31.
        if (it == m_tokens.end() || now - it->second.issuedAt > m_options.tokenLifetime ||
            (client && it->second.client) || (device && it->second.device)) {
            status = 404;  // unknown, expired or shown again
        } else {
            Token& t = it->second;
            (client ? t.client : t.device) = true;
            (client ? t.clientFd : t.deviceFd) = fd;
            (client ? t.clientRest : t.deviceRest) = rest;
            // Both flags change under m_lock, so exactly one thread sees the pair become complete.
            // It copies what it needs before letting go of the lock.
            if (t.client && t.device) {
                paired = true;
                clientFd = t.clientFd;
                deviceFd = t.deviceFd;
                clientRest = t.clientRest;
                deviceRest = t.deviceRest;
            }
        }
    }
    char date[40] = {};
    formatCreated(date, sizeof(date), p2pNowSeconds());
    const std::string reply =
        buildP2PResponse(message.cseq, status, status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Not Found",
                         std::string(), status == 401 ? date : nullptr);
    // Sent before this thread starts any pump, so the end completing the pair reads its own reply
    // ahead of relayed bytes.
    agentSendAll(fd, reply.data(), reply.size());
    if (status == 401) {
        // The same connection may bind again.
        ++m_refused;
        // Status 401 skipped the token lookup, so the token is still unused for the next try. That
        // try also takes the next scripted entry, if there is one.
        serveBind(fd);
        return;
    }
    if (status != 200) {
        ++m_refused;
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    ++m_accepted;
    if (!paired) {
        return;  // the second end's thread relays both ways
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // stop() clears m_running before it collects m_threads under this lock. The new pump is
        // therefore either collected and joined or never started.
        if (!m_running) {
            return;
        }
        m_threads.emplace_back(&TcpRelayAgentSim::pump, this, clientFd, deviceFd, clientRest);
    }
    pump(deviceFd, clientFd, deviceRest);
}

void TcpRelayAgentSim::pump(int from, int to, std::string rest)
{
    // The early bytes go first to keep the stream in order. They are not added to m_forwarded,
    // which counts only what the loop below reads.
    if (!rest.empty() && !agentSendAll(to, rest.data(), rest.size())) {
        return;
    }
    std::vector<char> chunk(65536);
    while (m_running) {
        // While paused nothing is read, so data piles up in the kernel's buffers and a busy sender
        // eventually stalls.
        if (m_paused) {
            pollfd none = {-1, 0, 0};
            ::poll(&none, 0, 10);  // the sim's own pause, not a test wait
            continue;
        }
        pollfd p = {from, POLLIN, 0};
        if (::poll(&p, 1, kAgentPollSliceMs) <= 0) {
            continue;
        }
        ssize_t n = ::recv(from, chunk.data(), chunk.size(), 0);
        // End of stream and errors both lead to the shutdowns below, which also wake the pump
        // running the other way. A half-closed connection is therefore not kept up.
        if (n <= 0) {
            break;
        }
        if (!agentSendAll(to, chunk.data(), static_cast<size_t>(n))) {
            break;
        }
        m_forwarded += static_cast<uint64_t>(n);
    }
    // One end gone: the relay ends both.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace qzsim
