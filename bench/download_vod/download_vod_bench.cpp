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
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "bench_hls.h"
#include "download/download_manager.h"

using benchutil::best;
using benchutil::Clock;
using benchutil::HlsTimes;
using benchutil::run;
using benchutil::timeCommand;
using benchutil::workRatio;

namespace {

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
    benchutil::HlsVod vod(seconds);
    if (!vod.ready()) return 1;
    Ends ends;
    CDownloadManager::instance()->setListener(&ends);
    HlsTimes ours, gst, ff;
    const std::string dir = vod.dir();
    const std::string oursOut = dir + "/ours.mp4", ffOut = dir + "/ffmpeg.mp4", gstOut = dir + "/gst.mp4";
    for (int i = 0; i < runs; ++i) {
        // The whole playlist last, so the files read back below are its.
        for (const bool whole : {false, true}) {
            const std::string url = whole ? vod.wholeUrl() : vod.firstUrl();
            run("rm -f '" + oursOut + "' '" + ffOut + "' '" + gstOut + "'");
            double& o = whole ? ours.whole : ours.first;
            double& f = whole ? ff.whole : ff.first;
            double& g = whole ? gst.whole : gst.first;
            o = best(o, runOurs(ends, url, oursOut));
            f = best(f, timeCommand("ffmpeg -nostdin -v error -y -i " + url + " -map 0 -c copy '" + ffOut +
                                    "' > /dev/null 2>&1"));
            g = best(g, timeCommand("gst-launch-1.0 -q -e souphttpsrc location=" + url +
                                    " ! hlsdemux ! tsdemux name=d d. ! queue ! h264parse ! mp4mux name=m ! filesink "
                                    "location='" + gstOut + "' d. ! queue ! aacparse ! m. > /dev/null 2>&1"));
        }
    }
    CDownloadManager::instance()->waitReleased();
    printf("Cloud-record download to MP4: %d s of 720p at 4 Mbit/s, AES-128, 2 s segments, nginx on 127.0.0.1, "
           "best of %d runs\n", seconds, runs);
    printf("  seconds: whole playlist, first segment alone, the difference\n");
    printf("  ours (fetch + decrypt + MP4): %.3f, %.3f, %.3f; %s pictures\n", ours.whole, ours.first, ours.work(),
           frames(oursOut).c_str());
    printf("  ffmpeg -i <playlist> -c copy out.mp4: %.3f, %.3f, %.3f; %s pictures  -> ours/ffmpeg %s\n", ff.whole,
           ff.first, ff.work(), frames(ffOut).c_str(), workRatio(ours, ff).c_str());
    printf("  gst hlsdemux ! tsdemux ! mp4mux: %.3f, %.3f, %.3f; %s pictures  -> ours/gst %s\n", gst.whole,
           gst.first, gst.work(), frames(gstOut).c_str(), workRatio(ours, gst).c_str());
    return ours.whole > 0 ? 0 : 1;
}
