// RTP packetising throughput: a 1080p H.264 elementary stream (about 8
// Mbit/s, made by ffmpeg at run time and looped to the size asked for) with
// its 48 kHz AAC track, cut into packets of at most 1000 bytes by our
// packager (reading and cutting the input included, the packets counted, not
// sent), by ffmpeg's RTP muxer (-c copy -f rtp into /dev/null, one output per
// stream, the AAC read from an MP4) and by GStreamer (h264parse ! rtph264pay and aacparse !
// rtpmp4gpay into fakesink). Prints MB/s of input, packets and the ratios;
// asserts nothing.
//   rtp_packetize_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_es.h"
#include "bench_util.h"
#include "streampackage_base/stream_package.h"
#include "streampackage_kwr/kwr_packagers.h"

using namespace Korvex::StreamPackage;

namespace {

using benchutil::Clock;
using benchutil::fileSize;
using benchutil::run;
using benchutil::Span;
using benchutil::timeCommand;

struct Counts {
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

void count(SGOutputInfo* output, void* user) {
    Counts* c = static_cast<Counts*>(user);
    ++c->packets;
    c->bytes += output->length;
}

// Ours: read and cut both streams, packetise everything in time order.
// Seconds, or -1.
double runOurs(const std::string& video, const std::string& audio, Counts* counts) {
    const auto start = Clock::now();
    static std::vector<uint8_t> es;
    static std::vector<uint8_t> aac;
    benchutil::readAll(video, es);
    benchutil::readAll(audio, aac);
    const std::vector<Span> units = benchutil::accessUnits(es);
    const std::vector<Span> frames = benchutil::adtsFrames(aac);
    if (units.empty()) {
        return -1;
    }
    *counts = Counts();
    SGPackageCallbacks callbacks = {};
    callbacks.user = counts;
    callbacks.output = count;
    registerKavWavRtpPackagers();
    StreamPackageHandle h = stream_package_create(PACKAGE_RTP, &callbacks);
    RtpPackageParam param = {};
    uint32_t size = sizeof(param);
    stream_package_get_rtp_param(h, 0, &param, &size);
    param.payloadType = 96;
    param.audioPayloadType = 97;
    param.audioSampleRate = 48000;
    stream_package_set_rtp_param(h, 0, &param, sizeof(param));
    size_t v = 0;
    size_t a = 0;
    int failures = 0;
    while (v < units.size() || a < frames.size()) {
        const uint64_t vt = v * 40;
        const uint64_t at = a * 1024 * 1000 / 48000;
        SGFrameInfo frame = {};
        frame.size = SG_FRAME_INFO_SIZE;
        if (v < units.size() && (a >= frames.size() || vt <= at)) {
            frame.data = es.data() + units[v].at;
            frame.length = static_cast<uint32_t>(units[v].length);
            frame.frameType = SG_FRAME_VIDEO;
            frame.frameSubType = units[v].key ? SG_SUBTYPE_I : SG_SUBTYPE_P;
            frame.encodeType = SG_ENC_H264;
            frame.timeStamp = static_cast<uint32_t>(vt);
            ++v;
        } else {
            frame.data = aac.data() + frames[a].at;
            frame.length = static_cast<uint32_t>(frames[a].length);
            frame.frameType = SG_FRAME_AUDIO;
            frame.encodeType = SG_ENC_AAC;
            frame.timeStamp = static_cast<uint32_t>(at);
            ++a;
        }
        failures += stream_package_input_frame(h, &frame) != 0;
    }
    stream_package_destroy(h);
    if (failures > 0) {
        fprintf(stderr, "%d frames refused\n", failures);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long long minMb = argc > 1 ? atoll(argv[1]) : 100;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/rtp_packetize_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string video = dir + "/big.h264";
    const std::string audio = dir + "/big.aac";
    if (!benchutil::makeLoopedEs(dir, "1920x1080", 10, minMb, video, audio)) {
        return 1;
    }
    const double mb = (fileSize(video) + fileSize(audio)) / 1e6;
    printf(
        "H.264 1080p about 8 Mbit/s with AAC, %.1f MB of elementary streams, packets of at most 1000 bytes, "
        "best of %d runs\n",
        mb, runs);
    // ffmpeg's RTP muxer wants the AAC configuration before the first packet,
    // which a raw ADTS input does not give: it reads the same frames from an
    // MP4 made here (not timed).
    const std::string audioMp4 = dir + "/big.m4a";
    if (!run("ffmpeg -nostdin -v error -y -f aac -i '" + audio + "' -c copy '" + audioMp4 + "'")) {
        fprintf(stderr, "could not make the MP4 audio source\n");
    }
    run("cat '" + video + "' '" + audio + "' '" + audioMp4 + "' > /dev/null");
    const std::string gst = "gst-launch-1.0 -q filesrc location='" + video +
                            "' ! h264parse ! rtph264pay mtu=1000 ! fakesink filesrc location='" + audio +
                            "' ! aacparse ! rtpmp4gpay mtu=1000 ! fakesink > /dev/null 2>&1";
    const std::string ffmpeg =
        "ffmpeg -nostdin -v error -y -framerate 25 -f h264 -i '" + video + "' -i '" + audioMp4 +
        "' -map 0 -c copy -pkt_size 1000 -f rtp /dev/null -map 1 -c copy -pkt_size 1000 "
        "-f rtp /dev/null > /dev/null 2>&1";
    double ours = 1e9, gstBest = 1e9, ffBest = 1e9;
    Counts counts;
    for (int i = 0; i < runs; ++i) {
        Counts c;
        const double o = runOurs(video, audio, &c);
        const double g = timeCommand(gst);
        const double f = timeCommand(ffmpeg);
        if (o > 0 && o < ours) {
            ours = o;
            counts = c;
        }
        if (g > 0 && g < gstBest) gstBest = g;
        if (f > 0 && f < ffBest) ffBest = f;
    }
    printf("ours %.3f s (%.0f MB/s, %llu packets, %.0f k packets/s)\n", ours, mb / ours,
           static_cast<unsigned long long>(counts.packets), counts.packets / ours / 1000);
    if (gstBest < 1e9) {
        printf("GStreamer rtph264pay + rtpmp4gpay %.3f s (%.0f MB/s), ours/GStreamer speed %.2f\n", gstBest,
               mb / gstBest, gstBest / ours);
    } else {
        printf("GStreamer failed\n");
    }
    if (ffBest < 1e9) {
        printf("ffmpeg -f rtp %.3f s (%.0f MB/s), ours/ffmpeg speed %.2f\n", ffBest, mb / ffBest,
               ffBest / ours);
    } else {
        printf("ffmpeg failed\n");
    }
    run("rm -rf '" + dir + "'");
    return 0;
}
