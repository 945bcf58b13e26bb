/*
 * Talks to devices over UDP in two ways. CSearch::start opens a socket and an eventfd and starts a
 * thread that repeats a probe and passes valid answers to the callback until stop is called.
 * udpRequest makes one blocking exchange on the caller's thread with a socket of its own. Both
 * send what encodeMessage builds and ignore packets that decodeDatagram refuses.
 */
#include "search.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "connection.h"
#include "replies.h"

namespace KxNet {
namespace {

constexpr int kProbeIntervalMs = 100;
// UDP may lose a packet, so udpRequest repeats its request: a wait of 1200 ms sends at about 0,
// 500 and 1000 ms.
constexpr int kResendMs = 500;

bool sendTo(int fd, const std::string& ip, int port, const std::vector<uint8_t>& bytes)
{
    sockaddr_storage address;
    unsigned length = 0;
    if (!resolveNumeric(ip, port, address, length)) {
        return false;
    }
    return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length) ==
           static_cast<ssize_t>(bytes.size());
}

// The address only selects IPv4 or IPv6. The socket is not connected, so replies have to be
// matched by their content.
int datagramSocket(const std::string& ip, int port)
{
    sockaddr_storage address;
    unsigned length = 0;
    if (!resolveNumeric(ip, port, address, length)) {
        return -1;
    }
    return ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace

// Null means a port out of range, an address that is not numeric, or a descriptor or socket that
// could not be made. onFound runs on the search thread, and user must stay valid as long as the
// search does.
std::unique_ptr<CSearch> CSearch::start(const std::string& ip, int port, fSearchDevicesCB onFound, void* user)
{
    const int fd = datagramSocket(ip, port);
    if (fd < 0) {
        return nullptr;
    }
    // Non-blocking, so the write in stop cannot hang.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<CSearch> s(new CSearch(fd, wake));
    // ip and port are captured by value because the thread goes on after this call returns.
    s->m_thread = std::thread([raw = s.get(), ip, port, onFound, user] { raw->run(ip, port, onFound, user); });
    return s;
}

CSearch::~CSearch()
{
    stop();
    ::close(m_fd);
    ::close(m_wake);
}

// The flag is set before the wake-up, so the loop sees it once poll returns. From another thread,
// this returns only after run has ended and no further callback can come.
void CSearch::stop()
{
    m_stop = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(m_wake, &one, sizeof one);
    (void)ignored;
    if (m_thread.joinable()) {
        // True when onFound itself calls stop; a thread that joins itself gets a
        // std::system_error.
        if (std::this_thread::get_id() == m_thread.get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

// Probes every 100 ms and listens in between. Answers are not compared with earlier ones, so one
// device can be reported many times.
void CSearch::run(std::string ip, int port, fSearchDevicesCB onFound, void* user)
{
    const std::vector<uint8_t> probe = encodeMessage(kSearch, 1, CFieldWriter());
    std::vector<uint8_t> buffer(64 * 1024);
    auto nextProbe = std::chrono::steady_clock::now();
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextProbe) {
            sendTo(m_fd, ip, port, probe);
            nextProbe = now + std::chrono::milliseconds(kProbeIntervalMs);
        }
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextProbe - now).count();
        // At least 1 ms, since a remainder below that is cut to 0 and poll would spin. A wake-up
        // alone leaves p[0] without POLLIN and leads back to the m_stop test.
        if (::poll(p, 2, static_cast<int>(std::max<long>(1, wait))) <= 0 || (p[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        Message m;
        KX_DEVICE_NETINFO info;
        if (n > 0 && decodeDatagram(buffer.data(), static_cast<size_t>(n), m) && m.type == (kSearch | kReplyBit) &&
            decodeFound(m.fields, info) && !m_stop) {
            // info is a local, so the callback must copy whatever it wants to keep.
            onFound(&info, user);
        }
    }
}

// Returns the device's own kResult code, or kErrParam, kErrNetwork or kErrTimeout when none was
// obtained. With waitMs at 0 or below it times out without sending.
int udpRequest(const std::string& ip, int port, uint16_t type, const CFieldWriter& fields, int waitMs)
{
    const int fd = datagramSocket(ip, port);
    if (fd < 0) {
        return kErrParam;
    }
    // Shared by all calls so that requests get different ids. Resends reuse the id, so an answer
    // to any copy counts.
    static std::atomic<uint32_t> s_ids{1};
    const uint32_t id = s_ids++;
    const std::vector<uint8_t> bytes = encodeMessage(type, id, fields);
    std::vector<uint8_t> buffer(64 * 1024);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    auto nextSend = std::chrono::steady_clock::now();
    int result = kErrTimeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            break;
        }
        if (now >= nextSend) {
            if (!sendTo(fd, ip, port, bytes)) {
                result = kErrNetwork;
                break;
            }
            nextSend = now + std::chrono::milliseconds(kResendMs);
        }
        // Sleeps to the nearer of deadline and resend: with 300 ms left and a resend due in 500,
        // it waits 300.
        const auto until = std::min(end, nextSend);
        pollfd p{fd, POLLIN, 0};
        const long wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, wait))) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        Message m;
        int32_t code = kErrBadRequest;
        // A packet that fails any of these tests, including one without kResult, is dropped and
        // the wait goes on.
        if (n > 0 && decodeDatagram(buffer.data(), static_cast<size_t>(n), m) && m.type == (type | kReplyBit) &&
            m.id == id && m.fields.getInt(kResult, code)) {
            result = code;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace KxNet
