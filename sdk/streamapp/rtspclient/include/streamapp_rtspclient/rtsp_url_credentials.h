// Credentials written in front of the host of an rtsp:// address
// ("rtsp://user:password@host:port/path").
#pragma once

#include <string>

namespace Korvex {
namespace StreamApp {

struct RtspUrlCredentials {
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded; may be empty ("rtsp://user:@host/")
    std::string address;   // "rtsp://" and what followed the credentials
};

// Takes the credentials off url. The user information ends at the last '@'
// before the first '/' after the host (or in the whole text when there is no
// '/'), so a password may hold ':' and '@'; the user ends at its first ':'.
// Escapes ("%40") are decoded in both; a '%' that starts no escape, or one
// that would decode to NUL, stays as it is. The address keeps what follows
// the '@' up to the first blank, at most 1023 characters.
// False, out untouched, when url carries no usable credentials: no '@' before
// the path, no ':' in the user information, an empty user or nothing after
// the '@'.
bool splitUrlCredentials(const char* url, RtspUrlCredentials& out);

}  // namespace StreamApp
}  // namespace Korvex
