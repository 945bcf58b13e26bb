// HLS VOD fetch + decrypt + deliver: a 60 s AES-128 HLS (2 s segments,
// made by ffmpeg at run time) served by Debian's nginx on 127.0.0.1, read by
// our client (bytes to a counting callback), by GStreamer's hlsdemux
// (souphttpsrc ! hlsdemux ! fakesink, which also fetches and decrypts) and by
// ffmpeg (-c copy -f null, which demuxes as well). The ratios compare each
// side's time on the whole playlist less its time on the first segment alone,
// so the peers' process start-up cancels out. Prints seconds and the ratios;
// asserts nothing.
//   hls_vod_bench [seconds of video] [runs]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "bench_hls.h"
#include "hls/hls_client.h"

using benchutil::best;
using benchutil::Clock;
using benchutil::HlsTimes;
using benchutil::timeCommand;
using benchutil::workRatio;

namespace {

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

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    benchutil::HlsVod vod(seconds);
    if (!vod.ready()) return 1;
    HlsTimes ours, gst, ff;
    long long bytes = 0;
    for (int i = 0; i < runs; ++i) {
        for (const bool whole : {false, true}) {
            const std::string url = whole ? vod.wholeUrl() : vod.firstUrl();
            long long got = 0;
            double& o = whole ? ours.whole : ours.first;
            o = best(o, runOurs(url, &got));
            if (whole) bytes = got;
            double& g = whole ? gst.whole : gst.first;
            g = best(g, timeCommand("gst-launch-1.0 -q souphttpsrc location=" + url +
                                    " ! hlsdemux ! fakesink sync=false > /dev/null 2>&1"));
            double& f = whole ? ff.whole : ff.first;
            f = best(f, timeCommand("ffmpeg -nostdin -v error -i " + url + " -map 0 -c copy -f null - > /dev/null 2>&1"));
        }
    }
    printf("HLS VOD, %d s of 720p at 4 Mbit/s, AES-128, 2 s segments, nginx on 127.0.0.1, best of %d runs\n", seconds,
           runs);
    printf("  seconds: whole playlist, first segment alone, the difference\n");
    printf("  ours (fetch + decrypt + deliver): %.3f, %.3f, %.3f; %.1f MB delivered\n", ours.whole, ours.first,
           ours.work(), bytes / 1e6);
    printf("  gst souphttpsrc ! hlsdemux ! fakesink: %.3f, %.3f, %.3f  -> ours/gst %s\n", gst.whole, gst.first,
           gst.work(), workRatio(ours, gst).c_str());
    printf("  ffmpeg -c copy -f null (demuxes too): %.3f, %.3f, %.3f  -> ours/ffmpeg %s\n", ff.whole, ff.first,
           ff.work(), workRatio(ours, ff).c_str());
    return ours.whole > 0 ? 0 : 1;
}
