// Credentials of any bytes. The first byte picks the path: the readers
// alone, the modules (with "NONCE" in the text replaced by the module's
// live nonce, so answers reach the user manager), or a whole request to a
// server session of each authentication type. The readers keep their
// promises, and a session answers each request once. The modules and the
// session also get the bytes behind credentials of a known password (Basic,
// a Digest response, an authbasic= URL): no line logged at any level shows
// them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../svr_quiet_log.h"
#include "../svr_session_fuzz.h"
#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "rtspsvr_auth/auth_module.h"
#include "rtspsvr_auth/auth_params.h"
#include "rtspsvr_session/svr_session_base.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

const char kPassword[] = "Pw5entinel";
const char kBasic[] = "YWRtaW46UHc1ZW50aW5lbA";  // admin:Pw5entinel, its padding aside
const char kResponse[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::atomic<bool> g_leaked{false};

void onLogLine(const char* line) {
    for (const char* secret : {kPassword, kBasic, kResponse}) {
        if (std::strstr(line, secret) != nullptr) g_leaked = true;
    }
}

bool holdsSecrets(const std::string& text) {
    for (const char* secret : {kPassword, kBasic, kResponse}) {
        if (text.find(secret) != std::string::npos) return true;
    }
    return false;
}

class AuthFuzzSession : public CountingSvrSession {
public:
    ~AuthFuzzSession() override { stop_requests(); }

protected:
    int deal_describe_request(uint32_t cseq) override {
        answerRequest(cseq, RTSP_METHOD_DESCRIBE, 200, true);
        return 0;
    }
};

void checkReaders(const std::string& text) {
    AuthParams params;
    if (parseDigestParams(text, params)) {
        if (text.size() > kMaxCredentials) std::abort();
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i].first.empty()) std::abort();
            for (char c : params[i].first) {
                if (c >= 'A' && c <= 'Z') std::abort();
            }
            for (size_t j = 0; j < i; ++j) {
                if (params[j].first == params[i].first) std::abort();
            }
        }
    }
    std::string user;
    std::string password;
    if (parseBasicCredentials(text, user, password) && user.find(':') != std::string::npos) std::abort();
    const int scheme = authScheme(text);
    if (scheme < 0 || scheme > 2) std::abort();
}

void checkModules(std::string text, int type) {
    IAuthModule* module = createAuthModule(type, text.size() % 2);
    if (module == nullptr) std::abort();
    module->setChannelInfo(text.size() % 3 != 0, static_cast<int>(text.size() % 3), 0, nullptr);
    module->parseRequest(text.c_str(), static_cast<int>(text.size()));
    AuthChallengePair pairs[IAuthModule::kMaxChallenges];
    int count = IAuthModule::kMaxChallenges;
    module->getChallenge(pairs, count);
    if (count < 0 || count > IAuthModule::kMaxChallenges) std::abort();
    std::string nonce;
    for (int i = 0; i < count; ++i) {
        const size_t at = pairs[i].value.find("nonce=\"");
        if (at != std::string::npos) nonce = pairs[i].value.substr(at + 7, 32);
    }
    for (size_t at = text.find("NONCE"); at != std::string::npos && !nonce.empty(); at = text.find("NONCE", at)) {
        text.replace(at, 5, nonce);
    }
    for (int pass = 0; pass < 2; ++pass) {
        const int result = module->checkAuth(text.c_str(), "127.0.0.1");
        if (result < 0 || result > 4) std::abort();
    }
    const int again = module->reChallenge();
    if (again < 0 || again > 4) std::abort();
    module->destroy();
}

void checkSession(const std::string& text, int type) {
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = type;
    config.RtspSvrConfigOnvifAuthType = (type + 1) % 5;
    config.RtspSvrConfigChannelAuth = type == kAuthBasic;
    publishRtspSvrConfig(config);
    AuthFuzzSession session;
    session.recv_request(text.c_str(), static_cast<int>(text.size()));
    if (session.sent.load() > 1) std::abort();
}

}  // namespace

// Credentials of the known password in front of the bytes, as each path
// takes them.
std::string withModuleSecrets(const std::string& text, int variant) {
    if (variant == 0) return std::string("Basic ") + kBasic + "==" + text;
    return std::string("Digest username=\"admin\", realm=\"Login to FUZZ\", nonce=\"NONCE\", uri=\"rtsp://h/x\", "
                       "response=\"") +
           kResponse + "\", " + text;
}

std::string withSessionSecrets(const std::string& text) {
    return std::string("DESCRIBE rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0&authbasic=") + kBasic +
           "== RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic " + kBasic + "==\r\n" + text;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    StreamSvr::CSvrLog* log = StreamSvr::CSvrLog::instance();
    log->setLevel(StreamSvr::SVR_LOG_NONE);
    log->setHook(StreamSvr::SvrLogHook(&onLogLine));
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) std::abort();
    static qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "FUZZ";
    static qzsim::SimDevice device(spec);
    static qzsim::SimUserManager users("Login to FUZZ");
    users.addUser("admin", "secret", {"Monitor_01", "Replay_01"});
    users.addUser("onvif", "pw", {"Monitor_01"}, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const int mode = data[0] % 3;
    const int type = (data[0] / 3) % 4;
    checkReaders(text);
    const bool ownSecrets = holdsSecrets(text);
    if (mode == 1) {
        checkModules(text, type);
        for (int variant = 0; variant < 2 && !ownSecrets; ++variant) {
            g_leaked = false;
            checkModules(withModuleSecrets(text, variant), type);
            if (g_leaked) std::abort();
        }
    } else if (mode == 2) {
        checkSession(text, type);
        if (!ownSecrets) {
            g_leaked = false;
            checkSession(withSessionSecrets(text), type);
            if (g_leaked) std::abort();
        }
    }
    // Refused logins wait in the client list for the idle sweep; here they
    // go at once.
    if (mode != 0) {
        Ravud::CTestClock clock;
        clock.advanceMillis(301 * 1000);
        Component::CClientInstanceList::instance()->removeIdleClientInstance();
    }
    return 0;
}
