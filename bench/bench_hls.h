// An AES-128 HLS recording made by ffmpeg at run time and served by Debian's
// nginx on 127.0.0.1, for the benchmarks that fetch it. Besides the whole
// playlist it serves one cut after its first segment: a side's time on that
// one holds its start-up (a peer's process start, our set-up), so the
// difference of the two compares the same work on every side.
#ifndef QZ_BENCH_HLS_H
#define QZ_BENCH_HLS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bench_util.h"

namespace benchutil {

// A loopback TCP port free at the time of asking, or 0.
inline int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// The smaller of two times, where -1 is a failed run.
inline double best(double a, double b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Best times of one side on the whole playlist and on its first segment.
struct HlsTimes {
    double whole = -1, first = -1;
    double work() const { return whole > 0 && first > 0 ? whole - first : -1; }
};

// "ours/<peer> r" of the work, or "n/a" when a side failed.
inline std::string workRatio(const HlsTimes& ours, const HlsTimes& peer)
{
    if (ours.work() <= 0 || peer.work() <= 0) return "n/a";
    char text[32];
    snprintf(text, sizeof text, "%.2f", ours.work() / peer.work());
    return text;
}

class HlsVod {
public:
    // seconds of 720p at 4 Mbit/s with sound, in 2 s segments.
    explicit HlsVod(int seconds)
    {
        char tmpl[] = "/tmp/qz_bench_hls_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        m_dir = tmpl;
        run("mkdir -p '" + m_dir + "/hls'");
        {
            std::ofstream key(m_dir + "/hls/key.bin", std::ios::binary);
            for (int i = 0; i < 16; ++i) key.put(static_cast<char>(i * 29 + 3));
            std::ofstream info(m_dir + "/keyinfo");
            info << "key.bin\n" << m_dir << "/hls/key.bin\n";
        }
        if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t " +
                 std::to_string(seconds) + " -c:v libx264 -preset ultrafast -b:v 4M -g 50 -c:a aac -f hls -hls_time 2 "
                 "-hls_list_size 0 -hls_key_info_file '" + m_dir + "/keyinfo' -hls_segment_filename '" + m_dir +
                 "/hls/seg%03d.ts' '" + m_dir + "/hls/index.m3u8'")) {
            fprintf(stderr, "could not make the HLS\n");
            return;
        }
        {
            std::ifstream whole(m_dir + "/hls/index.m3u8");
            std::ofstream first(m_dir + "/hls/first.m3u8");
            std::string line;
            while (std::getline(whole, line)) {
                first << line << "\n";
                if (!line.empty() && line[0] != '#') break;
            }
            first << "#EXT-X-ENDLIST\n";
        }
        const int port = freeLoopbackPort();
        {
            std::ofstream conf(m_dir + "/nginx.conf");
            conf << "daemon on;\nmaster_process off;\npid " << m_dir << "/nginx.pid;\nerror_log " << m_dir
                 << "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " << m_dir
                 << "/b;\n proxy_temp_path " << m_dir << "/p;\n fastcgi_temp_path " << m_dir
                 << "/f;\n uwsgi_temp_path " << m_dir << "/u;\n scgi_temp_path " << m_dir
                 << "/s;\n server { listen 127.0.0.1:" << port << "; root " << m_dir << "; }\n}\n";
        }
        if (port == 0 || !run("nginx -p '" + m_dir + "' -e '" + m_dir + "/error.log' -c '" + m_dir + "/nginx.conf'")) {
            fprintf(stderr, "nginx did not start\n");
            return;
        }
        m_base = "http://127.0.0.1:" + std::to_string(port) + "/hls/";
        // Into the page cache before anyone is timed.
        run("cat '" + m_dir + "'/hls/* > /dev/null");
    }
    ~HlsVod()
    {
        std::ifstream pidFile(m_dir + "/nginx.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) kill(pid, SIGTERM);
        if (!m_dir.empty()) run("rm -rf '" + m_dir + "'");
    }
    HlsVod(const HlsVod&) = delete;
    HlsVod& operator=(const HlsVod&) = delete;

    bool ready() const { return !m_base.empty(); }
    const std::string& dir() const { return m_dir; }
    std::string wholeUrl() const { return m_base + "index.m3u8"; }
    std::string firstUrl() const { return m_base + "first.m3u8"; }

private:
    std::string m_dir;
    std::string m_base;
};

}  // namespace benchutil

#endif
