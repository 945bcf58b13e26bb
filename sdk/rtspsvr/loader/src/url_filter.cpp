/*
 * Rewrites requested RTSP URLs into the native "cam/realmonitor?channel=C&subtype=S" form. A
 * request enters through filter, which copies playback URLs unchanged and hands the rest to
 * preFilter. That looks the path up in the table filled by add, and tries the known foreign path
 * layouts in mapMediaPath when the table has no answer. A URL that nothing recognises is copied as
 * it came, so with valid arguments the caller gets a string back. Only the table is shared state,
 * and its lock is held just for the lookup or insertion.
 */
#include "rtspsvr_loader/url_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "loader_log.h"
#include "streamapp_session/rtsp_url_parser.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The length of "rtsp://": the host starts after it.
const size_t kSchemeLength = 7;

// Copies at most size - 1 characters and a NUL.
char* copyBounded(char* result, int size, const std::string& text)
{
    const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(result, text.data(), n);
    result[n] = '\0';
    return result;
}

// An unsigned decimal number at pos; its low 16 bits. false without a digit.
bool readNumber(const std::string& text, size_t& pos, int& value)
{
    uint32_t v = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Unsigned arithmetic wraps modulo 2^32, which leaves the low 16 bits exact however many
        // digits follow. "65537" gives 1. On success pos rests on the first character after the
        // digits.
        v = v * 10u + static_cast<uint32_t>(text[pos] - '0');
        ++pos;
    }
    if (pos == start) {
        return false;
    }
    value = static_cast<int>(v & 0xFFFFu);
    return true;
}

// The position of the first '/' after the host, or npos.
size_t hostEnd(const std::string& url)
{
    return url.size() > kSchemeLength ? url.find('/', kSchemeLength) : std::string::npos;
}

std::string nativePath(int channel, int subtype)
{
    // The fixed text is 33 characters and two non-negative ints add at most 20, so 64 bytes hold
    // the result with its NUL.
    char text[64];
    std::snprintf(text, sizeof(text), "cam/realmonitor?channel=%d&subtype=%d", channel, subtype);
    return text;
}

}  // namespace

// The path must begin with '/', because preFilter looks up everything from the first slash on,
// query included, and wants an exact match. Adding the same path again replaces its pair.
int CUrlFilter::add(const char* path, int channel, int subtype)
{
    if (path == nullptr || channel < 0 || subtype < 0) {
        LOADER_LOG(this, LOADER_ERR, "Invalid paramter\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_paths[path] = std::make_pair(channel, subtype);
    return 0;
}

char* CUrlFilter::filter(const char* reqUrl, char* result, int size)
{
    if (reqUrl == nullptr || result == nullptr || size <= 0) {
        LOADER_LOG(this, LOADER_ERR, " invalid parameter, reqUrl=%p, realUrl=%p\n", static_cast<const void*>(reqUrl),
                   static_cast<void*>(result));
        return nullptr;
    }
    std::unique_ptr<RtspUrlInfo> info(new (std::nothrow) RtspUrlInfo);
    // A parse failure is only logged, and a failed allocation leaves info null. Both still go on
    // to preFilter, provided a failed parse leaves parsed at 0.
    if (info && !CRtspUrlParser::parseUrl(reqUrl, *info)) {
        LOADER_LOG(this, LOADER_ERR, "parser reqUrl %s failed.", reqUrl);
    }
    if (info && info->parsed != 0 && info->urlType == RTSP_URL_VOD) {
        return copyBounded(result, size, reqUrl);
    }
    if (preFilter(reqUrl, result, size) == nullptr) {
        LOADER_LOG(this, LOADER_ERR, "pre filter failed, reqUrl=%s\n", reqUrl);
        return nullptr;
    }
    return result;
}

// Tries the table first, then the bare "/", then mapMediaPath, and at last copies the URL
// unchanged.
char* CUrlFilter::preFilter(const char* reqUrl, char* result, int size)
{
    if (reqUrl == nullptr || result == nullptr || size <= 0) {
        LOADER_LOG(this, LOADER_ERR, " invalid parameter, reqUrl=%p, realUrl=%p\n", static_cast<const void*>(reqUrl),
                   static_cast<void*>(result));
        return nullptr;
    }
    const std::string url(reqUrl);
    const size_t slash = hostEnd(url);
    if (slash == std::string::npos || slash == kSchemeLength) {
        if (mapMediaPath(reqUrl, result, size) == nullptr) {
            copyBounded(result, size, url);
        }
        return result;
    }
    const std::string head = url.substr(0, slash);
    const std::string path = url.substr(slash);
    int channel = 0;
    int subtype = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto entry = m_paths.find(path);
        if (entry != m_paths.end()) {
            channel = entry->second.first;
            subtype = entry->second.second;
            found = true;
        }
    }
    // Checked after the table, so an entry added for "/" wins over this default of channel 1,
    // subtype 0.
    if (!found && path == "/") {
        channel = 1;
        subtype = 0;
        found = true;
    }
    if (!found) {
        if (mapMediaPath(reqUrl, result, size) == nullptr) {
            copyBounded(result, size, url);
        }
        return result;
    }
    // head stops before the slash, so one is put back here. In mapMediaPath head already ends with
    // it.
    return copyBounded(result, size, head + "/" + nativePath(channel, subtype));
}

// Writes to result only on success; a nullptr return leaves the buffer for the caller to fill.
char* CUrlFilter::mapMediaPath(const char* reqUrl, char* result, int size)
{
    if (reqUrl == nullptr || result == nullptr || size <= 0) {
        LOADER_LOG(this, LOADER_ERR, "invalid parameter, reqUrl=%p, realUrl=%p\n", static_cast<const void*>(reqUrl),
                   static_cast<void*>(result));
        return nullptr;
    }
    const std::string url(reqUrl);
    const size_t slash = hostEnd(url);
    if (slash == std::string::npos) {
        if (url.size() > kSchemeLength) {
            return copyBounded(result, size, url + "/" + nativePath(1, 0));
        }
        LOADER_LOG(this, LOADER_ERR, "unknown req url, %s\n", reqUrl);
        return nullptr;
    }
    size_t cursor = slash + 1;
    const std::string head = url.substr(0, cursor);
    LOADER_LOG(this, LOADER_INFO, "URL HEAD: %s.\n", head.c_str());

    static const char kMedia[] = "media/";
    static const char kPsia[] = "PSIA/Streaming/channels/";
    static const char kNative[] = "cam/realmonitor?channel=";
    // The marker may stand anywhere after the first slash. Once it is found, a malformed rest ends
    // the search and the later layouts are not tried.
    size_t at = url.find(kMedia, cursor);
    if (at != std::string::npos) {
        cursor = at + sizeof(kMedia) - 1;
        int channel = 0;
        int subtype = 0;
        if (!readNumber(url, cursor, channel)) {
            LOADER_LOG(this, LOADER_ERR, "parser failed, status=%d.\n", -1);
            return nullptr;
        }
        // Anything between the first number and the next slash is skipped. "media/3/1" gives
        // channel 3, subtype 1.
        const size_t next = url.find('/', cursor);
        if (next == std::string::npos) {
            LOADER_LOG(this, LOADER_ERR, "req_url=%s.\n", reqUrl);
            return nullptr;
        }
        cursor = next + 1;
        if (!readNumber(url, cursor, subtype)) {
            LOADER_LOG(this, LOADER_ERR, "parser failed, status=%d.\n", -1);
            return nullptr;
        }
        return copyBounded(result, size, head + nativePath(channel, subtype));
    }
    at = url.find(kPsia, cursor);
    if (at != std::string::npos) {
        cursor = at + sizeof(kPsia) - 1;
        int number = 0;
        if (!readNumber(url, cursor, number)) {
            LOADER_LOG(this, LOADER_ERR, "parser failed, status=%d.\n", -1);
            return nullptr;
        }
        // The last two decimal digits are the subtype, the rest the channel: 1602 gives channel
        // 16, subtype 2, and 101 gives channel 1, subtype 1.
        return copyBounded(result, size, head + nativePath(number / 100, number % 100));
    }
    if (url.find(kNative, cursor) != std::string::npos) {
        return copyBounded(result, size, url);
    }
    LOADER_LOG(this, LOADER_ERR, "unknown req url, %s\n", reqUrl);
    return nullptr;
}

}  // namespace StreamApp
}  // namespace Korvex
