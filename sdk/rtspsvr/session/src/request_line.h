// Reading the request line of a request text.
#pragma once

#include <string>

namespace Korvex {
namespace StreamApp {

// The URL of a request line ("METHOD url RTSP/1.0"); empty when none.
inline std::string requestLineUrl(const std::string& request)
{
    const size_t lineEnd = request.find_first_of("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const size_t start = line.find(' ');
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = line.find(' ', start + 1);
    return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace StreamApp
}  // namespace Korvex
