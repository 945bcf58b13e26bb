// Socket addresses: IPv4, IPv6 and a storage address that holds either and
// keeps the text it was made from. Address objects have no lock; one owner at
// a time. Parsing a text that is not a literal asks the system resolver and
// blocks for as long as it takes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace Korvex {
namespace VarEdovuradi {

enum {
    SOCKADDR_TYPE_IPV4 = 1,
    SOCKADDR_TYPE_IPV6 = 2,
    SOCKADDR_TYPE_STORAGE = 3,
};

class CSockAddr {
public:
    virtual ~CSockAddr() = default;

    // Copies the system socket-address record into buf (at least GetAddrLen()
    // bytes) and returns buf; null when there is nothing to copy or buf is null.
    virtual struct sockaddr* GetAddr(struct sockaddr* buf) const = 0;
    virtual int GetAddrLen() const = 0;
    virtual bool IsValid() const = 0;

    int GetType() const { return m_type; }

    // The family socket calls use: SOCKADDR_TYPE_IPV4, SOCKADDR_TYPE_IPV6 or 0
    // (a storage object answers with the family it holds).
    int GetFamilyType() const;

    // A new object of the same class and contents; null for an unknown class.
    [[nodiscard]] CSockAddr* Clone() const;

protected:
    explicit CSockAddr(int type) : m_type(type) {}
    CSockAddr(const CSockAddr&) = default;
    CSockAddr& operator=(const CSockAddr&) = default;

    int m_type;
};

class CSockAddrIPv4 : public CSockAddr {
public:
    CSockAddrIPv4();
    explicit CSockAddrIPv4(const struct sockaddr_in& addr);
    CSockAddrIPv4(uint32_t ip, uint16_t port);  // host order

    // Parses text (literal, IPv4-mapped IPv6 literal, or a name); null or
    // empty is the any-address. -1 when it cannot be parsed (record unchanged).
    [[nodiscard]] int SetAddr(const char* text, uint16_t port);

    struct sockaddr* GetAddr(struct sockaddr* buf) const override;
    int GetAddrLen() const override { return sizeof(struct sockaddr_in); }
    // False only for 255.255.255.255 with port 0.
    bool IsValid() const override;

    void SetIp(uint32_t ip);  // host order; also sets the family
    void SetPort(uint16_t port);
    uint32_t GetIp() const;
    uint16_t GetPort() const;
    // Dotted text cut to size - 1; null when buf is null or size < 7.
    char* GetIpStr(char* buf, int size) const;
    void SetAddr(const struct sockaddr_in& addr) { m_addr = addr; }
    const struct sockaddr_in& GetRecord() const { return m_addr; }

private:
    struct sockaddr_in m_addr;
};

class CSockAddrIPv6 : public CSockAddr {
public:
    CSockAddrIPv6();
    // Copied only when its family is IPv6.
    explicit CSockAddrIPv6(const struct sockaddr_in6& addr);
    ~CSockAddrIPv6() override;

    // An IPv6 literal, else a name looked up for IPv6, then for IPv4 (stored
    // IPv4-mapped). The port is kept. 0, or -1 (record unchanged).
    [[nodiscard]] int SetIp(const char* text);
    void SetPort(uint16_t port);  // also sets the family
    uint16_t GetPort() const;

    struct sockaddr* GetAddr(struct sockaddr* buf) const override;
    int GetAddrLen() const override { return sizeof(struct sockaddr_in6); }
    // True when the port is non-zero and the address is not ::.
    bool IsValid() const override;

    // "addr" or, with a non-zero port, "[addr]:port"; null when buf is null,
    // size <= 16 or the text does not fit.
    char* GetIpStr(char* buf, int size) const;
    // -1 when the record's family is not IPv6.
    [[nodiscard]] int SetAddr(const struct sockaddr_in6& addr);
    const struct sockaddr_in6& GetRecord() const { return m_addr; }

private:
    struct sockaddr_in6 m_addr;
};

class CSockAddrStorage : public CSockAddr {
public:
    enum { kMaxIpText = 47 };

    CSockAddrStorage();
    CSockAddrStorage(const char* text, uint16_t port);

    // 0, or -1 when the text is null, longer than kMaxIpText or cannot be
    // parsed; a failed text leaves the object without an address.
    [[nodiscard]] int SetIp(const char* text);
    [[nodiscard]] int SetPort(uint16_t port);
    [[nodiscard]] int SetAddr(const char* text, uint16_t port);
    // From a system record (IPv4 or IPv6); -1 for other families.
    [[nodiscard]] int SetAddr(const struct sockaddr* addr);

    // Null when buf is null, the text does not fit (length >= size) or no
    // address was parsed.
    char* GetIpStr(char* buf, int size) const;
    uint16_t GetPort() const;  // 0 when not valid
    int GetRealType() const;   // held family when valid, else 0

    struct sockaddr* GetAddr(struct sockaddr* buf) const override;
    int GetAddrLen() const override;
    bool IsValid() const override;

    int GetHeldFamily() const { return m_heldFamily; }

private:
    int m_portForm;    // which form SetPort writes: 0 none, 1 IPv4, 2 IPv6
    int m_heldFamily;  // which form socket calls use: 0 none, 1 IPv4, 2 IPv6
    char m_ip[kMaxIpText + 1];
    uint16_t m_port;
    struct sockaddr_in6 m_v6;
    struct sockaddr_in m_v4;
};

class CGetHostByName {
public:
    // Looks text up for family AF_INET or AF_INET6 and writes the result into
    // out (outLen bytes available). Keeps no state. Blocks on the resolver.
    static bool GetAddressInfo(const char* text, int family, struct sockaddr* out, int outLen);
    // Off: names are refused without asking the resolver, literals still
    // read (for fuzzing and tests that must not reach the network). On by
    // default; process-wide.
    static void SetNameLookups(bool allowed);
};

// Strict dotted-decimal IPv4 literal: four numbers 0..255 of one to three
// digits, leading zeros read as decimal ("010.1.2.3" is 10.1.2.3).
bool parseIPv4Literal(const char* text, struct in_addr* out);
// IPv6 literal, with an optional "%scope"; never asks the resolver.
bool parseIPv6Literal(const char* text, struct sockaddr_in6* out);

}  // namespace VarEdovuradi
}  // namespace Korvex
