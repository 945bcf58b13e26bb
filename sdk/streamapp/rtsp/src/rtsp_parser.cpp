#include "streamapp_rtsp/rtsp_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>

#include "rtsp_text.h"
#include "rtsp_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

const char* const kMethodNames[] = {"OPTIONS", "DESCRIBE", "ANNOUNCE", "SETUP", "PLAY", "RECORD",
                                    "PAUSE", "TEARDOWN", "SET_PARAMETER", "GET_PARAMETER", "RTSP/"};
const size_t kMethodLengths[] = {7, 8, 8, 5, 4, 6, 5, 8, 13, 13, 5};

// Longest part of a number token that counts.
const int kMaxToken = 31;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// text starts with the n characters of word (upper case ASCII), case
// ignored; the end of text is a mismatch.
bool startsNoCase(const char* text, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != word[i]) return false;
    }
    return true;
}

// The token of text up to the first delimiter: its full length, and at most
// kMaxToken characters of it in token.
int readToken(const char* delimiters, const char* text, char* token) {
    size_t n = std::strcspn(text, delimiters);
    size_t kept = n < static_cast<size_t>(kMaxToken) ? n : static_cast<size_t>(kMaxToken);
    std::memcpy(token, text, kept);
    token[kept] = '\0';
    return static_cast<int>(n);
}

// The digits of token from its first digit, with the sign noted from the
// character before it. false when the token has no digit.
bool digitsOf(const char* token, const char** digits, bool* negative) {
    const char* p = token;
    while (*p != '\0' && !isDigit(*p)) ++p;
    if (*p == '\0') return false;
    *digits = p;
    *negative = p > token && p[-1] == '-';
    return true;
}

// Decimal digits from p, saturating at the largest value.
uint64_t readDecimal(const char* p) {
    uint64_t value = 0;
    for (; isDigit(*p); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Reads the number token of text with convert(first digit, token end,
// negative, out); a token without a digit gives -1 (all bits set for
// unsigned types), an empty one leaves out alone. Returns the index past the
// delimiter.
template <typename T, typename Convert>
int readNumber(const char* delimiters, T& out, const char* text, Convert convert) {
    char token[kMaxToken + 1];
    const int n = readToken(delimiters, text, token);
    if (n == 0) return 1;
    const char* digits;
    bool negative;
    if (!digitsOf(token, &digits, &negative)) {
        out = static_cast<T>(-1);
    } else {
        convert(digits, token + std::strlen(token), negative, out);
    }
    return n + 1;
}

// Unsigned types drop the sign; all types keep the low bits of what was read,
// as a C conversion would.
template <typename T>
int readInteger(const char* delimiters, T& out, const char* text) {
    return readNumber(delimiters, out, text, [](const char* digits, const char*, bool negative, T& value) {
        uint64_t magnitude = readDecimal(digits);
        if (std::is_signed<T>::value) {
            if (magnitude > static_cast<uint64_t>(INT64_MAX)) magnitude = static_cast<uint64_t>(INT64_MAX);
            if (negative) magnitude = static_cast<uint64_t>(-static_cast<int64_t>(magnitude));
        }
        value = static_cast<T>(magnitude);
    });
}

template <typename T>
int headerNumber(CStrParser& scanner, const char* name, T& out) {
    char value[1024];
    if (CRtspParser::getHeaderValue(scanner, name, value, sizeof value) < 0) return -1;
    CRtspParser::getNumber("\r\n", out, value);
    return 0;
}

// headerNumber and getContentLength on the text itself, for header names.
int headerNumberAt(const char* text, const char* hit, const char* name, uint32_t& out) {
    char value[1024];
    if (valueAt(text, hit, name, value, sizeof value) < 0) return -1;
    CRtspParser::getNumber("\r\n", out, value);
    return 0;
}

int contentLengthAt(const char* text, const char* hit) {
    char value[1024];
    int32_t length = 0;
    if (valueAt(text, hit, "Content-Length:", value, sizeof value) < 0) return 0;
    CRtspParser::getNumber("\r\n", length, value);
    return length;
}

int contentLengthOf(const char* text) { return contentLengthAt(text, findHeader(text, "Content-Length:")); }

template <typename T>
int numberPair(const char* text, T& first, T& second) {
    first = 0;
    second = 0;
    if (text == nullptr) return -1;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    const int next = CRtspParser::getNumber("-", first, text);
    // next may lie one past the end when the token ran to the end of text.
    if (text[next - 1] != '-') return -1;
    CRtspParser::getNumber(";,:\r\n", second, text + next);
    return 0;
}

}  // namespace

const char* getRtspMethodName(int method) {
    return method >= 0 && method <= RTSP_METHOD_REPLY ? kMethodNames[method] : nullptr;
}

// Only the start is cleared: every read of the buffer follows a preParse,
// which ends its copy with zeros, and pages never written stay out of
// memory (a server holds one parser or two per connection).
CRtspParser::CRtspParser() : m_length(0) { m_buffer[0] = '\0'; }

CRtspParser::~CRtspParser() = default;

int CRtspParser::preParse(const char* text, int& length, RtspMessageHead& head) {
    if (text == nullptr) {
        RTSP_LOG(this, rtspLogError, "preParse fail, invalid parameter.\n");
        return RTSP_PREPARSE_MALFORMED;
    }
    if (length > kMaxMessage) {
        RTSP_LOG(this, rtspLogError, "preParse fail, message is too long.\n");
        return RTSP_PREPARSE_MALFORMED;
    }
    if (length < 0) {
        RTSP_LOG(this, rtspLogError, "preParse fail, invalid parameter.\n");
        return RTSP_PREPARSE_MALFORMED;
    }
    // The text up to its first NUL, zeros after it up to length.
    const void* nul = std::memchr(text, '\0', static_cast<size_t>(length));
    const size_t copied = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text)
                                         : static_cast<size_t>(length);
    std::memcpy(m_buffer, text, copied);
    std::memset(m_buffer + copied, 0, static_cast<size_t>(length) + 1 - copied);
    m_length = length;

    const char* end = std::strstr(m_buffer, "\r\n\r\n");
    if (end == nullptr) {
        length = 0;
        return RTSP_PREPARSE_INCOMPLETE;
    }
    const int headerLength = static_cast<int>(end - m_buffer) + 4;
    // Header lookups stop at the empty line, so they read the header in
    // place: no scanner copy of it per message.
    const char* lengthLine;
    const char* cseqLine;
    findTwoHeaders(m_buffer, "Content-Length:", "CSeq:", &lengthLine, &cseqLine);
    const int contentLength = contentLengthAt(m_buffer, lengthLine);
    // A length that does not read, is negative or can never fit is a broken
    // message, not one to wait for.
    if (contentLength < 0 || contentLength > kMaxMessage - headerLength) {
        RTSP_LOG(this, rtspLogError, "preParse fail, invalid Content-Length %d.\n", contentLength);
        return RTSP_PREPARSE_MALFORMED;
    }
    const int messageLength = headerLength + contentLength;
    length = messageLength;
    if (messageLength > m_length) return RTSP_PREPARSE_INCOMPLETE;

    if (headerNumberAt(m_buffer, cseqLine, "CSeq:", head.cseq) < 0) return RTSP_PREPARSE_MALFORMED;

    int match = -1;
    for (int i = 0; i <= RTSP_METHOD_REPLY; ++i) {
        if (startsNoCase(m_buffer, kMethodNames[i], kMethodLengths[i])) {
            head.method = i;
            match = i;
        }
    }
    if (match < 0) return RTSP_PREPARSE_MALFORMED;
    if (match != RTSP_METHOD_REPLY) return RTSP_PREPARSE_REQUEST;

    int status = 0;
    if (readStatusCode(m_buffer, status) < 0) return RTSP_PREPARSE_MALFORMED;
    head.status = status;
    return RTSP_PREPARSE_REPLY;
}

int CRtspParser::getBuffer(std::string& out) const {
    if (m_length == 0) {
        RTSP_LOG(this, rtspLogError, "get buffer failed, buf len=0\n");
        return -1;
    }
    out.assign(m_buffer);
    return 0;
}

int CRtspParser::getHeaderValue(CStrParser& scanner, const char* name, char* dst, int size) {
    if (name == nullptr || scanner.GetText() == nullptr) return -1;
    const char* text = scanner.GetText();
    int end = 0;
    int n = -1;
    if (isHeaderName(name)) {
        n = headerValue(text, name, dst, size, static_cast<size_t>(scanner.GetCurPos()), &end);
    } else {
        // Any other text: its value stands right behind its first place.
        const int at = scanner.FindStringNoCase(name);
        if (at >= 0) n = valueAt(text, text + at, name, dst, size, &end);
    }
    if (n >= 0) scanner.SetCurPos(end);
    return n;
}

int CRtspParser::getNumber(const char* delimiters, uint32_t& out, const char* text) {
    return readInteger(delimiters, out, text);
}

int CRtspParser::getNumber(const char* delimiters, uint16_t& out, const char* text) {
    return readInteger(delimiters, out, text);
}

int CRtspParser::getNumber(const char* delimiters, int32_t& out, const char* text) {
    return readInteger(delimiters, out, text);
}

int CRtspParser::getNumber(const char* delimiters, int64_t& out, const char* text) {
    return readInteger(delimiters, out, text);
}

int CRtspParser::getNumber(const char* delimiters, double& out, const char* text) {
    return readNumber(delimiters, out, text, [](const char* digits, const char* end, bool negative, double& value) {
        double read = 0;
        const auto result = std::from_chars(digits, end, read, std::chars_format::fixed);
        value = result.ec != std::errc() ? -1.0 : (negative ? -read : read);
    });
}

int CRtspParser::getHeaderNumber(CStrParser& scanner, const char* name, uint32_t& out) {
    return headerNumber(scanner, name, out);
}

int CRtspParser::getHeaderNumber(CStrParser& scanner, const char* name, int32_t& out) {
    return headerNumber(scanner, name, out);
}

int CRtspParser::getHeaderNumber(CStrParser& scanner, const char* name, uint16_t& out) {
    return headerNumber(scanner, name, out);
}

int CRtspParser::getHeaderNumber(CStrParser& scanner, const char* name, double& out) {
    return headerNumber(scanner, name, out);
}

int CRtspParser::getNumberPair(const char* text, int32_t& first, int32_t& second) {
    return numberPair(text, first, second);
}

int CRtspParser::getNumberPair(const char* text, int64_t& first, int64_t& second) {
    return numberPair(text, first, second);
}

int CRtspParser::getNumberPair(const char* text, double& first, double& second) {
    return numberPair(text, first, second);
}

int CRtspParser::getSession(CStrParser& scanner, char* dst) {
    if (dst == nullptr) return -1;
    if (getHeaderValue(scanner, "Session:", dst, kSessionSize) < 0) return -1;
    // Later searches (timeout=) run inside the Session value.
    scanner.SetText(dst);
    dst[std::strcspn(dst, " ;:,\r\n")] = '\0';
    return 0;
}

int CRtspParser::getContentLength(CStrParser& scanner) {
    scanner.Reset();
    int32_t length = 0;
    if (getHeaderNumber(scanner, "Content-Length:", length) < 0) return 0;
    return length;
}

int CRtspParser::getContent(CStrParser& scanner, std::string& contentType, std::string& body) {
    contentType.clear();
    body.clear();
    const int length = getContentLength(scanner);
    if (length <= 0) return -1;
    const char* text = scanner.GetText();
    const char* blank = std::strstr(text, "\r\n\r\n");
    if (blank == nullptr) return -1;
    const char* start = blank + 4;
    // Never past the bytes that are there.
    const size_t present = std::strlen(start);
    body.assign(start, static_cast<size_t>(length) < present ? static_cast<size_t>(length) : present);
    scanner.Reset();
    char type[kContentTypeSize];
    if (getHeaderValue(scanner, "Content-Type:", type, sizeof type) >= 0) contentType = type;
    return 0;
}

int readContent(const char* text, std::string& contentType, std::string& body) {
    contentType.clear();
    body.clear();
    const int length = contentLengthOf(text);
    if (length <= 0) return -1;
    const char* blank = std::strstr(text, "\r\n\r\n");
    if (blank == nullptr) return -1;
    const char* start = blank + 4;
    const size_t present = std::strlen(start);
    body.assign(start, static_cast<size_t>(length) < present ? static_cast<size_t>(length) : present);
    char type[kContentTypeSize];
    if (headerValue(text, "Content-Type:", type, sizeof type) >= 0) contentType = type;
    return 0;
}

int CRtspParser::checkSession(const char* text, const std::string& expected) {
    if (expected.empty()) return 0;
    if (text == nullptr) return -1;
    CStrParser scanner(text);
    char session[kSessionSize];
    if (getSession(scanner, session) < 0) return -1;
    return expected == session ? 0 : -1;
}

namespace {

// The longest host name the resolver takes.
const size_t kMaxHostName = 253;

bool isNameChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// Length of the host name at text, 0 when there is none: name characters
// up to the port, the path or the end, not only digits and dots (a
// malformed address, not a name), and no user information before the path.
size_t hostNameLength(const char* text) {
    size_t n = 0;
    bool letter = false;
    while (isNameChar(text[n])) {
        letter |= !isDigit(text[n]) && text[n] != '.';
        ++n;
    }
    const char next = text[n];
    const bool ends = next == '\0' || next == ':' || next == '/' || next == '?' || next == '#' ||
                      static_cast<unsigned char>(next) <= ' ';
    // Credentials left in front of the host are no name to look up.
    const size_t authority = std::strcspn(text, "/?#");
    const bool userInfo = std::memchr(text, '@', authority) != nullptr;
    return ends && letter && !userInfo && n <= kMaxHostName ? n : 0;
}

// Host and port of an rtsp:// URL. A literal address fills out.ip and
// out.family; with names allowed, a host name is copied to name (out.family
// stays -1). -1, logged, when neither.
int readHostPort(const char* url, const void* object, RtspHostPort& out, std::string* name) {
    std::memset(&out, 0, sizeof out);
    if (url == nullptr) return -1;
    CStrParser scanner(url);
    int at = scanner.FindStringNoCase("rtsp://");
    int p = at + 7;
    if (at < 0) {
        // rtsps: requests that came through a TLS server.
        scanner.SetCurPos(0);
        at = scanner.FindStringNoCase("rtsps://");
        p = at + 8;
    }
    if (at < 0) {
        RTSP_LOG(object, rtspLogError, "only support rtsp protocol !\n");
        return -1;
    }
    while (url[p] == ' ' || url[p] == '\t') ++p;
    const int host = p;
    scanner.SetCurPos(p);
    int family = -1;
    if (url[p] == '\0' || scanner.ReadIpAddr(out.ip, sizeof out.ip, &family) <= 0) {
        RTSP_LOG(object, rtspLogError, "parse ip failed\n");
        return -1;
    }
    p = scanner.GetCurPos();
    if (family != 4 && family != 6) {
        const size_t length = name != nullptr ? hostNameLength(url + host) : 0;
        if (length == 0) {
            RTSP_LOG(object, rtspLogError, "iptype = %d \n", family);
            return -1;
        }
        name->assign(url + host, length);
        out.ip[0] = '\0';
        p = host + static_cast<int>(length);
    }
    out.family = family;
    if (url[p] != ':') {
        out.port = 554;
        return 0;
    }
    ++p;
    if (!isDigit(url[p])) {
        RTSP_LOG(object, rtspLogError, "get ip port failed for iptype(%d)\n", family);
        return -1;
    }
    const uint64_t port = readDecimal(url + p);
    if (port > 65535) {
        RTSP_LOG(object, rtspLogError, "get ip port failed for iptype(%d)\n", family);
        return -1;
    }
    out.port = static_cast<uint16_t>(port);
    return 0;
}

}  // namespace

int CRtspParser::getIpPortFromUrl(const char* url, const void* object, RtspHostPort& out) {
    return readHostPort(url, object, out, nullptr);
}

int CRtspParser::getIpPortFromUrl(const char* url, const void* object, VarEdovuradi::CSockAddrStorage& addr) {
    RtspHostPort host;
    if (getIpPortFromUrl(url, object, host) < 0) return -1;
    return addr.SetAddr(host.ip, host.port) == 0 ? 0 : -1;
}

int CRtspParser::resolveUrlHost(const char* url, const void* object, VarEdovuradi::CSockAddrStorage& addr) {
    RtspHostPort host;
    std::string name;
    if (readHostPort(url, object, host, &name) < 0) return -1;
    if (name.empty()) return addr.SetAddr(host.ip, host.port) == 0 ? 0 : -1;
    // An IPv4 address first, as the socket addresses look names up.
    struct sockaddr_in v4;
    std::memset(&v4, 0, sizeof v4);
    if (VarEdovuradi::CGetHostByName::GetAddressInfo(name.c_str(), AF_INET, reinterpret_cast<struct sockaddr*>(&v4),
                                                     sizeof v4)) {
        v4.sin_port = htons(host.port);
        if (addr.SetAddr(reinterpret_cast<const struct sockaddr*>(&v4)) == 0) return 0;
    } else {
        struct sockaddr_in6 v6;
        std::memset(&v6, 0, sizeof v6);
        if (VarEdovuradi::CGetHostByName::GetAddressInfo(name.c_str(), AF_INET6,
                                                         reinterpret_cast<struct sockaddr*>(&v6), sizeof v6)) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(host.port);
            if (addr.SetAddr(reinterpret_cast<const struct sockaddr*>(&v6)) == 0) return 0;
        }
    }
    RTSP_LOG(object, rtspLogError, "iptype = %d \n", -1);
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
