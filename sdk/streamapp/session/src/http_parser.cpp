/*
 * Gathers the opening bytes of a connection in a fixed buffer and, once the blank line is there,
 * takes the method and the cookie from the header and moves the rest to the front. Bytes enter
 * through getFreeSpace followed by addLength, or through append, and m_length says how many are
 * valid. After kIncomplete the caller can add more bytes and call parse again, which searches from
 * the start.
 */
#include "streamapp_session/http_parser.h"

#include <cstring>
#include <vector>

#include "infra/base64.h"
#include "session_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

const char kCookieHeader[] = "x-sessioncookie: ";

const char* find(const char* data, size_t length, const char* pattern)
{
    // Bounded by length because a full m_buffer has no terminating zero for strstr to stop at.
    return static_cast<const char*>(::memmem(data, length, pattern, std::strlen(pattern)));
}

// What the log may show of the bytes after the header. A POST carries the
// RTSP requests in Base64, which would show an Authorization value in the
// clear: it is decoded first so that the value can be masked.
std::string loggable(const std::string& method, const char* data, int length)
{
    // The copy supplies the terminating zero that the decoder relies on, as it is given no length.
    std::string text(data, static_cast<size_t>(length));
    if (method == "POST") {
        std::vector<char> decoded(static_cast<size_t>(Utils::base64DecodeLen(text.c_str())) + 1);
        const int n = Utils::base64Decode(decoded.data(), text.c_str());
        text.assign(decoded.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }
    return Ravud::redactText(text);
}

}  // namespace

CHttpParser::CHttpParser()
{
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

char* CHttpParser::getFreeSpace(int& size)
{
    if (m_length >= kBufferSize) {
        SESSION_LOG(this, SESSION_ERROR, "insufficient buffer\n");
        return nullptr;
    }
    size = kBufferSize - m_length;
    return m_buffer + m_length;
}

int CHttpParser::addLength(int count)
{
    // Compared with the free part instead of adding to m_length first, so a huge count cannot
    // overflow the sum.
    if (count < 0 || count > kBufferSize - m_length) {
        return -1;
    }
    m_length += count;
    return 0;
}

int CHttpParser::append(const void* data, int count)
{
    int size = 0;
    char* free = count > 0 ? getFreeSpace(size) : nullptr;
    if (free == nullptr) {
        return 0;
    }
    // With 4000 bytes held, an append of 200 takes 96 and returns 96; the caller still owns the
    // other 104.
    const int taken = count < size ? count : size;
    std::memcpy(free, data, static_cast<size_t>(taken));
    m_length += taken;
    return taken;
}

int CHttpParser::parse()
{
    const size_t length = static_cast<size_t>(m_length);
    const char* headerEnd = find(m_buffer, length, "\r\n\r\n");
    if (headerEnd == nullptr) {
        SESSION_LOG(this, SESSION_ERROR, "http msg is not complete\n");
        return kIncomplete;
    }
    if (length >= 3 && std::memcmp(m_buffer, "GET", 3) == 0) {
        m_method = "GET";
    } else if (length >= 4 && std::memcmp(m_buffer, "POST", 4) == 0) {
        m_method = "POST";
    } else {
        const std::string head(m_buffer, static_cast<size_t>(headerEnd - m_buffer));
        SESSION_LOG(this, SESSION_ERROR, "unexpected HTTP request (%s)\n", Ravud::redactText(head).c_str());
        return kNotTunnel;
    }
    const char* cookie = find(m_buffer, length, kCookieHeader);
    const char* cookieEnd = nullptr;
    if (cookie != nullptr) {
        // sizeof counts the terminating zero, so this skips the 17 characters of the name, colon
        // and space.
        cookie += sizeof(kCookieHeader) - 1;
        cookieEnd = find(cookie, length - static_cast<size_t>(cookie - m_buffer), "\r\n");
    }
    if (cookieEnd == nullptr) {
        SESSION_LOG(this, SESSION_ERROR, "no %s error\n", "x-sessioncookie");
        return kNoCookie;
    }
    m_sessionCookie.assign(cookie, static_cast<size_t>(cookieEnd - cookie));

    // The 4 covers the blank line itself: a header end at offset 120 in 150 bytes gives 124
    // consumed and 26 remaining.
    const size_t consumed = static_cast<size_t>(headerEnd - m_buffer) + 4;
    const size_t remaining = length - consumed;
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(m_buffer, m_buffer + consumed, remaining);
    // At least 4 bytes were consumed, so a zero now follows the data.
    std::memset(m_buffer + remaining, 0, sizeof(m_buffer) - remaining);
    m_length = static_cast<int>(remaining);
    if (remaining > 0) {
        SESSION_LOG(this, SESSION_INFO, "Rtsp Request recved in first GET:%s, m_recvLen:%d \n",
                    loggable(m_method, m_buffer, m_length).c_str(), m_length);
    }
    return kParsed;
}

}  // namespace StreamApp
}  // namespace Korvex
