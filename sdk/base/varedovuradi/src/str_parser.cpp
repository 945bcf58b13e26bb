/*
 * Walks a private copy of a text with a cursor, reading numbers, tokens, lines and addresses from
 * it and searching in it. SetText fills the buffer and has to succeed before there is anything to
 * read. The other calls share m_pos, the index of the next unread byte, which stays between 0 and
 * m_length. Skips and searches that fail leave the cursor where it was, so a caller can try
 * something else. Decimal reads go through ScanNumber and a bounded copy, and report through
 * m_status too, because their failure values are also possible results.
 */
#include "varedovuradi/str_parser.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <strings.h>

#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

// Spare zero bytes after the copy: the text is always terminated.
const int kSpare = 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: a byte from 0x80 up may be a negative char, and passing that to a ctype call
// is undefined.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isTokenChar(char c) { return c >= '!' && c <= '~'; }
// '%' belongs here so that an IPv6 scope, as in "fe80::1%2", stays in the same run.
bool isAddrChar(char c) { return isHexDigit(c) || c == '%' || c == '.' || c == ':'; }
bool isChar(char c, char wanted) { return c == wanted; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

CStrParser::CStrParser() : m_text(nullptr), m_capacity(0), m_length(0), m_pos(0), m_status(0) {}

// A constructor returns no result, so a refused text shows as an empty parser with m_status -1.
CStrParser::CStrParser(const char* text) : CStrParser() { SetText(text); }

CStrParser::CStrParser(const char* bytes, int length) : CStrParser() { SetText(bytes, length); }

CStrParser::~CStrParser() { delete[] m_text; }

int CStrParser::SetText(const char* text) {
    // Null becomes length -1, which the other overload refuses after dropping the old text.
    return SetText(text, text != nullptr ? static_cast<int>(std::strlen(text)) : -1);
}

// Replaces the text and rewinds the cursor. Zero bytes inside the range are kept, and length 0 is
// a valid, empty text. On failure the old text is gone as well: m_length is 0 and m_status is -1.
int CStrParser::SetText(const char* bytes, int length) {
    m_length = 0;
    m_pos = 0;
    m_status = -1;
    if (bytes == nullptr || length < 0 || length > INT_MAX - kSpare) {
        delete[] m_text;
        m_text = nullptr;
        m_capacity = 0;
        return -1;
    }
    const size_t need = static_cast<size_t>(length) + kSpare;
    if (m_text != nullptr && m_capacity >= need) {
        // The source may lie inside m_text itself, for example when the parser is narrowed to a
        // part of its own text, so the ranges can overlap.
        std::memmove(m_text, bytes, static_cast<size_t>(length));
    } else {
        // The old buffer is freed after the copy, so a source inside it is still readable here.
        char* text = new (std::nothrow) char[need];
        if (text != nullptr) std::memcpy(text, bytes, static_cast<size_t>(length));
        delete[] m_text;
        m_text = text;
        m_capacity = text != nullptr ? need : 0;
        if (m_text == nullptr) return -1;
    }
    // A reused buffer may hold a longer old text; without this its bytes would follow the new
    // ones.
    std::memset(m_text + length, 0, kSpare);
    m_length = length;
    m_status = 0;
    return 0;
}

void CStrParser::Reset() {
    m_pos = 0;
    m_status = 0;
}

// Clamps to the last byte, not to the end: with "abc", position 3 becomes 2. The reading calls can
// leave the cursor at m_length, this one cannot.
void CStrParser::SetCurPos(int pos) {
    if (m_length <= 0 || pos < 0) {
        m_pos = 0;
        return;
    }
    m_pos = pos > m_length - 1 ? m_length - 1 : pos;
}

// Counts line ends, so an unterminated last line is left out: "a\nb" gives 1.
int CStrParser::CountLines() const {
    int lines = 0;
    for (int i = 0; i < m_length; ++i)
        if (m_text[i] == '\n') ++lines;
    return lines;
}



// Returns the new cursor position, which is at least 1, and not 0 for success.
int CStrParser::ExpectChar(char c) {
    if (m_pos >= m_length || m_text[m_pos] != c) return -1;
    return ++m_pos;
}

// Tests whether the text at the cursor starts with s, without moving. Just zero against non-zero
// is meaningful: -1 stands for null or too little text, but may also come from the comparison.
int CStrParser::CompareNoCase(const char* s) const {
    if (s == nullptr) return -1;
    size_t n = std::strlen(s);
    if (static_cast<size_t>(m_length - m_pos) < n) return -1;
    return n == 0 ? 0 : ::strncasecmp(m_text + m_pos, s, n);
}

int CStrParser::SkipSpaces() {
    int start = m_pos;
    while (m_pos < m_length && isSpace(m_text[m_pos])) ++m_pos;
    return m_pos - start;
}

// Stops before '\r' or '\n', so the line end is left for NextLine.
int CStrParser::SkipLineSpaces() {
    int start = m_pos;
    while (m_pos < m_length && isSpace(m_text[m_pos]) && m_text[m_pos] != '\r' && m_text[m_pos] != '\n') ++m_pos;
    return m_pos - start;
}

// Puts the cursor on the match, not after it, and returns the distance. A cursor already on a
// match gives 0 and stays, so step over it before searching on.
int CStrParser::skipToMatch(bool (*match)(char c, char wanted), char wanted, bool inLine) {
    for (int i = m_pos; i < m_length; ++i) {
        if (match(m_text[i], wanted)) {
            int distance = i - m_pos;
            m_pos = i;
            return distance;
        }
        // Tested after the match, so a search for '\n' itself still succeeds in line mode.
        if (inLine && m_text[i] == '\n') return -1;
    }
    return -1;
}

int CStrParser::SkipToChar(char c) { return skipToMatch(isChar, c, false); }

int CStrParser::SkipToCharInLine(char c) { return skipToMatch(isChar, c, true); }

int CStrParser::SkipToDigit() { return skipToMatch([](char c, char) { return isDigit(c); }, 0, false); }

int CStrParser::SkipToHexDigit() { return skipToMatch([](char c, char) { return isHexDigit(c); }, 0, false); }

// Returns the distance moved: "ab\ncd" from 0 gives 3. With "ab\n" the cursor stops at 2, and
// further calls return 0 rather than -1, so a loop has to end on 0 too.
int CStrParser::NextLine() {
    const char* nl = m_pos < m_length
                         ? static_cast<const char*>(std::memchr(m_text + m_pos, '\n', static_cast<size_t>(m_length - m_pos)))
                         : nullptr;
    if (nl == nullptr) return -1;
    int start = m_pos;
    int index = static_cast<int>(nl - m_text);
    // A final '\n' keeps the cursor on it, inside the text.
    m_pos = index + 1 < m_length ? index + 1 : index;
    return m_pos - start;
}

// Cuts to size - 1 bytes and terminates. The readers ignore the result and return the full
// distance, so a short buffer never changes how far the cursor goes.
int CStrParser::copyOut(int from, int count, char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) return 0;
    int n = count < size - 1 ? count : size - 1;
    if (n > 0) std::memcpy(buffer, m_text + from, static_cast<size_t>(n));
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

// With "abcdef", n 5 and size 4, the buffer gets "abc" while the cursor moves 5 and 5 is returned.
// A null buffer simply skips.
int CStrParser::ReadBytes(int n, char* buffer, int size) {
    if (n < 0) return -1;
    int left = m_length - m_pos;
    int distance = n < left ? n : left;
    copyOut(m_pos, distance, buffer, size);
    m_pos += distance;
    return distance;
}

// Does not skip leading blanks: on a space it returns 0 and stays, so SkipSpaces comes first.
int CStrParser::ReadToken(char* buffer, int size) {
    int end = m_pos;
    while (end < m_length && isTokenChar(m_text[end])) ++end;
    int distance = end - m_pos;
    copyOut(m_pos, distance, buffer, size);
    m_pos = end;
    return distance;
}

// Consumes one delimiter but leaves it out of the count: "a,b" with "," returns 1 and moves to 2.
// Without a delimiter the rest of the text is taken.
int CStrParser::ReadUntilAnyOf(const char* delimiters, char* buffer, int size) {
    if (delimiters == nullptr) return -1;
    const size_t count = std::strlen(delimiters);
    int end = m_pos;
    while (end < m_length && std::memchr(delimiters, m_text[end], count) == nullptr) ++end;
    int before = end - m_pos;
    copyOut(m_pos, before, buffer, size);
    m_pos = end < m_length ? end + 1 : end;
    return before;
}

// Both bounds are inclusive. Returns the index of the last digit, so a trailing dot is left out:
// "12." gives 1, "1.2.3" gives 2, while ".5" and "-" give -1.
int CStrParser::ScanNumber(int first, int last) const {
    if (first < 0 || last < first || last >= m_length) return -1;
    int i = first;
    if (m_text[i] == '-') ++i;
    int lastDigit = -1;
    bool dot = false;
    for (; i <= last; ++i) {
        char c = m_text[i];
        if (isDigit(c)) {
            lastDigit = i;
        } else if (c == '.' && !dot && lastDigit >= 0) {
            dot = true;
        } else {
            break;
        }
    }
    return lastDigit;
}

// Status -1, then the number's text at the cursor and the index of its last byte.
bool CStrParser::numberAtCursor(std::string* text, int* last) {
    m_status = -1;
    if (m_pos >= m_length) return false;
    *last = ScanNumber(m_pos, m_length - 1);
    if (*last < 0) return false;
    text->assign(m_text + m_pos, static_cast<size_t>(*last - m_pos + 1));
    return true;
}

// Called once the number is accepted, so a failed read leaves the cursor in place.
void CStrParser::commitNumber(int last) {
    m_pos = last + 1;
    m_status = 0;
}

// A fraction is dropped but still consumed: "12.7" gives 12 and moves 4 bytes. Out-of-range values
// saturate as strtoll does. Check m_status to tell a real -1 from a failure.
int64_t CStrParser::ReadInt64() {
    std::string text;
    int last = -1;
    if (!numberAtCursor(&text, &last)) return -1;
    commitNumber(last);
    return std::strtoll(text.c_str(), nullptr, 10);
}

uint64_t CStrParser::ReadUint64() {
    std::string text;
    int last = -1;
    if (!numberAtCursor(&text, &last)) return 0;
    commitNumber(last);
    return std::strtoull(text.c_str(), nullptr, 10);
}

double CStrParser::ReadDouble() {
    std::string text;
    int last = -1;
    if (!numberAtCursor(&text, &last)) return -1.0;
    std::istringstream in(text);
    // Keeps '.' as the decimal point whatever global locale the process has set.
    in.imbue(std::locale::classic());
    double value = 0;
    // A value too large for a double also fails here, with the cursor unmoved and m_status still
    // -1.
    if (!(in >> value)) return -1.0;
    commitNumber(last);
    return value;
}

float CStrParser::ReadFloat() {
    double value = ReadDouble();
    // Out-of-range narrowing is undefined; saturate instead.
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Takes no "0x" prefix: "0x1F" stops after the 0. "1F" gives 1 * 16 + 15 = 31. Past eight digits
// the high ones are shifted out, since the value wraps at 32 bits.
uint32_t CStrParser::ReadHex() {
    m_status = -1;
    if (m_pos >= m_length) return 0;
    uint32_t value = 0;
    while (m_pos < m_length && isHexDigit(m_text[m_pos])) {
        char c = m_text[m_pos++];
        uint32_t digit = isDigit(c) ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(upper(c) - 'A' + 10);
        value = value * 16 + digit;
    }
    m_status = 0;
    return value;
}

// Tries a dotted IPv4 address, then a bracketed one, then a bare IPv6 address or host name.
// Returns the length written to the buffer; kind becomes 4, 6, or stays -1 when neither parser
// accepts the text.
int CStrParser::ReadIpAddr(char* buffer, int size, int* kind) {
    if (kind != nullptr) *kind = -1;
    if (buffer == nullptr || size <= 6 || m_pos >= m_length) return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));

    // Four dotted decimal numbers, written back normalised ("010.1.2.3" -> "10.1.2.3").
    int numbers[4];
    // A separate index, so a failed IPv4 attempt leaves m_pos for the forms below.
    int p = m_pos;
    int parts = 0;
    for (; parts < 4; ++parts) {
        if (parts > 0) {
            if (p >= m_length || m_text[p] != '.') break;
            ++p;
        }
        if (p >= m_length || !isDigit(m_text[p])) break;
        long long number = 0;
        while (p < m_length && isDigit(m_text[p])) {
            // Stops growing once above INT_MAX, so a long run of digits cannot overflow; the value
            // is then clamped to INT_MAX.
            if (number <= INT_MAX) number = number * 10 + (m_text[p] - '0');
            ++p;
        }
        numbers[parts] = number > INT_MAX ? INT_MAX : static_cast<int>(number);
    }
    if (parts == 4) {
        // What "%d.%d.%d.%d" gives, cut to size - 1 bytes, without a
        // formatted print per address.
        char text[48];
        // Four numbers of at most ten digits and three dots make 43 bytes, which fit into text.
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            if (i > 0) text[n++] = '.';
            char digits[12];
            int d = 0;
            int v = numbers[i];
            do {
                digits[d++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v > 0);
            while (d > 0) text[n++] = digits[--d];
        }
        const int keep = n < size - 1 ? n : size - 1;
        std::memcpy(buffer, text, static_cast<size_t>(keep));
        buffer[keep] = 0;
        while (m_pos < m_length && (isDigit(m_text[m_pos]) || m_text[m_pos] == '.')) ++m_pos;
    } else if (m_text[m_pos] == '[') {
        int end = m_pos + 1;
        while (end < m_length && isAddrChar(m_text[end])) ++end;
        // An unclosed bracket fails with the cursor still on '['.
        if (end >= m_length || m_text[end] != ']') return -1;
        copyOut(m_pos + 1, end - m_pos - 1, buffer, size);
        m_pos = end + 1;
    } else {
        int end = m_pos;
        bool colon = false;
        while (end < m_length && isAddrChar(m_text[end])) colon |= m_text[end++] == ':';
        // Without a colon the run was no IPv6 address: "cam.local:80" stops at 'm', is read again
        // as a name, and leaves the cursor on ':' for the port.
        if (!colon) {
            // A host name: printable bytes up to a ':'.
            end = m_pos;
            while (end < m_length && isTokenChar(m_text[end]) && m_text[end] != ':') ++end;
            if (end == m_pos) return -1;
        }
        copyOut(m_pos, end - m_pos, buffer, size);
        m_pos = end;
    }

    // Measures what was stored, after any cut, so "[]" counts as empty and gives -1.
    int length = static_cast<int>(std::strlen(buffer));
    if (kind != nullptr && length > 0) {
        struct in_addr v4;
        struct sockaddr_in6 v6;
        if (parseIPv4Literal(buffer, &v4))
            *kind = 4;
        else if (parseIPv6Literal(buffer, &v6))
            *kind = 6;
    }
    return length > 0 ? length : -1;
}

// The end is exclusive and lies after the '\n', so an in-line search can match the line end
// itself.
int CStrParser::lineEnd() const {
    const char* nl = m_pos < m_length
                         ? static_cast<const char*>(std::memchr(m_text + m_pos, '\n', static_cast<size_t>(m_length - m_pos)))
                         : nullptr;
    return nl != nullptr ? static_cast<int>(nl - m_text) + 1 : m_length;
}

// The whole match has to lie within [first, end). Moves the cursor to its first byte and returns
// that index, not a distance as the skips do.
int CStrParser::find(const char* s, int first, int end, bool noCase) {
    if (s == nullptr || first < 0 || end > m_length || first >= end) return -1;
    int patternLength = static_cast<int>(std::strlen(s));
    const char* hit = noCase ? FindBytesNoCase(m_text + first, end - first, s, patternLength)
                             : FindBytes(m_text + first, end - first, s, patternLength);
    if (hit == nullptr) return -1;
    m_pos = static_cast<int>(hit - m_text);
    return m_pos;
}

int CStrParser::FindString(const char* s, int first, int end) { return find(s, first, end, false); }

int CStrParser::FindStringNoCase(const char* s, int first, int end) { return find(s, first, end, true); }

// Starts at the cursor, so repeating the call finds the same hit until the cursor is moved on.
int CStrParser::FindString(const char* s) { return find(s, m_pos, m_length, false); }

int CStrParser::FindStringNoCase(const char* s) { return find(s, m_pos, m_length, true); }

int CStrParser::FindStringInLine(const char* s) { return find(s, m_pos, lineEnd(), false); }

int CStrParser::FindStringNoCaseInLine(const char* s) { return find(s, m_pos, lineEnd(), true); }

const char* CStrParser::FindBytes(const char* data, int dataLength, const char* pattern, int patternLength) {
    // An empty pattern counts as not found, whereas memmem would match it at the start.
    if (data == nullptr || pattern == nullptr || dataLength <= 0 || patternLength <= 0 || patternLength > dataLength)
        return nullptr;
    const void* hit = ::memmem(data, static_cast<size_t>(dataLength), pattern, static_cast<size_t>(patternLength));
    return static_cast<const char*>(hit);
}

// Compares at each start where the pattern still fits, so the cost can reach dataLength times
// patternLength.
const char* CStrParser::FindBytesNoCase(const char* data, int dataLength, const char* pattern, int patternLength) {
    if (data == nullptr || pattern == nullptr || dataLength <= 0 || patternLength <= 0 || patternLength > dataLength)
        return nullptr;
    for (int i = 0; i + patternLength <= dataLength; ++i) {
        int j = 0;
        while (j < patternLength && upper(data[i + j]) == upper(pattern[j])) ++j;
        if (j == patternLength) return data + i;
    }
    return nullptr;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
