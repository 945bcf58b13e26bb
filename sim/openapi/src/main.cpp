// openapi-sim: runs the Open API simulator until standard input closes or a
// SIGINT/SIGTERM arrives, so scripts can use it standalone.
//   openapi-sim [--http-port N] [--https-port N (--cert FILE --key FILE | --throwaway-ca)]
//               [--answers FILE] [--app-id ID] [--app-secret-file FILE] [--no-signature-check]
// Prints "http <port>" and/or "https <port>" once listening; with
// --throwaway-ca it first makes a CA and a certificate for 127.0.0.1 in a
// temporary folder (removed at the end) and prints "ca <file>". The secret is read
// from a file (or QZ_SIM_APP_SECRET) so it never shows in the process list.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "openapisim/openapi_simulator.h"
#include "openapisim/test_pki.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: openapi-sim [--http-port N] [--https-port N (--cert FILE --key FILE | --throwaway-ca)]\n"
                 "                   [--answers FILE]\n"
                 "                   [--app-id ID] [--app-secret-file FILE] [--no-signature-check]\n");
    return 2;
}

bool toPort(const char* s, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!end || *end || v < 0 || v > 65535) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int httpPort = -1, httpsPort = -1;
    std::string cert, key, answers, secretFile;
    bool throwawayCa = false;
    qzsim::OpenApiSimulator::Options options;
    if (const char* s = std::getenv("QZ_SIM_APP_SECRET")) options.appSecret = s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--http-port" && hasValue) {
            if (!toPort(argv[++i], &httpPort)) return usage();
        } else if (a == "--https-port" && hasValue) {
            if (!toPort(argv[++i], &httpsPort)) return usage();
        } else if (a == "--cert" && hasValue) {
            cert = argv[++i];
        } else if (a == "--key" && hasValue) {
            key = argv[++i];
        } else if (a == "--answers" && hasValue) {
            answers = argv[++i];
        } else if (a == "--app-id" && hasValue) {
            options.appId = argv[++i];
        } else if (a == "--app-secret-file" && hasValue) {
            secretFile = argv[++i];
        } else if (a == "--throwaway-ca") {
            throwawayCa = true;
        } else if (a == "--no-signature-check") {
            options.checkSignature = false;
        } else {
            return usage();
        }
    }
    if (httpPort < 0 && httpsPort < 0) httpPort = 0;
    if (throwawayCa && (httpsPort < 0 || !cert.empty() || !key.empty())) return usage();
    if (httpsPort >= 0 && !throwawayCa && (cert.empty() || key.empty())) return usage();
    qzsim::TestPki pki;
    if (throwawayCa) {
        if (!pki.create() || !pki.issueServer("sim", {"IP:127.0.0.1", "DNS:localhost"}, &cert, &key)) {
            std::fprintf(stderr, "openapi-sim: cannot make the throw-away CA (openssl missing?)\n");
            return 1;
        }
        std::printf("ca %s\n", pki.caFile().c_str());
    }
    if (!secretFile.empty()) {
        std::ifstream in(secretFile);
        if (!in || !std::getline(in, options.appSecret)) {
            std::fprintf(stderr, "openapi-sim: cannot read the secret file\n");
            return 1;
        }
    }

    qzsim::OpenApiSimulator sim(options);
    if (!answers.empty() && sim.loadAnswersFile(answers) < 0) {
        std::fprintf(stderr, "openapi-sim: bad answers file %s\n", answers.c_str());
        return 1;
    }
    if (httpPort >= 0) {
        const int port = sim.startHttp(httpPort);
        if (port < 0) {
            std::fprintf(stderr, "openapi-sim: cannot listen on 127.0.0.1:%d\n", httpPort);
            return 1;
        }
        std::printf("http %d\n", port);
    }
    if (httpsPort >= 0) {
        const int port = sim.startHttps(cert, key, httpsPort);
        if (port < 0) {
            std::fprintf(stderr, "openapi-sim: cannot serve https on 127.0.0.1:%d\n", httpsPort);
            return 1;
        }
        std::printf("https %d\n", port);
    }
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!g_stop) {
        pollfd pfd{0, POLLIN, 0};
        const int n = poll(&pfd, 1, 200);
        if (n > 0) {
            char buf[256];
            if (read(0, buf, sizeof(buf)) <= 0) break;  // stdin closed: the parent is gone
        }
    }
    sim.stop();
    return 0;
}
