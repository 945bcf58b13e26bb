#include "streamapp_rtspclient/rtsp_announcement.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"

namespace Korvex {
namespace StreamApp {

namespace {

bool sameNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

RtspAnnouncement readAnnouncement(const char* text, unsigned cseq) {
    RtspAnnouncement out;
    if (text == nullptr) {
        out.kind = RtspAnnouncement::kInvalid;
        return out;
    }
    // A context of its own: the server's request is read without our session.
    CRtspInfo request;
    CRtspRspParser reader;
    if (reader.parseRequestHeaders(cseq, text, RTSP_METHOD_GET_PARAMETER, &request) != 200) {
        out.kind = RtspAnnouncement::kInvalid;
        return out;
    }
    if (!sameNoCase(trim(request.parameterRequest.contentType), "text/parameters")) return out;
    const std::string& body = request.parameterRequest.body;
    const size_t colon = body.find(':');
    if (colon == std::string::npos || colon > 127) return out;
    const std::string key = trim(body.substr(0, colon));
    size_t end = body.find_first_of(";\r\n", colon + 1);
    if (end == std::string::npos) end = body.size();
    if (end - colon - 1 > 255) return out;
    const std::string value = trim(body.substr(colon + 1, end - colon - 1));
    if (value.empty() || !sameNoCase(key, "OffLine")) return out;
    if (sameNoCase(value, "File Over")) {
        out.kind = RtspAnnouncement::kFileOver;
    } else if (sameNoCase(value, "Internal Error")) {
        out.kind = RtspAnnouncement::kInternalError;
    } else if (value.size() >= 9 && sameNoCase(value.substr(0, 9), "UserCode:")) {
        const std::string digits = trim(value.substr(9));
        out.kind = RtspAnnouncement::kBadUserCode;
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return out;
        }
        out.code = std::atoi(digits.c_str());
        if (out.code <= 999) out.kind = RtspAnnouncement::kUserCode;
    }
    return out;
}

}  // namespace StreamApp
}  // namespace Korvex
