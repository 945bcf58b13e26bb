// TS, PS, MP4, FLV, Matroska, AVI and ASF writing throughput: an H.264 elementary
// stream of 100 MB or more (720p about 8 Mbit/s, made by ffmpeg at run time in
// a temporary folder and looped) with its AAC track, written by our packagers through
// the handle interface (reading and cutting the elementary streams included,
// output written to a file; the first run also pays for touching its read
// buffer, so the best run counts), by GStreamer (h264parse and aacparse into
// mpegtsmux, mpegpsmux, mp4mux, flvmux, matroskamux or avimux, filesink; its
// asfmux takes neither H.264 nor AAC) and by ffmpeg
// (-c copy -f mpegts, -f mp4, -f flv, -f matroska, -f avi, -f asf, or -f vob with the video
// alone, since that muxer refuses AAC). Prints MB/s of input and the ratios; asserts nothing.
//   tsps_write_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_es.h"
#include "bench_util.h"
#include "streampackage_asf/asf_packager.h"
#include "streampackage_avi/avi_packager.h"
#include "streampackage_base/stream_package.h"
#include "streampackage_flv/flv_packager.h"
#include "streampackage_mkv/mkv_packager.h"
#include "streampackage_mp4/mp4_packager.h"
#include "streampackage_tsps/ps_packager.h"

using namespace Korvex::StreamPackage;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::run;
using benchutil::timeCommand;
using benchutil::accessUnits;
using benchutil::adtsFrames;
using benchutil::readAll;
using benchutil::Span;

// Seconds of the last run spent reading and cutting the input.
double g_cutSeconds = 0;

// Each piece at its place, as the converters' files take them (a rewritten
// header or size goes back and the writing goes on at the end).
void writeOut(SGOutputInfo* output, void* user)
{
    FILE* f = static_cast<FILE*>(user);
    if (output->positionKind == SG_OUTPUT_AT_POSITION && ftello(f) != static_cast<off_t>(output->position)) {
        fseeko(f, static_cast<off_t>(output->position), SEEK_SET);
    }
    fwrite(output->data, 1, output->length, f);
}

// Ours: read both files, cut them, package everything in time order and
// write the output. Seconds, or -1.
double runOurs(int type, const std::string& video, const std::string& audio, const std::string& out)
{
    const auto start = Clock::now();
    static std::vector<uint8_t> es;
    static std::vector<uint8_t> aac;
    readAll(video, es);
    readAll(audio, aac);
    const std::vector<Span> units = accessUnits(es);
    const std::vector<Span> frames = adtsFrames(aac);
    g_cutSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    FILE* f = fopen(out.c_str(), "wb");
    if (f == nullptr || units.empty()) {
        return -1;
    }
    setvbuf(f, nullptr, _IOFBF, 1 << 20);
    SGPackageCallbacks callbacks = {};
    callbacks.user = f;
    callbacks.output = writeOut;
    registerTsPsPackagers();
    registerMp4Packager();
    registerFlvPackager();
    registerMkvPackager();
    registerAviPackager();
    registerAsfPackager();
    StreamPackageHandle h = stream_package_create(type, &callbacks);
    SGStreamInfo info = {};
    info.size = SG_STREAM_INFO_SIZE;
    info.hasVideo = 1;
    info.videoEncodeType = SG_ENC_H264;
    info.frameRate = 25;
    info.hasAudio = 1;
    info.audioEncodeType = SG_ENC_AAC;
    info.baseTime = 1000;
    stream_package_open(h, &info);
    size_t v = 0;
    size_t a = 0;
    int failures = 0;
    while (v < units.size() || a < frames.size()) {
        const uint64_t vt = 1000 + v * 40;
        const uint64_t at = 1000 + a * 1024 * 1000 / 48000;
        SGFrameInfo frame = {};
        frame.size = SG_FRAME_INFO_SIZE;
        if (v < units.size() && (a >= frames.size() || vt <= at)) {
            frame.data = es.data() + units[v].at;
            frame.length = static_cast<uint32_t>(units[v].length);
            frame.frameType = SG_FRAME_VIDEO;
            frame.frameSubType = units[v].key ? SG_SUBTYPE_I : SG_SUBTYPE_P;
            frame.encodeType = SG_ENC_H264;
            frame.timeStamp = static_cast<uint32_t>(vt);
            frame.frameRate = 25;
            frame.width = 1280;
            frame.height = 720;
            ++v;
        } else {
            frame.data = aac.data() + frames[a].at;
            frame.length = static_cast<uint32_t>(frames[a].length);
            frame.frameType = SG_FRAME_AUDIO;
            frame.encodeType = SG_ENC_AAC;
            frame.timeStamp = static_cast<uint32_t>(at);
            frame.samplesPerSec = 48000;
            frame.channels = 1;
            ++a;
        }
        failures += stream_package_input_frame(h, &frame) != 0;
    }
    stream_package_close(h);
    stream_package_destroy(h);
    fclose(f);
    if (failures > 0) {
        fprintf(stderr, "%d frames refused\n", failures);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const long long minMb = argc > 1 ? atoll(argv[1]) : 100;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/tsps_write_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string video = dir + "/big.h264";
    const std::string audio = dir + "/big.aac";
    if (!benchutil::makeLoopedEs(dir, "1280x720", 20, minMb, video, audio)) {
        return 1;
    }
    const double mb = (fileSize(video) + fileSize(audio)) / 1e6;
    printf("H.264 720p about 8 Mbit/s with AAC, %.1f MB of elementary streams, best of %d runs, files in the page cache\n",
           mb, runs);
    run("cat '" + video + "' '" + audio + "' > /dev/null");

    struct Target {
        const char* name;
        int type;
        const char* gstMux;
        const char* ffFormat;
        const char* ffMap;  // ffmpeg's program stream muxer takes no AAC: video only there
    } targets[] = {{"TS", PACKAGE_TS, "mpegtsmux", "mpegts", "-map 1"}, {"PS", PACKAGE_PS, "mpegpsmux", "vob", ""},
                   {"MP4", PACKAGE_MP4, "mp4mux", "mp4", "-map 1"}, {"FLV", PACKAGE_FLV, "flvmux", "flv", "-map 1"},
                   {"MKV", PACKAGE_MKV, "matroskamux", "matroska", "-map 1"}, {"AVI", PACKAGE_AVI, "avimux", "avi", "-map 1"},
                   // GStreamer's asfmux takes neither H.264 nor AAC.
                   {"ASF", PACKAGE_ASF, "", "asf", "-map 1"}};
    for (const Target& t : targets) {
        const std::string out = dir + "/out";
        std::string gst = std::string("gst-launch-1.0 -q filesrc location='") + video +
                          "' ! h264parse ! mux. filesrc location='" + audio + "' ! aacparse ! mux. " + t.gstMux +
                          " name=mux ! filesink location='" + out + ".gst' > /dev/null 2>&1";
        if (t.gstMux[0] == 0) {
            gst.clear();
        } else if (t.type == PACKAGE_MP4 || t.type == PACKAGE_FLV || t.type == PACKAGE_MKV || t.type == PACKAGE_AVI) {
            // mp4mux, flvmux and matroskamux need time stamps, which raw
            // elementary streams do not carry: GStreamer reads the same
            // streams from a Matroska file (made once here, not timed), so its
            // time includes that demuxing.
            if (fileSize(dir + "/src.mkv") <= 0 && !run("ffmpeg -nostdin -v error -y -framerate 25 -f h264 -i '" + video + "' -f aac -i '" + audio +
                     "' -map 0 -map 1 -c copy '" + dir + "/src.mkv'")) {
                fprintf(stderr, "could not make the Matroska source\n");
            }
            gst = "gst-launch-1.0 -q filesrc location='" + dir + "/src.mkv' ! matroskademux name=d d.video_0 ! queue ! "
                  "h264parse ! mux. d.audio_0 ! queue ! aacparse ! mux. " + t.gstMux + " name=mux ! filesink location='" + out +
                  ".gst' > /dev/null 2>&1";
        }
        const std::string ffmpeg = std::string("ffmpeg -nostdin -v error -y -framerate 25 -f h264 -i '") + video +
                                   "' -f aac -i '" + audio + "' -map 0 " + t.ffMap + " -c copy -f " + t.ffFormat + " '" + out +
                                   ".ff' > /dev/null 2>&1";
        double ours = 1e9, gstBest = 1e9, ffBest = 1e9, cut = 0;
        for (int i = 0; i < runs; ++i) {
            const double o = runOurs(t.type, video, audio, out + ".ours");
            const double g = gst.empty() ? -1 : timeCommand(gst);
            const double f = timeCommand(ffmpeg);
            if (o > 0 && o < ours) {
                ours = o;
                cut = g_cutSeconds;
            }
            if (g > 0 && g < gstBest) gstBest = g;
            if (f > 0 && f < ffBest) ffBest = f;
        }
        printf("%s: ours %.3f s (%.0f MB/s, %.1f MB out; %.3f s of it reading and cutting the input)\n", t.name, ours,
               mb / ours, fileSize(out + ".ours") / 1e6, cut);
        if (gstBest < 1e9) {
            printf("%s: GStreamer %s %.3f s (%.0f MB/s, %.1f MB out), ours/GStreamer speed %.2f\n", t.name, t.gstMux,
                   gstBest, mb / gstBest, fileSize(out + ".gst") / 1e6, gstBest / ours);
        } else if (gst.empty()) {
            printf("%s: GStreamer has no muxer for these streams\n", t.name);
        } else {
            printf("%s: GStreamer %s failed\n", t.name, t.gstMux);
        }
        if (ffBest < 1e9) {
            printf("%s: ffmpeg -f %s%s %.3f s (%.0f MB/s, %.1f MB out), ours/ffmpeg speed %.2f\n", t.name, t.ffFormat,
                   t.ffMap[0] ? "" : " (video only)",
                   ffBest, mb / ffBest, fileSize(out + ".ff") / 1e6, ffBest / ours);
        } else {
            printf("%s: ffmpeg failed\n", t.name);
        }
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
