// Indexing and reading every frame of FLV, ASF and Matroska files of 160 MB
// or more (720p H.264 with AAC, remuxed by ffmpeg at run time from a looped
// transport stream in a temporary folder): our FLV, ASF and Matroska file
// parsers (every frame read from the file and delivered; Matroska frames
// are then read back once more through the index), GStreamer's flvdemux,
// asfdemux and matroskademux (both streams to fakesinks) and ffmpeg (-c copy
// -f null). Prints MB/s and the ratios; asserts nothing.
//   file_readers_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::makeLoopedTs;
using benchutil::run;
using benchutil::timeCommand;

// Tallies what one parse delivers. A fresh one goes into each run, so the figures never add up
// across runs.
struct Counter : IIndexCallBack {
    long long video = 0;
    long long audio = 0;
    long long bytes = 0;
    long long readBack = 0;
    // Whatever is not SP_FRAME_VIDEO lands in the audio count. A null frame pointer still counts
    // as a frame but adds no bytes, and returning 0 reports success for each frame.
    int32_t OnIndex(SPIndexInfo*, SPFrameInfo* frame) override
    {
        (frame->frameType == SP_FRAME_VIDEO ? video : audio) += 1;
        bytes += frame->frame != nullptr ? frame->frameLength : 0;
        return 0;
    }
    int32_t OnFileInfo(SPFileInfo*) override { return 0; }
};

// Seconds for one full read of the file, or -1 when the reader can't be made, the parse fails or
// an indexed frame can't be fetched. The clock starts before the reader is created and is read
// before it is destroyed, so setup is timed and teardown is not.
double runOurs(int type, const std::string& path, Counter* counter)
{
    const auto start = Clock::now();
    std::unique_ptr<IFileAnalzyer> reader(CreateFileAnalyzerByType(type));
    if (!reader || reader->ParseFile(CreateFileManipulate(path.c_str(), 0), counter) != 0) {
        return -1;
    }
    // Only Matroska does this second pass, inside the timed span, so its MB/s covers a parse plus
    // a fetch of each indexed frame while still being divided by one file size.
    if (type == SP_STREAM_MKV) {
        // Starting from 0 makes the loop a no-op should the call leave count untouched.
        int32_t count = 0;
        reader->GetIndexCount(-1, &count);
        for (int32_t i = 0; i < count; ++i) {
            SPIndexInfo index;
            SPFrameInfo frame;
            if (reader->GetFrameByIndex(i, &index, &frame) != 0) {
                return -1;
            }
            counter->readBack += frame.frameLength;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long long minMb = argc > 1 ? atoll(argv[1]) : 160;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/file_readers_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string ts = dir + "/big.ts";
    if (!makeLoopedTs(dir, minMb, ts)) {
        fprintf(stderr, "could not make the source\n");
        return 1;
    }
    // The name doubles as the file extension, and demux is both the GStreamer element and its
    // printed label.
    struct Target {
        const char* name;
        int type;
        const char* ffArgs;
        const char* demux;
    } targets[] = {{"FLV", SP_STREAM_FLV, "-f flv", "flvdemux"}, {"ASF", SP_STREAM_ASF, "-vtag H264 -f asf", "asfdemux"},
                   {"MKV", SP_STREAM_MKV, "-f matroska", "matroskademux"}};
    for (const Target& t : targets) {
        const std::string file = dir + "/big." + t.name;
        if (!run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c copy " + t.ffArgs + " '" + file + "'")) {
            fprintf(stderr, "could not make the %s file\n", t.name);
            continue;
        }
        // Pulls the file into the page cache, so the first run pays no more for disk than the
        // later ones.
        run("cat '" + file + "' > /dev/null");
        const double mb = fileSize(file) / 1e6;
        // Each demuxer branch has its own queue, and sync=false stops the sinks from waiting for
        // the timestamps.
        const std::string gst = "gst-launch-1.0 -q filesrc location='" + file + "' ! " + t.demux +
                                " name=d d. ! queue ! fakesink sync=false d. ! queue ! fakesink sync=false "
                                "> /dev/null 2>&1";
        const std::string ffmpeg =
            "ffmpeg -nostdin -v error -i '" + file + "' -map 0 -c copy -f null - > /dev/null 2>&1";
        // 1e9 means no run has succeeded yet; the printing below tests the peers against it.
        double ours = 1e9, g = 1e9, f = 1e9;
        Counter counted;
        for (int i = 0; i < runs; ++i) {
            Counter counter;
            const double a = runOurs(t.type, file, &counter);
            const double gs = timeCommand(gst);
            const double fs = timeCommand(ffmpeg);
            // The counts are kept together with the time, so the printed figures belong to the
            // fastest run.
            if (a > 0 && a < ours) {
                ours = a;
                counted = counter;
            }
            if (gs > 0 && gs < g) g = gs;
            if (fs > 0 && fs < f) f = fs;
        }
        printf("%s of %.1f MB (720p H.264 about 8 Mbit/s with AAC), best of %d runs, file in the page cache\n",
               t.name, mb, runs);
        printf("  ours %10.1f MB/s  %lld video + %lld audio frames, %lld bytes delivered, %lld read back\n",
               mb / ours, counted.video, counted.audio, counted.bytes, counted.readBack);
        if (g < 1e9) {
            printf("  GStreamer %s %10.1f MB/s\n", t.demux, mb / g);
        }
        if (f < 1e9) {
            printf("  ffmpeg -c copy -f null %10.1f MB/s\n", mb / f);
        }
        // MB/s cancels to inverse times: 0.2 s for ours against 0.5 s for a peer prints 2.50, so
        // above 1 ours is faster. A peer without a time prints 0.00.
        printf("  ratio ours / GStreamer: %.2f   ours / ffmpeg: %.2f\n\n", g < 1e9 ? g / ours : 0.0,
               f < 1e9 ? f / ours : 0.0);
        // Frees the space before the next format is made, as each file is about as big as the
        // source.
        run("rm -f '" + file + "'");
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
