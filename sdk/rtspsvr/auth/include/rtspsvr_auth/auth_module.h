// Client authentication of the RTSP server. A session makes one module when
// it first needs one and keeps it for its life: the module writes the
// WWW-Authenticate challenge of a 401, checks the credentials of later
// requests through the device's user manager ("UserManager"), and checks
// the stored credentials again when the content changes. Modules keep no
// user lists and have no locks: only their own session uses them, one
// request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "component/com_ptr.h"
#include "devicecomponents/user_manager.h"

namespace Korvex {
namespace StreamApp {

// Results of checkAuth and reChallenge.
enum AuthCheckResult {
    kAuthAccepted = 0,
    kAuthChallenge = 1,     // not authenticated: 401 with the challenge
    kAuthNoRight = 2,       // the user lacks the channel's right: 403
    kAuthNotCheckable = 3,  // no channel or URL type to check a right on: 404
    kAuthNotInitialised = 4,  // the device has no users set up: 403
};

// Account types.
enum AuthAccountType { kAccountOnvif = 0, kAccountDevice = 1 };

// One challenge header.
struct AuthChallengePair {
    std::string name;
    std::string value;
};

class IAuthModule {
public:
    enum { kMaxChallenges = 3 };

    virtual ~IAuthModule() = default;
    // Writes up to count (at most kMaxChallenges) pairs and sets count to the
    // number written; 1 when the client must authenticate, 0 (or less) when
    // no authentication is required.
    virtual int getChallenge(AuthChallengePair* pairs, int& count) = 0;
    // authDetail: the credentials the session took from the request (the
    // Authorization value, or the request's "authbasic=" parameter); for
    // Digest the session appends ', Method="<RTSP method>"'.
    virtual int checkAuth(const char* authDetail, const char* clientIp) = 0;
    // The whole first request that needs authentication.
    virtual void parseRequest(const char* request, int length) = 0;
    // Deletes the module.
    virtual void destroy() = 0;
    // Whether and on what the channel right is checked; 0.
    virtual int setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed) = 0;
    // Checks the credentials accepted last again.
    virtual int reChallenge() = 0;
    // Room for operations of particular modules: each sets the last error
    // 0x10030010 and returns false.
    virtual bool extendedOperation1(void* argument);
    virtual bool extendedOperation2(void* argument);
    virtual bool extendedOperation3(void* argument);
    virtual bool extendedOperation4(void* argument);
    virtual bool extendedOperation5(void* argument);
    virtual bool extendedOperation6(void* argument);
    virtual bool extendedOperation7(void* argument);
    virtual bool extendedOperation8(void* argument);
    virtual bool extendedOperation9(void* argument);
    virtual bool extendedOperation10(void* argument);
    virtual bool extendedOperation11(void* argument);
    virtual bool extendedOperation12(void* argument);

    // How long a challenge stays answerable; modules without one ignore it.
    virtual void setChallengeLifetime(uint32_t seconds) {}
    // true when the last check failed only because the challenge it
    // answered had expired: the session sends a fresh one.
    virtual bool challengeExpired() const { return false; }
};

// The None module and the base of the others.
class CAuthModule : public IAuthModule {
public:
    explicit CAuthModule(int accountType) : m_account_type(accountType) {}

    int getChallenge(AuthChallengePair* pairs, int& count) override;
    int checkAuth(const char* authDetail, const char* clientIp) override { return kAuthAccepted; }
    void parseRequest(const char* request, int length) override {}
    void destroy() override { delete this; }
    int setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed) override;
    int reChallenge() override { return kAuthAccepted; }

    int accountType() const { return m_account_type; }
    const std::string& clientIp() const { return m_client_ip; }

protected:
    // Stores the credentials and the peer; false (logged, result 1) when
    // they are empty.
    bool takeDetail(const char* authDetail, const char* clientIp);
    // The user manager's class id for this account type.
    const char* userClass() const;
    // After the user was accepted: whether the user holds the channel's
    // right, asked of the user manager that logged the user in.
    int checkRight(const Component::TComPtr<Manager::IUserManager>& manager);
    // -1..-4 -> 1..4, anything else 0.
    static int mapResult(int internal);
    // The right name of the channel ("Monitor_01", "Replay_04"); empty for
    // another URL type.
    std::string rightName() const;

    int m_account_type;
    std::string m_client_ip;
    bool m_checkRight = true;
    int m_channel = -1;
    int urltype = 2;
    std::string m_authDetail;
};

// Basic: the user name and password in Base64.
class CBasicAuth : public CAuthModule {
public:
    explicit CBasicAuth(int accountType) : CAuthModule(accountType) {}
    int getChallenge(AuthChallengePair* pairs, int& count) override;
    int checkAuth(const char* authDetail, const char* clientIp) override;
    void parseRequest(const char* request, int length) override;
    int reChallenge() override;

    uint8_t loginType() const { return m_loginType; }

private:
    int check();
    uint8_t m_loginType = 0;
};

// Digest (MD5, with or without the qop a client sends). Each module holds
// one nonce of 16 random bytes: it is repeated in every challenge until it
// expires, then replaced and marked stale.
class CDigestAuth : public CAuthModule {
public:
    enum { kDefaultLifetimeSeconds = 60 };

    explicit CDigestAuth(int accountType) : CAuthModule(accountType) {}
    int getChallenge(AuthChallengePair* pairs, int& count) override;
    int checkAuth(const char* authDetail, const char* clientIp) override;
    int setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed) override;
    int reChallenge() override;
    void setChallengeLifetime(uint32_t seconds) override { m_lifetimeMillis = uint64_t(seconds) * 1000u; }
    bool challengeExpired() const override { return m_expired; }

    // The realm: "Login to " and the device text.
    static std::string deviceRealm();
    const std::string& nonce() const { return m_nonce; }
    // What the user manager gets after the nonce (the hash input of the
    // response): HA2, or "nc:cnonce:qop:HA2" with a qop.
    const std::string& authorityInfo() const { return m_authorityInfo; }

protected:
    // Takes a nonce made elsewhere (a server that hands out its own), fresh
    // from now on.
    void adoptNonce(const std::string& nonce);

private:
    // Makes a fresh nonce; false when the system's generator failed.
    bool renewNonce();
    int check(bool fromClient);

    std::string m_realm;
    std::string m_nonce;
    uint64_t m_nonceMillis = 0;  // when the nonce was made
    uint64_t m_lifetimeMillis = uint64_t(kDefaultLifetimeSeconds) * 1000u;
    bool m_stale = false;    // the next challenge says stale
    bool m_expired = false;  // the last check answered an expired nonce
    std::string m_lastNc;    // highest nc accepted for the nonce
    std::string m_nonceSeed;
    std::string m_authorityInfo;
};

// Offers Digest and Basic and follows the scheme the client chose.
class CAlterAuth : public CAuthModule {
public:
    explicit CAlterAuth(int accountType);
    ~CAlterAuth() override;
    int getChallenge(AuthChallengePair* pairs, int& count) override;
    int checkAuth(const char* authDetail, const char* clientIp) override;
    void parseRequest(const char* request, int length) override;
    int setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed) override;
    int reChallenge() override;
    void setChallengeLifetime(uint32_t seconds) override { m_digest->setChallengeLifetime(seconds); }
    bool challengeExpired() const override { return m_scheme == 2 && m_digest->challengeExpired(); }

    int lastScheme() const { return m_scheme; }  // 0 none, 1 Basic, 2 Digest

private:
    CBasicAuth* m_basic;
    CDigestAuth* m_digest;
    int m_scheme = 0;
};

// 0 None, 1 Basic, 2 Digest, 3 Alter; null (logged) for another type or an
// account type other than 0 and 1. The caller frees it with destroy().
IAuthModule* createAuthModule(int authType, int accountType);

}  // namespace StreamApp
}  // namespace Korvex
