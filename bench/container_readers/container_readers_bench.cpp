// Reading throughput of the AVI, FLV, VOB, WAVE and RealMedia stream parsers
// on files of 160 MB or more made by ffmpeg at run time in a temporary
// folder (AVI and FLV: 720p H.264 with AAC copied from one looped stream;
// VOB: MPEG-2 with MP2; WAVE: PCM; RealMedia: RealVideo 2 with RealAudio),
// read in 64 KiB blocks by our parsers (every frame delivered and counted),
// by GStreamer's avidemux, flvdemux and wavparse where it has them, and by
// ffmpeg (-c copy -f null). Prints MB/s and the ratios; asserts nothing.
//   container_readers_bench [minimum MB] [runs]
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench_readers.h"
#include "bench_util.h"
#include "streamparser/container_streams.h"

using namespace Korvex::StreamParser;
using benchreaders::Measure;
using benchreaders::Print;
using benchreaders::TwoPads;
using benchutil::fileSize;
using benchutil::run;

int main(int argc, char** argv)
{
    const long long minMb = argc > 1 ? atoll(argv[1]) : 160;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/container_readers_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string dir = tmpl;
    const std::string ts = dir + "/big.ts";
    if (!benchutil::makeLoopedTs(dir, minMb, ts)) {
        return 1;
    }
    const std::string avi = dir + "/big.avi";
    const std::string flv = dir + "/big.flv";
    const std::string vob = dir + "/big.vob";
    const std::string wav = dir + "/big.wav";
    const std::string rm = dir + "/big.rm";
    const std::string seconds = std::to_string(minMb * 1000000 / (48000 * 4) + 1);
    // The RealMedia muxer takes no packet of 64 kB or more: a short clip
    // of moderate frames, looped.
    const std::string rmSource = dir + "/clip.rm";
    auto loops = [minMb](const std::string& f) {
        const long long one = fileSize(f);
        return one > 0 ? (minMb * 1000000 + one - 1) / one : 1;
    };
    const bool made =
        run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c copy -f avi '" + avi + "'") &&
        run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c copy -f flv '" + flv + "'") &&
        run("ffmpeg -nostdin -v error -y -i '" + ts + "' -map 0 -c:v mpeg2video -b:v 8M -maxrate 9M -bufsize 1835k "
            "-c:a mp2 -f vob '" + vob + "'") &&
        run("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000 -ac 2 -t " + seconds +
            " -c:a pcm_s16le '" + wav + "'") &&
        run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=12:allf=t -f lavfi -i "
            "sine=sample_rate=8000 -t 10 -c:v rv20 -q:v 7 -c:a real_144 -ac 1 -f rm '" + rmSource + "'") &&
        run("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops(rmSource) - 1) + " -i '" + rmSource +
            "' -map 0 -c copy -f rm '" + rm + "'");
    if (!made) {
        fprintf(stderr, "could not make the files\n");
        return 1;
    }
    run("cat '" + avi + "' '" + flv + "' '" + vob + "' '" + wav + "' '" + rm + "' > /dev/null");
    printf("64 KiB blocks, best of %d runs, files in the page cache\n\n", runs);
    auto mb = [](const std::string& f) { return fileSize(f) / 1e6; };
    printf("AVI %.1f MB\n", mb(avi));
    Print("CAVIStream", mb(avi), Measure<CAVIStream>(avi, TwoPads("avidemux"), runs), "GStreamer avidemux");
    printf("FLV %.1f MB\n", mb(flv));
    Print("CFlvStream", mb(flv), Measure<CFlvStream>(flv, TwoPads("flvdemux"), runs), "GStreamer flvdemux");
    printf("VOB %.1f MB\n", mb(vob));
    Print("CVOBStream", mb(vob), Measure<CVOBStream>(vob, TwoPads("mpegpsdemux"), runs), "GStreamer mpegpsdemux");
    printf("WAVE %.1f MB\n", mb(wav));
    Print("CWavStream", mb(wav), Measure<CWavStream>(wav, "wavparse ! fakesink sync=false", runs),
          "GStreamer wavparse");
    printf("RealMedia %.1f MB\n", mb(rm));
    Print("CRMStream", mb(rm), Measure<CRMStream>(rm, TwoPads("rmdemux"), runs), "GStreamer rmdemux");
    run("rm -rf '" + dir + "'");
    return 0;
}
