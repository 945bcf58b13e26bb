// Debian's nginx as a peer: serves a folder on 127.0.0.1 over HTTP or HTTPS
// (with the test's own certificate), with byte ranges, from a configuration
// in a temporary folder; stopped by the test.
#ifndef TESTSUPPORT_NGINX_H
#define TESTSUPPORT_NGINX_H

#include <filesystem>
#include <string>

#include "testsupport/files.h"
#include "testsupport/process.h"

namespace testsupport {

class NginxServer {
public:
    struct Options {
        std::string certFile;  // with keyFile: HTTPS
        std::string keyFile;
        // Files under <root>/slow/ go out at this many bytes per second (0: no limit).
        int slowRate = 0;
        // More lines for the server block, e.g. "location /gone { return 410; }".
        std::string serverLines;
    };

    NginxServer() = default;
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Serves root; false when nginx is missing or does not come up.
    bool start(const std::filesystem::path& root, const Options& options);
    bool start(const std::filesystem::path& root) { return start(root, Options()); }
    void stop() { m_process.stop(); }
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" (https for a server with a certificate).
    std::string base() const;

private:
    ChildProcess m_process;
    TempDir m_dir;
    int m_port = 0;
    bool m_https = false;
};

}  // namespace testsupport

#endif
