// IPv4 or IPv6 socket address built from text.
#ifndef P2P_NATSOCK_ADDRESS_H
#define P2P_NATSOCK_ADDRESS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>

namespace Korvex {
namespace Nyx {

// The process-wide switch that decides the kind of a default-built Address.
void setIpv6Mode(bool on);
bool getIpv6Mode();

class Address {
public:
    enum Kind { kindIpv4 = 0, kindIpv6 = 1, kindOther = 3 };

    // Empty address of the kind the IPv6 switch selects.
    Address();
    Address(const char* ip, uint16_t port);

    // Resolves the text (literal or host name); the first result decides
    // the kind. A null text or a failed lookup is logged and changes
    // nothing. Always 0.
    int setIp(const char* ip);
    // Sets the port of an IPv4 address; an IPv6 address keeps its port.
    void setPort(uint16_t port);
    // Dotted text of an IPv4 address in a buffer of the calling thread
    // (valid until its next call), null for IPv6.
    const char* getIp() const;
    // Host-order port of an IPv4 address, 0 for IPv6.
    uint16_t getPort() const;

    int kind() const { return m_kind; }
    socklen_t length() const { return static_cast<socklen_t>(m_length); }
    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
    sockaddr* sockAddr() { return reinterpret_cast<sockaddr*>(&m_storage); }
    // Takes a socket address the system gave (getsockname, recvfrom).
    void assign(const sockaddr* addr, socklen_t length);
    // Same family, address and port.
    bool sameAs(const Address& other) const;

    // This host's IPv4 addresses (from the interfaces); replaces out's
    // contents. true also when there are none.
    static bool getLocalIP(std::set<std::string>& out);

private:
    void clearTo(int kind);

    int m_kind;
    int m_length;
    sockaddr_storage m_storage;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
