// The simulator behind HTTPS on 127.0.0.1 with a throw-away CA: one call
// makes the CA, a server certificate for 127.0.0.1 and localhost, and starts
// the server. For tests.
#pragma once

#include <string>

#include "openapisim/openapi_simulator.h"
#include "openapisim/test_pki.h"

namespace qzsim {

class HttpsSimulator {
public:
    // false when openssl or the server fails.
    bool start(const std::string& appId, const std::string& appSecret) {
        OpenApiSimulator::Options o;
        o.appId = appId;
        o.appSecret = appSecret;
        sim.setOptions(o);
        std::string cert, key;
        if (!pki.create() || !pki.issueServer("sim", {"IP:127.0.0.1", "DNS:localhost"}, &cert, &key)) return false;
        port = sim.startHttps(cert, key, 0);
        return port > 0;
    }
    const std::string& caFile() const { return pki.caFile(); }

    TestPki pki;
    OpenApiSimulator sim;
    int port = -1;
};

}  // namespace qzsim
