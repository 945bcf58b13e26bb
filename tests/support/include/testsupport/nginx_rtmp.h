// Debian's nginx with its RTMP module as an ingest peer: one application
// that takes published streams and records each into <folder>/<stream>.flv.
// One process, no daemon, from a configuration in the test's folder; stopped
// by the test (or its end).
#ifndef TESTSUPPORT_NGINX_RTMP_H
#define TESTSUPPORT_NGINX_RTMP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/process.h"

namespace testsupport {

class NginxRtmp {
public:
    static constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

    static bool available() { return haveProgram("nginx") && std::filesystem::exists(kModule); }

    ~NginxRtmp() { stop(); }

    // Listens on 127.0.0.1:port with application app; recordings go to
    // dir/rec. false when nginx does not start.
    bool start(const std::filesystem::path& dir, int port, const std::string& app)
    {
        std::filesystem::create_directories(dir / "rec");
        const std::filesystem::path conf = dir / "nginx-rtmp.conf";
        {
            std::ofstream out(conf);
            out << "load_module " << kModule << ";\n"
                << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
                << ";\nerror_log stderr warn;\nevents { worker_connections 64; }\n"
                << "rtmp {\n  server {\n    listen 127.0.0.1:" << port << ";\n"
                << "    application " << app << " {\n      live on;\n      record all;\n"
                << "      record_path " << (dir / "rec").string() << ";\n      record_unique off;\n    }\n  }\n}\n";
        }
        return m_process.start({"nginx", "-p", dir.string(), "-e", "stderr", "-c", conf.string()},
                               ChildProcess::kInherit);
    }
    void stop() { m_process.stop(); }
    bool running() const { return m_process.running(); }

private:
    ChildProcess m_process;
};

}  // namespace testsupport

#endif
