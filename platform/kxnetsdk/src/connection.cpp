/*
 * Opens a TCP connection and runs its one reader thread, which turns received bytes into messages.
 * Replies wake the request waiting under their id; other messages go to the sink registered under
 * their id as a stream. Two locks split the work: m_sendLock keeps whole messages apart on the
 * wire, while m_lock guards ids, waiters, streams and the closed and broken flags. No callback
 * runs with m_lock held. To shut down without callbacks, quiet() comes first, then a last post()
 * if wanted, then close().
 */
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace KxNet {

std::shared_ptr<CConnection> CConnection::open(const std::string& ip, int port, int waitMs,
                                               std::function<void()> onLost, int& error)
{
    sockaddr_storage address;
    unsigned length = 0;
    if (port == 0 || !resolveNumeric(ip, port, address, length)) {
        error = kErrParam;
        return nullptr;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = kErrNetwork;
        return nullptr;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // A signal can interrupt poll, so each round recomputes the time left: with waitMs 5000
        // and an interruption after 1200 ms, the next poll gets 3800. Past the deadline it gets 0,
        // since a negative timeout would make poll wait without limit.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            rc = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        if (rc == 0) {
            ::close(fd);
            error = kErrTimeout;
            return nullptr;
        }
        int soError = 0;
        socklen_t soLength = sizeof soError;
        // A wake-up from poll says only that the attempt ended; SO_ERROR tells whether it
        // succeeded.
        rc = (rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) == 0 && soError == 0) ? 0 : -1;
    }
    if (rc != 0) {
        ::close(fd);
        error = kErrNetwork;
        return nullptr;
    }
    // Blocking from here: the reader thread blocks in recv, senders in send.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<CConnection> c(new CConnection(fd, std::move(onLost)));
    c->m_reader = std::thread([self = c] { self->readLoop(); });
    error = kOk;
    return c;
}

CConnection::CConnection(int fd, std::function<void()> onLost) : m_fd(fd), m_onLost(std::move(onLost)) {}

CConnection::~CConnection()
{
    // The last reference may go on the reader thread itself (it holds one).
    if (m_reader.joinable()) {
        if (onReaderThread()) {
            m_reader.detach();
        } else {
            m_reader.join();
        }
    }
    ::close(m_fd);
}

bool CConnection::onReaderThread() const
{
    return std::this_thread::get_id() == m_reader.get_id();
}

void CConnection::quiet()
{
    // Marking the sinks removed stops new calls, and waiting for busy to reach 0 lets running ones
    // finish. On the reader thread the running call may be the very one that led here, so waiting
    // would never end.
    std::unique_lock<std::mutex> g(m_lock);
    m_closed = true;
    std::vector<std::shared_ptr<StreamSink>> sinks;
    for (auto& entry : m_streams) {
        entry.second->removed = true;
        sinks.push_back(entry.second);
    }
    m_streams.clear();
    if (!onReaderThread()) {
        m_changed.wait(g, [&] {
            return std::all_of(sinks.begin(), sinks.end(), [](const auto& s) { return s->busy == 0; });
        });
    }
}

// Only shuts the socket down; the descriptor itself is closed in the destructor, so its number
// can't be reused while another holder is still in recv or send. The shutdown ends the reader's
// recv, and the reader then sets m_broken and wakes waiting requests.
void CConnection::close()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
    }
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) {
        if (onReaderThread()) {
            m_reader.detach();
        } else {
            m_reader.join();
        }
    }
}

bool CConnection::post(uint16_t type, uint32_t id, const CFieldWriter& fields)
{
    const std::vector<uint8_t> bytes = encodeMessage(type, id, fields);
    std::lock_guard<std::mutex> g(m_sendLock);
    return sendWhole(m_fd, bytes.data(), bytes.size());
}

int CConnection::request(uint16_t type, const CFieldWriter& fields, int waitMs, Message* reply)
{
    if (onReaderThread()) {
        return kErrParam;
    }
    Pending pending;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed || m_broken) {
            return kErrNetwork;
        }
        id = m_nextId++;
        // After 0xFFFFFFFF the counter wraps to 0, which is skipped because the library's posts
        // that expect no reply use id 0.
        if (m_nextId == 0) {
            m_nextId = 1;
        }
        // Registered before sending, so a fast reply finds its waiter. The map points into this
        // stack frame, so the entry must be erased under m_lock before the function returns.
        m_pending[id] = &pending;
    }
    bool sent = post(type, id, fields);
    std::unique_lock<std::mutex> g(m_lock);
    if (sent) {
        m_changed.wait_for(g, std::chrono::milliseconds(std::max(waitMs, 0)),
                           [&] { return pending.done || m_broken || m_closed; });
    }
    m_pending.erase(id);
    // A reply that arrived counts even if the connection dropped right after it. Without one, an
    // intact connection means a timeout.
    if (!pending.done) {
        return (sent && !m_broken && !m_closed) ? kErrTimeout : kErrNetwork;
    }
    if (pending.reply.type != (type | kReplyBit)) {
        return kErrBadRequest;
    }
    // Stands when the reply carries no result field. The reply is handed over for a failing result
    // too.
    int32_t result = kErrBadRequest;
    pending.reply.fields.getInt(kResult, result);
    if (reply != nullptr) {
        *reply = std::move(pending.reply);
    }
    return result;
}

void CConnection::addStream(uint32_t stream, std::shared_ptr<StreamSink> sink)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_streams[stream] = std::move(sink);
}

void CConnection::removeStream(uint32_t stream)
{
    std::unique_lock<std::mutex> g(m_lock);
    auto it = m_streams.find(stream);
    if (it == m_streams.end()) {
        return;
    }
    std::shared_ptr<StreamSink> sink = it->second;
    m_streams.erase(it);
    sink->removed = true;
    if (!onReaderThread()) {
        m_changed.wait(g, [&] { return sink->busy == 0; });
    }
}

void CConnection::callSink(const std::shared_ptr<StreamSink>& sink, const std::function<void(StreamSink&)>& call)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The sink may have been removed between the lookup in dispatch and here.
        if (sink->removed) {
            return;
        }
        ++sink->busy;
    }
    // Runs without m_lock, so the callback may call removeStream or post; meanwhile busy holds
    // back a remover on another thread.
    call(*sink);
    std::lock_guard<std::mutex> g(m_lock);
    --sink->busy;
    m_changed.notify_all();
}

void CConnection::dispatch(Message& m)
{
    if ((m.type & kReplyBit) != 0) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_pending.find(m.id);
        // A late reply, whose request has timed out and left the map, is dropped here.
        if (it != m_pending.end() && !it->second->done) {
            it->second->reply = std::move(m);
            it->second->done = true;
            m_changed.notify_all();
        }
        return;
    }
    std::shared_ptr<StreamSink> sink;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_streams.find(m.id);
        if (it == m_streams.end()) {
            return;
        }
        sink = it->second;
    }
    if (m.type == kStreamEnd) {
        callSink(sink, [](StreamSink& s) {
            if (s.onLost) {
                s.onLost();
            }
        });
        return;
    }
    callSink(sink, [&m](StreamSink& s) {
        if (s.onMessage) {
            s.onMessage(m);
        }
    });
}

void CConnection::readLoop()
{
    CMessageReader reader;
    std::vector<uint8_t> buffer(64 * 1024);
    Message m;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !reader.feed(buffer.data(), static_cast<size_t>(n))) {
            break;
        }
        // One recv may bring several messages or only part of one, so this hands out whatever is
        // complete.
        while (reader.next(m)) {
            dispatch(m);
        }
        if (reader.failed()) {
            break;
        }
    }
    // The loop below walks a copy, because its callbacks may remove streams from m_streams.
    std::map<uint32_t, std::shared_ptr<StreamSink>> streams;
    bool closed = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_broken = true;
        closed = m_closed;
        streams = m_streams;
        m_changed.notify_all();
    }
    // A garbled stream leaves the socket open: close it so the device sees it.
    ::shutdown(m_fd, SHUT_RDWR);
    if (!closed) {
        for (auto& entry : streams) {
            callSink(entry.second, [](StreamSink& s) {
                if (s.onLost) {
                    s.onLost();
                }
            });
        }
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& entry : m_streams) {
            entry.second->removed = true;
        }
        m_streams.clear();
        // Read again: a stream's onLost may have closed the connection, and then m_onLost must
        // stay silent.
        closed = m_closed;
    }
    // The callback may log out and so destroy this connection: nothing here
    // touches a member after it.
    std::function<void()> onLost = closed ? nullptr : m_onLost;
    if (onLost) {
        onLost();
    }
}

}  // namespace KxNet
