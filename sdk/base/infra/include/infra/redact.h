#ifndef INFRA_REDACT_H
#define INFRA_REDACT_H

#include <cstddef>
#include <string>

namespace Korvex {
namespace Ravud {

// Masks with "***" what may carry a secret in a text meant for a log:
//  - URL userinfo: "rtsp://user:pw@host/x" -> "rtsp://***@host/x";
//  - values of query, form and JSON members whose name looks secret (token,
//    key, sign, password, pwd, secret, auth, psk, credential, safecode):
//    "?token=abc&ch=1" -> "?token=***&ch=1", "\"Pwd\":\"x\"" -> "\"Pwd\":\"***\"";
//  - the value of Authorization, Proxy-Authorization and X-WSSE headers;
//  - SDP key lines "k=..." and "a=key-mgmt:...".
// Everything else is copied unchanged. The result is at most twice as long
// as the text plus four characters. Masking is not idempotent: a masked value
// may take away what ended a URL authority, and a second pass masks more.
// Any thread.
std::string redactText(const std::string& text);

// The same rules for a single URL.
inline std::string redactUrl(const std::string& url)
{
    return redactText(url);
}

// The same into a fixed buffer without allocating: writes at most size - 1
// characters and a NUL (nothing for size 0); returns the length written.
size_t redactText(const char* text, char* out, size_t size);

// true when a member or parameter of this name is masked.
bool isSecretName(const char* name, size_t len);

}  // namespace Ravud
}  // namespace Korvex

#endif
