// Credentials taken off an rtsp:// address: whatever the text, what is taken
// is a user, a password and an address that the text really held.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "streamapp_rtspclient/rtsp_url_credentials.h"

using Korvex::StreamApp::RtspUrlCredentials;
using Korvex::StreamApp::splitUrlCredentials;

namespace {

void check(const std::string& text) {
    RtspUrlCredentials out;
    if (!splitUrlCredentials(text.c_str(), out)) return;
    // What follows the scheme in the address came after an '@' of the text.
    if (out.address.compare(0, 7, "rtsp://") != 0 || out.address.size() <= 7 || out.address.size() > 7 + 1023) {
        std::abort();
    }
    const std::string rest = out.address.substr(7);
    // The user information ends at the last '@' before the first '/'.
    const size_t slash = text.find('/', 8);
    const size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash - 1);
    if (at == std::string::npos || at < 8 || text.compare(at + 1, rest.size(), rest) != 0) std::abort();
    if (text.find(':', 7) >= at) std::abort();
    if (rest.find_first_of(" \t\r\n\v\f") != std::string::npos) std::abort();
    // Decoding never makes text longer, nor a NUL; the user is never empty.
    if (out.user.empty() || out.user.size() + out.password.size() + 1 + out.address.size() + 1 > text.size()) {
        std::abort();
    }
    if (out.user.find('\0') != std::string::npos || out.password.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // what a caller's C string holds
    check(text);
    check("rtsp://" + text);
    return 0;
}
