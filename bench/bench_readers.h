// Reading a file through one of our stream parsers in 64 KiB blocks next to
// a GStreamer pipeline and ffmpeg (-c copy -f null) on the same file: best
// of several runs, MB/s and the ratios printed.
#ifndef BENCH_BENCH_READERS_H
#define BENCH_BENCH_READERS_H

#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "streamparser/logic_data.h"
#include "streamparser/stream_parse_base.h"

namespace benchreaders {

constexpr size_t kBlock = 64 * 1024;

struct Counter : Korvex::StreamParser::IFrameCallBack {
    long long video = 0;
    long long audio = 0;
    long long bytes = 0;
    int OnFrame(Korvex::StreamParser::SPFrameInfo* info) override
    {
        (info->frameType == Korvex::StreamParser::SP_FRAME_VIDEO ? video : audio) += 1;
        bytes += info->frameLength;
        return 0;
    }
};

// Our parser on the file: seconds (reading included), and what it delivered.
inline double runOurs(Korvex::StreamParser::IStreamAnalzyer& parser, const std::string& path, Counter* counter)
{
    const auto start = benchutil::Clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    Korvex::StreamParser::CLogicData data;
    data.Init();
    std::vector<uint8_t> buf(kBlock);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        data.Attach(buf.data(), static_cast<int32_t>(n));
        parser.ParseData(&data, counter);
    }
    parser.ParseEnd(&data, counter);
    fclose(f);
    return std::chrono::duration<double>(benchutil::Clock::now() - start).count();
}

struct Result {
    double ours = 1e9, gst = 1e9, ffmpeg = 1e9;
    Counter counted;
};

// A demuxer with its video and audio pads each to a fakesink.
inline std::string TwoPads(const std::string& demux)
{
    return demux + " name=d d. ! queue ! fakesink sync=false d. ! queue ! fakesink sync=false";
}

// gstTail: what follows "filesrc ... !" (empty: no GStreamer run).
template <class Parser>
Result Measure(const std::string& file, const std::string& gstTail, int runs)
{
    Result r;
    const std::string gst = "gst-launch-1.0 -q filesrc location='" + file + "' blocksize=65536 ! " + gstTail +
                            " > /dev/null 2>&1";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + file + "' -map 0 -c copy -f null - > /dev/null 2>&1";
    for (int i = 0; i < runs; ++i) {
        Parser parser;
        Counter counter;
        const double a = runOurs(parser, file, &counter);
        const double g = gstTail.empty() ? -1 : benchutil::timeCommand(gst);
        const double f = benchutil::timeCommand(ffmpeg);
        if (a > 0 && a < r.ours) {
            r.ours = a;
            r.counted = counter;
        }
        if (g > 0 && g < r.gst) r.gst = g;
        if (f > 0 && f < r.ffmpeg) r.ffmpeg = f;
    }
    return r;
}

inline void Print(const char* what, double mb, const Result& r, const char* gstName)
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

}  // namespace benchreaders

#endif
