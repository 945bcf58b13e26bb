/*
 * Turns text, host names and raw socket structures into IPv4 or IPv6 addresses and hands them back
 * in the layout socket calls take. Text is tried as a numeric literal first and goes on to
 * CGetHostByName only when that fails. The IPv4 and IPv6 classes each wrap one structure, while
 * the storage class keeps one of each and picks between them by what the text turned out to be.
 * Integer addresses and ports cross the interface in host byte order and are stored in network
 * order. The atomic lookup switch is the one piece of state shared by all objects.
 */
#include "varedovuradi/sock_addr.h"

#include <atomic>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "net_error_note.h"
#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

bool isMappedV4(const struct in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

void mapV4(const struct in_addr& v4, struct in6_addr* out) {
    std::memset(out, 0, sizeof(*out));
    out->s6_addr[10] = 0xff;
    out->s6_addr[11] = 0xff;
    std::memcpy(&out->s6_addr[12], &v4, 4);
}

// The IPv4 address a text names: any-address for null/empty; an IPv6 literal
// only in its IPv4-mapped form; a dotted literal; else a name.
bool parseIPv4Text(const char* text, struct in_addr* out) {
    if (text == nullptr || text[0] == '\0') {
        out->s_addr = htonl(INADDR_ANY);
        return true;
    }
    struct sockaddr_in6 v6;
    if (parseIPv6Literal(text, &v6)) {
        // A genuine IPv6 literal has no IPv4 equivalent, so it fails here instead of being sent to
        // a lookup.
        if (!isMappedV4(v6.sin6_addr)) return false;
        std::memcpy(out, &v6.sin6_addr.s6_addr[12], 4);
        return true;
    }
    if (parseIPv4Literal(text, out)) return true;
    struct sockaddr_in found;
    std::memset(&found, 0, sizeof(found));
    if (!CGetHostByName::GetAddressInfo(text, AF_INET, reinterpret_cast<struct sockaddr*>(&found),
                                        sizeof(found)))
        return false;
    *out = found.sin_addr;
    return true;
}

// The IPv6 address a text names; keeps out's port.
bool parseIPv6Text(const char* text, struct sockaddr_in6* out) {
    if (text == nullptr) return false;
    struct sockaddr_in6 v6;
    if (!parseIPv6Literal(text, &v6)) {
        // GetAddressInfo may fill in just the family and address, so the scratch copy starts from
        // the caller's structure to keep the remaining fields defined. Working on a copy also
        // leaves out untouched when the lookup fails.
        v6 = *out;
        if (!CGetHostByName::GetAddressInfo(text, AF_INET6, reinterpret_cast<struct sockaddr*>(&v6),
                                            sizeof(v6)))
            return false;
    }
    // Saved because the whole-structure copy below would replace it with the port of the parsed
    // result, which is 0 for a literal.
    uint16_t port = out->sin6_port;
    *out = v6;
    out->sin6_family = AF_INET6;
    out->sin6_port = port;
    return true;
}

}  // namespace

// Strict dotted decimal: exactly four parts, nothing before or after. Leading zeros are read as
// decimal, not octal, so 010 means 10. out is written only on success.
bool parseIPv4Literal(const char* text, struct in_addr* out) {
    if (text == nullptr) return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        unsigned number = 0;
        while (*p >= '0' && *p <= '9') {
            // Stopping at a fourth digit caps number at 999, so it cannot overflow before the
            // range check.
            if (++digits > 3) return false;
            number = number * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || number > 255) return false;
        value = (value << 8) | number;
    }
    if (*p != '\0') return false;
    out->s_addr = htonl(value);
    return true;
}

bool parseIPv6Literal(const char* text, struct sockaddr_in6* out) {
    // Every IPv6 literal contains a colon, so names and dotted IPv4 texts are turned away before
    // getaddrinfo is called.
    if (text == nullptr || std::strchr(text, ':') == nullptr) return false;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    // Restricts getaddrinfo to numeric text, so this parser never triggers a name lookup, whatever
    // SetNameLookups says.
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    bool ok = false;
    if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(struct sockaddr_in6)) {
        std::memcpy(out, result->ai_addr, sizeof(struct sockaddr_in6));
        out->sin6_port = 0;
        ok = true;
    }
    ::freeaddrinfo(result);
    return ok;
}

// For the storage type the tag says nothing about the address family, so the answer comes from the
// address it currently holds. The casts here and in Clone() rely on m_type matching the real
// class.
int CSockAddr::GetFamilyType() const {
    switch (m_type) {
        case SOCKADDR_TYPE_IPV4:
        case SOCKADDR_TYPE_IPV6:
            return m_type;
        case SOCKADDR_TYPE_STORAGE:
            return static_cast<const CSockAddrStorage*>(this)->GetHeldFamily();
        default:
            return 0;
    }
}

// Copies the object as its concrete class, chosen by m_type. The caller owns the result; an
// unknown tag gives nullptr.
CSockAddr* CSockAddr::Clone() const {
    switch (m_type) {
        case SOCKADDR_TYPE_IPV4:
            return new CSockAddrIPv4(*static_cast<const CSockAddrIPv4*>(this));
        case SOCKADDR_TYPE_IPV6:
            return new CSockAddrIPv6(*static_cast<const CSockAddrIPv6*>(this));
        case SOCKADDR_TYPE_STORAGE:
            return new CSockAddrStorage(*static_cast<const CSockAddrStorage*>(this));
        default:
            return nullptr;
    }
}

// ---- IPv4

CSockAddrIPv4::CSockAddrIPv4() : CSockAddr(SOCKADDR_TYPE_IPV4) { std::memset(&m_addr, 0, sizeof(m_addr)); }

CSockAddrIPv4::CSockAddrIPv4(const struct sockaddr_in& addr) : CSockAddr(SOCKADDR_TYPE_IPV4), m_addr(addr) {}

CSockAddrIPv4::CSockAddrIPv4(uint32_t ip, uint16_t port) : CSockAddrIPv4() {
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(ip);
    m_addr.sin_port = htons(port);
}

// Null or empty text selects the any-address. If parsing fails, the stored address and port stay
// as they were. A host name may block on a lookup.
int CSockAddrIPv4::SetAddr(const char* text, uint16_t port) {
    m_type = SOCKADDR_TYPE_IPV4;
    struct in_addr parsed;
    if (!parseIPv4Text(text, &parsed)) return -1;
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr = parsed;
    m_addr.sin_port = htons(port);
    return 0;
}

// Writes a full sockaddr_in, so buf must have room for that many bytes.
struct sockaddr* CSockAddrIPv4::GetAddr(struct sockaddr* buf) const {
    if (buf == nullptr) return nullptr;
    std::memcpy(buf, &m_addr, sizeof(m_addr));
    return buf;
}

bool CSockAddrIPv4::IsValid() const {
    if (m_addr.sin_addr.s_addr == htonl(INADDR_BROADCAST) && m_addr.sin_port == 0) {
        VE_ERROR("Invalid addr, m_addrin.sin_port:%u ", static_cast<unsigned>(ntohs(m_addr.sin_port)));
        return false;
    }
    return true;
}

void CSockAddrIPv4::SetIp(uint32_t ip) {
    m_addr.sin_family = AF_INET;
    m_addr.sin_addr.s_addr = htonl(ip);
}

void CSockAddrIPv4::SetPort(uint16_t port) { m_addr.sin_port = htons(port); }

uint32_t CSockAddrIPv4::GetIp() const { return ntohl(m_addr.sin_addr.s_addr); }

uint16_t CSockAddrIPv4::GetPort() const { return ntohs(m_addr.sin_port); }

char* CSockAddrIPv4::GetIpStr(char* buf, int size) const {
    if (buf == nullptr || size < 7) return nullptr;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof(text));
    std::snprintf(buf, static_cast<size_t>(size), "%s", text);
    return buf;
}

// ---- IPv6

CSockAddrIPv6::CSockAddrIPv6() : CSockAddr(SOCKADDR_TYPE_IPV6) { std::memset(&m_addr, 0, sizeof(m_addr)); }

// A structure of another family is ignored, leaving the zeroed state of the default constructor,
// whose family is not AF_INET6.
CSockAddrIPv6::CSockAddrIPv6(const struct sockaddr_in6& addr) : CSockAddrIPv6() {
    if (addr.sin6_family == AF_INET6) m_addr = addr;
}

CSockAddrIPv6::~CSockAddrIPv6() { RAVUD_ASSERT(m_type == SOCKADDR_TYPE_IPV6); }

// Keeps the current port, and on failure the whole address, because parseIPv6Text writes back only
// after a successful parse.
int CSockAddrIPv6::SetIp(const char* text) { return parseIPv6Text(text, &m_addr) ? 0 : -1; }

void CSockAddrIPv6::SetPort(uint16_t port) {
    // A default-constructed object has family 0; setting it here makes the structure usable even
    // if only a port was given.
    m_addr.sin6_family = AF_INET6;
    m_addr.sin6_port = htons(port);
}

uint16_t CSockAddrIPv6::GetPort() const { return ntohs(m_addr.sin6_port); }

// sockaddr_in6 is larger than a plain sockaddr, so buf must be sized for the former.
struct sockaddr* CSockAddrIPv6::GetAddr(struct sockaddr* buf) const {
    if (buf == nullptr) return nullptr;
    std::memcpy(buf, &m_addr, sizeof(m_addr));
    return buf;
}

bool CSockAddrIPv6::IsValid() const {
    if (m_addr.sin6_port != 0 && !IN6_IS_ADDR_UNSPECIFIED(&m_addr.sin6_addr)) return true;
    VE_ERROR("Invalid addr: m_addr.sin6_port:%u ", static_cast<unsigned>(ntohs(m_addr.sin6_port)));
    return false;
}

// Includes scope and port when they are nonzero, as in [fe80::1%2]:8080; without a port the
// brackets are dropped too.
char* CSockAddrIPv6::GetIpStr(char* buf, int size) const {
    if (buf == nullptr || size <= 16) return nullptr;
    char host[INET6_ADDRSTRLEN];
    // The extra 24 bytes cover the longest additions: brackets and colon (3), a scope such as
    // %4294967295 (11) and a five-digit port.
    char text[INET6_ADDRSTRLEN + 24];
    int n = -1;
    if (m_addr.sin6_family == AF_INET6 && ::inet_ntop(AF_INET6, &m_addr.sin6_addr, host, sizeof(host))) {
        char scope[16] = "";
        if (m_addr.sin6_scope_id != 0) std::snprintf(scope, sizeof(scope), "%%%u", m_addr.sin6_scope_id);
        if (m_addr.sin6_port != 0)
            n = std::snprintf(text, sizeof(text), "[%s%s]:%u", host, scope, ntohs(m_addr.sin6_port));
        else
            n = std::snprintf(text, sizeof(text), "%s%s", host, scope);
    }
    // n excludes the terminator, so n equal to size is already too long. The 16 characters of
    // [fe80::1%2]:8080 need a size of at least 17.
    if (n < 0 || n >= size) {
        VE_LOG_PLAIN(logError, this, "WSAAddressToString error:%s", n < 0 ? "not an IPv6 address" : "buffer too small");
        return nullptr;
    }
    std::memcpy(buf, text, static_cast<size_t>(n) + 1);
    return buf;
}

int CSockAddrIPv6::SetAddr(const struct sockaddr_in6& addr) {
    if (addr.sin6_family != AF_INET6) return -1;
    m_addr = addr;
    return 0;
}

// ---- storage

CSockAddrStorage::CSockAddrStorage()
    : CSockAddr(SOCKADDR_TYPE_STORAGE), m_portForm(0), m_heldFamily(0), m_ip(), m_port(0) {
    // Both structures exist side by side. m_portForm and m_heldFamily are set together and tell
    // which one counts: 0 for none, 1 for m_v4, 2 for m_v6.
    std::memset(&m_v6, 0, sizeof(m_v6));
    std::memset(&m_v4, 0, sizeof(m_v4));
}

// A text that does not parse leaves the address invalid (IsValid()).
CSockAddrStorage::CSockAddrStorage(const char* text, uint16_t port) : CSockAddrStorage() {
    (void)SetAddr(text, port);
}

// Null or overlong text is refused before anything changes, so the previous address survives. A
// text that fails to parse instead clears the held form.
int CSockAddrStorage::SetIp(const char* text) {
    // A longer text would be cut into the name of some other host.
    if (text == nullptr || std::strlen(text) > kMaxIpText) return -1;
    std::snprintf(m_ip, sizeof(m_ip), "%s", text);
    const bool hasColon = std::strchr(text, ':') != nullptr;

    struct in_addr v4;
    // IPv4 is tried first, so a name that resolves in both families is held as IPv4. Text with a
    // colon skips this step and is classified below.
    if (!hasColon && parseIPv4Text(text, &v4)) {
        m_portForm = 1;
        m_heldFamily = 1;
        std::memset(&m_v4, 0, sizeof(m_v4));
        m_v4.sin_family = AF_INET;
        m_v4.sin_addr = v4;
        m_v4.sin_port = htons(m_port);
        return 0;
    }
    struct sockaddr_in6 v6 = m_v6;
    if (!parseIPv6Text(text, &v6)) {
        m_portForm = 0;
        m_heldFamily = 0;
        return -1;
    }
    m_v6 = v6;
    m_v6.sin6_port = htons(m_port);
    if (hasColon && isMappedV4(v6.sin6_addr)) {
        // An IPv4-mapped literal names an IPv4 host: hold and address it as one,
        // so ports and socket calls use the same form.
        std::memset(&m_v4, 0, sizeof(m_v4));
        m_v4.sin_family = AF_INET;
        std::memcpy(&m_v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
        m_v4.sin_port = htons(m_port);
        m_portForm = 1;
        m_heldFamily = 1;
        return 0;
    }
    m_portForm = 2;
    m_heldFamily = 2;
    return 0;
}

// The port is remembered even when no address is held, and a later SetIp() applies it.
int CSockAddrStorage::SetPort(uint16_t port) {
    m_port = port;
    if (m_portForm == 1)
        m_v4.sin_port = htons(port);
    else if (m_portForm == 2)
        m_v6.sin6_port = htons(port);
    return 0;
}

int CSockAddrStorage::SetAddr(const char* text, uint16_t port) {
    // If the address fails, the port is not updated either.
    if (SetIp(text) != 0) return -1;
    return SetPort(port);
}

// Goes through text so that m_ip gets filled and mapped IPv6 addresses are reduced to IPv4 by
// SetIp().
int CSockAddrStorage::SetAddr(const struct sockaddr* addr) {
    if (addr == nullptr) return -1;
    char host[INET6_ADDRSTRLEN];
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        return SetAddr(host, ntohs(in->sin_port));
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        if (SetAddr(host, ntohs(in6->sin6_port)) != 0) return -1;
        // inet_ntop does not print the scope, so it is lost in the text form and must be restored
        // after SetAddr().
        m_v6.sin6_scope_id = in6->sin6_scope_id;
        return 0;
    }
    return -1;
}

// Returns the text as it was set, which may be a host name, and without the port. It works even
// while the port is 0.
char* CSockAddrStorage::GetIpStr(char* buf, int size) const {
    if (buf == nullptr || m_portForm == 0 || static_cast<int>(std::strlen(m_ip)) >= size) return nullptr;
    std::memcpy(buf, m_ip, std::strlen(m_ip) + 1);
    return buf;
}

uint16_t CSockAddrStorage::GetPort() const { return IsValid() ? m_port : 0; }

// Depends on IsValid(), so an address whose port is still 0 reports 0 here although GetAddr()
// already delivers it.
int CSockAddrStorage::GetRealType() const { return IsValid() ? m_heldFamily : 0; }

struct sockaddr* CSockAddrStorage::GetAddr(struct sockaddr* buf) const {
    if (buf == nullptr) return nullptr;
    if (m_heldFamily == 1) {
        std::memcpy(buf, &m_v4, sizeof(m_v4));
        return buf;
    }
    if (m_heldFamily == 2) {
        std::memcpy(buf, &m_v6, sizeof(m_v6));
        return buf;
    }
    return nullptr;
}

// Matches the number of bytes GetAddr() writes; 0 goes with its nullptr.
int CSockAddrStorage::GetAddrLen() const {
    if (m_heldFamily == 1) return sizeof(m_v4);
    if (m_heldFamily == 2) return sizeof(m_v6);
    return 0;
}

bool CSockAddrStorage::IsValid() const {
    return (m_heldFamily == 1 || m_heldFamily == 2) && m_port != 0 && m_ip[0] != '\0';
}

// ---- name lookup

namespace {
std::atomic<bool> g_nameLookups{true};
}

// Applies to the whole process and to lookups that start afterwards. With false, numeric text
// still resolves but host names fail.
void CGetHostByName::SetNameLookups(bool allowed) { g_nameLookups.store(allowed); }

// The IPv4 branch writes only family and address, so the caller's port is kept. The IPv6 branch
// may overwrite the whole structure, which is why parseIPv6Text restores the port.
bool CGetHostByName::GetAddressInfo(const char* text, int family, struct sockaddr* out, int outLen) {
    if (text == nullptr || out == nullptr) return false;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    if (!g_nameLookups.load()) hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* result = nullptr;

    if (family == AF_INET) {
        if (outLen < static_cast<int>(sizeof(struct sockaddr_in))) return false;
        auto* in = reinterpret_cast<struct sockaddr_in*>(out);
        struct in_addr literal;
        if (parseIPv4Literal(text, &literal)) {
            in->sin_family = AF_INET;
            in->sin_addr = literal;
            return true;
        }
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        const int rc = ::getaddrinfo(text, nullptr, &hints, &result);
        if (rc != 0 || result == nullptr) {
            // An empty result with rc 0 carries no error code of its own, so it is noted as an
            // unknown name.
            noteNetLookupError(rc != 0 ? rc : EAI_NONAME);
            return false;
        }
        bool ok = false;
        for (struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
            if (it->ai_family == AF_INET) {
                in->sin_family = AF_INET;
                // The first IPv4 entry wins; later ones are ignored.
                in->sin_addr = reinterpret_cast<const struct sockaddr_in*>(it->ai_addr)->sin_addr;
                ok = true;
                break;
            }
        }
        ::freeaddrinfo(result);
        return ok;
    }

    if (family != AF_INET6 || outLen < static_cast<int>(sizeof(struct sockaddr_in6))) return false;
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    int rc = ::getaddrinfo(text, nullptr, &hints, &result);
    if (rc == 0) {
        for (struct addrinfo* it = result; it != nullptr; it = it->ai_next) {
            if (it->ai_family == AF_INET6 && it->ai_addrlen >= sizeof(struct sockaddr_in6)) {
                std::memcpy(in6, it->ai_addr, sizeof(struct sockaddr_in6));
                break;
            }
        }
        ::freeaddrinfo(result);
        return true;
    }
    struct sockaddr_in6 literal;
    if (parseIPv6Literal(text, &literal)) {
        *in6 = literal;
        return true;
    }
    struct sockaddr_in v4;
    std::memset(&v4, 0, sizeof(v4));
    if (GetAddressInfo(text, AF_INET, reinterpret_cast<struct sockaddr*>(&v4), sizeof(v4))) {
        in6->sin6_family = AF_INET6;
        mapV4(v4.sin_addr, &in6->sin6_addr);
        return true;
    }
    VE_LOG_AT(logError, nullptr, "getaddrinfo error:%s", ::gai_strerror(rc));
    // Notes the code of the IPv6 attempt, after the IPv4 attempt may have noted its own.
    noteNetLookupError(rc);
    return false;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
