// Splits an rtsp:// URL of the maker's devices into what a stream source
// needs (live or recording, channel and sub-stream, time span, token or file
// name) and takes the expansion flags (proto=, unicast=, kxpacket=,
// authbasic=) out of its query. Log lines mask credentials and tokens.
// Stateless; any thread, one record per caller.
#pragma once

#include <string>

#include "streamapp_rtsp/rtsp_url_info.h"

namespace Korvex {
namespace StreamApp {

class CRtspUrlParser {
public:
    // The keys accepted after "&" (exact case), at most this long.
    static constexpr int kMaxExpandKey = 15;

    // true when the URL has the rtsp:// form (host, "/", content); the
    // content is then interpreted, and a failure there is only logged.
    static bool parseUrl(const std::string& url, RtspUrlInfo& info);
    // Interprets the part after the host and its "/"; true when understood.
    // A failure leaves whatever fields were already set.
    static bool parseContent(const char* content, RtspUrlInfo& info);
    // Copies the key information: 0, or -1 (error line) when nothing was parsed.
    static int getUrlInfo(RtspUrlKeyInfo& dst, const RtspUrlInfo& info);
    // The common failure exit: logs and returns -1.
    static int checkParsed();
};

}  // namespace StreamApp
}  // namespace Korvex
