// Indexing and reading every frame of an MP4 file of 160 MB or more (720p
// H.264 with AAC, made by ffmpeg at run time in a temporary folder): our
// MP4 reader (every frame read from the file and delivered), GStreamer's
// qtdemux (both streams to fakesinks) and ffmpeg (-c copy -f null). Prints
// MB/s and the ratios; asserts nothing.
//   mp4_reader_bench [minimum MB] [runs]
//   mp4_reader_bench --only FILE.mp4   (ours alone, e.g. under a profiler)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "bench_util.h"
#include "streamparser/mp4_file.h"

using namespace Korvex::StreamParser;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::makeLoopedTs;
using benchutil::run;
using benchutil::timeCommand;

struct Counter : IIndexCallBack {
    long long video = 0;
    long long audio = 0;
    long long bytes = 0;
    int32_t OnIndex(SPIndexInfo*, SPFrameInfo* frame) override
    {
        (frame->frameType == SP_FRAME_VIDEO ? video : audio) += 1;
        bytes += frame->frame != nullptr ? frame->frameLength : 0;
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
};

double runOurs(const std::string& path, Counter* counter)
{
    const auto start = Clock::now();
    CMP4File reader;
    if (reader.ParseFile(CreateFileManipulate(path.c_str(), 0), counter) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--only") {
        Counter counter;
        const double seconds = runOurs(argv[2], &counter);
        printf("%.1f MB/s, %lld video + %lld audio frames\n", fileSize(argv[2]) / 1e6 / seconds, counter.video,
               counter.audio);
        return 0;
    }
    const long long minMb = argc > 1 ? atoll(argv[1]) : 160;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/mp4_reader_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string ts = dir + "/big.ts";
    const std::string mp4 = dir + "/big.mp4";
    if (!makeLoopedTs(dir, minMb, ts) ||
        !run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c copy -f mp4 '" + mp4 + "'")) {
        fprintf(stderr, "could not make the MP4 file\n");
        return 1;
    }
    run("rm -f '" + ts + "' && cat '" + mp4 + "' > /dev/null");
    const double mb = fileSize(mp4) / 1e6;
    const std::string gst = "gst-launch-1.0 -q filesrc location='" + mp4 +
                            "' ! qtdemux name=d d. ! queue ! fakesink sync=false d. ! queue ! fakesink sync=false "
                            "> /dev/null 2>&1";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + mp4 + "' -map 0 -c copy -f null - > /dev/null 2>&1";
    double ours = 1e9, g = 1e9, f = 1e9;
    Counter counted;
    for (int i = 0; i < runs; ++i) {
        Counter counter;
        const double a = runOurs(mp4, &counter);
        const double gs = timeCommand(gst);
        const double fs = timeCommand(ffmpeg);
        if (a > 0 && a < ours) {
            ours = a;
            counted = counter;
        }
        if (gs > 0 && gs < g) g = gs;
        if (fs > 0 && fs < f) f = fs;
    }
    printf("MP4 of %.1f MB (720p H.264 about 8 Mbit/s with AAC), best of %d runs, file in the page cache\n\n", mb,
           runs);
    printf("%-36s %10.1f MB/s  %lld video + %lld audio frames, %lld bytes delivered\n", "CMP4File", mb / ours,
           counted.video, counted.audio, counted.bytes);
    if (g < 1e9) {
        printf("%-36s %10.1f MB/s\n", "GStreamer qtdemux", mb / g);
    }
    if (f < 1e9) {
        printf("%-36s %10.1f MB/s\n", "ffmpeg -c copy -f null", mb / f);
    }
    printf("ratio ours / GStreamer: %.2f   ours / ffmpeg: %.2f\n", g < 1e9 ? g / ours : 0.0, f < 1e9 ? f / ours : 0.0);
    run("rm -rf '" + dir + "'");
    return 0;
}
