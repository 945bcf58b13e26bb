/*
 * Turns P2PMessage structs into HTTP-style text and reads such text back. Building appends line
 * after line through a bounded writer that remembers its first failure, so one check at the end
 * covers the whole message. Parsing walks the text line by line, copies what it knows into
 * fixed-size fields, cutting what is too long, and leaves the body where it lies in the caller's
 * text. That text must therefore outlive any use of the parsed body. The authentication header has
 * its own splitter, which the parser calls when it meets that header.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "p2p_client/p2p_message.h"

namespace Korvex {
namespace Nyx {

// Goes into the challenge line of a response. The realm that is hashed into password digests is a
// separate setting, so a change here leaves the digests as they are.
const char* const kP2PResponseRealm = "wenlor";

namespace {

// Copies at most width-1 characters of [text, text+length) and terminates.
void copyField(char* field, size_t width, const char* text, size_t length)
{
    // The width must be at least 1, since width - 1 would wrap around at 0. A field of 33 takes 32
    // characters and the zero; the caller is not told when text was cut.
    size_t n = length < width - 1 ? length : width - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Takes the width from the array's type, so a caller cannot pass a size that disagrees with the
// field.
template <size_t N>
void copyField(char (&field)[N], const char* text, size_t length)
{
    copyField(field, N, text, length);
}

const char* methodWord(int method)
{
    switch (method) {
    case P2P_KXPOST: return "KXPOST";
    case P2P_POST: return "POST";
    case P2P_GET: return "GET";
    default: return "KXGET";
    }
}

// Appends to a buffer owned by the caller. The first piece that does not fit sets m_failed and
// later calls then do nothing, so no line can follow a gap.
class TextWriter {
public:
    TextWriter(char* buffer, int size) : m_buffer(buffer), m_size(size), m_length(0), m_failed(false) {}
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (m_failed) {
            return;
        }
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(m_buffer + m_length, static_cast<size_t>(m_size - m_length), format, args);
        va_end(args);
        // vsnprintf returns the length the full text needs without its terminator, so n equal to
        // the room left already means a cut. With 10 bytes left, 9 characters fit and 10 fail.
        if (n < 0 || n >= m_size - m_length) {
            m_failed = true;
            return;
        }
        m_length += n;
    }
    void addBytes(const char* data, int length)
    {
        // A zero length returns before data is touched, which lets the builder pass a null body.
        if (m_failed || length <= 0) {
            return;
        }
        // Keeps one byte free behind the data. memcpy overwrites the terminator left by the last
        // add and writes none itself, so the zero after a body comes from the builder having
        // cleared the buffer.
        if (length >= m_size - m_length) {
            m_failed = true;
            return;
        }
        std::memcpy(m_buffer + m_length, data, static_cast<size_t>(length));
        m_length += length;
    }
    int result() const { return m_failed ? -1 : m_length; }

private:
    char* m_buffer;
    int m_size;
    // Bytes written so far, not counting the terminator.
    int m_length;
    bool m_failed;
};

// Also true for an empty token and for a shortened word: "KXG" is a prefix of "KXGET", while
// "GETS" is not one of "GET".
bool isPrefixOf(const char* token, const char* word)
{
    size_t n = std::strlen(token);
    return n <= std::strlen(word) && std::strncmp(token, word, n) == 0;
}

// Plain decimal digits only; -1 for anything else or a value past limit.
long parseLength(const char* text, long limit)
{
    if (*text == '\0') {
        return -1;
    }
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        value = value * 10 + (*p - '0');
        // Testing after each digit stops the value long before it could overflow. With a limit of
        // 100, "1234" fails at 123 and the 4 is never read.
        if (value > limit) {
            return -1;
        }
    }
    return value;
}

}  // namespace

// Returns the length without the terminator, or -1 for bad arguments or a message that does not
// fit. After -1 the buffer may hold the beginning of a message, which is not usable.
int buildP2PMessage(const P2PMessage* message, char* buffer, int size)
{
    if (message == nullptr || buffer == nullptr || size <= 0) {
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    TextWriter out(buffer, size);
    const bool response = message->method == P2P_RESPONSE;
    if (response) {
        out.add("HTTP/1.1 %d %s\r\n", message->status, message->reason);
    } else {
        out.add("%s %s HTTP/1.1\r\n", methodWord(message->method), message->url);
    }
    if (message->host[0] != '\0') {
        out.add("Host: %s\r\n", message->host);
    }
    if (message->protocolTag[0] != '\0') {
        out.add("X-WLPV: %s\r\n", message->protocolTag);
    }
    if (message->date[0] != '\0') {
        out.add("Date: %s\r\n", message->date);
    }
    if (message->version[0] != '\0') {
        out.add("X-Version: %s\r\n", message->version);
    }
    out.add("CSeq: %d\r\n", message->cseq);
    // In a response the flag asks the other side to authenticate; in a request it sends the
    // credentials.
    if (message->wssePresent != 0) {
        if (response) {
            out.add("WWW-Authenticate: WSSE realm=\"%s\", profile=\"UsernameToken\"\r\n", kP2PResponseRealm);
            // The challenge carries a time that the requester can reuse as its Created value. When
            // date is set, its line has been written above, and a second one would contradict it.
            if (message->date[0] == '\0') {
                out.add("Date: %s\r\n", message->created);
            }
        } else {
            out.add("Authorization: WSSE profile=\"UsernameToken\"\r\n");
            out.add("X-WSSE: UsernameToken Username=\"%s\", PasswordDigest=\"%s\", Nonce=\"%s\", Created=\"%s\"\r\n",
                    message->username, message->passwordDigest, message->nonce, message->created);
        }
    }
    // Without a body the stored length is ignored, so the header cannot announce bytes that do not
    // follow.
    const int contentLength = message->body != nullptr ? message->contentLength : 0;
    if (contentLength > 0) {
        out.add("Content-Type: %s\r\n", message->contentType);
    }
    // A KXPOST states its length even when that is 0; other methods do so only with a body.
    if (message->method == P2P_KXPOST || contentLength > 0) {
        out.add("Content-Length: %d\r\n", contentLength < 0 ? 0 : contentLength);
    }
    out.add("\r\n");
    out.addBytes(message->body, contentLength);
    return out.result();
}

// Expects exactly five words split by blanks: a leading word and four key="value" pairs, whose
// order does not matter. Any other count gives -1 with message untouched, while an unknown key is
// skipped and still gives 0.
int parseWsseHeader(const char* value, P2PMessage* message)
{
    if (value == nullptr || message == nullptr) {
        return -1;
    }
    char words[5][1025];
    int count = 0;
    const char* p = value;
    while (*p != '\0') {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        if (count == 5) {
            return -1;
        }
        copyField(words[count], sizeof(words[count]), start, static_cast<size_t>(p - start));
        ++count;
    }
    if (count != 5) {
        return -1;
    }
    for (int i = 0; i < 5; ++i) {
        char* word = words[i];
        // Quotes and commas become blanks that are trimmed off below: the word Username="u1", ends
        // up as the value u1 with a valLength of 2.
        for (char* c = word + 1; *c != '\0'; ++c) {
            if (*c == '"' || *c == ',') {
                *c = ' ';
            }
        }
        // The first equals sign ends the key, so those that pad a Base64 digest stay in the value.
        char* equals = std::strchr(word, '=');
        if (equals == nullptr) {
            continue;
        }
        size_t keyLength = static_cast<size_t>(equals - word) + 1;
        char* val = equals + 1;
        while (*val == ' ') {
            ++val;
        }
        size_t valLength = std::strlen(val);
        while (valLength > 0 && val[valLength - 1] == ' ') {
            --valLength;
        }
        if (keyLength == 9 && strncasecmp(word, "Username=", keyLength) == 0) {
            copyField(message->username, val, valLength);
        } else if (keyLength == 15 && strncasecmp(word, "PasswordDigest=", keyLength) == 0) {
            copyField(message->passwordDigest, val, valLength);
        } else if (keyLength == 6 && strncasecmp(word, "Nonce=", keyLength) == 0) {
            copyField(message->nonce, val, valLength);
        } else if (keyLength == 8 && strncasecmp(word, "Created=", keyLength) == 0) {
            copyField(message->created, val, valLength);
        }
    }
    return 0;
}

// Returns the bytes used by header and body, -1 for a malformed or unfinished header, or -2 when
// the header is complete but the body is shorter than announced. Bytes after the body are not
// counted.
int parseP2PMessage(P2PMessage* message, const char* text, int length)
{
    if (message == nullptr || text == nullptr || length <= 0) {
        return -1;
    }
    // Headers that do not occur read as empty strings or 0 because of this.
    std::memset(message, 0, sizeof(*message));
    const char* end = text + length;
    const char* line = text;
    bool first = true;
    for (;;) {
        const char* cr = line;
        while (cr + 1 < end && !(cr[0] == '\r' && cr[1] == '\n')) {
            ++cr;
        }
        if (cr + 1 >= end) {
            return -1;
        }
        const size_t lineLength = static_cast<size_t>(cr - line);
        const char* next = cr + 2;
        if (first) {
            first = false;
            const char* blank1 = static_cast<const char*>(std::memchr(line, ' ', lineLength));
            if (blank1 == nullptr) {
                return -1;
            }
            const char* rest = blank1 + 1;
            const char* blank2 = static_cast<const char*>(std::memchr(rest, ' ', static_cast<size_t>(cr - rest)));
            if (blank2 == nullptr) {
                return -1;
            }
            char token1[33];
            char token2[1025];
            copyField(token1, line, static_cast<size_t>(blank1 - line));
            copyField(token2, rest, static_cast<size_t>(blank2 - rest));
            if (std::strncmp(token1, "HTTP", 4) == 0) {
                message->method = P2P_RESPONSE;
                message->status = static_cast<int>(std::strtol(token2, nullptr, 10));
                // The reason is the whole rest of the line, so "HTTP/1.1 404 Not Found" gives
                // status 404 and the reason "Not Found".
                copyField(message->reason, blank2 + 1, static_cast<size_t>(cr - (blank2 + 1)));
            } else {
                // Request words come down to two methods here: GET, KXGET and their prefixes
                // become P2P_KXGET, the rest P2P_KXPOST.
                message->method = (isPrefixOf(token1, "GET") || isPrefixOf(token1, "KXGET")) ? P2P_KXGET : P2P_KXPOST;
                copyField(message->url, token2, std::strlen(token2));
            }
            line = next;
            continue;
        }
        if (lineLength == 0) {
            // Counts the empty line too: "GET /a HTTP/1.1" has 15 characters, so with its line end
            // and the empty line headerLength is 19.
            message->headerLength = static_cast<int>(next - text);
            message->body = next;
            break;
        }
        // Splitting at the first colon keeps the colons inside a Date value. A line without one is
        // passed over.
        const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLength));
        if (colon != nullptr) {
            char name[33];
            char value[1025];
            copyField(name, line, static_cast<size_t>(colon - line));
            const char* v = colon + 1;
            if (v < cr && *v == ' ') {
                ++v;
            }
            copyField(value, v, static_cast<size_t>(cr - v));
            if (strcasecmp(name, "Content-type") == 0) {
                copyField(message->contentType, value, std::strlen(value));
            } else if (strcasecmp(name, "Content-length") == 0) {
                long n = parseLength(value, kP2PMessageMax);
                if (n < 0) {
                    return -1;
                }
                message->contentLength = static_cast<int>(n);
            } else if (strcasecmp(name, "Host") == 0) {
                copyField(message->host, value, std::strlen(value));
            } else if (strcasecmp(name, "X-WLPV") == 0) {
                copyField(message->protocolTag, value, std::strlen(value));
            } else if (strcasecmp(name, "CSeq") == 0) {
                message->cseq = static_cast<int>(std::strtol(value, nullptr, 10));
            } else if (strcasecmp(name, "X-WSSE") == 0) {
                // Records that the header came, whether or not its value could be split.
                message->wssePresent = 1;
                parseWsseHeader(value, message);
            } else if (strcasecmp(name, "Date") == 0) {
                copyField(message->date, value, std::strlen(value));
            } else if (strcasecmp(name, "X-Version") == 0) {
                copyField(message->version, value, std::strlen(value));
            }
        }
        line = next;
    }
    // No message is larger than the buffer it is built in.
    if (message->contentLength > kP2PMessageMax - message->headerLength) {
        return -1;
    }
    if (end - message->body < message->contentLength) {
        return -2;
    }
    return message->headerLength + message->contentLength;
}

}  // namespace Nyx
}  // namespace Korvex
