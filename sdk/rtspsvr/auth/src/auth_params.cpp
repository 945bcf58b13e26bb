/*
 * Parses the credentials text that clients send. authScheme only looks at the leading word, so a
 * caller can pick the parser: parseDigestParams splits a Digest text into name and value pairs,
 * which findAuthParam then searches, and parseBasicCredentials decodes a Basic text into user and
 * password. The functions keep no state between calls, and positions move forward through the text
 * without passing its end.
 */
#include "rtspsvr_auth/auth_params.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "infra/base64.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Line ends do not count as spaces, so a CR or LF after a Digest parameter makes the parse fail.
bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Characters of a token (RFC 7230) that may form a name or a bare value.
bool isTokenChar(char c)
{
    // Works for signed and unsigned char: bytes from 0x80 up are negative and caught by the first
    // test, or large and caught by the second. NUL must be refused here too, as strchr would find
    // it at the end of its list.
    if (c <= ' ' || c >= 0x7f) {
        return false;
    }
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

size_t skipSpaces(const std::string& text, size_t at)
{
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
    return at;
}

bool startsWithNoCase(const std::string& text, size_t at, const char* word)
{
    const size_t n = std::strlen(word);
    // at must not exceed text.size(), or the unsigned subtraction wraps; positions from skipSpaces
    // meet this.
    return text.size() - at >= n && ::strncasecmp(text.c_str() + at, word, n) == 0;
}

// Wipes a buffer that held a password.
void wipe(char* data, size_t size)
{
    // Through a volatile pointer the compiler may not drop the writes, although the buffer is
    // freed right afterwards.
    volatile char* p = data;
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

}  // namespace

int authScheme(const std::string& text)
{
    const size_t at = skipSpaces(text, 0);
    // The space belongs to the word: "Basic" alone or "Basically x" is not taken as Basic.
    if (startsWithNoCase(text, at, "Basic ") || startsWithNoCase(text, at, "authbasic=")) {
        return 1;
    }
    if (startsWithNoCase(text, at, "Digest ")) {
        return 2;
    }
    return 0;
}

// One round of the loop reads one parameter: Digest a=1,, B="x\"y" gives a with 1 and b with x"y.
// A text without parameters succeeds with an empty list. After false, params may still hold the
// ones read before the error.
bool parseDigestParams(const std::string& text, AuthParams& params)
{
    params.clear();
    if (text.size() > kMaxCredentials) {
        return false;
    }
    size_t at = skipSpaces(text, 0);
    if (startsWithNoCase(text, at, "Digest ")) {
        at += 7;
    }
    for (;;) {
        at = skipSpaces(text, at);
        // Empty list elements (",,") are allowed, as RFC 7230 does.
        while (at < text.size() && text[at] == ',') {
            at = skipSpaces(text, at + 1);
        }
        if (at >= text.size()) {
            return true;
        }
        const size_t nameStart = at;
        while (at < text.size() && isTokenChar(text[at])) {
            ++at;
        }
        if (at == nameStart) {
            return false;
        }
        std::string name = text.substr(nameStart, at - nameStart);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        at = skipSpaces(text, at);
        if (at >= text.size() || text[at] != '=') {
            return false;
        }
        at = skipSpaces(text, at + 1);
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                const char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the value. A backslash at the very end of the text is added as it is, and
                // the value then fails as unclosed.
                if (c == '\\' && at < text.size()) {
                    value += text[at++];
                } else {
                    value += c;
                }
            }
            if (!closed) {
                return false;
            }
        } else {
            // A bare value may be empty, as in "nc=,", so callers have to test for that. It stops
            // at the first non-token character: for uri=/a it stays empty and the '/' fails the
            // comma test below.
            const size_t valueStart = at;
            while (at < text.size() && isTokenChar(text[at])) {
                ++at;
            }
            value = text.substr(valueStart, at - valueStart);
        }
        // Refusing repeated names also means that a client cannot supply its own method next to
        // the one the session appends.
        for (const auto& seen : params) {
            if (seen.first == name) {
                return false;
            }
        }
        params.emplace_back(std::move(name), std::move(value));
        at = skipSpaces(text, at);
        if (at < text.size() && text[at] != ',') {
            return false;
        }
    }
}

const std::string* findAuthParam(const AuthParams& params, const char* name)
{
    for (const auto& param : params) {
        if (param.first == name) {
            return &param.second;
        }
    }
    return nullptr;
}

bool parseBasicCredentials(const std::string& text, std::string& user, std::string& password, int* decodedLength)
{
    enum { kMaxEncoded = 511, kMaxDecoded = 1024 };
    user.clear();
    password.clear();
    size_t at = skipSpaces(text, 0);
    std::string encoded;
    if (startsWithNoCase(text, at, "Basic ")) {
        at = skipSpaces(text, at + 6);
        // Ends at a space, a control character or a byte outside ASCII, and after 511 characters
        // at the latest.
        while (at < text.size() && encoded.size() < kMaxEncoded && text[at] >= '!' && text[at] <= '~') {
            encoded += text[at++];
        }
    } else if (startsWithNoCase(text, at, "authbasic=")) {
        at += 10;
        // strchr also matches the terminator of its list, so a NUL in the text ends the value too.
        while (at < text.size() && encoded.size() < kMaxEncoded && std::strchr("& \r\n", text[at]) == nullptr) {
            encoded += text[at++];
        }
    }
    if (encoded.empty()) {
        return false;
    }
    const int size = Utils::base64DecodeLen(encoded.c_str());
    if (decodedLength != nullptr) {
        *decodedLength = size;
    }
    if (size >= kMaxDecoded) {
        return false;
    }
    std::unique_ptr<char[]> decoded(new char[kMaxDecoded]());
    const int length = Utils::base64Decode(decoded.get(), encoded.c_str());
    bool ok = false;
    if (length > 0) {
        // For "a:b:c" the length is 5 and the colon is at 1, so the password gets 5 - 1 - 1 = 3
        // characters, "b:c". An empty user or password still counts as parsed.
        const char* colon = static_cast<const char*>(std::memchr(decoded.get(), ':', static_cast<size_t>(length)));
        if (colon != nullptr) {
            user.assign(decoded.get(), static_cast<size_t>(colon - decoded.get()));
            password.assign(colon + 1, static_cast<size_t>(decoded.get() + length - colon - 1));
            ok = true;
        }
    }
    // Reached with and without a colon, so the decoded text does not stay in freed memory. The
    // copy in password is the caller's to clear.
    wipe(decoded.get(), kMaxDecoded);
    return ok;
}

}  // namespace StreamApp
}  // namespace Korvex
