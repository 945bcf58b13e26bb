/*
 * Issues Digest challenges and checks the answers. getChallenge hands out the module's nonce and
 * renews it when it has expired; checkAuth stores the answer and check() parses it, compares its
 * nonce, age and count, and builds the part of the hash input that follows the nonce. The password
 * hash is not known here, so the client's response goes to the user manager together with the
 * nonce and that part. The nonce, its creation time and the last count belong together and are
 * replaced together.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "auth_log.h"
#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "infra/clock.h"
#include "infra/error.h"
#include "infra/md5.h"
#include "infra/random.h"
#include "infra/secret_compare.h"
#include "rtspsvr_auth/auth_module.h"
#include "rtspsvr_auth/auth_params.h"

namespace Korvex {
namespace StreamApp {

namespace {

std::string digestHex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    // Exactly the 32 digits with no room for a terminator, so the string is built with an explicit
    // size.
    char hex[32];
    md5.hex(hex);
    return std::string(hex, sizeof(hex));
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// An nc of exactly eight hex digits; false for anything else.
bool readNonceCount(const std::string& nc, uint32_t& value)
{
    // Eight digits fill the 32 bits exactly, so the shifts below lose nothing: "0000000a" gives
    // 10. An empty m_lastNc fails here, which check() takes as no earlier count.
    if (nc.size() != 8) {
        return false;
    }
    value = 0;
    for (char c : nc) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

// Treats an absent parameter like an empty one. The reference may point into params, which
// therefore has to outlive it.
const std::string& paramOrEmpty(const AuthParams& params, const char* name)
{
    static const std::string empty;
    const std::string* value = findAuthParam(params, name);
    return value != nullptr ? *value : empty;
}

}  // namespace

std::string CDigestAuth::deviceRealm()
{
    std::string text;
    Component::TComPtr<Manager::IMagicBox> box = Component::getComponentInstance<Manager::IMagicBox>();
    if (box.empty() || !box->getDeviceText(text)) {
        SVR_WARN("get device text failed, realm without it\n");
        text.clear();
    }
    // The text stands inside a quoted header value.
    std::string realm = "Login to ";
    for (char c : text) {
        // Quotes and backslashes are dropped rather than escaped, and so are control characters,
        // which could break the header line. The cast keeps bytes from 0x80 up where char is
        // signed.
        if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
            realm += c;
        }
    }
    return realm;
}

bool CDigestAuth::renewNonce()
{
    unsigned char bytes[16];
    // Counts are tied to one nonce; a client starts again at 00000001 with the next.
    m_lastNc.clear();
    if (!Ravud::Random::bytes(bytes, sizeof(bytes))) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "make nonce failed, no challenge\n");
        // With an empty nonce check() refuses every answer, so a failed renewal cannot leave the
        // expired one in use.
        m_nonce.clear();
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    m_nonce.clear();
    for (unsigned char b : bytes) {
        // High half first: 0x3f becomes "3f", and 16 bytes give 32 digits.
        m_nonce += kHex[b >> 4];
        m_nonce += kHex[b & 15];
    }
    m_nonceMillis = Ravud::Clock::monotonicMillis();
    return true;
}

// Replaces all the state tied to the old nonce, as renewNonce does, and also clears the stale
// mark, because this nonce follows no expired one of the module.
void CDigestAuth::adoptNonce(const std::string& nonce)
{
    m_lastNc.clear();
    m_stale = false;
    m_nonce = nonce;
    m_nonceMillis = Ravud::Clock::monotonicMillis();
}

int CDigestAuth::getChallenge(AuthChallengePair* pairs, int& count)
{
    if (pairs == nullptr || count <= 0) {
        count = 0;
        return 1;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    // With the default 60000 ms, a nonce made at 1000 is repeated up to 60999 and replaced at
    // 61000. check() uses the same limit, so an answer refused as expired is followed by a new
    // nonce here.
    if (m_nonce.empty() || now - m_nonceMillis >= m_lifetimeMillis) {
        // A nonce is repeated until it expires; the client then learns
        // that only the nonce was old.
        m_stale = !m_nonce.empty();
        if (!renewNonce()) {
            count = 0;
            return 1;
        }
    }
    m_realm = deviceRealm();
    std::string value = "Digest realm=\"" + m_realm + "\", nonce=\"" + m_nonce + "\"";
    if (m_stale) {
        value += ", stale=\"true\"";
    }
    pairs[0].name = "WWW-Authenticate";
    pairs[0].value = value;
    count = 1;
    return 1;
}

int CDigestAuth::setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed)
{
    CAuthModule::setChannelInfo(checkRight, urlType, channel, nonceSeed);
    if (nonceSeed != nullptr) {
        m_nonceSeed = nonceSeed;
    }
    return 0;
}

int CDigestAuth::checkAuth(const char* authDetail, const char* clientIp)
{
    // Cleared even when the parameters are refused, so challengeExpired speaks only of the latest
    // check.
    m_expired = false;
    if (!takeDetail(authDetail, clientIp)) {
        return kAuthChallenge;
    }
    return mapResult(check(true));
}

// The stored answer still has to carry the current m_nonce: once getChallenge has replaced the
// nonce, this check fails and the client must authenticate again.
int CDigestAuth::reChallenge()
{
    if (m_client_ip.empty() || m_authDetail.empty()) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "reChallenge fail,invalid param! m_client_ip:%s,m_authDetail:%s \n",
                 m_client_ip.c_str(), m_authDetail.empty() ? "" : "***");
        return kAuthChallenge;
    }
    // The server checks what it accepted before: neither the nonce's age
    // nor the count of the client's answers applies.
    return mapResult(check(false));
}

// Returns 0 or the negated AuthCheckResult for mapResult. fromClient is true for an answer that
// just arrived, and turns on the tests of age and count.
int CDigestAuth::check(bool fromClient)
{
    // Every check reads all parameters afresh from this text alone.
    AuthParams params;
    m_authorityInfo.clear();
    if (!parseDigestParams(m_authDetail, params)) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "get_auth_param error, malformed parameters (%zu bytes)\n",
                 m_authDetail.size());
        return -1;
    }
    const std::string& nonce = paramOrEmpty(params, "nonce");
    // The test for an empty m_nonce matters: without it, an answer lacking a nonce would match a
    // module that has not issued one.
    if (m_nonce.empty() || !Utils::secretsEqual(nonce, m_nonce)) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "Nouce is different from Server gives, server nouce=%s, client nouce=%s\n",
                 m_nonce.c_str(), nonce.c_str());
        return -1;
    }
    // Comes after the comparison, so only an answer to this module's own nonce is reported as
    // expired; a foreign one is simply refused.
    if (fromClient && Ravud::Clock::monotonicMillis() - m_nonceMillis >= m_lifetimeMillis) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "nonce expired, a fresh challenge follows\n");
        m_expired = true;
        return -1;
    }
    const std::string* algorithm = findAuthParam(params, "algorithm");
    // An absent algorithm means MD5, the default of HTTP Digest.
    if (algorithm != nullptr && ::strcasecmp(algorithm->c_str(), "MD5") != 0) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "unsupported digest algorithm:%s\n", algorithm->c_str());
        return -1;
    }
    const std::string& username = paramOrEmpty(params, "username");
    const std::string& response = paramOrEmpty(params, "response");
    if (username.empty() || response.empty()) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "digest answer without username or response\n");
        return -1;
    }
    const std::string* method = findAuthParam(params, "method");
    if (method == nullptr) {
        AUTH_LOG(StreamSvr::SVR_LOG_WARN, "method is null, auth=%zu bytes !\n", m_authDetail.size());
    }
    const std::string& uri = paramOrEmpty(params, "uri");
    if (uri.empty()) {
        AUTH_LOG(StreamSvr::SVR_LOG_WARN, "m_url is null !\n");
    }
    const std::string* qopParam = findAuthParam(params, "qop");
    const std::string qop = qopParam != nullptr ? lowerCase(*qopParam) : std::string();
    std::string a2 = (method != nullptr ? *method : std::string()) + ":" + uri;
    if (qop == "auth-int") {
        // auth-int adds the hash of the message body, taken here as the empty text.
        a2 += ":" + digestHex(std::string());
    }
    const std::string ha2 = digestHex(a2);
    // Tests the parameter and not the lowered text: an empty qop must go to the branch below and
    // be refused, not pass as an answer without one.
    if (qopParam == nullptr) {
        m_authorityInfo = ha2;
    } else {
        const std::string& nc = paramOrEmpty(params, "nc");
        const std::string& cnonce = paramOrEmpty(params, "cnonce");
        uint32_t count = 0;
        if ((qop != "auth" && qop != "auth-int") || !readNonceCount(nc, count) || cnonce.empty()) {
            AUTH_LOG(StreamSvr::SVR_LOG_ERR, "invalid qop answer: qop:%s nc:%s\n", qop.c_str(), nc.c_str());
            return -1;
        }
        if (fromClient) {
            uint32_t last = 0;
            // After 00000009, 0000000a is accepted once; sending it again, or anything lower, is
            // refused. Gaps are allowed. The first answer to a nonce has nothing to be compared
            // with.
            if (readNonceCount(m_lastNc, last) && count <= last) {
                AUTH_LOG(StreamSvr::SVR_LOG_ERR, "nonce count %s not above %s, answer replayed\n", nc.c_str(),
                         m_lastNc.c_str());
                return -1;
            }
            m_lastNc = nc;
        }
        // The qop as the client wrote it: it is part of what it hashed.
        m_authorityInfo = nc + ":" + cnonce + ":" + *qopParam + ":" + ha2;
    }
    Manager::UserLoginInfo login;
    login.userName = username.c_str();
    // The password field carries the client's response. HTTP Digest defines it as the MD5 of
    // HA1:nonce:authorityInfo, and the nonce and the last part travel in random and authorityInfo.
    login.password = response.c_str();
    login.random = m_nonce.c_str();
    login.clientType = "RtspClient";
    login.clientIp = m_client_ip.c_str();
    login.protocol = m_account_type == kAccountOnvif ? "Onvif" : nullptr;
    login.authorityInfo = m_authorityInfo.c_str();
    login.authMethod = "HttpDigest";
    const Component::ServerInfo server = Manager::toServerInfo(login);
    Ravud::setLastError(0);
    Component::TComPtr<Manager::IUserManager> manager =
        Component::getComponentInstance<Manager::IUserManager>(Component::ClassID(userClass()), server);
    // Read at once, before the calls below can set another error.
    const bool notInitialised = Ravud::getLastError() == Manager::IUserManager::errDeviceNotInitialised;
    if (manager.empty()) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "get IUserManager failed! m_account_type:%d, authorityInfo=%s, random:%s,\n",
                 m_account_type, m_authorityInfo.c_str(), m_nonce.c_str());
        return notInitialised ? -4 : -1;
    }
    if (manager.getClient() == nullptr) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "get client failed!\n");
        return notInitialised ? -4 : -1;
    }
    // The login was accepted; what remains is the channel's right, asked of this same instance.
    return checkRight(manager);
}

}  // namespace StreamApp
}  // namespace Korvex
