/*
 * Converts between the RTSP Transport header and TransportInfo. getTransport takes the header
 * value through the scanner, picks the profile and the lower transport by searching for
 * substrings, and then reads the parameters that belong to that transport. The two append
 * functions go the other way, switching on lowerTransport to write a request or a reply line. They
 * add to the end of out, and return -1 without adding anything when the transport is not one they
 * know.
 */
#include "streamapp_rtsp/rtsp_transport.h"

#include <cctype>
#include <cstring>

#include "rtsp_text.h"
#include "rtsp_log.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Sizes both the value and its lower-case copy in getTransport, so a value that fits the first
// also fits the second.
const int kTransportValueSize = 4096;

// Differs from replyProfile for RTSP_PROFILE_KX_RTP, which comes out as "RTP" here and as "KX"
// there.
const char* requestProfile(int32_t profile) { return profile == RTSP_PROFILE_KX ? "KX" : "RTP"; }

const char* replyProfile(int32_t profile) {
    return profile == RTSP_PROFILE_KX || profile == RTSP_PROFILE_KX_RTP ? "KX" : "RTP";
}

}  // namespace

int getHostFromText(char* dst, const char* text) {
    dst[0] = '\0';
    if (text == nullptr) return 1;
    const size_t n = std::strcspn(text, "/\\,;");
    char token[64];
    // A longer token is cut to 63 characters before it is scanned; the return value still counts
    // its full length.
    const size_t kept = n < sizeof token - 1 ? n : sizeof token - 1;
    std::memcpy(token, text, kept);
    token[kept] = '\0';
    const char* p = token;
    while (*p == ' ' || *p == '\t') ++p;
    CStrParser scanner(p);
    int family = -1;
    char host[128];
    // dst is filled only when the scanner reports family 4 or 6; for anything else it keeps the
    // empty string set at the top.
    if (*p != '\0' && scanner.ReadIpAddr(host, sizeof host, &family) > 0 && (family == 4 || family == 6)) {
        std::memcpy(dst, host, std::strlen(host) + 1);
    }
    return static_cast<int>(n) + 1;
}

int getTransport(CStrParser& scanner, const void* object, TransportInfo& info, const std::string& contextUrl) {
    // Fields the chosen transport does not read stay zero or empty. Clearing by bytes requires
    // TransportInfo to remain a plain struct, without members such as std::string.
    std::memset(&info, 0, sizeof info);
    char value[kTransportValueSize];
    if (CRtspParser::getHeaderValue(scanner, "Transport:", value, sizeof value) < 0) {
        RTSP_LOG(object, rtspLogWarn, "Get transport fail, no Transport info!\n");
        return -1;
    }
    const char* message = scanner.GetText();
    // A "Transport: KX/RTP" line is also a "Transport: KX" one, so the
    // first of those is looked for once, and the longer form only from it.
    const char* kx = findHeader(message, "Transport: KX");
    if (kx != nullptr && findHeader(message, "Transport: KX/RTP", static_cast<size_t>(kx - message)) != nullptr) {
        info.profile = RTSP_PROFILE_KX_RTP;
    } else if (kx != nullptr) {
        info.profile = RTSP_PROFILE_KX;
    } else {
        info.profile = RTSP_PROFILE_RTP;
    }

    // The parameters are looked for without regard to case: in a lower-case
    // copy of the value, once, rather than with a case-blind compare at
    // every position for each of them.
    char lower[kTransportValueSize];
    size_t i = 0;
    for (; value[i] != '\0'; ++i) {
        const char c = value[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower[i] = '\0';
    // Where pattern (lower case) starts in the value; null when absent.
    auto lookup = [&value, &lower](const char* pattern) -> const char* {
        const char* hit = std::strstr(lower, pattern);
        // Lowering the case changes no positions, so the offset found in lower is valid in value,
        // and callers read the parameter in its original spelling.
        return hit != nullptr ? value + (hit - lower) : nullptr;
    };
    // Like lookup, but points behind the pattern: for "interleaved=0-1" it yields "0-1".
    auto past = [&lookup](const char* pattern) -> const char* {
        const char* hit = lookup(pattern);
        return hit != nullptr ? hit + std::strlen(pattern) : nullptr;
    };
    const char* p;
    // The order of the cases matters. "RTP/AVP/TCP" and "RTP/AVP;multicast" both contain "avp"
    // too, so the plain "avp" test has to come last. "RTP/AVP;unicast;client_port=5000-5001"
    // passes the first two by and ends up as UDP.
    if (lookup("avp/tcp") != nullptr || lookup("kx/rtp/tcp") != nullptr) {
        info.lowerTransport = RTSP_TRANSPORT_TCP;
        if ((p = past("interleaved=")) != nullptr) {
            CRtspParser::getNumberPair(p, info.serverFirst, info.serverSecond);
            // On TCP one channel pair serves both sides. It is stored twice because
            // appendTransportRequest prints the client fields and appendTransportReply the server
            // fields.
            info.clientFirst = info.serverFirst;
            info.clientSecond = info.serverSecond;
        }
    } else if (lookup("multicast") != nullptr) {
        info.lowerTransport = RTSP_TRANSPORT_MULTICAST;
        info.multicast = 1;
        if ((p = past("destination=")) != nullptr) getHostFromText(info.destination, p);
        if ((p = past("port=")) != nullptr || (p = past("client_port=")) != nullptr) {
            CRtspParser::getNumberPair(p, info.clientFirst, info.clientSecond);
        }
        // A scanner of its own over the value keeps the search for ttl within this header and
        // leaves the caller's scanner alone.
        CStrParser values(value);
        CRtspParser::getHeaderNumber(values, "ttl=", info.ttl);
    } else if (lookup("avp") != nullptr) {
        // A value that names no lower transport, such as "RTP/AVP", counts as UDP.
        info.lowerTransport = lookup("/kxtp") != nullptr ? RTSP_TRANSPORT_KXTP : RTSP_TRANSPORT_UDP;
        if ((p = past("source=")) != nullptr) getHostFromText(info.source, p);
        // Covers both a missing source and one that getHostFromText did not accept as an address;
        // the host of contextUrl then stands in. If that cannot be read either, source stays empty
        // and the call still succeeds.
        if (info.source[0] == '\0' && !contextUrl.empty()) {
            RtspHostPort host;
            if (CRtspParser::getIpPortFromUrl(contextUrl.c_str(), object, host) == 0) {
                // Copies as many bytes as info.source holds, so host.ip must not be smaller than
                // that; the last byte is then set to NUL.
                std::memcpy(info.source, host.ip, sizeof info.source);
                info.source[sizeof info.source - 1] = '\0';
            }
        }
        if ((p = past("server_port=")) != nullptr) {
            CRtspParser::getNumberPair(p, info.serverFirst, info.serverSecond);
        }
        if ((p = past("client_port=")) != nullptr) {
            CRtspParser::getNumberPair(p, info.clientFirst, info.clientSecond);
        }
    } else {
        RTSP_LOG(object, rtspLogWarn, "Get transport fail, proto is unsupport!\n");
        return -1;
    }

    if ((p = past("ssrc=")) != nullptr) {
        while (*p != '\0' && !std::isxdigit(static_cast<unsigned char>(*p))) ++p;
        uint32_t ssrc = 0;
        for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
            const int c = std::toupper(static_cast<unsigned char>(*p));
            // Only 0-9 and A-F get here, so one comparison separates digits from letters. "1A2B"
            // builds up as 1, 26, 418, 6699. Beyond eight digits the unsigned value wraps and the
            // last eight remain.
            ssrc = ssrc * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
        }
        info.ssrc = ssrc;
    }
    return 0;
}

int appendTransportRequest(std::string& out, const TransportInfo& info, const std::string& mode) {
    const unsigned cf = static_cast<unsigned>(info.clientFirst);
    const unsigned cs = static_cast<unsigned>(info.clientSecond);
    const char* profile = requestProfile(info.profile);
    switch (info.lowerTransport) {
    case RTSP_TRANSPORT_TCP:
    case RTSP_TRANSPORT_TCP_FIXED:
        if (info.profile == RTSP_PACKET_KX_RTP_TCP) {
            appendFormat(out, "Transport: KX/RTP/TCP;unicast;interleaved=%u-%u;mode=%s\r\n", cf, cs, mode.c_str());
        } else {
            appendFormat(out, "Transport: %s/AVP/TCP;unicast;interleaved=%u-%u;mode=%s\r\n", profile, cf, cs,
                         mode.c_str());
        }
        return 0;
    case RTSP_TRANSPORT_UDP:
        appendFormat(out, "Transport: %s/AVP/UDP;unicast;client_port=%u-%u;mode=%s\r\n", profile, cf, cs,
                     mode.c_str());
        return 0;
    case RTSP_TRANSPORT_KXTP:
        appendFormat(out, "Transport: %s/AVP/KXTP;unicast\r\n", profile);
        return 0;
    case RTSP_TRANSPORT_MULTICAST:
        appendFormat(out, "Transport: %s/AVP;multicast", profile);
        // With a destination the ports go out as port= together with the ttl; without one, only
        // client_port= is written.
        if (info.destination[0] != '\0') {
            appendFormat(out, ";destination=%s;port=%u-%u;ttl=%d", info.destination, cf, cs, info.ttl);
        } else {
            appendFormat(out, ";client_port=%u-%u", cf, cs);
        }
        out += "\r\n";
        return 0;
    default:
        return -1;
    }
}

int appendTransportReply(std::string& out, const TransportInfo& info, const void* object) {
    const char* profile = replyProfile(info.profile);
    switch (info.lowerTransport) {
    case RTSP_TRANSPORT_TCP:
    case RTSP_TRANSPORT_TCP_FIXED:
        // The profiles give "KX/RTP/TCP", "KX/AVP/TCP" or "RTP/AVP/TCP". The ssrc is padded to
        // eight hex digits, 0x1A2B becoming 00001A2B, which getTransport reads back as the same
        // number.
        appendFormat(out, "Transport: %s/%s/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", profile,
                     info.profile == RTSP_PROFILE_KX_RTP ? "RTP" : "AVP", info.serverFirst, info.serverSecond,
                     info.ssrc);
        return 0;
    case RTSP_TRANSPORT_UDP:
        appendFormat(out, "Transport: %s/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n", profile,
                     info.clientFirst, info.clientSecond, info.serverFirst, info.serverSecond, info.ssrc);
        return 0;
    case RTSP_TRANSPORT_KXTP:
        appendFormat(out, "Transport: %s/AVP/KXTP;unicast;source=%s;server_port=%d-%d;ssrc=%08X\r\n", profile,
                     info.source, info.serverFirst, info.serverSecond, info.ssrc);
        return 0;
    case RTSP_TRANSPORT_MULTICAST:
        appendFormat(out, "Transport: %s/AVP;multicast", profile);
        // A second port below 1 means there is just one: 5000 and 0 give "port=5000", 5000 and
        // 5001 give "port=5000-5001".
        if (info.clientSecond < 1) {
            appendFormat(out, ";destination=%s;port=%d;ttl=%d", info.destination, info.clientFirst, info.ttl);
        } else {
            appendFormat(out, ";destination=%s;port=%d-%d;ttl=%d", info.destination, info.clientFirst,
                         info.clientSecond, info.ttl);
        }
        appendFormat(out, ";ssrc=%08X\r\n", info.ssrc);
        return 0;
    default:
        RTSP_LOG(object, rtspLogWarn, "Get setup reply fail, Unsupported transport \n");
        return -1;
    }
}

}  // namespace StreamApp
}  // namespace Korvex
