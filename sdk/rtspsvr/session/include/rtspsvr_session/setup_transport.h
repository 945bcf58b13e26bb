// What a SETUP may ask for: the transports the configuration allows per
// packet type, the UDP port pair a unicast track is sent from, and the check
// of a multicast destination a client names.
#pragma once

#include <cstdint>

namespace Korvex {
namespace StreamApp {

// Transport types of a track.
enum SetupTransportType {
    kSetupTransportInterleaved = 0,
    kSetupTransportUdp = 1,
    kSetupTransportKxtp = 2,
    kSetupTransportMulticast = 4,
    kSetupTransportNone = 5,
};

// Packet types of a session.
enum SetupPacketType {
    kPacketKxInterleaved = 1,
    kPacketRtp = 2,
    kPacketTsOverRtp = 3,
    kPacketKxOverRtp = 5,
};

// Bits of the configured mask: 1 private frames interleaved, 2 RTP, TS or
// private frames over RTP interleaved, 4 private frames over RTP on UDP, 8
// RTP or TS on UDP. Multicast is always allowed.
bool checkTansportSupport(uint8_t mask, int packetType, int transportType);

// The first free pair of even and odd UDP ports from a random start in
// 20000-49999, wrapping once over that range; bound on the wildcard address
// of the family. 0, or -1 when no pair is free.
int alloc_port_pair(bool ipv6, int& rtpSock, int& rtpPort, int& rtcpSock, int& rtcpPort);
// The same from a given start (rounded up to even; a start outside the range
// begins at its low end).
int alloc_port_pair_from(int start, bool ipv6, int& rtpSock, int& rtpPort, int& rtcpSock, int& rtcpPort);

// A numeric IPv4 address in 224.0.0.0/4 or IPv6 address in ff00::/8. Names
// are not resolved: a client's text never makes the server ask DNS.
bool is_multicast_address(const char* address);

}  // namespace StreamApp
}  // namespace Korvex
