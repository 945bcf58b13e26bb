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

#include "bench_readers.h"
#include "bench_util.h"
#include "streamparser/logic_data.h"
#include "streamparser/mpeg2_stream.h"

using namespace Korvex::StreamParser;

namespace {

using benchreaders::Counter;
using benchreaders::Measure;
using benchreaders::Print;
using benchreaders::runOurs;
using benchreaders::TwoPads;
using benchutil::fileSize;
using benchutil::makeLoopedTs;
using benchutil::run;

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
    Print("CTSStream", tsMb, Measure<CTSStream>(ts, TwoPads("tsdemux"), runs), "GStreamer tsdemux");
    Print("CPSStream", psMb, Measure<CPSStream>(ps, TwoPads("mpegpsdemux"), runs), "GStreamer mpegpsdemux");
    run("rm -rf '" + dir + "'");
    return 0;
}
