// Cloud-record download to MP4: a 60 s AES-128 HLS (2 s segments, made by
// ffmpeg at run time) served by Debian's nginx on 127.0.0.1, downloaded by
// our download manager (fetch, decrypt, convert to MP4), by
// `ffmpeg -i <playlist> -c copy out.mp4` and by GStreamer (souphttpsrc !
// hlsdemux ! tsdemux ! parsers ! mp4mux ! filesink), each into an MP4 file
// that ffprobe reads back. Each side also downloads a playlist of the first
// segment alone; the ratios compare the full time less that one, so the
// peers' process start-up (and every side's set-up) cancels out. Prints
// seconds and the ratios; asserts nothing.
//   download_vod_bench [seconds of video] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "bench_util.h"
#include "download/download_manager.h"

using benchutil::Clock;
using benchutil::run;
using benchutil::timeCommand;

namespace {

int freePort()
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

class Ends : public IDownloadListener {
public:
    void onDownloadReceiveData(int, int) override {}
    void onDownloadState(int, int code, int) override
    {
        if (code != 0 && code != 2) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = code;
        m_cv.notify_all();
    }
    int wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_end >= 0; });
        const int end = m_end;
        m_end = -1;
        return end;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_end = -1;
};

// Seconds from the start to the finished file; -1 on failure.
double runOurs(Ends& ends, const std::string& url, const std::string& out)
{
    const auto start = Clock::now();
    if (!CDownloadManager::instance()->startDownload(1, out, url, "", 1, false, "", 1, 30, "", "")) return -1;
    const int end = ends.wait();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return end == 2 ? s : -1;
}

double best(double a, double b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

std::string frames(const std::string& file)
{
    const std::string cmd = "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets "
                            "-of csv=p=0 '" + file + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[64] = {0};
    if (p == nullptr) return "?";
    if (fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    pclose(p);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s.empty() ? "unreadable" : s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/download_vod_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    run("mkdir -p '" + dir + "/hls'");
    {
        std::ofstream key(dir + "/hls/key.bin", std::ios::binary);
        for (int i = 0; i < 16; ++i) key.put(static_cast<char>(i * 29 + 3));
        std::ofstream info(dir + "/keyinfo");
        info << "key.bin\n" << dir << "/hls/key.bin\n";
    }
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine -t " +
             std::to_string(seconds) + " -c:v libx264 -preset ultrafast -b:v 4M -g 50 -c:a aac -f hls -hls_time 2 "
             "-hls_list_size 0 -hls_key_info_file '" + dir + "/keyinfo' -hls_segment_filename '" + dir +
             "/hls/seg%03d.ts' '" + dir + "/hls/index.m3u8'")) {
        fprintf(stderr, "could not make the HLS\n");
        return 1;
    }
    const int port = freePort();
    {
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon on;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
             << "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " << dir
             << "/b;\n proxy_temp_path " << dir << "/p;\n fastcgi_temp_path " << dir << "/f;\n uwsgi_temp_path " << dir
             << "/u;\n scgi_temp_path " << dir << "/s;\n server { listen 127.0.0.1:" << port << "; root " << dir
             << "; }\n}\n";
    }
    if (!run("nginx -p '" + dir + "' -e '" + dir + "/error.log' -c '" + dir + "/nginx.conf'")) {
        fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    {
        // The same playlist cut after its first segment.
        std::ifstream full(dir + "/hls/index.m3u8");
        std::ofstream one(dir + "/hls/one.m3u8");
        std::string line;
        while (std::getline(full, line)) {
            one << line << "\n";
            if (!line.empty() && line[0] != '#') break;
        }
        one << "#EXT-X-ENDLIST\n";
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/hls/";
    run("cat '" + dir + "'/hls/* > /dev/null");
    Ends ends;
    CDownloadManager::instance()->setListener(&ends);
    struct Times {
        double full = -1, one = -1;
        double work() const { return full > 0 && one > 0 ? full - one : -1; }
    };
    Times ours, gst, ff;
    const std::string oursOut = dir + "/ours.mp4", ffOut = dir + "/ffmpeg.mp4", gstOut = dir + "/gst.mp4";
    for (int i = 0; i < runs; ++i) {
        for (const char* name : {"one.m3u8", "index.m3u8"}) {
            const bool whole = std::string(name) == "index.m3u8";
            const std::string url = base + name;
            run("rm -f '" + oursOut + "' '" + ffOut + "' '" + gstOut + "'");
            double& o = whole ? ours.full : ours.one;
            double& f = whole ? ff.full : ff.one;
            double& g = whole ? gst.full : gst.one;
            o = best(o, runOurs(ends, url, oursOut));
            f = best(f, timeCommand("ffmpeg -nostdin -v error -y -i " + url + " -map 0 -c copy '" + ffOut +
                                    "' > /dev/null 2>&1"));
            g = best(g, timeCommand("gst-launch-1.0 -q -e souphttpsrc location=" + url +
                                    " ! hlsdemux ! tsdemux name=d d. ! queue ! h264parse ! mp4mux name=m ! filesink "
                                    "location='" + gstOut + "' d. ! queue ! aacparse ! m. > /dev/null 2>&1"));
        }
    }
    CDownloadManager::instance()->waitReleased();
    std::ifstream pidFile(dir + "/nginx.pid");
    int pid = 0;
    if (pidFile >> pid && pid > 0) kill(pid, SIGTERM);
    printf("Cloud-record download to MP4: %d s of 720p at 4 Mbit/s, AES-128, 2 s segments, nginx on 127.0.0.1, "
           "best of %d runs\n", seconds, runs);
    printf("  seconds: whole playlist, first segment alone, the difference\n");
    printf("  ours (fetch + decrypt + MP4): %.3f, %.3f, %.3f; %s pictures\n", ours.full, ours.one, ours.work(),
           frames(oursOut).c_str());
    printf("  ffmpeg -i <playlist> -c copy out.mp4: %.3f, %.3f, %.3f; %s pictures  -> ours/ffmpeg %.2f\n", ff.full,
           ff.one, ff.work(), frames(ffOut).c_str(),
           ff.work() > 0 && ours.work() > 0 ? ours.work() / ff.work() : -1.0);
    printf("  gst hlsdemux ! tsdemux ! mp4mux: %.3f, %.3f, %.3f; %s pictures  -> ours/gst %.2f\n", gst.full, gst.one,
           gst.work(), frames(gstOut).c_str(), gst.work() > 0 && ours.work() > 0 ? ours.work() / gst.work() : -1.0);
    run("rm -rf '" + dir + "'");
    return ours.full > 0 ? 0 : 1;
}
