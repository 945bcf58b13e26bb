/*
 * Splits an RTSP URL into its stream type, flags and the details of what to play. parseUrl checks
 * the scheme, skips the host and hands the rest to parseContent. That stores the raw text, checks
 * the parameter names, takes the transport flags out, and then reads the type and key details from
 * what is left. The order matters: the later readers expect a text without those flags. Results
 * gather in the caller's RtspUrlInfo, and fields filled before a failing step keep their values.
 */
#include "streamapp_session/rtsp_url_parser.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "session_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

// One byte less than the buffers, which leaves room for the terminating zero.
const size_t kMaxContent = RtspUrlInfo::kContentSize - 1;  // 511
const int kMaxSubtype = 6;

// Names allowed after an "&", compared with exact case. "channel" is not among them because it
// follows the "?", so "&channel=1" is refused.
const char* const kExpandKeys[] = {"subtype", "proto",  "encrypt", "unicast", "authbasic", "starttime", "endtime",
                                   "token",   "Count",  "expire",  "digest",  "user",      "kxpacket",  "logintype"};

std::string masked(const std::string& text)
{
    // URLs can carry tokens or credentials, so text taken from them passes through here before it
    // is logged.
    return Ravud::redactText(text);
}

// A signed decimal number at p; clamped to the int range. false without a digit.
bool readNumber(const char* p, int& out, const char** end = nullptr)
{
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Leaves before out or end is written, so a value preset by the caller survives a failed read.
    if (*p < '0' || *p > '9') {
        return false;
    }
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        // Stops growing once past INT_MAX, so value cannot overflow, but the digits are still
        // consumed and end lands behind the whole number. "99999999999" stops at 9999999999 and is
        // clamped to 2147483647.
        if (value <= INT_MAX) {
            value = value * 10 + (*p - '0');
        }
        ++p;
    }
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    out = static_cast<int>(negative ? -value : value);
    if (end != nullptr) {
        *end = p;
    }
    return true;
}

bool isExpandKey(const std::string& key)
{
    if (key.size() > static_cast<size_t>(CRtspUrlParser::kMaxExpandKey)) {
        return false;
    }
    for (const char* k : kExpandKeys) {
        if (key == k) {
            return true;
        }
    }
    return false;
}

// Every "&" must open a known key followed by "=".
bool checkExpandKeys(const std::string& content)
{
    size_t amp = content.find('&');
    while (amp != std::string::npos) {
        const size_t eq = content.find('=', amp + 1);
        if (eq == std::string::npos) {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid expand info!\n");
            return false;
        }
        // The "=" may lie beyond the next "&". In "&abc&proto=x" the key becomes "abc&proto",
        // which is unknown, so a parameter without a value is refused.
        const std::string key = content.substr(amp + 1, eq - amp - 1);
        if (!isExpandKey(key)) {
            SESSION_LOG(nullptr, SESSION_ERROR, "undefined expand: [%s] ,please check legal url!\n", masked(key).c_str());
            return false;
        }
        amp = content.find('&', amp + 1);
    }
    return true;
}

// Takes the parameter whose "key=" starts at offset out of text.
bool removeParam(std::string& text, long offset)
{
    if (offset < 0) {
        SESSION_LOG(nullptr, SESSION_ERROR, "invalid expand info offset:%ld!\n", offset);
        return false;
    }
    if (offset >= static_cast<long>(kMaxContent)) {
        SESSION_LOG(nullptr, SESSION_ERROR, " dest buffer length is to short, need %ld, actual:%d\n", offset,
                    static_cast<int>(kMaxContent));
        return false;
    }
    const size_t at = static_cast<size_t>(offset);
    const size_t amp = text.find('&', at);
    if (at == 0) {
        // A parameter that makes up the whole text cannot be taken out; the call fails and text
        // stays as it was.
        if (amp == std::string::npos) {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid remove expand info process! content:%s\n", masked(text).c_str());
            return false;
        }
        text.erase(0, amp);
        return true;
    }
    if (amp != std::string::npos) {
        // Keeps the separator in front and drops the one behind: "a?x=1&proto=Onvif&y=2" becomes
        // "a?x=1&y=2".
        text = text.substr(0, at) + text.substr(amp + 1);
    } else {
        // The "&" or "?" that introduced the parameter goes with it.
        text.erase(at - 1);
    }
    return true;
}

// Gives the first match, or -1 when the key is absent, which is why the type is signed.
long offsetOf(const std::string& text, const char* key)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : static_cast<long>(at);
}

// Records proto, unicast and kxpacket in info and cuts them out of text, along with authbasic,
// whose value is not read. Other known parameters, such as starttime, stay for the later readers.
// On failure text and info may already be partly changed.
bool removeExpandFlags(std::string& text, RtspUrlInfo& info)
{
    if (text.find("proxy=") != std::string::npos) {
        SESSION_LOG(nullptr, SESSION_ERROR, "Rtsp url parser don't support this format:%s\n", masked(text).c_str());
        return false;
    }
    long at = offsetOf(text, "proto=");
    if (at >= 0) {
        // Skips the 6 characters of "proto=". The tests below run in turn and a later match
        // overrides an earlier one; a value that matches none leaves info.proto alone, yet the
        // parameter is still removed.
        const char* rest = text.c_str() + at + 6;
        if (::strcasestr(rest, "Private3") != nullptr || ::strcasestr(rest, "Korvex3") != nullptr) {
            info.proto = RTSP_URL_PROTO_PRIVATE;
            SESSION_LOG(nullptr, SESSION_DEBUG, "rtsp url contain private expand flag!\n");
        }
        if (::strcasestr(rest, "Onvif") != nullptr) {
            info.proto = RTSP_URL_PROTO_ONVIF;
            SESSION_LOG(nullptr, SESSION_INFO, "rtsp url contain onvif expand flag!\n");
        }
        if (::strcasestr(rest, "TsOverRtp") != nullptr) {
            info.proto = RTSP_URL_PROTO_TS_OVER_RTP;
            SESSION_LOG(nullptr, SESSION_INFO, "rtsp url contain TsOverRtp expand flag!\n");
        }
        if (!removeParam(text, at)) {
            SESSION_LOG(nullptr, SESSION_ERROR, "remove proto info failed!\n");
            return false;
        }
    }
    at = offsetOf(text, "authbasic=");
    if (at >= 0 && !removeParam(text, at)) {
        SESSION_LOG(nullptr, SESSION_ERROR, "remove authbasic info failed!\n");
        return false;
    }
    at = offsetOf(text, "unicast=");
    if (at >= 0) {
        const char* value = text.c_str() + at + 8;
        // The flag is stored inverted: unicast=true gives multicast 0. Only the start of the value
        // is compared, in lower case; a value that starts with neither word fails the parse.
        if (std::strncmp(value, "true", 4) == 0) {
            info.multicast = 0;
        } else if (std::strncmp(value, "false", 5) == 0) {
            info.multicast = 1;
        } else {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid unicast value! content:%s\n", masked(text).c_str());
            return false;
        }
        if (!removeParam(text, at)) {
            SESSION_LOG(nullptr, SESSION_ERROR, "remove unicast info failed!\n");
            return false;
        }
    }
    at = offsetOf(text, "kxpacket=");
    if (at >= 0) {
        const char* flag = text.c_str() + at;
        // The 13 and 14 characters cover key and value together. Case is ignored here, so
        // "kxpacket=TRUE" counts, although offsetOf finds the key only in lower case.
        if (::strncasecmp(flag, "kxpacket=true", 13) == 0) {
            info.kxpacket = 1;
        } else if (::strncasecmp(flag, "kxpacket=false", 14) == 0) {
            info.kxpacket = 0;
        } else {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid kxpacket value! content:%s\n", masked(text).c_str());
            return false;
        }
        if (!removeParam(text, at)) {
            SESSION_LOG(nullptr, SESSION_ERROR, "remove kxpacket info failed!\n");
            return false;
        }
    }
    return true;
}

// The live pattern is tried first, then the token and playback patterns, and file extensions last,
// so a playback address is recognised without any extension.
bool findUrlType(const char* text, RtspUrlInfo& info)
{
    if (std::strstr(text, "cam/realmonitor?channel=") != nullptr) {
        info.urlType = RTSP_URL_LIVE;
    } else if (std::strstr(text, "token=") != nullptr || std::strstr(text, "cam/playback?channel=") != nullptr) {
        info.urlType = RTSP_URL_VOD;
    } else {
        const char* kav = std::strstr(text, ".kav");
        const char* mp4 = std::strstr(text, ".mp4");
        // Something must stand before the extension: a text that starts with ".mp4" names no file.
        if ((kav != nullptr && kav != text) || (mp4 != nullptr && mp4 != text)) {
            info.urlType = RTSP_URL_VOD;
        }
    }
    if (info.urlType != RTSP_URL_LIVE && info.urlType != RTSP_URL_VOD) {
        // An ordinary stream address carries no type: no fault of anyone's.
        SESSION_LOG(nullptr, SESSION_DEBUG, "cann't find url type!\n");
        return false;
    }
    SESSION_LOG(nullptr, SESSION_DEBUG, "url type:%s\n", info.urlType == RTSP_URL_LIVE ? "Live" : "Vod");
    return true;
}

bool readSubtype(const char* at, int& subtype, const char** end)
{
    if (!readNumber(at, subtype, end)) {
        // Turns a missing number into a value that the range check below refuses, so "subtype="
        // fails just like "subtype=7".
        subtype = -1;
    }
    if (subtype < 0 || subtype > kMaxSubtype) {
        SESSION_LOG(nullptr, SESSION_ERROR, " url content contain unknown subtype:%d , out of 0 -- %d \n", subtype,
                    kMaxSubtype);
        return false;
    }
    return true;
}

// Y_M_D_h_m_s; the first five numbers must read, a missing second is 0.
bool readTime(const char* p, Ravud::CTime& out)
{
    // "1_2_3_4_5" gives five numbers and a second of 0. "1_2_3_4" fails because the minute is
    // missing.
    int v[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const char* end = nullptr;
        if (!readNumber(p, v[i], &end)) {
            if (i < 5) {
                return false;
            }
            break;
        }
        p = end;
        if (i < 5) {
            if (*p != '_') {
                if (i < 4) return false;
                // No seconds field.
                break;
            }
            ++p;
        }
    }
    out = Ravud::CTime(v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

// "channel=1&subtype=0" sets liveChannel 1 and liveSubtype 0. Both are required, and subtype is
// searched from channel onward, so it has to come after it.
bool readLiveInfo(const char* text, const char* query, RtspUrlInfo& info)
{
    const char* channel = std::strstr(query, "channel=");
    if (channel == nullptr) {
        SESSION_LOG(nullptr, SESSION_ERROR, "cann't find channel param, content:%s\n", masked(text).c_str());
        return false;
    }
    int value = -1;
    if (!readNumber(channel + 8, value) || value < 0) {
        SESSION_LOG(nullptr, SESSION_ERROR, " url content contain unknown channel:%d \n", value);
        return false;
    }
    info.liveChannel = value;
    const char* subtype = std::strstr(channel, "subtype=");
    if (subtype == nullptr) {
        SESSION_LOG(nullptr, SESSION_ERROR, "cann't find subtype param, content:%s\n", masked(text).c_str());
        return false;
    }
    const char* end = subtype + 8;
    if (!readSubtype(subtype + 8, value, &end)) {
        return false;
    }
    info.liveSubtype = value;
    // The number must end its parameter: "subtype=0x" is refused, while "subtype=0&" may be
    // followed by more.
    if (*end != '&' && *end != '\0') {
        SESSION_LOG(nullptr, SESSION_ERROR, " url content contain unRemoved expand info:%s !\n", masked(text).c_str());
        return false;
    }
    return true;
}

// Needs channel and starttime; subtype is optional and defaults to 0. Both subtype and starttime
// are searched from channel onward and endtime from starttime onward, so the order of the
// parameters counts.
bool readPlaybackInfo(const char* text, const char* query, RtspUrlInfo& info)
{
    RtspUrlKeyInfo& key = info.keyInfo;
    const char* channel = std::strstr(query, "channel=");
    if (channel == nullptr) {
        SESSION_LOG(nullptr, SESSION_ERROR, "cann't find channel:%s\n", masked(text).c_str());
        return false;
    }
    int value = -1;
    if (!readNumber(channel + 8, value) || value < 0) {
        SESSION_LOG(nullptr, SESSION_ERROR, " url content contain unknown channel:%d \n", value);
        return false;
    }
    key.channel = value;
    key.subtype = 0;
    const char* subtype = std::strstr(channel, "subtype=");
    if (subtype != nullptr) {
        if (!readSubtype(subtype + 8, value, nullptr)) {
            return false;
        }
        key.subtype = value;
    }
    const char* start = std::strstr(channel, "starttime=");
    if (start == nullptr || !readTime(start + 10, key.startTime)) {
        SESSION_LOG(nullptr, SESSION_ERROR, "cann't find starttime:%s\n", masked(text).c_str());
        return false;
    }
    // An endtime that is present must be readable. Without one, Count=1 sets countFlag and leaves
    // endTime untouched; with neither, endTime is set to the zero time.
    const char* endTime = std::strstr(start, "endtime=");
    if (endTime != nullptr) {
        if (!readTime(endTime + 8, key.endTime)) {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid endtime:%s\n", masked(text).c_str());
            return false;
        }
    } else if (std::strstr(start, "Count=1") != nullptr) {
        key.countFlag = 1;
    } else {
        key.endTime = Ravud::CTime(static_cast<uint64_t>(0));
    }
    key.kind = RTSP_URL_KEY_TIME_SPAN;
    return true;
}

// Tries the address forms from the most specific to the least: live, playback by token, playback
// by time, then a recorded file. The token form must precede the general "cam/playback?" test,
// which would match it too.
bool readKeyInfo(const char* text, RtspUrlInfo& info)
{
    RtspUrlKeyInfo& key = info.keyInfo;
    // The offset 16 is the length of "cam/realmonitor?"; 19 and 13 below likewise skip the matched
    // playback prefixes.
    if (const char* live = std::strstr(text, "cam/realmonitor?")) {
        return readLiveInfo(text, live + 16, info);
    }
    if (const char* token = std::strstr(text, "cam/playback?token=")) {
        const char* value = token + 19;
        // The token has to be the last thing in the text. Flags such as unicast are already gone
        // by now, so they may follow it in the URL.
        if (std::strchr(value, '&') != nullptr) {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid url:%s\n", masked(text).c_str());
            return false;
        }
        std::memset(key.token, 0, sizeof(key.token));
        // Copies at most one byte less than the buffer; with the memset before it, a longer token
        // is cut but still terminated.
        std::strncpy(key.token, value, sizeof(key.token) - 1);
        key.kind = RTSP_URL_KEY_TOKEN;
        return true;
    }
    const char* playback = std::strstr(text, "cam/playback?");
    if (playback == nullptr) {
        // The name runs from the start of the text through the 4 characters of the extension, and
        // the rest is dropped: "rec/a.mp4?x=1" gives "rec/a.mp4".
        const char* ext = std::strstr(text, ".kav");
        if (ext == nullptr) {
            ext = std::strstr(text, ".mp4");
        }
        if (ext == nullptr) {
            SESSION_LOG(nullptr, SESSION_ERROR, "invalid url:%s\n", masked(text).c_str());
            return false;
        }
        // Kept as the client wrote it: whoever opens the file must confine
        // it to its recordings folder.
        key.fileName.assign(text, static_cast<size_t>(ext + 4 - text));
        // key.fileName keeps the full name, while this fixed buffer holds a cut copy if the name
        // is too long.
        std::memset(info.fileName, 0, sizeof(info.fileName));
        std::strncpy(info.fileName, key.fileName.c_str(), sizeof(info.fileName) - 1);
        key.kind = RTSP_URL_KEY_FILE;
        return true;
    }
    return readPlaybackInfo(text, playback + 13, info);
}

// Taking the array by reference keeps its size, so sizeof(dst) clears the whole buffer and not
// just a pointer's worth. At most 511 bytes are copied, which leaves a zero at the end.
void storeText(char (&dst)[RtspUrlInfo::kContentSize], const std::string& text)
{
    std::memset(dst, 0, sizeof(dst));
    std::memcpy(dst, text.data(), text.size() < kMaxContent ? text.size() : kMaxContent);
}

}  // namespace

bool CRtspUrlParser::parseUrl(const std::string& url, RtspUrlInfo& info)
{
    if (url.empty()) {
        SESSION_LOG(nullptr, SESSION_ERROR, "parseUrl, invalid param!\n");
        return false;
    }
    // rtsps: requests received through the device's TLS server.
    const bool secure = ::strncasecmp(url.c_str(), "rtsps://", 8) == 0;
    if (!secure && ::strcasestr(url.c_str(), "rtsp://") == nullptr) {
        SESSION_LOG(nullptr, SESSION_ERROR, "illegal rtsp format!url:%s\n", masked(url).c_str());
        return false;
    }
    const size_t schemeLength = secure ? 8 : 7;
    // Starts behind the scheme so that its own slashes are not taken for the end of the host.
    const size_t slash = url.find('/', schemeLength);
    if (slash == std::string::npos) {
        if (url.size() > schemeLength) {
            SESSION_LOG(nullptr, SESSION_ERROR, "strparser expect slash(/) is not found!\n");
            return false;
        }
    } else if (slash + 1 < url.size()) {
        // The result is not used: an address without a known type still counts as parsed, and
        // info.content holds its path.
        parseContent(url.c_str() + slash + 1, info);
    }
    info.parsed = 1;
    return true;
}

// Returns true only when both the type and its key details were read. An ordinary stream address
// gives false, with content and workingContent already filled.
bool CRtspUrlParser::parseContent(const char* content, RtspUrlInfo& info)
{
    if (content == nullptr || *content == '\0') {
        SESSION_LOG(nullptr, SESSION_ERROR, "invalid param!\n");
        return false;
    }
    // Text beyond 511 bytes is cut here, so the steps below and both stored copies work on the
    // same limited length.
    std::string text(content, ::strnlen(content, kMaxContent));
    storeText(info.content, text);
    if (!checkExpandKeys(text)) {
        SESSION_LOG(nullptr, SESSION_ERROR, "invalid contain format:%s\n", masked(text).c_str());
        return false;
    }
    if (!removeExpandFlags(text, info)) {
        return false;
    }
    storeText(info.workingContent, text);
    if (!findUrlType(info.workingContent, info)) {
        SESSION_LOG(nullptr, SESSION_DEBUG, "parser url type failed!\n");
        return false;
    }
    if (!readKeyInfo(info.workingContent, info)) {
        SESSION_LOG(nullptr, SESSION_ERROR, "parser key info failed!\n");
        return false;
    }
    info.parsed = 1;
    return true;
}

// Returns 0 and copies the key details, or returns -1 and leaves dst alone if nothing was parsed.
// For a live address the channel and subtype are in info.liveChannel and info.liveSubtype, not in
// the copied part.
int CRtspUrlParser::getUrlInfo(RtspUrlKeyInfo& dst, const RtspUrlInfo& info)
{
    if (info.parsed == 0) {
        return checkParsed();
    }
    dst = info.keyInfo;
    return 0;
}

int CRtspUrlParser::checkParsed()
{
    SESSION_LOG(nullptr, SESSION_ERROR, "parser url failed!\n");
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
