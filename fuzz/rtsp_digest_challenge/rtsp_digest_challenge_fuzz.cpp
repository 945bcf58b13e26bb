#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../svr_quiet_log.h"
#include "streamapp_session/rtsp_client_auth.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

// First byte: method index and whether the client nonce is fixed; the rest:
// a challenge, also read as a whole 401 reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string picked;
    CRtspClientAuth::pickChallenge(text.c_str(), picked);
    if (picked.size() > text.size()) std::abort();

    CRtspClientAuth auth;
    auth.username = "user";
    auth.password = "password";
    auth.uri = (data[0] & 0x10) != 0 ? "" : "rtsp://127.0.0.1/x";
    auth.setMethod(data[0] & 0x0f);
    if ((data[0] & 0x20) != 0) auth.setFixedClientNonce("0a4f113b");
    for (const std::string& challenge : {text, picked}) {
        auth.setChallenge(challenge);
        std::string value;
        if (auth.getAuthorization(value)) {
            if (auth.scheme() == CRtspClientAuth::schemeOther) std::abort();
            if (value.compare(0, 6, "Basic ") != 0 && value.compare(0, 7, "Digest ") != 0) std::abort();
        }
    }
    return 0;
}
