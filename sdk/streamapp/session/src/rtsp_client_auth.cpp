/*
 * Answers a 401 reply: pickChallenge selects one of its offers, setChallenge stores it, and
 * getAuthorization turns it into the header value. Basic is encoded on the spot; Digest goes
 * through digest, which has readChallenge parse the stored text, computeResponse hash it with the
 * user data, and then assembles the fields. The parsed parameters, the client nonce and the nonce
 * count are members shared by these steps and are reset at the start of each digest. The user
 * name, password, uri and method are read at that time, so they must be set for the request first.
 */
#include "streamapp_session/rtsp_client_auth.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "infra/base64.h"
#include "infra/md5.h"
#include "infra/random.h"
#include "session_log.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Basic joins user and password into a buffer of this size.
const size_t kBasicBuffer = 1024;
// The scheme token is read up to this many characters.
const size_t kMaxSchemeToken = 127;

// The array holds just the 32 digits, with no room for a terminating zero, so the string is built
// with an explicit length.
std::string md5Hex(const std::string& text)
{
    Utils::CMd5 md5;
    md5.init();
    md5.update(text.data(), text.size());
    char hex[32];
    md5.hex(hex);
    return std::string(hex, sizeof(hex));
}

bool equalNoCase(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Takes the first run of printable characters after any leading white space, so the text Digest
// realm="cam" gives the token Digest. Case does not matter, and an empty challenge gives
// schemeOther.
int schemeOf(const std::string& challenge)
{
    size_t i = 0;
    while (i < challenge.size() && std::isspace(static_cast<unsigned char>(challenge[i]))) {
        ++i;
    }
    size_t end = i;
    while (end < challenge.size() && end - i < kMaxSchemeToken && std::isgraph(static_cast<unsigned char>(challenge[end]))) {
        ++end;
    }
    const std::string token = challenge.substr(i, end - i);
    if (equalNoCase(token, "BASIC")) {
        return CRtspClientAuth::schemeBasic;
    }
    if (equalNoCase(token, "DIGEST")) {
        return CRtspClientAuth::schemeDigest;
    }
    return CRtspClientAuth::schemeOther;
}

// name="value": the value up to the next quote (the rest when there is none).
// Only the quoted form is recognised.
void readParam(const std::string& challenge, const char* name, bool& present, std::string& value)
{
    // The opening quote is part of the pattern, so the value starts right after it: realm="cam"
    // gives cam. A parameter written as opaque="" is present with an empty value, which is not the
    // same as absent.
    const std::string pattern = std::string(name) + "=\"";
    const size_t at = challenge.find(pattern);
    present = at != std::string::npos;
    value.clear();
    if (!present) {
        return;
    }
    const size_t start = at + pattern.size();
    const size_t end = challenge.find('"', start);
    value = challenge.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A server may offer several qualities ("auth,auth-int"); answer with one.
std::string chooseQop(const std::string& offered)
{
    // A single quality is returned as it stands, even an unknown one; computeResponse decides what
    // it can use.
    if (offered.find(',') == std::string::npos) {
        return offered;
    }
    bool auth = false;
    bool authInt = false;
    size_t start = 0;
    // Without another comma, end becomes the size and start moves one past it, which ends the
    // loop. An empty token after a trailing comma matches neither name.
    while (start <= offered.size()) {
        size_t end = offered.find(',', start);
        if (end == std::string::npos) {
            end = offered.size();
        }
        size_t a = start;
        size_t b = end;
        while (a < b && std::isspace(static_cast<unsigned char>(offered[a]))) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(offered[b - 1]))) --b;
        const std::string token = offered.substr(a, b - a);
        auth = auth || equalNoCase(token, "auth");
        authInt = authInt || equalNoCase(token, "auth-int");
        start = end + 1;
    }
    // The order of the offer does not count: "auth-int, auth" sets both flags and gives auth.
    if (auth) return "auth";
    if (authInt) return "auth-int";
    return offered;
}

}  // namespace

CRtspClientAuth::CRtspClientAuth() = default;
CRtspClientAuth::~CRtspClientAuth() = default;

void CRtspClientAuth::setChallenge(const std::string& challenge)
{
    m_challenge = challenge;
    m_scheme = schemeOf(challenge);
}

void CRtspClientAuth::setMethod(int method)
{
    const char* name = method >= RTSP_METHOD_OPTIONS && method < RTSP_METHOD_REPLY ? getRtspMethodName(method) : nullptr;
    m_method = name != nullptr ? name : "OPTIONS";
}

bool CRtspClientAuth::getAuthorization(std::string& value)
{
    // This exit comes before value is cleared, so the caller's old text stays; the failures
    // further down leave value empty.
    if (username.empty()) {
        SESSION_LOG(this, SESSION_WARN, "user info not set, error.\n");
        return false;
    }
    value.clear();
    m_scheme = schemeOf(m_challenge);
    if (m_scheme == schemeBasic) {
        char joined[kBasicBuffer];
        std::snprintf(joined, sizeof(joined), "%s:%s", username.c_str(), password.c_str());
        const int n = static_cast<int>(std::strlen(joined));
        std::vector<char> encoded(static_cast<size_t>(Utils::base64EncodeLen(n)));
        Utils::base64Encode(encoded.data(), joined, n);
        value = std::string("Basic ") + encoded.data();
        // The joined text holds the password.
        std::memset(joined, 0, sizeof(joined));
        return true;
    }
    if (m_scheme == schemeDigest) {
        return digest(value);
    }
    SESSION_LOG(this, SESSION_WARN, "WWWAuthenticate info error:%s\n", Ravud::redactText(m_challenge).c_str());
    return false;
}

void CRtspClientAuth::readChallenge()
{
    // makeClientNonce does nothing while a client nonce or a count is left over, so without this
    // reset the next header would repeat the old nonce.
    m_nonceCount = 0;
    m_cnonce.clear();
    m_sessionKey.clear();
    const struct {
        const char* name;
        Param* param;
    } params[] = {{"realm", &m_realm},   {"domain", &m_domain},       {"nonce", &m_nonce}, {"opaque", &m_opaque},
                  {"stale", &m_stale},   {"algorithm", &m_algorithm}, {"qop", &m_qop}};
    for (const auto& p : params) {
        readParam(m_challenge, p.name, p.param->present, p.param->value);
    }
    // Narrowed here, before any hashing, so that the response and the qop field sent with it carry
    // the same single quality.
    if (m_qop.present) {
        m_qop.value = chooseQop(m_qop.value);
    }
}

// One response may call this twice, for MD5-sess and again for the quality of protection. The
// second call must keep the first nonce, because both hashes and the cnonce field have to agree on
// it.
bool CRtspClientAuth::makeClientNonce()
{
    if (!m_cnonce.empty() || m_nonceCount != 0) {
        return true;
    }
    if (!m_fixedCnonce.empty()) {
        m_cnonce = m_fixedCnonce;
    } else {
        // A client nonce the server (or anyone on the path) cannot predict.
        unsigned char raw[16];
        if (!Ravud::Random::bytes(raw, sizeof(raw))) {
            SESSION_LOG(this, SESSION_WARN, "no random bytes for the client nonce\n");
            return false;
        }
        static const char kHex[] = "0123456789abcdef";
        m_cnonce.clear();
        for (unsigned char b : raw) {
            // High half first: the byte 0x3a becomes "3a", and the 16 bytes make 32 digits.
            m_cnonce += kHex[b >> 4];
            m_cnonce += kHex[b & 15];
        }
    }
    // Set only once a nonce exists; digest takes a count other than 0 as the sign that nc must be
    // sent.
    m_nonceCount = 1;
    return true;
}

bool CRtspClientAuth::computeResponse(std::string& response)
{
    if (!m_realm.present) {
        SESSION_LOG(this, SESSION_WARN, "Digest Authentication: Mandatory 'realm' value not available \n");
        return false;
    }
    std::string a1 = md5Hex(username + ":" + m_realm.value + ":" + password);
    // The session variant hashes the first result again with both nonces, so it needs the client
    // nonce even when the challenge has no qop.
    if (m_algorithm.present && equalNoCase(m_algorithm.value, "MD5-sess")) {
        if (!makeClientNonce()) {
            return false;
        }
        a1 = md5Hex(a1 + ":" + m_nonce.value + ":" + m_cnonce);
        m_sessionKey = a1;
    }
    const std::string requestUri = uri.empty() ? "/" : uri;
    const bool authInt = m_qop.present && equalNoCase(m_qop.value, "auth-int");
    const std::string a2 =
        authInt ? md5Hex(m_method + ":" + requestUri + ":" + md5Hex("")) : md5Hex(m_method + ":" + requestUri);
    if (m_qop.present && (authInt || equalNoCase(m_qop.value, "auth"))) {
        if (!makeClientNonce()) {
            return false;
        }
        char nc[9];
        // Eight digits and the terminating zero fill nc exactly; a count of 1 is hashed as
        // 00000001.
        std::snprintf(nc, sizeof(nc), "%08x", m_nonceCount);
        response = md5Hex(a1 + ":" + m_nonce.value + ":" + nc + ":" + m_cnonce + ":" + m_qop.value + ":" + a2);
    } else {
        // Without a usable quality the hash has neither count nor client nonce, the older form of
        // the digest.
        response = md5Hex(a1 + ":" + m_nonce.value + ":" + a2);
    }
    return true;
}

// The order matters: readChallenge fills the members that the checks look at, and computeResponse
// may create the client nonce and the count, which decide below whether cnonce and nc are sent.
bool CRtspClientAuth::digest(std::string& value)
{
    readChallenge();
    if (!m_realm.present || !m_nonce.present) {
        SESSION_LOG(this, SESSION_WARN, "invalid auth from svr:%s\n", Ravud::redactText(m_challenge).c_str());
        return false;
    }
    // A challenge that names no algorithm passes and is computed as plain MD5.
    if (m_algorithm.present && !equalNoCase(m_algorithm.value, "MD5") && m_algorithm.value != "MD5-sess") {
        SESSION_LOG(this, SESSION_WARN, "invalid auth from algorithm svr:%s\n", Ravud::redactText(m_challenge).c_str());
        return false;
    }
    std::string response;
    if (!computeResponse(response)) {
        return false;
    }
    // Must fall back the same way as in computeResponse, since the server checks the hash against
    // the uri it is sent.
    const std::string requestUri = uri.empty() ? "/" : uri;
    value = "Digest username=\"" + username + "\", realm=\"" + m_realm.value + "\", nonce=\"" + m_nonce.value +
            "\", uri=\"" + requestUri + "\", response=\"" + response + "\"";
    std::string optional;
    const auto add = [&optional](const char* name, bool present, const std::string& v) {
        // Presence decides, not content, so an empty opaque from the server is still returned to
        // it.
        if (present) {
            optional += std::string(name) + "=\"" + v + "\", ";
        }
    };
    add("algorithm", m_algorithm.present, m_algorithm.value);
    add("cnonce", !m_cnonce.empty(), m_cnonce);
    add("opaque", m_opaque.present, m_opaque.value);
    add("qop", m_qop.present, m_qop.value);
    // Goes last because, unlike the entries above, it brings no separator after it. The text takes
    // 13 characters, which fits the 16 of the array.
    if (m_nonceCount != 0) {
        char nc[16];
        std::snprintf(nc, sizeof(nc), "nc=\"%08x\"", m_nonceCount);
        optional += nc;
    }
    if (!optional.empty()) {
        value += ", " + optional;
    }
    return true;
}

// Walks the header line by line and returns at the first Digest offer, while Basic and the first
// value are only remembered. A reply that lists Basic before Digest therefore still gives the
// Digest challenge.
bool CRtspClientAuth::pickChallenge(const char* reply, std::string& challenge)
{
    challenge.clear();
    if (reply == nullptr) {
        return false;
    }
    static const char kName[] = "WWW-Authenticate:";
    const size_t nameLength = sizeof(kName) - 1;
    std::string first, basic;
    const char* line = reply;
    while (*line != '\0') {
        const char* end = std::strstr(line, "\r\n");
        // A last line without a line break is still examined; the loop then ends at the check for
        // a null end.
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
        if (length == 0) {
            break;  // the blank line ends the header
        }
        if (length >= nameLength && ::strncasecmp(line, kName, nameLength) == 0) {
            size_t start = nameLength;
            while (start < length && (line[start] == ' ' || line[start] == '\t')) ++start;
            const std::string value(line + start, length - start);
            const int scheme = schemeOf(value);
            if (scheme == schemeDigest) {
                challenge = value;
                return true;
            }
            if (scheme == schemeBasic && basic.empty()) basic = value;
            // An empty value does not take this place, so a reply whose only such headers are
            // empty ends with false.
            if (first.empty()) first = value;
        }
        if (end == nullptr) break;
        line = end + 2;
    }
    challenge = !basic.empty() ? basic : first;
    return !challenge.empty();
}

}  // namespace StreamApp
}  // namespace Korvex
