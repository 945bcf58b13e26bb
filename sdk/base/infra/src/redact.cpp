/*
 * Masks secrets in text before it is logged. One left-to-right pass copies the input to a sink and
 * replaces what follows known line starts, header names, URL schemes and secret-looking names with
 * a fixed mask. The same pass serves a growing string and a fixed buffer, which differ only in
 * their put method. Input is handled by pointer and length, so each look ahead checks the end
 * first.
 */
#include "infra/redact.h"

#include <strings.h>

#include <cstring>

namespace Korvex {
namespace Ravud {

namespace {

// A fixed width keeps the length of the secret hidden. The put calls pass its length as a literal
// 3, so both must change together.
const char kMask[] = "***";

// Includes '-', '_' and '.', so that a name such as x-auth-token is tested as a whole.
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// Characters that end an unquoted value.
bool endsValue(char c)
{
    return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
           c == ',' || c == ';' || c == '#' || c == '>' || c == ')' || c == '}' || c == ']';
}

// Characters that end a URL authority when looking for its userinfo. '?'
// and '#' do not: the kit takes credentials up to the last '@' before the
// path, so a password written with them unescaped is still masked whole.
bool endsAuthority(char c)
{
    return c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
           c == '>';
}

bool startsWithNoCase(const char* s, size_t n, size_t i, const char* word)
{
    const size_t len = std::strlen(word);
    return i + len <= n && strncasecmp(s + i, word, len) == 0;
}

// The rest of the line from i: the index of its '\r' or '\n' (or n).
size_t lineEnd(const char* s, size_t n, size_t i)
{
    while (i < n && !isLineEnd(s[i])) {
        ++i;
    }
    return i;
}

// Index after a quoted string whose opening quote is at i (escapes honoured;
// stops at the end of the line when unterminated).
size_t skipQuoted(const char* s, size_t n, size_t i)
{
    for (++i; i < n && !isLineEnd(s[i]); ++i) {
        if (s[i] == '\\' && i + 1 < n) {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return i;
}

// A quoted value runs to its closing quote, so separators inside it do not end it; an unquoted one
// stops before the first separator, as "abc&b=2" does at '&'.
size_t skipValue(const char* s, size_t n, size_t i)
{
    if (i < n && s[i] == '"') {
        return skipQuoted(s, n, i);
    }
    while (i < n && !endsValue(s[i])) {
        ++i;
    }
    return i;
}

// Keeps the quotes around a quoted value so that the text around it still reads as JSON. An empty
// value is masked too: "token=&b=2" becomes "token=***&b=2".
template <class Out>
void emitMaskedValue(Out& out, const char* s, size_t n, size_t valueStart)
{
    if (valueStart < n && s[valueStart] == '"') {
        out.put("\"", 1);
        out.put(kMask, 3);
        out.put("\"", 1);
    } else {
        out.put(kMask, 3);
    }
}

// Each entry includes its colon, so the bare word in running text does not match.
const char* const kSecretHeaders[] = {"authorization:", "proxy-authorization:", "x-wsse:"};

// Each round either applies one rule, moving i past the secret and restarting the name there, or
// copies a single character. In "a=1&token=abc&b=2" the '&' sets wordStart to 4, the '=' at 9
// finds the name "token", and the result is "a=1&token=***&b=2".
template <class Out>
void redact(const char* s, size_t n, Out& out)
{
    size_t i = 0;
    size_t wordStart = 0;  // start of the run of name characters ending at i
    while (i < n) {
        const bool lineStart = i == 0 || isLineEnd(s[i - 1]);
        const bool boundary = lineStart || isSpace(s[i - 1]);
        // An SDP key line is masked up to its end, because the name "k" alone would not count as
        // secret below. The line break is left for the next round to copy.
        if (lineStart && i + 2 <= n && s[i] == 'k' && s[i + 1] == '=') {
            out.put("k=", 2);
            out.put(kMask, 3);
            i = lineEnd(s, n, i);
            wordStart = i;
            continue;
        }
        if (lineStart && startsWithNoCase(s, n, i, "a=key-mgmt:")) {
            out.put(s + i, 11);
            out.put(kMask, 3);
            i = lineEnd(s, n, i);
            wordStart = i;
            continue;
        }
        // Header names are also looked for after a space, as a log line may quote one in its
        // middle. The whole rest of the line goes, because "Basic abc" has its secret after a
        // space, where an unquoted value would end.
        if (boundary) {
            bool header = false;
            for (const char* name : kSecretHeaders) {
                if (startsWithNoCase(s, n, i, name)) {
                    const size_t len = std::strlen(name);
                    out.put(s + i, len);
                    out.put(" ", 1);
                    out.put(kMask, 3);
                    i = lineEnd(s, n, i + len);
                    wordStart = i;
                    header = true;
                    break;
                }
            }
            if (header) {
                continue;
            }
        }
        const char c = s[i];
        if (c == ':' && i + 2 < n && s[i + 1] == '/' && s[i + 2] == '/') {
            out.put("://", 3);
            i += 3;
            size_t end = i;
            size_t at = n;
            while (end < n && !endsAuthority(s[end])) {
                if (s[end] == '@') {
                    at = end;
                }
                ++end;
            }
            if (at < n) {
                out.put(kMask, 3);
                i = at;  // the '@' is copied below
            }
            // Without an '@' the authority is copied by the following rounds, so the other rules
            // still apply to it.
            wordStart = i;
            continue;
        }
        if (c == '=' && wordStart < i && isSecretName(s + wordStart, i - wordStart)) {
            out.put("=", 1);
            emitMaskedValue(out, s, n, i + 1);
            i = skipValue(s, n, i + 1);
            wordStart = i;
            continue;
        }
        if (c == '"') {
            // A JSON member name: "name" followed by ':'.
            size_t q = i + 1;
            while (q < n && isNameChar(s[q])) {
                ++q;
            }
            if (q > i + 1 && q < n && s[q] == '"') {
                size_t colon = q + 1;
                while (colon < n && isSpace(s[colon])) {
                    ++colon;
                }
                if (colon < n && s[colon] == ':' && isSecretName(s + i + 1, q - i - 1)) {
                    size_t value = colon + 1;
                    while (value < n && isSpace(s[value])) {
                        ++value;
                    }
                    // Copies the name, colon and spacing unchanged: {"pwd" : "x"} becomes {"pwd" :
                    // "***"}. A quoted word that is not a secret name falls through, and only its
                    // opening quote is copied in this round.
                    out.put(s + i, value - i);
                    emitMaskedValue(out, s, n, value);
                    i = skipValue(s, n, value);
                    wordStart = i;
                    continue;
                }
            }
        }
        out.put(&s[i], 1);
        ++i;
        // Any other character ends the current name, and the next one can start right after it.
        if (!isNameChar(c)) {
            wordStart = i;
        }
    }
}

struct StringOut {
    std::string& text;
    void put(const char* p, size_t len) { text.append(p, len); }
};

// Drops whatever does not fit but keeps accepting calls, so the pass needs no check for a full
// buffer.
struct BufferOut {
    char* buf;
    size_t room;  // characters that still fit before the NUL
    size_t len;
    void put(const char* p, size_t n)
    {
        const size_t take = n < room ? n : room;
        std::memcpy(buf + len, p, take);
        len += take;
        room -= take;
    }
};

}  // namespace

// Finds the words anywhere in the name and in any case, so "accessToken" matches and so does
// "design", through "sign"; doubtful names are masked. The name need not end in NUL, as the inner
// loop stays within len.
bool isSecretName(const char* name, size_t len)
{
    static const char* const kWords[] = {"token", "key",  "sign",       "pass",    "pwd",
                                         "secret", "auth", "credential", "safecode", "psk"};
    if (name == nullptr) {
        return false;
    }
    for (const char* word : kWords) {
        const size_t wlen = std::strlen(word);
        for (size_t i = 0; i + wlen <= len; ++i) {
            if (strncasecmp(name + i, word, wlen) == 0) {
                return true;
            }
        }
    }
    return false;
}

std::string redactText(const std::string& text)
{
    std::string result;
    // The mask can be longer than what it replaces, as "k=1" grows to "k=***"; the extra room
    // often spares a reallocation.
    result.reserve(text.size() + 8);
    StringOut out{result};
    redact(text.data(), text.size(), out);
    return result;
}

// Returns the length written, without the NUL; a null text gives an empty string. text and out
// must not overlap, since the output can run ahead of the input still to be read.
size_t redactText(const char* text, char* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    BufferOut sink{out, size - 1, 0};
    if (text != nullptr) {
        redact(text, std::strlen(text), sink);
    }
    out[sink.len] = '\0';
    return sink.len;
}

}  // namespace Ravud
}  // namespace Korvex
