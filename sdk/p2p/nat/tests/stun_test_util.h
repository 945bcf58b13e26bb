// STUN bytes for the NAT traversal tests: the RFC 5769 samples and a small
// message builder that writes whatever a test needs (also what our own
// builder refuses).
#ifndef P2P_NAT_TESTS_STUN_TEST_UTIL_H
#define P2P_NAT_TESTS_STUN_TEST_UTIL_H

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p_nat/stun_client.h"
#include "p2p_nat/stun_msg.h"

// Joins the pieces of a built message into one run of bytes, as they would lie in the datagram.
// The result is a copy and may outlive msg. It is empty when the message has nothing to give, for
// example after a failed createMsg().
inline std::vector<uint8_t> gather(const Korvex::Nyx::CStunMSG& msg)
{
    const iovec* pieces = nullptr;
    int count = 0;
    std::vector<uint8_t> out;
    if (!msg.toIOVec(&pieces, &count)) {
        return out;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(pieces[i].iov_base);
        out.insert(out.end(), p, p + pieces[i].iov_len);
    }
    return out;
}

// Reads in network order, high byte first: 0x80, 0x22 gives 0x8022. There is no range check, so at
// + 1 must lie inside b.
inline uint16_t read16At(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Collects a message as plain bytes: the constructor writes the header, attribute() appends, and
// bytes() fills in the length. Order, repeats and value sizes are left to the caller, which is
// what lets tests write messages with odd contents.
class MessageBuilder {
public:
    // id must point to 12 bytes. Without one the id is 0x10 to 0x1b, the same in each message,
    // which suits tests that do not look at it.
    explicit MessageBuilder(uint16_t type, const uint8_t* id = nullptr)
    {
        m_bytes = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
        for (int i = 0; i < 12; ++i) {
            m_bytes.push_back(id != nullptr ? id[i] : static_cast<uint8_t>(0x10 + i));
        }
    }
    // Returns the builder, so calls can be chained.
    MessageBuilder& attribute(uint16_t type, const std::vector<uint8_t>& value)
    {
        m_bytes.push_back(static_cast<uint8_t>(type >> 8));
        m_bytes.push_back(static_cast<uint8_t>(type));
        // The length field holds the size without padding and has 16 bits, so a value may have at
        // most 65535 bytes.
        m_bytes.push_back(static_cast<uint8_t>(value.size() >> 8));
        m_bytes.push_back(static_cast<uint8_t>(value.size()));
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        // Padding can go by the total size because the header is 20 bytes, itself a multiple of
        // four. A value of 15 bytes gets one zero, a value of 8 none.
        while (m_bytes.size() % 4 != 0) {
            m_bytes.push_back(0);
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const
    {
        // The length is set in a copy, so more attributes can be added afterwards. One attribute
        // with 8 bytes of value gives a length of 12, as the header is not counted.
        std::vector<uint8_t> out = m_bytes;
        const size_t length = out.size() - 20;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return out;
    }

private:
    std::vector<uint8_t> m_bytes;
};

// RFC 5769 2.1: request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT.
static const std::vector<uint8_t> kRfcRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};

// RFC 5769 2.2: IPv4 response, 192.0.2.1 port 32853.
static const std::vector<uint8_t> kRfcResponseV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 2.3: IPv6 response, 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
static const std::vector<uint8_t> kRfcResponseV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

// RFC 5769 2.4: request with long-term authentication.
static const std::vector<uint8_t> kRfcLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0,
    0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,
    0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c,
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34,
    0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14,
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2,
    0x8c, 0xa8, 0x96, 0x66,
};


#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

// A UDP socket on 127.0.0.1 with a port of the system's choice, for the
// tests' own STUN servers and peers.
class LoopbackUdp {
public:
    LoopbackUdp()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, which asks the system to choose a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Reads the chosen port back; bind() does not write it into a, so m_port would otherwise
        // be 0.
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~LoopbackUdp()
    {
        // After release() the descriptor is -1 and belongs to someone else, so it is not closed
        // here.
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    // Gives the descriptor away (the new owner closes it).
    int release()
    {
        const int fd = m_fd;
        // From here on fd() gives -1, while port() still gives the port that was bound.
        m_fd = -1;
        return fd;
    }

    // One datagram within timeoutMs; empty when none came.
    std::vector<uint8_t> receive(sockaddr_in* from, int timeoutMs = 60000)
    {
        pollfd p{m_fd, POLLIN, 0};
        // Time-out and poll error both end as an empty result. A timeoutMs of 0 only looks at what
        // has already arrived, which the tests use to drain the socket or to show that nothing
        // came.
        if (::poll(&p, 1, timeoutMs) != 1) {
            return {};
        }
        std::vector<uint8_t> buf(4096);
        socklen_t len = sizeof(*from);
        // from receives the sender's address. The tests use it twice: as the destination of the
        // reply and as the mapped address written inside it.
        const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
        // An error gives an empty result, and so does a datagram without contents; callers cannot
        // tell these from a time-out.
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    // Sends from this socket, so the receiver sees port() as the source. A second LoopbackUdp
    // therefore counts as another address.
    void sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) const
    {
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// port is in host order and is converted here.
inline sockaddr_in loopbackAddress(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Plain address value (family 1) of a.
inline std::vector<uint8_t> addressValue(const sockaddr_in& a)
{
    // Layout: reserved byte, family, two bytes of port, four of address. Port and address are
    // already in network order in a, so they are copied as they are.
    std::vector<uint8_t> v = {0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(&v[2], &a.sin_port, 2);
    std::memcpy(&v[4], &a.sin_addr, 4);
    return v;
}

// Complements a copy, so the caller's bytes stay unchanged. Applying it twice restores the input:
// 0x01 becomes 0xfe and then 0x01 again.
inline std::vector<uint8_t> inverted(std::vector<uint8_t> bytes)
{
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
    return bytes;
}

// What a STUN client's handler saw; it may destroy the client it reports.
struct BindingOutcome {
    // Guards the fields below. A test that has seen count() return 1 may read success and result
    // without it, since nothing writes them after a single report.
    std::mutex lock;
    int calls = 0;
    bool success = false;
    Korvex::Nyx::StunBindingResult result{};
    // Set before the request is started; when null, the client is left alone.
    Korvex::Nyx::CStunClient* destroyInHandler = nullptr;
    void onResult(bool ok, const Korvex::Nyx::StunBindingResult* r, void*)
    {
        // Nothing of this record is touched after the count is raised: the
        // test may drop it as soon as it sees the count.
        Korvex::Nyx::CStunClient* destroy = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Copied while the lock is held, because the record may be gone as soon as the lock is
            // released.
            destroy = destroyInHandler;
            ++calls;
            success = ok;
            // The result is copied because r is only borrowed for the call. It is read on failure
            // too, so the client has to pass one in both cases.
            result = *r;
        }
        // Uses the local copy only, and runs without the lock, so a test polling count() is not
        // held up while the client shuts down.
        if (destroy != nullptr) {
            destroy->destroy();
        }
    }
    // Takes the lock because tests poll it from their own thread while the handler may be running
    // in another.
    int count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

#endif
