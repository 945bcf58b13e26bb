/*
 * Reads fields straight out of NUL-terminated RTSP message text and appends printf-style text to
 * strings. The header searches walk line by line from the start of the text and return pointers
 * into the caller's buffer, so a hit is valid only as long as that buffer. headerValue joins the
 * two steps: findHeader locates the line, and valueAt measures the value behind the name and
 * copies it out. No state is kept between calls.
 */
#include "rtsp_text.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Korvex {
namespace StreamApp {

namespace {

char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first n characters of p equal those of pattern, ASCII case ignored
// (pattern holds no NUL among them, so the end of p is a mismatch).
bool equalNoCase(const char* p, const char* pattern, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (foldCase(p[i]) != foldCase(pattern[i])) return false;
    }
    return true;
}

}  // namespace

// Writes status only on success: "RTSP/1.0 200 OK" gives 200 and returns 0, while a failing call
// leaves the caller's value as it was.
int readStatusCode(const char* text, int& status) {
    if (text == nullptr) return -1;
    // Bounds the search for the space to the first line, so a space in a later header line is not
    // taken for the one before the code.
    const size_t lineLength = std::strcspn(text, "\r\n");
    const char* space = static_cast<const char*>(std::memchr(text, ' ', lineLength));
    if (space == nullptr) return -1;
    const char* p = space;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Stops growing at nine digits, which still fit an int; further digits are passed over.
        // "1234567890" therefore yields 123456789.
        if (value < 100000000) value = value * 10 + (*p - '0');
    }
    status = static_cast<int>(value);
    return 0;
}

const char* findNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    const size_t n = std::strlen(pattern);
    // An empty pattern counts as absent, unlike strstr, which would report a match at the start.
    if (n == 0) return nullptr;
    // Only where the first character matches is the rest compared: a call
    // per position made the header readers slower than the peers'.
    const char first = foldCase(pattern[0]);
    // For a letter the candidate set holds both cases, 's' and 'S' for "Session"; for another
    // character it holds the same one twice, which strpbrk accepts.
    const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const char firsts[3] = {first, upper, '\0'};
    for (const char* p = std::strpbrk(text, firsts); p != nullptr; p = std::strpbrk(p + 1, firsts)) {
        // The first character has matched already. A pattern of one character leaves zero to
        // compare, and equalNoCase then answers true.
        if (equalNoCase(p + 1, pattern + 1, n - 1)) return p;
    }
    return nullptr;
}

bool isHeaderName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    // A leading line break is enough, with no colon required.
    if (name[0] == '\r' || name[0] == '\n') return true;
    const char* colon = std::strchr(name, ':');
    // Only the first colon counts: "Speed: " passes, while "a:b" and "ttl=" do not.
    return colon != nullptr && (colon[1] == '\0' || colon[1] == ' ');
}

const char* findHeader(const char* text, const char* name, size_t from) {
    if (text == nullptr || name == nullptr) return nullptr;
    while (*name == '\r' || *name == '\n') ++name;
    const size_t n = std::strlen(name);
    if (n == 0) return nullptr;
    bool lineBreak = false;
    for (size_t i = 0; i < n; ++i) lineBreak = lineBreak || name[i] == '\r' || name[i] == '\n';
    if (!lineBreak) {
        // One pass that stops at the empty line. A name without a line break
        // that matches at a line start ends inside that line, so it never
        // reaches past the header section.
        const char first = foldCase(name[0]);
        // from limits which hits count, not where the walk begins. Starting at the top keeps line
        // starts exact even if from falls in the middle of a line.
        const char* start = text + from;
        for (const char* line = text;;) {
            if (line >= start && foldCase(*line) == first && equalNoCase(line + 1, name + 1, n - 1)) {
                return line;
            }
            const char* next = std::strchr(line, '\n');
            if (next == nullptr || next[1] == '\0') return nullptr;
            line = next + 1;
            // The first "\r\n\r\n" ends the header section at the line
            // that starts inside it.
            if (line - text >= 2 && line[-2] == '\r' && line[0] == '\r' && line[1] == '\n') return nullptr;
        }
    }
    const char* blank = std::strstr(text, "\r\n\r\n");
    // Keeps the line break of the last header line inside the section: in "A: 1\r\n\r\nx" the
    // blank is found at 4 and end is 6.
    const char* end = blank != nullptr ? blank + 2 : text + std::strlen(text);
    for (const char* line = text; line < end;) {
        // A name with an inner line break can span lines, so the length test keeps the match from
        // running past end.
        if (line >= text + from && static_cast<size_t>(end - line) >= n && ::strncasecmp(line, name, n) == 0) {
            return line;
        }
        const char* next = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (next == nullptr) break;
        line = next + 1;
    }
    return nullptr;
}

void findTwoHeaders(const char* text, const char* first, const char* second, const char** firstHit,
                    const char** secondHit) {
    *firstHit = nullptr;
    *secondHit = nullptr;
    // Unlike findHeader, neither name is stripped of leading line breaks and none of the pointers
    // is checked for null.
    const size_t n1 = std::strlen(first);
    const size_t n2 = std::strlen(second);
    for (const char* line = text;;) {
        // Once a hit is set it is kept, so of duplicate headers the first one wins.
        if (*firstHit == nullptr && equalNoCase(line, first, n1)) *firstHit = line;
        if (*secondHit == nullptr && equalNoCase(line, second, n2)) *secondHit = line;
        if (*firstHit != nullptr && *secondHit != nullptr) return;
        const char* next = std::strchr(line, '\n');
        if (next == nullptr || next[1] == '\0') return;
        line = next + 1;
        if (line - text >= 2 && line[-2] == '\r' && line[0] == '\r' && line[1] == '\n') return;
    }
}

// Returns the full length of the value even if dst took less. For "CSeq: 312" and "CSeq:" the
// value starts at 6, the result is 3 and *end is 9; with size 3, dst receives "31".
int valueAt(const char* text, const char* hit, const char* name, char* dst, int size, int* end) {
    if (hit == nullptr) return -1;
    while (*name == '\r' || *name == '\n') ++name;
    int p = static_cast<int>(hit - text) + static_cast<int>(std::strlen(name));
    while (text[p] == ' ' || text[p] == '\t') ++p;
    const int n = static_cast<int>(std::strcspn(text + p, "\r\n"));
    if (dst != nullptr && size > 0) {
        const int kept = n < size - 1 ? n : size - 1;
        std::memcpy(dst, text + p, static_cast<size_t>(kept));
        dst[kept] = '\0';
    }
    if (end != nullptr) *end = p + n;
    return n;
}

int headerValue(const char* text, const char* name, char* dst, int size, size_t from, int* end) {
    return valueAt(text, findHeader(text, name, from), name, dst, size, end);
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

void appendFormat(std::string& out, const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the NUL, so 511 characters are the most that fit small.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&big[0], big.size(), format, again);
        out.append(big.c_str(), static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace StreamApp
}  // namespace Korvex
