/*
 * Holds the behaviour shared by the authentication modules, the module that offers Digest and
 * Basic together, and the factory. A session's checkAuth goes through takeDetail, which stores the
 * credentials, to a login in the concrete module; checkRight then asks the user manager about the
 * channel, and mapResult turns the negative internal code into an AuthCheckResult. The channel
 * data for that last step comes from setChannelInfo, which therefore has to run before a check.
 * CAlterAuth does no checking itself but hands each call to the modules it owns.
 */
#include "rtspsvr_auth/auth_module.h"

#include <cstdio>
#include <cstring>

#include "component/errors.h"
#include "infra/error.h"
#include "rtspsvr_auth/auth_params.h"
#include "auth_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

bool unsupportedOperation()
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

}  // namespace

bool IAuthModule::extendedOperation1(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation2(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation3(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation4(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation5(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation6(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation7(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation8(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation9(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation10(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation11(void*) { return unsupportedOperation(); }
bool IAuthModule::extendedOperation12(void*) { return unsupportedOperation(); }

int CAuthModule::getChallenge(AuthChallengePair* pairs, int& count)
{
    // No authentication: one empty challenge, and 0 so the session asks
    // for nothing.
    if (pairs != nullptr && count > 0) {
        pairs[0].name = "WWW-Authenticate";
        pairs[0].value.clear();
        count = 1;
    } else {
        count = 0;
    }
    return 0;
}

// The nonce seed is ignored here; CDigestAuth overrides this method to keep it as well.
int CAuthModule::setChannelInfo(bool checkRight, int urlType, int channel, const char*)
{
    m_checkRight = checkRight;
    urltype = urlType;
    m_channel = channel;
    return 0;
}

// Runs before the login, so the stored credentials are those presented last. A null or empty
// clientIp leaves the earlier address in place.
bool CAuthModule::takeDetail(const char* authDetail, const char* clientIp)
{
    if (authDetail == nullptr || *authDetail == '\0') {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "invalid param!\n");
        return false;
    }
    m_authDetail = authDetail;
    if (clientIp != nullptr && *clientIp != '\0') {
        m_client_ip = clientIp;
    }
    return true;
}

const char* CAuthModule::userClass() const
{
    return m_account_type == kAccountOnvif ? Manager::IUserManager::kOnvifAccounts
                                           : Manager::IUserManager::kDeviceAccounts;
}

// The internal codes are the negated AuthCheckResult values, so -2 becomes kAuthNoRight. Anything
// outside -1 to -4 counts as accepted, so a new failure code has to extend this range.
int CAuthModule::mapResult(int internal)
{
    return internal <= -1 && internal >= -4 ? -internal : kAuthAccepted;
}

std::string CAuthModule::rightName() const
{
    // Twenty bytes hold "Monitor_" (8), the longest int (11) and the terminator. Channels count
    // from 0 but names from 1: channel 3 with URL type 1 gives "Replay_04".
    char right[20] = "";
    if (urltype == 0) {
        std::snprintf(right, sizeof(right), "Monitor_%02d", m_channel + 1);
    } else if (urltype == 1) {
        std::snprintf(right, sizeof(right), "Replay_%02d", m_channel + 1);
    }
    return right;
}

// Needs the manager instance that performed the login, because checkAuthorityString is given only
// the right's name and no user.
int CAuthModule::checkRight(const Component::TComPtr<Manager::IUserManager>& manager)
{
    if (!m_checkRight) {
        return 0;
    }
    // -1 and 2 are the initial member values, and m_checkRight starts as true. Without a
    // setChannelInfo call even a good login ends here, as kAuthNotCheckable.
    if (m_channel == -1 || urltype == 2) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "checkAuthorityString failed! m_channel=%d, urltype:%d \n", m_channel,
                 urltype);
        return -3;
    }
    const std::string right = rightName();
    if (!manager->checkAuthorityString(right.c_str())) {
        AUTH_LOG(StreamSvr::SVR_LOG_ERR, "checkAuthorityString failed! m_channel:%s\n", right.c_str());
        return -2;
    }
    AUTH_LOG(StreamSvr::SVR_LOG_INFO, "checkAuthorityString success! m_channel:%s\n", right.c_str());
    return 0;
}

// Both modules exist from the start, so the nonce that m_digest offered is still there when the
// client's answer arrives.
CAlterAuth::CAlterAuth(int accountType)
    : CAuthModule(accountType), m_basic(new CBasicAuth(accountType)), m_digest(new CDigestAuth(accountType))
{
}

CAlterAuth::~CAlterAuth()
{
    // destroy() deletes the object itself, so no delete may follow.
    m_basic->destroy();
    m_digest->destroy();
}

int CAlterAuth::getChallenge(AuthChallengePair* pairs, int& count)
{
    if (pairs == nullptr || count <= 0) {
        count = 0;
        return 1;
    }
    // Digest takes the first place and Basic what is left. With count 3 the result is two pairs;
    // with count 1 only Digest is offered. If no nonce could be made, digestCount comes back as 0
    // and Basic moves to pairs[0].
    const int room = count < kMaxChallenges ? count : kMaxChallenges;
    int digestCount = room;
    m_digest->getChallenge(pairs, digestCount);
    int basicCount = room - digestCount;
    if (basicCount > 0) {
        m_basic->getChallenge(pairs + digestCount, basicCount);
    } else {
        basicCount = 0;
    }
    count = digestCount + basicCount;
    return 1;
}

int CAlterAuth::checkAuth(const char* authDetail, const char* clientIp)
{
    // The scheme is the word the credentials start with: a Digest answer
    // whose user is called "basic" is still Digest.
    const int scheme = authScheme(authDetail != nullptr ? authDetail : "");
    if (scheme == 1) {
        // Remembered before the check, whatever its result: challengeExpired and reChallenge use
        // it to find the module that handled these credentials.
        m_scheme = 1;
        return m_basic->checkAuth(authDetail, clientIp);
    }
    if (scheme == 2) {
        m_scheme = 2;
        return m_digest->checkAuth(authDetail, clientIp);
    }
    AUTH_LOG(StreamSvr::SVR_LOG_ERR, "authDetail valid: %zu bytes of another scheme \n",
             authDetail != nullptr ? std::strlen(authDetail) : size_t(0));
    // Forgets the earlier scheme, so a later reChallenge asks for authentication instead of
    // repeating an older login.
    m_scheme = 0;
    return kAuthChallenge;
}

void CAlterAuth::parseRequest(const char* request, int length)
{
    // The client's choice of scheme is not known yet, so both modules see the request.
    m_basic->parseRequest(request, length);
    m_digest->parseRequest(request, length);
}

int CAlterAuth::setChannelInfo(bool checkRight, int urlType, int channel, const char* nonceSeed)
{
    // Each module keeps its own copy of the channel data and calls checkRight on itself, so both
    // need every change.
    CAuthModule::setChannelInfo(checkRight, urlType, channel, nonceSeed);
    m_basic->setChannelInfo(checkRight, urlType, channel, nonceSeed);
    m_digest->setChannelInfo(checkRight, urlType, channel, nonceSeed);
    return 0;
}

int CAlterAuth::reChallenge()
{
    if (m_scheme == 1) {
        return m_basic->reChallenge();
    }
    if (m_scheme == 2) {
        return m_digest->reChallenge();
    }
    return kAuthChallenge;
}

IAuthModule* createAuthModule(int authType, int accountType)
{
    if (authType < 0 || authType > 3) {
        // Outside a class there is no object for AUTH_LOG, which passes this; hence the plain SVR_
        // macros.
        SVR_ERR("invalid authType:%d\n", authType);
        return nullptr;
    }
    if (accountType < 0 || accountType >= 2) {
        SVR_ERR("invalid accountType:%d\n", accountType);
        return nullptr;
    }
    switch (authType) {
    case 1:
        SVR_INFO("create Basic Auth Module\n");
        return new CBasicAuth(accountType);
    case 2:
        return new CDigestAuth(accountType);
    case 3: {
        CAlterAuth* module = new CAlterAuth(accountType);
        SVR_INFO("create CAlterAuth Module\n");
        return module;
    }
    // Only type 0 gets here, since the range was checked above.
    default:
        return new CAuthModule(accountType);
    }
}

}  // namespace StreamApp
}  // namespace Korvex
