/*
 * Runs nginx in the foreground on a loopback port, with a configuration written for the test.
 * start() picks a port, writes nginx.conf into a temporary directory, launches the program and
 * probes by connecting until it accepts. A failed probe stops the process and begins again with
 * another port, up to five times. Whether a certificate is given decides between http and https,
 * both in the configuration and in base().
 */
#include "testsupport/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace testsupport {

namespace {

// A port the system just handed out for 127.0.0.1; nginx cannot report the
// one it got for port 0, so it is given this one (and a new one on a clash).
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Port 0 in the zeroed address lets the system choose, and getsockname() reads the choice
    // back. Any failure gives 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string NginxServer::base() const
{
    return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

bool NginxServer::start(const std::filesystem::path& root, const Options& options)
{
    // The fallback covers a PATH without /usr/sbin, where nginx is often installed.
    const std::string nginx = haveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
    if (!haveProgram(nginx) || !m_dir.make("qz_nginx")) return false;
    m_https = !options.certFile.empty();
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        const auto conf = m_dir.path() / "nginx.conf";
        const std::string dir = m_dir.path().string();
        {
            // The inner scope closes the stream, so the whole configuration is on disk before
            // nginx reads it.
            std::ofstream out(conf);
            // With daemon and master process off, the started process is the server itself, so
            // stopping the child stops nginx. The temp paths further down lie in the test's
            // directory, which avoids system directories an ordinary user may not write to.
            out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
                << "error_log stderr warn;\nevents { worker_connections 64; }\nhttp {\n"
                << "  access_log off;\n  default_type application/octet-stream;\n"
                << "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
                << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
                << "  scgi_temp_path " << dir << "/scgi;\n"
                << "  server {\n    listen 127.0.0.1:" << m_port << (m_https ? " ssl" : "") << ";\n"
                << "    root " << root.string() << ";\n";
            if (m_https) {
                out << "    ssl_certificate " << options.certFile << ";\n    ssl_certificate_key " << options.keyFile
                    << ";\n";
            }
            // Paths under /slow/ are sent at slowRate bytes per second; other paths are not
            // throttled by this.
            if (options.slowRate > 0) {
                out << "    location /slow/ { limit_rate " << options.slowRate << "; }\n";
            }
            // serverLines goes unchanged into the server block, so it must be complete nginx
            // directives.
            out << options.serverLines << "\n  }\n}\n";
        }
        if (!m_process.start({nginx, "-p", dir, "-e", "stderr", "-c", conf.string()}, ChildProcess::kStderr)) {
            return false;
        }
        const int port = m_port;
        // Success means that a TCP connection was accepted; no request is sent and no TLS
        // handshake is made.
        if (waitUntil([&] { return accepts(port); }, 20000)) return true;
        // Also needed for the next attempt, because ChildProcess refuses to start while it still
        // has a child.
        m_process.stop();
    }
    return false;
}

}  // namespace testsupport
