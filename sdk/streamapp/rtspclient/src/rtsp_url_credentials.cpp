#include "streamapp_rtspclient/rtsp_url_credentials.h"

#include <strings.h>

#include <cctype>

namespace Korvex {
namespace StreamApp {

namespace {

const size_t kSchemeLength = 7;  // "rtsp://"
const size_t kMaxAddressRest = 1023;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = high < 0 ? -1 : hexValue(text[i + 2]);
            // A NUL would cut the credentials short where they are passed on.
            if (low >= 0 && (high != 0 || low != 0)) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

bool splitUrlCredentials(const char* url, RtspUrlCredentials& out) {
    if (url == nullptr || strncasecmp(url, "rtsp://", kSchemeLength) != 0) return false;
    const std::string text(url);
    // An '@' right after the scheme names no user.
    const size_t searchFrom = kSchemeLength + 1;
    if (text.size() <= searchFrom) return false;
    const size_t slash = text.find('/', searchFrom);
    const size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash - 1);
    if (at == std::string::npos || at < searchFrom) return false;
    const std::string info = text.substr(kSchemeLength, at - kSchemeLength);
    const size_t colon = info.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    size_t end = at + 1;
    while (end < text.size() && end - (at + 1) < kMaxAddressRest &&
           std::isspace(static_cast<unsigned char>(text[end])) == 0) {
        ++end;
    }
    if (end == at + 1) return false;
    out.user = percentDecode(info.substr(0, colon));
    out.password = percentDecode(info.substr(colon + 1));
    out.address = "rtsp://" + text.substr(at + 1, end - (at + 1));
    return true;
}

}  // namespace StreamApp
}  // namespace Korvex
