// The Transport description that a SETUP exchange negotiates for one media,
// read from and written into Transport headers.
#pragma once

#include <cstdint>
#include <string>

#include "streamapp_rtsp/rtsp_scanner.h"

namespace Korvex {
namespace StreamApp {

// Lower transports.
enum RtspLowerTransport {
    RTSP_TRANSPORT_TCP = 0,        // interleaved
    RTSP_TRANSPORT_UDP = 1,
    RTSP_TRANSPORT_KXTP = 2,
    RTSP_TRANSPORT_TCP_FIXED = 3,  // interleaved, same forms as 0
    RTSP_TRANSPORT_MULTICAST = 4,
};

// Profiles as read from a header (a client's request instead carries its
// packet type in the field: 0 "KX", 9 "KX/RTP/TCP", other "RTP").
enum RtspTransportProfile {
    RTSP_PROFILE_KX = 0,
    RTSP_PROFILE_RTP = 2,
    RTSP_PROFILE_KX_RTP = 5,
    RTSP_PACKET_KX_RTP_TCP = 9,
};

struct TransportInfo {
    uint32_t ssrc;
    int32_t profile;
    int32_t lowerTransport;
    uint8_t multicast;
    char destination[128];
    int32_t serverFirst;   // server RTP port or first interleaved channel
    int32_t serverSecond;
    int32_t clientFirst;   // client RTP port, first channel or multicast port
    int32_t clientSecond;
    int32_t ttl;
    char source[128];
};

// Reads the Transport header from the scanner's position (the profile from
// the whole message). contextUrl gives the source address when the header
// names none. 0, or -1 without a header or a supported lower transport.
int getTransport(CStrParser& scanner, const void* object, TransportInfo& info, const std::string& contextUrl);

// A literal IPv4 or bracketed IPv6 address from the token before the first
// of "/\,;" into dst (128 bytes; empty when there is none). Returns the token
// length + 1.
int getHostFromText(char* dst, const char* text);

// The Transport line of a client SETUP; -1 for a lower transport with no
// request form.
int appendTransportRequest(std::string& out, const TransportInfo& info, const std::string& mode);
// The Transport line of a server SETUP reply; -1 (and a warning) for a lower
// transport with no reply form.
int appendTransportReply(std::string& out, const TransportInfo& info, const void* object);

}  // namespace StreamApp
}  // namespace Korvex
