/*
 * Builds the X-WSSE header value from a user name, a password, a nonce and a time. getWsseInfo
 * fills in what the caller left empty, refuses text that would break the header, hashes the
 * secrets into one or two SHA-1 digests and joins the parts. The default password belongs to one
 * token, while the realm prefix is shared by the whole process under a mutex of its own.
 */
#include "webutil/wsse_token.h"

#include <cstdlib>
#include <ctime>

#include "infra/base64.h"
#include "infra/clock.h"
#include "infra/md5.h"
#include "infra/random.h"
#include "infra/sha1.h"

namespace Korvex {
namespace QZCommon {

namespace {

constexpr char kDefaultRealmPrefix[] = ":QzUpgrade";

// Made on first use, like the prefix below, so both exist even for a call from a static
// initialiser before main.
std::mutex& realmMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference, so callers hold realmMutex() for as long as they use it.
std::string& realmPrefix()
{
    static std::string prefix = kDefaultRealmPrefix;
    return prefix;
}

// Texts placed between double quotes of a header value.
bool fitsHeader(const std::string& text)
{
    return text.find_first_of("\r\n\"") == std::string::npos;
}

// A byte read as a signed 8-bit number: its magnitude modulo 62 picks from
// a-z, A-Z, 0-9.
char nonceChar(unsigned char byte)
{
    const int value = static_cast<signed char>(byte);
    // Byte 200 reads as -56, so r is 56 and the character '4'. Byte 128 reads as -128, which int
    // can negate: 128 % 62 = 4 gives 'e'.
    const int r = (value < 0 ? -value : value) % 62;
    if (r < 26) return static_cast<char>('a' + r);
    if (r < 52) return static_cast<char>('A' + r - 26);
    return static_cast<char>('0' + r - 52);
}

// Device form: 8 characters from the MD5 of the password, 0-9, A-Z, a-z.
std::string shortPassword(const std::string& password)
{
    unsigned char d[16];
    CWsseToken::md5Digest(password.data(), password.size(), d);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // Two neighbouring digest bytes make one character: 200 + 100 = 300, 300 % 62 = 52, and 52
        // - 36 = 16 gives 'q'. The ranges come in another order than in nonceChar, so the two are
        // not interchangeable.
        const int r = (d[2 * i] + d[2 * i + 1]) % 62;
        if (r < 10) out += static_cast<char>('0' + r);
        else if (r < 36) out += static_cast<char>('A' + r - 10);
        else out += static_cast<char>('a' + r - 36);
    }
    return out;
}

}  // namespace

std::string CWsseToken::createNonce()
{
    unsigned char bytes[32];
    if (!Ravud::Random::bytes(bytes, sizeof bytes)) {
        return std::string();
    }
    std::string nonce;
    for (unsigned char b : bytes) nonce += nonceChar(b);
    return nonce;
}

std::string CWsseToken::createdTime() const
{
    int offset;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        offset = m_timeOffset;
    }
    const time_t now = static_cast<time_t>(Ravud::Clock::wallMicros() / 1000000) + offset;
    struct tm parts;
    if (gmtime_r(&now, &parts) == nullptr) {
        return std::string();
    }
    char text[32];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

std::string CWsseToken::passwordDigest(const std::string& nonce, const std::string& created,
                                       const std::string& password)
{
    Utils::CSha1 sha;
    // The three texts are hashed back to back without a separator, so their order is part of the
    // result.
    sha.update(nonce.data(), nonce.size());
    sha.update(created.data(), created.size());
    sha.update(password.data(), password.size());
    unsigned char digest[Utils::Sha1HashSize];
    sha.final(digest, sizeof digest);
    // 20 digest bytes become 28 Base64 characters; with a closing zero that is 29 of the 32.
    char text[32];
    Utils::base64Encode(text, reinterpret_cast<const char*>(digest), sizeof digest);
    return text;
}

void CWsseToken::md5Digest(const void* bytes, size_t length, unsigned char out[16])
{
    Utils::CMd5 md5;
    md5.update(bytes, length);
    md5.final(out);
}

std::string CWsseToken::md5Hex(const std::string& text)
{
    unsigned char d[16];
    md5Digest(text.data(), text.size(), d);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : d) {
        // High half first: 58 gives 58 >> 4 = 3 and 58 & 15 = 10, written "3A".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void CWsseToken::setDefaultPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultPassword = password;
}

std::string CWsseToken::loginRealmPrefix()
{
    std::lock_guard<std::mutex> lock(realmMutex());
    return realmPrefix();
}

void CWsseToken::setLoginRealmPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(realmMutex());
    realmPrefix() = prefix;
}

// Filled-in fields stay in info: passing the same object again repeats its nonce and time unless
// the caller empties them first.
std::string CWsseToken::getWsseInfo(WsseInfo& info) const
{
    if (info.created.empty()) {
        info.created = createdTime();
    }
    if (info.password.empty()) {
        // Held for this copy only. createdTime() locks the same non-recursive mutex, so calling it
        // under this lock would hang.
        std::lock_guard<std::mutex> lock(m_mutex);
        info.password = m_defaultPassword;
    }
    if (info.nonce.empty()) {
        info.nonce = createNonce();
        if (info.nonce.empty()) {
            return std::string();
        }
    }
    // Checked after the filling, so made values pass here too. The password and extra enter the
    // value only through hashes and need no check.
    if (!fitsHeader(info.username) || !fitsHeader(info.nonce) || !fitsHeader(info.created)) {
        return std::string();
    }
    std::string digest;
    if (info.digestType == 1) {
        digest = passwordDigest(info.nonce, info.created, info.password);
    } else {
        const std::string pwd8 = shortPassword(info.password);
        // User "admin", extra "dev1" and password "pw" with the default prefix hash
        // "admin:QzUpgradedev1:pw". The two digests are then joined without a separator, 56
        // characters in all.
        const std::string pwd32 = md5Hex(info.username + loginRealmPrefix() + info.extra + ":" + info.password);
        digest = passwordDigest(info.nonce, info.created, pwd8) + passwordDigest(info.nonce, info.created, pwd32);
    }
    std::string value = "UsernameToken Username=\"" + info.username + "\", PasswordDigest=\"" + digest +
                        "\", Nonce=\"" + info.nonce + "\", Created=\"" + info.created + "\"";
    // The fixed text takes 66 characters; with a 56-character digest, a made nonce of 32 and a
    // time of 20, a user name of up to 848 bytes fits.
    if (value.size() > kMaxValue) {
        return std::string();
    }
    return value;
}

// The object is never deleted, so destructors of other statics can still use the pointer at exit.
CWsseManager* CWsseManager::instance()
{
    // A function-local static: made once, thread-safe, kept until exit.
    static CWsseManager* manager = new CWsseManager();
    return manager;
}

}  // namespace QZCommon
}  // namespace Korvex
