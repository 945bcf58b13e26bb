/*
 * Keeps its own zero-terminated copy of a text and a cursor into it, from which searches and
 * address reads start. Setting a text replaces the copy and rewinds the cursor. A search that
 * fails leaves the cursor where it was, so another string can be tried from the same place.
 * Nothing is locked, so threads must not share a scanner without their own guard.
 */
#include "streamapp_rtsp/RtspScanner.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace Korvex {
namespace StreamApp {

namespace {

// Zero bytes after the copy, so the text is always terminated.
const int kSpare = 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isTokenChar(char c) { return c >= '!' && c <= '~'; }
bool isAddrChar(char c) { return isHexDigit(c) || c == '%' || c == '.' || c == ':'; }

}  // namespace

CStrParser::CStrParser() : m_text(nullptr), m_length(0), m_pos(0) {}

// Delegating first nulls the members, because SetText frees the old pointer. A failed copy is not
// reported here; the scanner is then empty and its text null.
CStrParser::CStrParser(const char* text) : CStrParser() { SetText(text); }

CStrParser::CStrParser(const char* bytes, int length) : CStrParser() { SetText(bytes, length); }

CStrParser::~CStrParser() { delete[] m_text; }

int CStrParser::SetText(const char* text) {
    return SetText(text, text != nullptr ? static_cast<int>(std::strlen(text)) : -1);
}

int CStrParser::SetText(const char* bytes, int length) {
    // The old copy is freed first, so bytes must not point into this scanner's own text. A failure
    // below leaves the scanner empty.
    delete[] m_text;
    m_text = nullptr;
    m_length = 0;
    m_pos = 0;
    if (bytes == nullptr || length < 0 || length > INT_MAX - kSpare) return -1;
    m_text = new (std::nothrow) char[static_cast<size_t>(length) + kSpare]();
    if (m_text == nullptr) return -1;
    std::memcpy(m_text, bytes, static_cast<size_t>(length));
    m_length = length;
    return 0;
}

void CStrParser::Reset() { m_pos = 0; }

void CStrParser::SetCurPos(int pos) {
    if (m_length <= 0 || pos < 0) {
        m_pos = 0;
        return;
    }
    // With length 10, a pos of 10 or more gives 9, the last character.
    m_pos = pos > m_length - 1 ? m_length - 1 : pos;
}

int CStrParser::find(const char* s, int first, int end, bool noCase) {
    // A cursor at the very end makes first equal to end, so nothing is found there.
    if (s == nullptr || m_text == nullptr || first < 0 || end > m_length || first >= end) return -1;
    const int n = static_cast<int>(std::strlen(s));
    if (n == 0 || n > end - first) return -1;
    for (int i = first; i + n <= end; ++i) {
        const int r = noCase ? ::strncasecmp(m_text + i, s, static_cast<size_t>(n))
                             : std::strncmp(m_text + i, s, static_cast<size_t>(n));
        if (r == 0) {
            m_pos = i;
            return i;
        }
    }
    return -1;
}

int CStrParser::FindString(const char* s) { return find(s, m_pos, m_length, false); }

int CStrParser::FindStringNoCase(const char* s) { return find(s, m_pos, m_length, true); }

int CStrParser::FindStringNoCase(const char* s, int first, int end) { return find(s, first, end, true); }

int CStrParser::ReadIpAddr(char* buffer, int size, int* kind) {
    if (kind != nullptr) *kind = -1;
    if (buffer == nullptr || size <= 6 || m_pos >= m_length) return -1;
    std::memset(buffer, 0, static_cast<size_t>(size));
    int from = m_pos;
    int end = m_pos;
    int next = m_pos;
    // For "[::1]:554" the copied part is "::1" and the cursor ends on the ':' before the port.
    if (m_text[m_pos] == '[') {
        end = m_pos + 1;
        while (end < m_length && isAddrChar(m_text[end])) ++end;
        if (end >= m_length || m_text[end] != ']') return -1;
        from = m_pos + 1;
        next = end + 1;
    } else {
        // Four dotted numbers first: "127.0.0.1:554" is an IPv4 address and a port.
        int parts = 0;
        int p = m_pos;
        while (parts < 4 && p < m_length && isDigit(m_text[p])) {
            while (p < m_length && isDigit(m_text[p])) ++p;
            ++parts;
            if (parts < 4) {
                if (p >= m_length || m_text[p] != '.') break;
                ++p;
            }
        }
        if (parts == 4) {
            end = p;
        } else {
            // A run of address characters counts as IPv6 only with a ':' in it. In "cafe.example"
            // the run stops at the 'x' without one, and the text is read again from the cursor as
            // a host name.
            bool colon = false;
            while (end < m_length && isAddrChar(m_text[end])) colon |= m_text[end++] == ':';
            if (!colon) {
                // A host name: printable bytes up to a ':'.
                end = m_pos;
                while (end < m_length && isTokenChar(m_text[end]) && m_text[end] != ':') ++end;
                if (end == m_pos) return -1;
            }
        }
        next = end;
    }
    int n = end - from;
    // A small buffer cuts the copy, but the cursor still passes the whole address. The buffer was
    // zeroed, so the text stays terminated.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, m_text + from, static_cast<size_t>(n));
    m_pos = next;

    in_addr v4;
    in6_addr v6;
    // A host name fits neither form, so kind keeps the -1 set on entry.
    if (kind != nullptr && n > 0) {
        if (::inet_pton(AF_INET, buffer, &v4) == 1) {
            *kind = 4;
        } else if (::inet_pton(AF_INET6, buffer, &v6) == 1) {
            *kind = 6;
        }
    }
    return n > 0 ? n : -1;
}

}  // namespace StreamApp
}  // namespace Korvex
