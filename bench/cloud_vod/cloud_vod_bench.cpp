// A cloud recording played: 60 s of 720p H.264 in AES-128 HLS (2 s
// segments, made by ffmpeg at run time) served by Debian's nginx on
// 127.0.0.1. Ours: the cloud playback player fetches, decrypts and feeds the
// play library, which decodes every picture at the recording's pace into a
// render sink. Next to it, in the same run, ffmpeg (-an -f null) and
// GStreamer (hlsdemux ! tsdemux ! h264parse ! avdec_h264 ! fakesink) decode
// the video of the same playlist as fast as they can. Printed: the time to
// the first picture (for the peers a run that stops after one picture, so
// their process start is in it) and CPU seconds per minute of video, with the
// ratios peer / ours. Only video is decoded on every side (our play library
// shows a pushed stream's video only). Asserts nothing.
//   cloud_vod_bench [seconds of video]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "bench_hls.h"
#include "cloudplayer/cloud_players.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_listener.h"

using benchutil::Clock;

namespace {

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Listener : public IPlayerListener {
public:
    void onPlayerResult(std::string, int code, int) override
    {
        if (code == 11) fail();
    }
    void onResolutionChanged(std::string, int, int) override {}
    void onFrameLost(std::string) override {}
    void onPlayBegan(std::string) override {}
    void onRecordStop(std::string, int) override {}
    void onReceiveData(std::string, int) override {}
    void onStreamCallback(std::string, const unsigned char*, int) override {}
    void onFileTime(std::string, int, int) override {}
    void onPlayerTime(std::string, long) override {}
    void onNetworkDisconnected(std::string) override {}
    void onBadFile(std::string) override {}
    void onDraw(std::string, HDC) override {}
    void onPlayFinished(std::string) override
    {
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        cv.notify_all();
    }
    void fail()
    {
        std::lock_guard<std::mutex> g(lock);
        failed = true;
        cv.notify_all();
    }
    // false when it failed or took longer than limitSeconds.
    bool wait(int limitSeconds)
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(limitSeconds), [this] { return finished || failed; }) && finished;
    }
    std::mutex lock;
    std::condition_variable cv;
    bool finished = false;
    bool failed = false;
};

struct Window {
    std::atomic<long long> pictures{0};
    std::atomic<long long> firstNs{0};
    Clock::time_point start;
    static void onFrame(const KxRenderFrame*, void* user)
    {
        Window* w = static_cast<Window*>(user);
        if (w->pictures++ == 0) {
            w->firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - w->start).count();
        }
    }
};

struct Side {
    double firstPicture = -1;  // seconds
    double cpu = -1;           // seconds for the whole playlist
};

Side playOurs(const std::string& url, int seconds)
{
    Side side;
    Window window;
    KxRenderSink sink = {&Window::onFrame, nullptr, &window};
    KxRenderSink_Register(&sink);
    Listener listener;
    {
        CCloudPBPlayer player;
        CPlayHandleSet::addPlayHandle(&player);
        CCloudCamera* camera = new CCloudCamera();
        camera->m3uUrl = url;
        camera->needDecrypt = false;
        camera->iProtoType = 1;  // slices named by their own paths
        camera->timeout = 10;
        camera->context = "bench";
        player.setCamera(camera);
        player.setListener(&listener);
        player.attachWindow(&sink);
        player.setState(PLAYER_STATE_PLAYING);
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        window.start = Clock::now();
        if (player.play() == 0 && listener.wait(seconds * 3 + 60)) {
            side.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
            side.firstPicture = window.pictures > 0 ? window.firstNs / 1e9 : -1;
        }
        player.stop();
        player.setListener(nullptr);
        player.detachWindow();
        CPlayHandleSet::removePlayHandle(&player);
    }
    KxRenderSink_Unregister(&sink);
    printf("  ours: %lld pictures shown\n", window.pictures.load());
    return side;
}

// Wall seconds and the CPU of the children of one command; -1 when it failed.
Side runPeer(const std::string& whole, const std::string& first)
{
    Side side;
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    if (benchutil::run(whole)) side.cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
    side.firstPicture = benchutil::timeCommand(first);
    return side;
}

void print(const char* name, const Side& s, int seconds)
{
    printf("  %-9s first picture %6.3f s, %6.2f CPU s per minute of video\n", name, s.firstPicture,
           s.cpu >= 0 ? s.cpu * 60.0 / seconds : -1.0);
}

std::string ratio(double peer, double ours)
{
    if (peer <= 0 || ours <= 0) return "n/a";
    char text[32];
    snprintf(text, sizeof text, "%.2f", peer / ours);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds < 4 || seconds > 3600) {
        fprintf(stderr, "usage: %s [seconds of video, 4..3600]\n", argv[0]);
        return 2;
    }
    benchutil::HlsVod vod(seconds);
    if (!vod.ready()) return 1;
    const std::string url = vod.wholeUrl();
    printf("cloud VOD: %d s of 1280x720 H.264 at 25/s, AES-128 HLS in 2 s segments from nginx on 127.0.0.1\n",
           seconds);
    const Side ours = playOurs(url, seconds);
    const Side ffmpeg = runPeer(
        "ffmpeg -nostdin -v error -i '" + url + "' -map 0:v -an -f null - 2>/dev/null",
        "ffmpeg -nostdin -v error -i '" + url + "' -map 0:v -an -frames:v 1 -f null - 2>/dev/null");
    const std::string pipeline = "souphttpsrc location='" + url + "' ! hlsdemux ! tsdemux ! h264parse ! avdec_h264";
    const Side gst = runPeer("gst-launch-1.0 -q " + pipeline + " ! fakesink sync=false > /dev/null 2>&1",
                             "gst-launch-1.0 -q " + pipeline + " ! identity eos-after=1 ! fakesink > /dev/null 2>&1");
    print("ours", ours, seconds);
    print("ffmpeg", ffmpeg, seconds);
    print("GStreamer", gst, seconds);
    printf("  ratio ffmpeg / ours: first picture %s, CPU %s\n", ratio(ffmpeg.firstPicture, ours.firstPicture).c_str(),
           ratio(ffmpeg.cpu, ours.cpu).c_str());
    printf("  ratio GStreamer / ours: first picture %s, CPU %s\n", ratio(gst.firstPicture, ours.firstPicture).c_str(),
           ratio(gst.cpu, ours.cpu).c_str());
    printf("  (ours plays at the recording's pace; the peers decode as fast as they can, their CPU is the same work)\n");
    return ours.cpu > 0 ? 0 : 1;
}
