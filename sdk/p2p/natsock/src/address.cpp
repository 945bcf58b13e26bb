/*
 * Holds an IPv4 or IPv6 address in one sockaddr_storage, with a kind and a length beside it. Text
 * comes in through getaddrinfo and addresses from the system through assign; both clear the
 * storage with clearTo before copying, so kind, length and bytes change together. The port lives
 * inside the same storage, which is why it has to be set after the address. An atomic switch for
 * the whole process picks the kind of a default-built address.
 */
#include "p2p_natsock/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <atomic>
#include <cstring>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {
// Read while an Address is being built; flipping it later leaves existing addresses as they are.
std::atomic<bool> g_ipv6Mode{false};
}  // namespace

void setIpv6Mode(bool on) { g_ipv6Mode.store(on); }

bool getIpv6Mode() { return g_ipv6Mode.load(); }

Address::Address() { clearTo(g_ipv6Mode.load() ? kindIpv6 : kindIpv4); }

// setIp goes first because it clears the whole storage, port included. When the lookup fails, the
// address stays empty and the port is still set if the switch selects IPv4.
Address::Address(const char* ip, uint16_t port) : Address()
{
    setIp(ip);
    setPort(port);
}

void Address::clearTo(int kind)
{
    std::memset(&m_storage, 0, sizeof(m_storage));
    m_kind = kind;
    // Every kind other than IPv4 gets the IPv6 length, kindOther included.
    m_length = kind == kindIpv4 ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    if (kind == kindIpv4) {
        m_storage.ss_family = AF_INET;
    } else if (kind == kindIpv6) {
        m_storage.ss_family = AF_INET6;
    }
}

int Address::setIp(const char* ip)
{
    if (ip == nullptr) {
        NYX_LOG(nyxError, "Invalid IP Address\n");
        return 0;
    }
    addrinfo* result = nullptr;
    // Without hints the list may hold several entries, of which only the first is used. A host
    // name can block here while it is being resolved.
    int err = getaddrinfo(ip, nullptr, nullptr, &result);
    if (err != 0 || result == nullptr) {
        NYX_LOG(nyxError, "getaddrinfo failed with error: %d\n", err);
        if (result != nullptr) {
            freeaddrinfo(result);
        }
        return 0;
    }
    int kind = kindOther;
    if (result->ai_family == AF_INET) {
        kind = kindIpv4;
    } else if (result->ai_family == AF_INET6) {
        kind = kindIpv6;
    } else {
        NYX_LOG(nyxWarn, "Address family: unknown\n");
    }
    clearTo(kind);
    if (result->ai_addrlen <= sizeof(m_storage)) {
        std::memcpy(&m_storage, result->ai_addr, result->ai_addrlen);
    }
    freeaddrinfo(result);
    return 0;
}

void Address::setPort(uint16_t port)
{
    if (m_kind == kindIpv4) {
        reinterpret_cast<sockaddr_in*>(&m_storage)->sin_port = htons(port);
    }
}

const char* Address::getIp() const
{
    if (m_kind != kindIpv4) {
        return nullptr;
    }
    // One buffer per thread: a second call overwrites the text of the first, so copy the text
    // before asking another address for its own.
    static thread_local char text[INET_ADDRSTRLEN];
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&m_storage);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
        return nullptr;
    }
    return text;
}

uint16_t Address::getPort() const
{
    if (m_kind != kindIpv4) {
        return 0;
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
}

void Address::assign(const sockaddr* addr, socklen_t length)
{
    if (addr == nullptr) {
        return;
    }
    // The kind, and with it m_length, follows from the family; the length passed in only bounds
    // the copy.
    int kind = addr->sa_family == AF_INET ? kindIpv4 : addr->sa_family == AF_INET6 ? kindIpv6 : kindOther;
    clearTo(kind);
    if (length > sizeof(m_storage)) {
        length = sizeof(m_storage);
    }
    std::memcpy(&m_storage, addr, length);
}

bool Address::sameAs(const Address& other) const
{
    if (m_kind != other.m_kind) {
        return false;
    }
    if (m_kind == kindIpv4) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&m_storage);
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(&other.m_storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    // The scope id and flow information of an IPv6 address take no part in the comparison.
    if (m_kind == kindIpv6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&m_storage);
        const sockaddr_in6* b = reinterpret_cast<const sockaddr_in6*>(&other.m_storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
    }
    // Comparing the whole storage works because setIp and assign zero it before copying, so bytes
    // past the address match.
    return std::memcmp(&m_storage, &other.m_storage, sizeof(m_storage)) == 0;
}

bool Address::getLocalIP(std::set<std::string>& out)
{
    out.clear();
    // The interfaces, not the host name: on Linux the name resolves to
    // 127.0.1.1 from the hosts file.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        NYX_LOG(nyxError, "getifaddrs error!\n");
        return false;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface may have no address at all, so the null test has to come before the family
        // is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
            // Loopback addresses are kept too, and the set folds an address that appears on
            // several interfaces.
            out.insert(text);
        }
    }
    freeifaddrs(list);
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
