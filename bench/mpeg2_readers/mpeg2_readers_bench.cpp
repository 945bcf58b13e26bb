// TS and PS reading throughput of the stream parser: a transport stream of
// 100 MB or more (720p H.264 with AAC, made by ffmpeg at run time in a
// temporary folder) and the same video with MP2 audio as a program stream,
// read from the file in 64 KiB blocks by our parsers (every frame delivered
// and counted), by GStreamer's tsdemux and mpegpsdemux (both streams to
// fakesinks) and by ffmpeg (-c copy -f null). Prints MB/s and the ratios;
// asserts nothing.
//   mpeg2_readers_bench [minimum MB] [runs]
//   mpeg2_readers_bench --only FILE.ts|FILE.mpg   (ours alone, e.g. under a profiler)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "streamparser/logic_data.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::makeLoopedTs;
using benchutil::run;
using benchutil::timeCommand;

constexpr size_t kBlock = 64 * 1024;

struct Counter : IFrameCallBack {
    long long video = 0;
    long long audio = 0;
    long long bytes = 0;
    int OnFrame(SPFrameInfo* info) override
    {
        (info->frameType == SP_FRAME_VIDEO ? video : audio) += 1;
        bytes += info->frameLength;
        return 0;
    }
};

// Our parser on the file: seconds (reading included), and what it delivered.
double runOurs(IStreamAnalzyer& parser, const std::string& path, Counter* counter)
{
    const auto start = Clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    CLogicData data;
    data.Init();
    std::vector<uint8_t> buf(kBlock);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        data.Attach(buf.data(), static_cast<int32_t>(n));
        parser.ParseData(&data, counter);
    }
    parser.ParseEnd(&data, counter);
    fclose(f);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
    double ours = 1e9, gst = 1e9, ffmpeg = 1e9;
    Counter counted;
};

template <class Parser>
Result Measure(const std::string& file, const std::string& gstDemux, int runs)
{
    Result r;
    const std::string gst = "gst-launch-1.0 -q filesrc location='" + file + "' blocksize=65536 ! " + gstDemux +
                            " name=d d. ! queue ! fakesink sync=false d. ! queue ! fakesink sync=false > /dev/null 2>&1";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + file + "' -map 0 -c copy -f null - > /dev/null 2>&1";
    for (int i = 0; i < runs; ++i) {
        Parser parser;
        Counter counter;
        const double a = runOurs(parser, file, &counter);
        const double g = timeCommand(gst);
        const double f = timeCommand(ffmpeg);
        if (a > 0 && a < r.ours) {
            r.ours = a;
            r.counted = counter;
        }
        if (g > 0 && g < r.gst) r.gst = g;
        if (f > 0 && f < r.ffmpeg) r.ffmpeg = f;
    }
    return r;
}

void Print(const char* what, double mb, const Result& r, const char* gstName)
{
    printf("%-36s %10.1f MB/s  %lld video + %lld audio frames\n", what, mb / r.ours, r.counted.video,
           r.counted.audio);
    if (r.gst < 1e9) {
        printf("%-36s %10.1f MB/s\n", gstName, mb / r.gst);
    }
    if (r.ffmpeg < 1e9) {
        printf("%-36s %10.1f MB/s\n", "ffmpeg -c copy -f null", mb / r.ffmpeg);
    }
    printf("ratio ours / GStreamer: %.2f   ours / ffmpeg: %.2f\n\n", r.gst < 1e9 ? r.gst / r.ours : 0.0,
           r.ffmpeg < 1e9 ? r.ffmpeg / r.ours : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--only") {
        const std::string file = argv[2];
        const bool ts = file.size() > 3 && file.compare(file.size() - 3, 3, ".ts") == 0;
        std::unique_ptr<IStreamAnalzyer> parser(ts ? static_cast<IStreamAnalzyer*>(new CTSStream)
                                                   : static_cast<IStreamAnalzyer*>(new CPSStream));
        Counter counter;
        const double seconds = runOurs(*parser, file, &counter);
        printf("%.1f MB/s, %lld video + %lld audio frames\n", fileSize(file) / 1e6 / seconds, counter.video,
               counter.audio);
        return 0;
    }
    const long long minMb = argc > 1 ? atoll(argv[1]) : 100;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/mpeg2_readers_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string ts = dir + "/big.ts";
    const std::string ps = dir + "/big.mpg";
    if (!makeLoopedTs(dir, minMb, ts)) {
        return 1;
    }
    if (!run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c:v copy -c:a mp2 -f vob '" + ps + "'")) {
        fprintf(stderr, "could not make the program stream\n");
        return 1;
    }
    run("cat '" + ts + "' '" + ps + "' > /dev/null");
    const double tsMb = fileSize(ts) / 1e6;
    const double psMb = fileSize(ps) / 1e6;
    printf("TS of %.1f MB and PS of %.1f MB (720p H.264 about 8 Mbit/s), 64 KiB blocks, best of %d runs, files in "
           "the page cache\n\n",
           tsMb, psMb, runs);
    Print("CTSStream", tsMb, Measure<CTSStream>(ts, "tsdemux", runs), "GStreamer tsdemux");
    Print("CPSStream", psMb, Measure<CPSStream>(ps, "mpegpsdemux", runs), "GStreamer mpegpsdemux");
    run("rm -rf '" + dir + "'");
    return 0;
}
