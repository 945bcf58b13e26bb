// Readers of the credentials a client presents. Both take outside bytes and
// refuse what does not parse; neither logs what it reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Korvex {
namespace StreamApp {

// The scheme that a credentials text starts with (after spaces): 1 Basic
// ("Basic " or the URL parameter "authbasic="), 2 Digest, 0 another.
int authScheme(const std::string& text);

// The parameters of a Digest credentials text ("Digest k=v, k2=\"v2\"...",
// with or without the scheme word): names in lower case, values with
// quoting and escapes removed. false for a parameter without '=' or name,
// an unterminated quoted value, a name given twice, or a text longer than
// kMaxCredentials.
enum { kMaxCredentials = 4096 };
typedef std::vector<std::pair<std::string, std::string>> AuthParams;
bool parseDigestParams(const std::string& text, AuthParams& params);
// The value of a parsed name; null when absent.
const std::string* findAuthParam(const AuthParams& params, const char* name);

// The user name and password of a Basic text ("Basic <base64>", or
// "authbasic=<base64>" ended by '&', space, CR or LF). false when there is
// no Base64 text, when it decodes to 1024 bytes or more (decodedLength then
// holds that size), or when the decoded text has no ':'. The password is
// everything after the first ':'.
bool parseBasicCredentials(const std::string& text, std::string& user, std::string& password,
                           int* decodedLength = nullptr);

}  // namespace StreamApp
}  // namespace Korvex
