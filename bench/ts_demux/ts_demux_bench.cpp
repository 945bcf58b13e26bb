// TS demultiplexing throughput: a transport stream of 100 MB or more (720p
// H.264 with AAC, made by ffmpeg at run time in a temporary folder) read from
// the file by our TS-to-frame decoder (one 188-byte input frame per packet,
// as the stream road hands them over, and the assembler alone on the read
// buffer), by GStreamer's tsdemux (filesrc ! tsdemux ! fakesink) and by
// ffmpeg (-c copy -f null). Prints MB/s and the ratios; asserts nothing.
//   ts_demux_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamdec_ts.h"
#include "streamsvr_streamparser/ts2frame.h"

using namespace Korvex::StreamSvr;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::makeLoopedTs;
using benchutil::run;
using benchutil::timeCommand;

const size_t kRead = 188 * 348;  // whole packets per read, about what filesrc reads

// Our decoder on the file: seconds, and the frames it handed out.
double runDecoder(const std::string& path, long long* frames)
{
    const auto start = Clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    CStreamDecTs dec(PACKET_TYPE_TS, PACKET_TYPE_RAW_FRAME);
    std::vector<uint8_t> buf(kRead);
    long long count = 0;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) >= 188) {
        for (size_t at = 0; at + 188 <= n; at += 188) {
            CMediaFrame in(188, MEDIA_MEMORY_PACKET);
            in.putBuffer(buf.data() + at, 188);
            if (dec.Input(in) == STREAM_PARSER_INPUT_READY) {
                CMediaFrame out;
                dec.Output(out);
                count += out.valid() ? 1 : 0;
            }
        }
    }
    fclose(f);
    *frames = count;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The assembler alone on the read buffer, each frame copied out.
double runAssembler(const std::string& path, long long* frames)
{
    const auto start = Clock::now();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return -1;
    }
    CTs2Frame ts;
    std::vector<uint8_t> buf(kRead);
    std::vector<uint8_t> frame(CTs2Frame::FRAME_CAPACITY);
    long long count = 0;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) >= 188) {
        for (size_t at = 0; at + 188 <= n; at += 188) {
            if (ts.inputPacket(buf.data() + at, 188, 0) == CTs2Frame::TS_INPUT_BEFORE) {
                count += ts.copyFrame(frame.data(), static_cast<int>(frame.size())) > 0 ? 1 : 0;
                ts.clearFrame();
                ts.inputPacket(buf.data() + at, 188, 0);
            }
        }
    }
    fclose(f);
    *frames = count;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long long minMb = argc > 1 ? atoll(argv[1]) : 100;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    CSvrLog::instance()->setConsoleOutput(false);
    CSvrLog::instance()->setDebuggerOutput(false);
    char tmpl[] = "/tmp/ts_demux_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string big = dir + "/big.ts";
    if (!makeLoopedTs(dir, minMb, big)) {
        return 1;
    }
    const double mb = fileSize(big) / 1e6;
    printf("TS of %.1f MB (720p H.264 about 8 Mbit/s with AAC), best of %d runs, file in the page cache\n", mb, runs);
    run("cat '" + big + "' > /dev/null");

    const std::string gst = "gst-launch-1.0 -q filesrc location='" + big +
                            "' blocksize=65536 ! tsdemux ! fakesink sync=false > /dev/null 2>&1";
    const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + big + "' -map 0 -c copy -f null - > /dev/null 2>&1";
    double ours = 1e9, assembler = 1e9, gstBest = 1e9, ffBest = 1e9;
    long long frames = 0, assembled = 0;
    for (int i = 0; i < runs; ++i) {
        const double a = runDecoder(big, &frames);
        const double b = runAssembler(big, &assembled);
        const double g = timeCommand(gst);
        const double f = timeCommand(ffmpeg);
        if (a > 0 && a < ours) ours = a;
        if (b > 0 && b < assembler) assembler = b;
        if (g > 0 && g < gstBest) gstBest = g;
        if (f > 0 && f < ffBest) ffBest = f;
    }
    printf("%-44s %10s %10s\n", "reader", "MB/s", "frames");
    printf("%-44s %10.1f %10lld\n", "CStreamDecTs (one input frame per packet)", mb / ours, frames);
    printf("%-44s %10.1f %10lld\n", "CTs2Frame (assembler on the read buffer)", mb / assembler, assembled);
    if (gstBest < 1e9) {
        printf("%-44s %10.1f\n", "GStreamer filesrc ! tsdemux ! fakesink", mb / gstBest);
    } else {
        printf("GStreamer tsdemux: not available\n");
    }
    if (ffBest < 1e9) {
        printf("%-44s %10.1f\n", "ffmpeg -c copy -f null (all streams)", mb / ffBest);
    } else {
        printf("ffmpeg: not available\n");
    }
    if (gstBest < 1e9) {
        printf("ratio CStreamDecTs / tsdemux: %.2f, CTs2Frame / tsdemux: %.2f\n", gstBest / ours, gstBest / assembler);
    }
    if (ffBest < 1e9) {
        printf("ratio CStreamDecTs / ffmpeg:  %.2f, CTs2Frame / ffmpeg:  %.2f\n", ffBest / ours, ffBest / assembler);
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
