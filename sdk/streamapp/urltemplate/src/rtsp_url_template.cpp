/*
 * Builds RTSP URLs by picking a printf pattern from the protocol text and filling it with the
 * device's address, port, channel and stream. Every URL comes out of format, the one place that
 * adds the LDAP suffix and refuses a result that is too long or holds a space or control
 * character, so a new URL form has to go through it too. Null texts count as empty. Nothing is
 * kept between calls.
 */
#include "streamapp_urltemplate/rtsp_url_template.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The string functions and %s below must not get a null pointer, so texts from callers and from
// the server record pass through here first.
const char* text(const char* s)
{
    return s != nullptr ? s : "";
}

bool contains(const char* haystack, const char* needle)
{
    return std::strstr(text(haystack), needle) != nullptr;
}

bool beginsWith(const char* s, const char* prefix)
{
    return std::strncmp(text(s), prefix, std::strlen(prefix)) == 0;
}

// A space, CR or LF inside the URL would end it early in the request line
// ("PLAY <url> RTSP/1.0") and let the rest pass as request text.
bool fitsRequestLine(const char* s)
{
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and fail the <=
    // 0x20 test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text(s)); *p != 0; ++p) {
        if (*p <= 0x20 || *p == 0x7F) {
            return false;
        }
    }
    return true;
}

int rtspPort(const Component::ServerInfo& server)
{
    return server.rtspPort == 0 ? 554 : server.rtspPort;
}

// The URL in the device's fixed 512-byte form; a URL that does not fit is
// refused rather than cut, since a cut URL names another stream or drops the
// login type.
std::string format(const Component::ServerInfo& server, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

std::string format(const Component::ServerInfo& server, const char* fmt, ...)
{
    char url[kMaxRtspUrl + 1];
    va_list args;
    va_start(args, fmt);
    const int length = std::vsnprintf(url, sizeof(url), fmt, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs. For 600 characters the full 512-byte
    // buffer is taken, terminator included, so the size exceeds kMaxRtspUrl and the test below
    // refuses it.
    std::string result = length >= 0 ? std::string(url, static_cast<size_t>(length) < sizeof(url) ? length : sizeof(url)) : std::string();
    if (server.loginType == 3) {
        result += "&logintype=LDAP";
    }
    // Tested after the suffix is added, so 500 characters plus the 15 of "&logintype=LDAP" are
    // refused.
    if (length < 0 || result.size() > kMaxRtspUrl || !fitsRequestLine(result.c_str())) {
        return std::string();
    }
    return result;
}

}  // namespace

std::string getRtspUrl(const Component::ServerInfo& server, const char* protocol, int channel, int stream)
{
    const char* address = text(server.address);
    if (contains(protocol, "Korvex")) {
        return format(server, "rtsp://%s:%d/cam/realmonitor?channel=%d&subtype=%d&proto=Korvex3", address,
                      rtspPort(server), channel + 1, stream);
    }
    if (contains(protocol, "Private")) {
        return format(server, "rtsp://%s:%d/cam/realmonitor?channel=%d&subtype=%d&proto=Private3", address,
                      rtspPort(server), channel + 1, stream);
    }
    // This family and the next use the address alone; the RTSP port of the server record has no
    // effect on them.
    if (std::strcmp(text(protocol), "Sony") == 0) {
        return format(server, "rtsp://%s/media/video%d", address, stream + 1);
    }
    if (std::strcmp(text(protocol), "AXIS") == 0) {
        return format(server, "rtsp://%s/axis-media/media.amp?streamprofile=Quality", address);
    }
    return format(server, "%s", text(protocol));
}

std::string getPlaybackRtspUrl(const char* startTime, const char* protocol, const char* endTime,
                               const Component::ServerInfo& server, int channel, int stream)
{
    if (!contains(protocol, "Korvex") && !contains(protocol, "Private")) {
        ::Korvex::Ravud::logWarn("[%s:%d] unsupport protocol, protocol=%s.\n",
                                 ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__, text(protocol));
        return std::string();
    }
    const char* address = text(server.address);
    if (beginsWith(protocol, "Korvex3") || beginsWith(protocol, "Private3")) {
        // The protocol text itself goes into the URL, where getRtspUrl writes a fixed name.
        return format(server, "rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s&proto=%s",
                      address, rtspPort(server), channel + 1, stream, text(startTime), text(endTime),
                      text(protocol));
    }
    return format(server, "rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s", address,
                  rtspPort(server), channel + 1, stream, text(startTime), text(endTime));
}

std::string getGenericRtspUrl(const char* path, const char* protocol, const Component::ServerInfo& server)
{
    const char* address = text(server.address);
    if (beginsWith(protocol, "Korvex3") || beginsWith(protocol, "Private3")) {
        return format(server, "rtsp://%s:%d/%s&proto=%s", address, rtspPort(server), text(path), text(protocol));
    }
    return format(server, "rtsp://%s:%d/%s", address, rtspPort(server), text(path));
}

int getStreamIndex(const char* streamName)
{
    static const char* const kNames[] = {"Main", "Extra1", "Extra2", "Extra3"};
    // The position in kNames is the answer, so the names' order and the bound of 4 must stay in
    // step with the stream numbers.
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(text(streamName), kNames[i]) == 0) {
            return i;
        }
    }
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
