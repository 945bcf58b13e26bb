// The value of the Authorization header an RTSP client sends after a 401:
// Basic, or Digest (RFC 2617: MD5 and MD5-sess, quality of protection "auth"
// and "auth-int"). One object per client session; not shared between threads.
#pragma once

#include <cstdint>
#include <string>

namespace Korvex {
namespace StreamApp {

class CRtspClientAuth {
public:
    enum Scheme { schemeOther = 0, schemeBasic = 1, schemeDigest = 2 };

    CRtspClientAuth();
    ~CRtspClientAuth();
    CRtspClientAuth(const CRtspClientAuth&) = delete;
    CRtspClientAuth& operator=(const CRtspClientAuth&) = delete;

    // Stores the WWW-Authenticate value and takes its scheme from it.
    void setChallenge(const std::string& challenge);
    // Stores the name of the method index ("OPTIONS" outside the table).
    void setMethod(int method);
    // Stores a method name as it stands in the request line about to be sent
    // (each request carries a digest of its own line).
    void setMethodName(const std::string& name) { m_method = name; }
    // Makes the header value into value; false (one warning line) when the
    // user is not set, the scheme is neither Basic nor Digest, the challenge
    // lacks realm or nonce or names another algorithm, or no client nonce can
    // be drawn. Each Digest value reads the challenge anew and so carries a
    // fresh client nonce and the nonce count 1.
    bool getAuthorization(std::string& value);

    // The WWW-Authenticate value to answer among all those of a 401 reply:
    // a Digest one when offered, else a Basic one, else the first. Basic sends
    // the password, so it is used only when the server offers nothing better.
    // false when the reply has none.
    static bool pickChallenge(const char* reply, std::string& challenge);

    int scheme() const { return m_scheme; }
    const std::string& method() const { return m_method; }
    const std::string& challenge() const { return m_challenge; }

    // Every Digest value from now on uses this client nonce instead of a
    // random one (published test vectors fix it); empty goes back to random.
    void setFixedClientNonce(const std::string& cnonce) { m_fixedCnonce = cnonce; }

    std::string username;
    std::string password;
    std::string uri;  // the request URI of the digest; "/" when empty

private:
    struct Param {
        bool present = false;
        std::string value;
    };

    bool digest(std::string& value);
    void readChallenge();
    bool makeClientNonce();
    bool computeResponse(std::string& response);

    std::string m_challenge;
    std::string m_method;
    Param m_realm, m_domain, m_nonce, m_opaque, m_stale, m_algorithm, m_qop;
    uint32_t m_nonceCount = 0;
    std::string m_cnonce;
    std::string m_sessionKey;
    std::string m_fixedCnonce;
    int m_scheme = schemeOther;
};

}  // namespace StreamApp
}  // namespace Korvex
