/*
 * Serves files over HTTP on loopback and can hold back the answer for one file name until a test
 * releases it. An accept thread starts one thread per connection, and each connection carries a
 * single request: read the head, let the resolver turn the target into a path, load the file, wait
 * if its name is held, answer. The held name, the count of waiting requests and the thread list
 * are shared under m_lock.
 */
#include "testsupport/held_file_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "testsupport/net.h"
#include "testsupport/tcp_echo.h"

namespace testsupport {

namespace {

bool sendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The request head, or "" when the peer went or took too long.
std::string readHead(int fd)
{
    std::string head;
    char buffer[2048];
    // The size cap stops a peer that sends no blank line; what was read so far is then returned.
    // The ten-second limit applies to each read, not to the whole head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!waitReadable(fd, 10000)) {
            return std::string();
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return std::string();
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    return head;
}

// extra must be empty or whole header lines ending in CRLF, because the Connection header follows
// it directly.
std::string answer(int status, const std::string& reason, const std::string& extra, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

}  // namespace

HeldFileServer::~HeldFileServer()
{
    // Threads parked in serve() wait for the name to change, so without this the joins below would
    // hang.
    release();
    if (m_listen >= 0) {
        ::shutdown(m_listen, SHUT_RDWR);
    }
    // Shutting the socket down makes accept4() fail and ends the loop. Once this thread is joined
    // nothing is added to m_threads, so the list can be walked without the lock.
    if (m_accept.joinable()) {
        m_accept.join();
    }
    for (std::thread& t : m_threads) {
        t.join();
    }
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

bool HeldFileServer::start(Resolver resolve)
{
    // Set before the accept thread exists, since serve() reads it without a lock.
    m_resolve = std::move(resolve);
    uint16_t port = 0;
    m_listen = listenLoopbackTcp(&port);
    if (m_listen < 0) {
        return false;
    }
    m_port = port;
    m_accept = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_threads.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    });
    return true;
}

std::string HeldFileServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void HeldFileServer::hold(const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdName = fileName;
}

void HeldFileServer::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holdName.clear();
    m_changed.notify_all();
}

int HeldFileServer::held()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

// Returns the first match as it stands in the target, with no percent-decoding; a missing name and
// an empty value both give "". For "/f?a=1&b=22" and "b", the first pass compares "a=" and moves
// at from 3 to 7, where "b=" matches and the two characters from 9 on give "22".
std::string HeldFileServer::queryValue(const std::string& target, const std::string& name)
{
    const size_t query = target.find('?');
    if (query == std::string::npos) {
        return std::string();
    }
    size_t at = query + 1;
    while (at < target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) {
            end = target.size();
        }
        if (target.compare(at, name.size() + 1, name + "=") == 0) {
            return target.substr(at + name.size() + 1, end - at - name.size() - 1);
        }
        at = end + 1;
    }
    return std::string();
}

void HeldFileServer::serve(int fd)
{
    const std::string head = readHead(fd);
    const size_t space = head.find(' ');
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is "/x". An empty head from
    // readHead() has no space and gets the 400.
    const size_t end = space == std::string::npos ? std::string::npos : head.find(' ', space + 1);
    if (end == std::string::npos || head.compare(0, space, "GET") != 0) {
        sendAll(fd, answer(400, "Bad Request", "", ""));
        return;
    }
    const std::filesystem::path file = m_resolve(head.substr(space + 1, end - space - 1));
    std::ifstream in(file, std::ios::binary);
    // The directory check is separate because opening a directory for reading can succeed on
    // Linux.
    if (file.empty() || !in || std::filesystem::is_directory(file)) {
        sendAll(fd, answer(404, "Not Found", "", ""));
        return;
    }
    // The file is read before the hold, so a held answer carries the content from before the wait.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_holdName.empty() && file.filename() == m_holdName) {
            ++m_held;
            // Waiting gives up m_lock, so held(), release() and other requests go on meanwhile.
            m_changed.wait(guard, [&] { return m_holdName.empty() || file.filename() != m_holdName; });
            --m_held;
        }
    }
    sendAll(fd, answer(200, "OK", "Content-Type: application/octet-stream\r\n", body));
}

}  // namespace testsupport
