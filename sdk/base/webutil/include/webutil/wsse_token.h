#ifndef WEBUTIL_WSSE_TOKEN_H
#define WEBUTIL_WSSE_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Korvex {
namespace QZCommon {

// Input of one WSSE UsernameToken value. Empty nonce and created are filled
// in by CWsseToken::getWsseInfo.
struct WsseInfo {
    std::string username;
    std::string password;
    std::string nonce;
    std::string created;
    int digestType = 2;  // 1: the standard password digest; other: the device form
    std::string extra;   // third input of the device form (the device id)
};

// Builds the value of the X-WSSE header:
//   UsernameToken Username="u", PasswordDigest="d", Nonce="n", Created="c"
// Shared by the cloud-store download and the device upgrade client. Any
// thread; getWsseInfo changes only the caller's WsseInfo.
class CWsseToken {
public:
    // Longest value built; longer ones (only a very long user name makes
    // them) are refused rather than cut.
    static constexpr size_t kMaxValue = 1022;

    CWsseToken() = default;

    // The header value, or "" when it cannot be made: a user name, nonce or
    // created text with a line break or a double quote (they would change
    // the header), a value above kMaxValue, or no random nonce (the system's
    // generator failed: a predictable nonce is never used).
    std::string getWsseInfo(WsseInfo& info) const;

    // Now (plus the time offset) as UTC "%Y-%m-%dT%H:%M:%SZ", 20 characters.
    std::string createdTime() const;
    // Base64 (28 characters) of SHA-1 over nonce, created and password.
    static std::string passwordDigest(const std::string& nonce, const std::string& created,
                                      const std::string& password);
    // MD5 as 32 upper-case hex digits.
    static std::string md5Hex(const std::string& text);
    // The 16 raw MD5 bytes.
    static void md5Digest(const void* bytes, size_t length, unsigned char out[16]);
    // 32 letters and digits from the system's cryptographic generator; "" when
    // it failed.
    static std::string createNonce();

    // Seconds added to the current time for Created (the server's offset).
    void setTimeOffset(int seconds) { m_timeOffset = seconds; }
    int timeOffset() const { return m_timeOffset; }
    // Used when a WsseInfo carries no password.
    void setDefaultPassword(const std::string& password);
    // The text mixed into the device form's second digest between the user
    // name and the device id; it must equal the devices' upgrade service.
    // ":QzUpgrade" until set (the kit sets it from its settings).
    static std::string loginRealmPrefix();
    static void setLoginRealmPrefix(const std::string& prefix);

private:
    mutable std::mutex m_mutex;
    int m_timeOffset = 0;
    std::string m_defaultPassword;
};

// The process's one token object, made on first use. Any thread.
class CWsseManager {
public:
    static CWsseManager* instance();
    std::string getWsseInfo(WsseInfo& info) { return m_token.getWsseInfo(info); }
    CWsseToken& token() { return m_token; }

private:
    CWsseManager() = default;
    CWsseToken m_token;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
