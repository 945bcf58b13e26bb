/*
 * Builds the texts that name a stream or a device: RTSP addresses for a local tunnel, paths for
 * the relay, JSON descriptions for the login manager, and the key text that goes with a stream.
 * Percent-encoding and JSON quoting sit at the bottom, and the builders use them so that a special
 * character in a name or password cannot change the structure around it. Apart from reading the
 * current settings in tunnelCredentials, the functions work from their arguments and keep no
 * state.
 */
#include "stream_address.h"

#include <cstdio>

#include "infra/time.h"
#include "p2p_authorize.h"
#include "sdk_settings.h"

namespace {

// These are the characters a URI may carry unescaped in any part. Spelling out the ranges keeps
// the test independent of the locale, unlike isalnum.
bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string percentEncode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Taking each byte as unsigned keeps c >> 4 within 0 to 15, a valid index into kHex. '@' is
    // 0x40 and becomes %40; a UTF-8 letter of two bytes becomes two such groups.
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The result includes the surrounding quotes, so callers must not add their own.
std::string jsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// The two fallbacks are independent: a device that gives a user but no password gets its own user
// with the password from the settings.
void tunnelCredentials(const std::string& deviceUser, const std::string& devicePassword, std::string* user,
                       std::string* password)
{
    const SdkSettings settings = QZOpenSDK_Settings::get();
    *user = deviceUser.empty() ? settings.rtspUser : deviceUser;
    *password = devicePassword.empty() ? settings.rtspPassword : devicePassword;
}

std::string localRealAddress(const std::string& user, const std::string& password, int port, int channel,
                             int streamType, bool encrypt)
{
    // Encoding the credentials keeps an '@' or ':' inside them from moving the point where the
    // host begins. Channels count from 0 in the SDK and from 1 in this address, so channel 0 is
    // written as channel=1; the sum is done in long long so that the largest int does not
    // overflow.
    std::string address = "rtsp://" + percentEncode(user) + ":" + percentEncode(password) +
                          "@127.0.0.1:" + std::to_string(port) +
                          "/cam/realmonitor?channel=" + std::to_string(static_cast<long long>(channel) + 1) +
                          "&subtype=" + std::to_string(streamType);
    if (encrypt) {
        address += "&encrypt=1";
    }
    return address;
}

std::string relayRealPath(int channel, int streamType, bool encrypt)
{
    // The relay path takes the channel as it is, without the added 1 of the local address: channel
    // 0 and stream 1 give /real/0/1.
    std::string path = "/real/" + std::to_string(channel) + "/" + std::to_string(streamType);
    if (encrypt) {
        path += "/encrypt";
    }
    return path;
}

bool fileNameUsable(const std::string& fileName)
{
    if (fileName.empty()) {
        return false;
    }
    // Only control characters are refused. Spaces and bytes from 0x80 up are allowed, since
    // encodeRecordFileName turns them into percent groups.
    for (unsigned char c : fileName) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string encodeRecordFileName(const std::string& fileName)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = fileName.find('/', start);
        // Each piece between slashes is encoded separately, because percentEncode would turn the
        // slashes themselves into %2F. "a b/c" becomes "a%20b/c". The last piece, with no slash
        // after it, runs to the end of the text and finishes the loop.
        out += percentEncode(fileName.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            return out;
        }
        out += '/';
        start = slash + 1;
    }
}

std::string recordTimeText(int utcSeconds)
{
    // Negative times are no dates: they read as the start of the epoch.
    const Korvex::Ravud::CTime t(static_cast<uint64_t>(utcSeconds < 0 ? 0 : utcSeconds));
    char text[64] = {0};
    t.format(text, sizeof(text), "yyyy_MM_dd_HH_mm_ss", 0);
    return text;
}

std::string localPlaybackTimeAddress(const std::string& user, const std::string& password, int port, int channel,
                                     const std::string& beginText, const std::string& endText, bool encrypt)
{
    // beginText and endText go in unencoded, so they must already suit a URL; the digits and
    // underscores of recordTimeText's pattern do.
    std::string address = "rtsp://" + percentEncode(user) + ":" + percentEncode(password) +
                          "@127.0.0.1:" + std::to_string(port) +
                          "/cam/playback?channel=" + std::to_string(static_cast<long long>(channel) + 1) +
                          "&starttime=" + beginText + "&endtime=" + endText;
    if (encrypt) {
        address += "&encrypt=1";
    }
    return address;
}

std::string localPlaybackFileAddress(const std::string& user, const std::string& password, int port,
                                     const std::string& fileName, bool encrypt)
{
    const std::string name = encodeRecordFileName(fileName);
    std::string address = "rtsp://" + percentEncode(user) + ":" + percentEncode(password) +
                          "@127.0.0.1:" + std::to_string(port) + "/" + name;
    if (encrypt) {
        address += "&encrypt=1";
    }
    return address;
}

std::string relayPlaybackTimePath(int channel, const std::string& beginText, const std::string& endText,
                                  bool encrypt)
{
    // The hyphen can separate the two times because recordTimeText's pattern uses only
    // underscores. The channel again counts from 0.
    std::string path = "/playback/" + std::to_string(channel) + "/" + beginText + "-" + endText;
    if (encrypt) {
        path += "/encrypt";
    }
    return path;
}

std::string relayPlaybackFilePath(const std::string& fileName, bool encrypt)
{
    std::string path = "/playback/" + encodeRecordFileName(fileName);
    if (encrypt) {
        path += "/encrypt";
    }
    return path;
}

// Asks for a tunnel to the device's RTSP port. User and password stay empty here; for live play
// they travel in the address that localRealAddress builds.
std::string tunnelRequest(const std::string& serial)
{
    return "{\"Sn\":" + jsonQuote(serial) + ",\"Type\":1,\"Port\":" + std::to_string(kDeviceRtspPort) +
           ",\"User\":\"\",\"Pwd\":\"\"}";
}

// Type 0 sets this login apart from the Type 1 tunnel request, and here the account is included.
// The texts are quoted by jsonQuote, so a quote or backslash in a password leaves the JSON valid.
std::string deviceLoginDescription(const std::string& serial, int port, const std::string& user,
                                   const std::string& password)
{
    return "{\n   \"Sn\" : " + jsonQuote(serial) + ",\n   \"Type\" : 0,\n   \"Port\" : " + std::to_string(port) +
           ",\n   \"User\" : " + jsonQuote(user) + ",\n   \"Pwd\" : " + jsonQuote(password) + "\n}\n";
}

// On platform 2 the key is derived and keyRule is ignored. Elsewhere keyRule 1 gives the digest of
// the user's key, and any other rule gives the device serial, in which case key plays no part.
std::string streamPsk(int platForm, int keyRule, const std::string& key, const std::string& serial)
{
    if (platForm == 2) {
        return deriveStreamKey(key);
    }
    return keyRule == 1 ? md5Hex(key) : serial;
}
