/*
 * Checks Basic credentials by logging in to the user manager with the decoded name and password.
 * checkAuth stores the text, check() decodes it and performs the login, and checkRight of the base
 * class decides on the channel. reChallenge sends the stored text through the same path again, so
 * a changed password or right takes effect there.
 */
#include <cstring>

#include "auth_log.h"
#include "component/component.h"
#include "infra/error.h"
#include "rtspsvr_auth/auth_module.h"
#include "rtspsvr_auth/auth_params.h"

namespace Korvex {
namespace StreamApp {

// The challenge is constant and leaves nothing to remember, unlike the nonce of Digest.
int CBasicAuth::getChallenge(AuthChallengePair* pairs, int& count)
{
    if (pairs == nullptr || count <= 0) {
        count = 0;
        return 1;
    }
    pairs[0].name = "WWW-Authenticate";
    pairs[0].value = "Basic realm=\"VavuzAzaror3.0\"";
    count = 1;
    return 1;
}

void CBasicAuth::parseRequest(const char* request, int length)
{
    if (request == nullptr || length <= 0) {
        return;
    }
    // strnlen ends the text at the first NUL or at length, so the request needs no terminator.
    const std::string text(request, ::strnlen(request, static_cast<size_t>(length)));
    if (text.find("&logintype=LDAP") != std::string::npos) {
        // Nothing sets this back: the login type holds for all later checks of this module.
        m_loginType = 3;
    }
}

int CBasicAuth::checkAuth(const char* authDetail, const char* clientIp)
{
    if (!takeDetail(authDetail, clientIp)) {
        return kAuthChallenge;
    }
    return mapResult(check());
}

int CBasicAuth::reChallenge()
{
    // Both are filled by checkAuth, so this fails until a check has run with a client address.
    if (m_client_ip.empty() || m_authDetail.empty()) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "reChallenge fail,invalid param! m_client_ip:%s,m_authDetail:%s \n",
                 m_client_ip.c_str(), m_authDetail.empty() ? "" : "***");
        return kAuthChallenge;
    }
    return checkAuth(m_authDetail.c_str(), m_client_ip.c_str());
}

int CBasicAuth::check()
{
    std::string user;
    std::string password;
    int decoded = 0;
    if (!parseBasicCredentials(m_authDetail, user, password, &decoded)) {
        if (decoded >= 1024) {
            AUTH_LOG(StreamSvr::SVR_LOG_WARN, "no support so much(%d BYTES) auth info!", decoded);
        }
        // The credentials themselves never reach the log.
        AUTH_LOG(StreamSvr::SVR_LOG_INFO, "get_auth_info failed, authDetail:%zu bytes\n", m_authDetail.size());
        return -1;
    }
    const bool onvif = m_account_type == kAccountOnvif;
    Manager::UserLoginInfo login;
    // These pointers are valid only while user and password stay unchanged, which is why the
    // password is overwritten after the instance was requested.
    login.userName = user.c_str();
    login.password = password.c_str();
    login.loginType = m_loginType;
    login.clientType = "RtspClient";
    login.clientIp = m_client_ip.c_str();
    login.protocol = onvif ? "Onvif" : nullptr;
    login.authMethod = "Plain";
    const Component::ServerInfo server = Manager::toServerInfo(login);
    // Cleared first, so that an error read below comes from this login and not from an earlier
    // call.
    Ravud::setLastError(0);
    Component::TComPtr<Manager::IUserManager> manager =
        Component::getComponentInstance<Manager::IUserManager>(Component::ClassID(userClass()), server);
    // The decoded password is no longer needed.
    std::fill(password.begin(), password.end(), '\0');
    if (manager.empty()) {
        const unsigned error = Ravud::getLastError();
        if (onvif) {
            AUTH_LOG(StreamSvr::SVR_LOG_ERR, "get IUserManager failed!errno=%d, loginType:%u.\n", error,
                     unsigned(m_loginType));
        } else {
            AUTH_LOG(StreamSvr::SVR_LOG_ERR, "get IUserManager failed! errno=%d, loginType:%u.\n", error,
                     unsigned(m_loginType));
        }
        // -4 becomes kAuthNotInitialised, a 403: asking again for credentials would not help on a
        // device without users. Other failures give -1 and a new challenge.
        return error == Manager::IUserManager::errDeviceNotInitialised ? -4 : -1;
    }
    if (manager.getClient() == nullptr) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, onvif ? "Get client failed!\n" : "get client failed!\n");
        return -1;
    }
    return checkRight(manager);
}

}  // namespace StreamApp
}  // namespace Korvex
