// HLS VOD fetch + decrypt + deliver: a 60 s AES-128 HLS (2 s segments,
// made by ffmpeg at run time) served by Debian's nginx on 127.0.0.1, read by
// our client (bytes to a counting callback), by GStreamer's hlsdemux
// (souphttpsrc ! hlsdemux ! fakesink, which also fetches and decrypts) and by
// ffmpeg (-c copy -f null, which demuxes as well). Prints seconds and the
// ratios; asserts nothing.
//   hls_vod_bench [seconds of video] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "bench_util.h"
#include "hls/hls_client.h"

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

struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    long long bytes = 0;
    int end = -1;
    static int onData(const char*, int length, void* user)
    {
        static_cast<Sink*>(user)->bytes += length;  // the worker thread only
        return 0;
    }
    static void onMessage(int code, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        if (code != QZHLS::HLS_MSG_DONE && code != QZHLS::HLS_MSG_FAILED) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        s->end = code;
        s->cv.notify_all();
    }
};

void quiet(unsigned int, const char*) {}

// Seconds from download to the end message; -1 on failure.
double runOurs(const std::string& url, long long* bytes)
{
    Sink sink;
    QZHLS::HLSParam p;
    p.url = url.c_str();
    p.user = &sink;
    p.dataCallback = &Sink::onData;
    p.messageCallback = &Sink::onMessage;
    p.logCallback = quiet;
    QZHLS::CHLSClient* client = QZHLS::hls_client_create();
    const auto start = Clock::now();
    if (!QZHLS::hls_client_set_param(client, &p) || !QZHLS::hls_client_download(client, 0)) return -1;
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        sink.cv.wait(lock, [&] { return sink.end >= 0; });
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    QZHLS::hls_client_stop_download(client);
    QZHLS::hls_client_destroy(client);
    *bytes = sink.bytes;
    return sink.end == QZHLS::HLS_MSG_DONE ? s : -1;
}

double best(double a, double b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/hls_vod_bench_XXXXXX";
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
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hls/index.m3u8";
    run("cat '" + dir + "'/hls/* > /dev/null");
    double ours = -1, gst = -1, ff = -1;
    long long bytes = 0;
    for (int i = 0; i < runs; ++i) {
        ours = best(ours, runOurs(url, &bytes));
        gst = best(gst, timeCommand("gst-launch-1.0 -q souphttpsrc location=" + url + " ! hlsdemux ! fakesink sync=false"
                                    " > /dev/null 2>&1"));
        ff = best(ff, timeCommand("ffmpeg -nostdin -v error -i " + url + " -map 0 -c copy -f null - > /dev/null 2>&1"));
    }
    std::ifstream pidFile(dir + "/nginx.pid");
    int pid = 0;
    if (pidFile >> pid && pid > 0) kill(pid, SIGTERM);
    printf("HLS VOD, %d s of 720p at 4 Mbit/s, AES-128, 2 s segments, nginx on 127.0.0.1, best of %d runs\n", seconds,
           runs);
    printf("  ours (fetch + decrypt + deliver): %.3f s, %.1f MB delivered\n", ours, bytes / 1e6);
    printf("  gst souphttpsrc ! hlsdemux ! fakesink: %.3f s  -> ours/gst %.2f\n", gst,
           gst > 0 && ours > 0 ? ours / gst : -1.0);
    printf("  ffmpeg -c copy -f null (demuxes too): %.3f s  -> ours/ffmpeg %.2f\n", ff,
           ff > 0 && ours > 0 ? ours / ff : -1.0);
    run("rm -rf '" + dir + "'");
    return ours > 0 ? 0 : 1;
}
