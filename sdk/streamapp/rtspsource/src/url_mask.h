// URLs in log lines lose their credentials.
#pragma once

#include <string>

namespace Korvex {
namespace StreamApp {

// "rtsp://user:password@host/..." -> "rtsp://***:***@host/..."; the value of
// a "token=" parameter becomes "***".
inline std::string maskedUrl(const char* url)
{
    std::string text = url != nullptr ? url : "";
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const size_t hostStart = scheme + 3;
        const size_t pathStart = text.find('/', hostStart);
        const size_t at = text.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
        if (at != std::string::npos && at >= hostStart) {
            text.replace(hostStart, at - hostStart, "***:***");
        }
    }
    const size_t token = text.find("token=");
    if (token != std::string::npos) {
        const size_t valueStart = token + 6;
        size_t valueEnd = text.find('&', valueStart);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        text.replace(valueStart, valueEnd - valueStart, "***");
    }
    return text;
}

}  // namespace StreamApp
}  // namespace Korvex
