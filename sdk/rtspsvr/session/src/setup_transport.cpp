/*
 * Provides the checks and sockets needed to set up a transport: which packet types a capability
 * mask allows, a pair of bound UDP sockets for RTP and RTCP, and whether an address is multicast.
 * alloc_port_pair picks a random starting port and leaves the search to alloc_port_pair_from,
 * which probes by really binding. A port found is therefore already held when the function
 * returns, and the caller owns both sockets.
 */
#include "rtspsvr_session/setup_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// The object argument is null because the functions here are free functions without a this.
#define SETUP_TRANSPORT_LOG(level, ...)                                                                \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), nullptr, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

const int kPortLow = 20000;
const int kPortHigh = 50000;  // exclusive

// A datagram socket on the wildcard address and port; -1 when the port is
// taken. No address reuse: a port another session holds must look busy.
int bindUdp(bool ipv6, int port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int rc;
    if (ipv6) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof address);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // The descriptor is closed on a failed bind, since the search may try thousands of ports and
    // would otherwise use up descriptors.
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Each mask bit permits one group of packet types on one transport, and multicast ignores the
// mask. A mask of 10 (2 + 8) allows kPacketRtp both interleaved and over UDP, but kPacketKxOverRtp
// only interleaved.
bool checkTansportSupport(uint8_t mask, int packetType, int transportType)
{
    switch (transportType) {
    case kSetupTransportInterleaved:
        if (packetType == kPacketKxInterleaved) {
            return (mask & 1) != 0;
        }
        if (packetType == kPacketRtp || packetType == kPacketTsOverRtp || packetType == kPacketKxOverRtp) {
            return (mask & 2) != 0;
        }
        return false;
    case kSetupTransportUdp:
        if (packetType == kPacketKxOverRtp) {
            return (mask & 4) != 0;
        }
        if (packetType == kPacketRtp || packetType == kPacketTsOverRtp) {
            return (mask & 8) != 0;
        }
        return false;
    case kSetupTransportMulticast:
        return true;
    default:
        return false;
    }
}

int alloc_port_pair_from(int start, bool ipv6, int& rtpSock, int& rtpPort, int& rtcpSock, int& rtcpPort)
{
    if (start < kPortLow || start >= kPortHigh) {
        start = kPortLow;
    }
    // RTP takes the even port and RTCP the odd one above it. An odd start is rounded up; 49999
    // becomes 50000, which the modulo below turns into 20000.
    start += start & 1;
    const int span = kPortHigh - kPortLow;
    for (int step = 0; step < span; step += 2) {
        // The search wraps round the range and tries each even port once: from 49998 the next
        // candidate is 20000 + 30000 % 30000 = 20000. The highest pair is 49998 and 49999.
        const int port = kPortLow + (start - kPortLow + step) % span;
        const int rtp = bindUdp(ipv6, port);
        if (rtp < 0) {
            continue;
        }
        const int rtcp = bindUdp(ipv6, port + 1);
        // Half a pair is of no use, so the RTP socket is released before the next try.
        if (rtcp < 0) {
            ::close(rtp);
            continue;
        }
        // The outputs are written only once both sockets are bound; on failure they keep their old
        // values.
        rtpSock = rtp;
        rtcpSock = rtcp;
        rtpPort = port;
        rtcpPort = port + 1;
        return 0;
    }
    SETUP_TRANSPORT_LOG(StreamSvr::SVR_LOG_ERR, "error alloc port\n");
    return -1;
}

int alloc_port_pair(bool ipv6, int& rtpSock, int& rtpPort, int& rtcpSock, int& rtcpPort)
{
    // One generator per thread: sessions set up tracks on several threads.
    thread_local std::minstd_rand generator(std::random_device{}());
    const int start = kPortLow + static_cast<int>(generator() % static_cast<unsigned>(kPortHigh - kPortLow));
    return alloc_port_pair_from(start, ipv6, rtpSock, rtpPort, rtcpSock, rtcpPort);
}

bool is_multicast_address(const char* address)
{
    if (address == nullptr) {
        SETUP_TRANSPORT_LOG(StreamSvr::SVR_LOG_ERR, "multicast address is NULL\n");
        return false;
    }
    // A colon occurs in IPv6 text but not in dotted IPv4, so it selects the family. IPv6 multicast
    // is ff00::/8, hence the test of the first byte.
    if (std::strchr(address, ':') != nullptr) {
        in6_addr v6;
        if (::inet_pton(AF_INET6, address, &v6) == 1 && v6.s6_addr[0] == 0xFF) {
            return true;
        }
        SETUP_TRANSPORT_LOG(StreamSvr::SVR_LOG_ERR, "invalid ipv6 multicast address %s\n", address);
        return false;
    }
    in_addr v4;
    if (::inet_pton(AF_INET, address, &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        if (host >= 0xE0000000u && host <= 0xEFFFFFFFu) {
            return true;
        }
    }
    SETUP_TRANSPORT_LOG(StreamSvr::SVR_LOG_ERR, "invalid multicast address %s\n", address);
    return false;
}

}  // namespace StreamApp
}  // namespace Korvex
