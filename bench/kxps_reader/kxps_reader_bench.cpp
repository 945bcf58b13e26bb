// Program-stream reading throughput of the KXPS pack parser: a program
// stream of 100 MB or more (720p H.264 with MP2 audio, made by ffmpeg at
// run time in a temporary folder, video as PES id E0) read from the file in 64 KiB blocks by
// CKXPSStream (one frame per pack, payloads gathered and copied), by
// GStreamer's mpegpsdemux (both streams to fakesinks) and by ffmpeg (-c copy
// -f null). Prints MB/s and the ratios; asserts nothing.
//   kxps_reader_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_readers.h"
#include "bench_util.h"
#include "streamparser/kxps_stream.h"

using namespace Korvex::StreamParser;

namespace {

// ffmpeg gives H.264 the PES id E2; the maker's flavour carries video as E0.
// 00 00 01 E2 never occurs inside H.264 data (its forbidden bit is set), so
// every one is a PES head.
bool VideoAsE0(const std::string& path)
{
    std::vector<char> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && static_cast<uint8_t>(bytes[i + 3]) == 0xE2) {
            bytes[i + 3] = static_cast<char>(0xE0);
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv)
{
    const long long minMb = argc > 1 ? atoll(argv[1]) : 100;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/kxps_reader_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string ts = dir + "/big.ts";
    const std::string ps = dir + "/big.mpg";
    if (!benchutil::makeLoopedTs(dir, minMb, ts)) {
        return 1;
    }
    if (!benchutil::run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c:v copy -c:a mp2 -f vob '" + ps + "'")) {
        fprintf(stderr, "could not make the program stream\n");
        return 1;
    }
    if (!VideoAsE0(ps)) {
        fprintf(stderr, "could not rewrite the program stream\n");
        return 1;
    }
    benchutil::run("rm -f '" + ts + "'; cat '" + ps + "' > /dev/null");
    const double psMb = benchutil::fileSize(ps) / 1e6;
    printf("PS of %.1f MB (720p H.264 about 8 Mbit/s, MP2), 64 KiB blocks, best of %d runs, file in the page "
           "cache\n\n",
           psMb, runs);
    benchreaders::Print("CKXPSStream", psMb,
                        benchreaders::Measure<CKXPSStream>(ps, benchreaders::TwoPads("mpegpsdemux"), runs),
                        "GStreamer mpegpsdemux");
    benchutil::run("rm -rf '" + dir + "'");
    return 0;
}
