/*
 * Decides whether a session may go on with a request. authorize_request is the gate: it reads the
 * credentials, creates the auth module on the first request that needs one, has it check them, and
 * otherwise answers through refuse_auth. m_auth_state carries the outcome from one request to the
 * next, and the module is kept so that a client can answer the challenge it was given. The
 * challenge itself sits in the common headers of the session, put there by install_challenge and
 * taken out by remove_challenge once it no longer applies.
 */
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "request_line.h"
#include "rtspsvr_auth/auth_params.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// Passes this as the object, so it can be used in member functions only.
#define SESSION_AUTH_LOG(level, ...)                                                                   \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

const char kChallengeHeader[] = "WWW-Authenticate";
enum { kMaxCredentialsText = 1023 };

// Where text holds needle, ignoring case; npos when it does not.
size_t findNoCase(const std::string& text, const char* needle, size_t from = 0)
{
    const size_t n = std::strlen(needle);
    // Testing at + n against the size keeps the comparison inside the text, and a needle longer
    // than the text is never found.
    for (size_t at = from; at + n <= text.size(); ++at) {
        if (::strncasecmp(text.c_str() + at, needle, n) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

// How much a type asks of a client: None, then what accepts Basic (Basic,
// Alter), then Digest; an unset type makes no module at all.
int authStrength(int type)
{
    // The rank is used just for the comparison that logs a warning in make_auth_module; it does
    // not change the type chosen.
    switch (type) {
    case kAuthNone:
        return 0;
    case kAuthBasic:
    case kAuthAlter:
        return 1;
    case kAuthDigest:
        return 2;
    default:
        return 3;
    }
}

// The credentials of a request: the value of its Authorization header, or
// the "authbasic" parameter of its request line's URL; empty when neither.
std::string requestCredentials(const std::string& request)
{
    // The leading newline ties the match to the start of a line, so "Proxy-Authorization:" is not
    // taken for it. It is also counted in the 15 characters skipped below. A header that is
    // present but empty gives empty credentials, without a look at the URL.
    const size_t header = findNoCase(request, "\nAuthorization:");
    if (header != std::string::npos) {
        size_t at = header + 15;
        while (at < request.size() && (request[at] == ' ' || request[at] == '\t')) {
            ++at;
        }
        const size_t end = request.find_first_of("\r\n", at);
        return request.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    const std::string url = requestLineUrl(request);
    const size_t at = findNoCase(url, "authbasic");
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t end = url.find_first_of("& \r\n", at);
    // The parameter name stays part of the result: "?authbasic=abc&x=1" gives "authbasic=abc".
    return url.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Overwrites a text that held credentials before it is freed.
void wipeText(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
}

}  // namespace

void CSvrSessionBase::create_auth_module(const char* request)
{
    make_auth_module(request, currentRtspSvrConfig()->RtspSvrConfigRtspAuthType, true);
}

// Picks the auth type and account from the URL, creates a module if there is none yet, then hands
// it the request. An existing module is kept and merely gets the channel, request and lifetime
// settings again.
void CSvrSessionBase::make_auth_module(const char* request, int entryType, bool useCreator)
{
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    const std::string text = request != nullptr ? request : "";
    // Only the address the client asks for may choose the entry, never a
    // header or a body.
    const std::string url = requestLineUrl(text);
    int type = entryType;
    int account = kAccountDevice;
    if (findNoCase(url, "proto=Onvif") != std::string::npos) {
        type = config->RtspSvrConfigOnvifAuthType;
        account = kAccountOnvif;
        if (authStrength(type) < authStrength(entryType)) {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_WARN, "onvif request takes the weaker auth type %d, not %d\n", type,
                             entryType);
        }
    } else if (findNoCase(url, "authbasic") != std::string::npos) {
        // The URL can narrow the entry to Basic only where the entry accepts Basic already; a
        // Digest entry stays Digest.
        if (entryType == kAuthBasic || entryType == kAuthAlter) {
            type = kAuthBasic;
        } else {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_WARN, "authbasic ignored, the entry's auth type is %d\n", entryType);
        }
    }
    if (useCreator && m_auth_module == nullptr && !config->RtspSvrConfigAuthCreateProc.empty()) {
        int chosen = type;
        m_auth_module = config->RtspSvrConfigAuthCreateProc(text.c_str(), &chosen);
        if (m_auth_module != nullptr) {
            // With a module from the creator the session does not know its scheme. The unset type
            // makes authorize_request pass credentials of whatever scheme to the module.
            m_auth_type = kAuthUnset;
        }
    }
    if (m_auth_module == nullptr) {
        m_auth_module = createAuthModule(type, account);
        m_auth_type = type;
    }
    bool checkRight = config->RtspSvrConfigChannelAuth;
    if (checkRight) {
        (void)parse_url(url.c_str());
        // parse_url has filled m_url_info by now. Without a URL parser callback, a URL with no
        // channel or of type 2 gives nothing to check a channel right against, so that check is
        // switched off.
        if ((m_url_info.channel < 0 || m_url_info.urlType == 2) && config->RtspSvrConfigUrlParserProc.empty()) {
            checkRight = false;
        }
    }
    if (m_auth_module != nullptr) {
        m_auth_module->setChannelInfo(checkRight, m_url_info.urlType, m_url_info.channel, nullptr);
        m_auth_module->parseRequest(text.c_str(), static_cast<int>(text.size()));
        if (config->digestNonceSeconds > 0) {
            m_auth_module->setChallengeLifetime(static_cast<uint32_t>(config->digestNonceSeconds));
        }
    }
}

// Needs a module. Returns false when the module has no challenge to give, which authorize_request
// takes as nothing to prove.
bool CSvrSessionBase::install_challenge()
{
    AuthChallengePair pairs[IAuthModule::kMaxChallenges];
    int count = IAuthModule::kMaxChallenges;
    if (m_auth_module->getChallenge(pairs, count) < 1) {
        return false;
    }
    // The count comes back from the module, so it is clamped to the size of the array before it
    // serves as an index bound.
    count = std::max(0, std::min<int>(count, IAuthModule::kMaxChallenges));
    std::vector<ExtraHeader*> present;
    for (ExtraHeader& header : m_rtsp_info.commonHeaders) {
        if (::strcasecmp(header.name.c_str(), kChallengeHeader) == 0) {
            present.push_back(&header);
        }
    }
    // Headers already there are overwritten in place, so a renewed challenge does not pile up
    // beside the old one.
    if (!present.empty()) {
        for (size_t i = 0; i < present.size() && i < static_cast<size_t>(count); ++i) {
            present[i]->value = pairs[i].value;
        }
        return true;
    }
    for (int i = 0; i < count; ++i) {
        // A second challenge of the same name goes on a line of its own.
        if (addExtraHeader(m_rtsp_info.commonHeaders, pairs[i].name, pairs[i].value,
                           i == 0 ? EXTRA_HEADER_REPLACE : EXTRA_HEADER_NEW_LINE) < 0) {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "challenge header %d refused\n", i);
        }
    }
    return true;
}

void CSvrSessionBase::remove_challenge()
{
    m_rtsp_info.commonHeaders.remove_if(
        [](const ExtraHeader& header) { return ::strcasecmp(header.name.c_str(), kChallengeHeader) == 0; });
}

// The state is set and the answer given before exit, so the client gets the status ahead of the
// close. The result is -1 in each case, which lets callers return it directly.
int CSvrSessionBase::refuse_auth(uint32_t cseq, int method, int status, bool close)
{
    m_auth_state = kAuthStateRefused;
    // A 401 keeps the RTSP state: the client may answer the challenge.
    answerRequest(cseq, method, status, true);
    if (close) {
        exit(true);
    }
    return -1;
}

// Returns 1 when the request may proceed and -1 when it has already been answered with a refusal.
// An authorised session is not checked again, and TEARDOWN passes in any state.
int CSvrSessionBase::authorize_request(int method, uint32_t cseq, const std::string& text)
{
    if (m_auth_state == kAuthStateAuthorised || method == RTSP_METHOD_TEARDOWN) {
        return 1;
    }
    if (text.empty()) {
        SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "Invalid authorization info\n");
        return refuse_auth(cseq, method, 500, true);
    }
    char address[128] = "";
    if (m_peer_addr.IsValid() && m_peer_addr.GetIpStr(address, sizeof(address)) != nullptr) {
        const char* mapped = std::strstr(address, "::ffff:");
        if (mapped == address && std::strchr(address, '.') != nullptr) {
            std::memmove(address, address + 7, std::strlen(address + 7) + 1);
        }
    } else {
        address[0] = '\0';
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (config->RtspSvrConfigAuthHookProc != nullptr) {
        int hookResult = 0;
        // A hook that returns false waives authentication for the session; with true the normal
        // check follows.
        if (!config->RtspSvrConfigAuthHookProc(&hookResult, text.c_str(), address, "")) {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_INFO, "authhookproc decide no process authority. \n");
            m_auth_state = kAuthStateAuthorised;
            return 1;
        }
    }
    std::string credentials = requestCredentials(text);
    // Credentials of 1024 characters or more are treated as if none had been sent.
    if (credentials.size() > kMaxCredentialsText) {
        wipeText(credentials);
        credentials.clear();
    }
    // The module is made while the state is still None. After a refusal the state differs, so the
    // next request meets the same module and can answer its challenge.
    if (m_auth_module == nullptr && m_auth_state == kAuthStateNone) {
        create_auth_module(text.c_str());
        if (m_auth_module == nullptr) {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "auth_module is null \n");
            return refuse_auth(cseq, method, 500, true);
        }
        // The challenge goes into the common headers before any refusal below, so that the 401
        // carries it.
        if (!install_challenge()) {
            m_auth_state = kAuthStateAuthorised;
            return 1;
        }
    }
    if (m_auth_module == nullptr) {
        SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "auth_module is null \n");
        return refuse_auth(cseq, method, 500, true);
    }
    const int scheme = authScheme(credentials);
    // Scheme 2 fits the types Digest and Alter, scheme 1 fits Basic and Alter. Other pairings end
    // in a plain 401 at the bottom.
    const bool checkable = (scheme == 2 && (m_auth_type == kAuthDigest || m_auth_type == kAuthAlter)) ||
                           (scheme == 1 && (m_auth_type == kAuthBasic || m_auth_type == kAuthAlter));
    if ((!credentials.empty() && checkable) || m_auth_type == kAuthUnset) {
        m_auth_state = kAuthStatePresented;
        // A Digest response is computed over the request method, which the Authorization header
        // does not contain, so the method is appended for the module.
        if (scheme == 2) {
            credentials += ", Method=\"";
            credentials += getRtspMethodName(method);
            credentials += "\"";
        }
        const int result = m_auth_module->checkAuth(credentials.c_str(), address);
        wipeText(credentials);
        switch (result) {
        case kAuthAccepted:
            m_auth_state = kAuthStateAuthorised;
            m_auth_failures = 0;
            // The common headers outlive this request; without the removal, later answers would
            // still carry a challenge.
            remove_challenge();
            return 1;
        case kAuthNoRight:
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "channel auth fail!\n");
            remove_challenge();
            return refuse_auth(cseq, method, 403, true);
        case kAuthNotCheckable:
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "channel auth internal error!\n");
            remove_challenge();
            return refuse_auth(cseq, method, 404, true);
        case kAuthNotInitialised:
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "device not init\n");
            remove_challenge();
            return refuse_auth(cseq, method, 403, true);
        case kAuthChallenge:
            break;
        default:
            // A result this session does not know is no acceptance.
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "unknown auth check result %d, challenged again\n", result);
            break;
        }
        // An expired challenge cannot be answered any more, so a new one is put in place before
        // the 401 goes out.
        if (m_auth_module->challengeExpired()) {
            (void)install_challenge();
        }
        // Only credentials that were checked count as failures. The usual first request without
        // any gets its 401 below and leaves the counter alone.
        if (++m_auth_failures >= kMaxAuthFailures) {
            SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "%d failed logins, session closed\n", m_auth_failures);
            return refuse_auth(cseq, method, 401, true);
        }
        return refuse_auth(cseq, method, 401, false);
    }
    SESSION_AUTH_LOG(StreamSvr::SVR_LOG_ERR, "authInfo size:%d checkauthtype:%d auth_type:%d \n",
                     static_cast<int>(credentials.size()), checkable ? 1 : 0, m_auth_type);
    wipeText(credentials);
    // Reached with missing credentials or a scheme that does not fit the type. The connection
    // stays open so that the client can try again.
    return refuse_auth(cseq, method, 401, false);
}

}  // namespace StreamApp
}  // namespace Korvex
