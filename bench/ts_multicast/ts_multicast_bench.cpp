// TS multicast sending: the transport-stream packer and the independent
// channel that the TS multicast service sends through (7 packets of 188 bytes
// per datagram), beside ffmpeg sending the same streams with
// `-c copy -f mpegts udp://group?pkt_size=1316`. The input is an H.264 and an
// AAC elementary stream (720p about 8 Mbit/s, made by ffmpeg at run time and
// looped); both go as fast as they can, inside a private network namespace
// (unshare -rn) whose loopback carries the group. Prints datagrams per second
// and CPU milliseconds per Mbit of input for each, and the ratios; the best of
// the runs counts. ffmpeg's figures include its start and its reading of the
// files, ours only the packing and sending (the streams are in memory): the
// input is large so that the start weighs little. Nobody joins the group, for
// either. Asserts nothing.
//
//   ts_multicast_bench [minimum MB, default 200] [runs, default 3]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_es.h"
#include "bench_util.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/sdphelper.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_transport/transport_channel.h"

using namespace Korvex::StreamSvr;

namespace {

struct Outcome {
    double seconds = 0;
    double cpuMs = 0;
    double datagrams = 0;
    long failures = 0;
};

double cpuMs(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

Outcome sendOurs(const std::vector<uint8_t>& video, const std::vector<benchutil::Span>& units,
                 const std::vector<uint8_t>& audio, const std::vector<benchutil::Span>& frames)
{
    Outcome o;
    CTransportChannelIndepent* channel = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    int size = 188, header = 0, mtu = 1460;
    channel->setOption("PKTSIZE", &size, sizeof(size));
    channel->setOption("PKTHDR", &header, sizeof(header));
    channel->setOption("MTU", &mtu, sizeof(mtu));
    if (channel->addDataChannel(0, 0, "224.1.2.3", 20000, true) != 0) {
        fprintf(stderr, "no channel to the group\n");
        channel->destroy();
        return o;
    }
    channel->setChannelOption(0, 0, 4 << 20);
    channel->setChannelOption(0, 4, 1);
    const int payload = channel->getPayloadSize();
    CStreamEnc enc(PACKET_TYPE_FRAME_AUTO, PACKET_TYPE_TS);
    enc.SetParam(TsMuxParam{RTP_ENCODE_H264, RTP_ENCODE_AAC, 7});
    enc.SetParam(PacketOutputParam{0, '$', 0, 1, 0});

    const double cpu0 = cpuMs(RUSAGE_SELF);
    const auto start = benchutil::Clock::now();
    size_t v = 0, a = 0;
    CMediaFrame out;
    while (v < units.size() || a < frames.size()) {
        const double vt = v * 40.0;
        const double at = a * 1024 * 1000.0 / 48000;
        const bool takeVideo = a >= frames.size() || (v < units.size() && vt <= at);
        const benchutil::Span& s = takeVideo ? units[v] : frames[a];
        const uint8_t* bytes = (takeVideo ? video.data() : audio.data()) + s.at;
        CMediaFrame f(static_cast<int>(s.length), MEDIA_MEMORY_PACKET);
        f.putBuffer(bytes, static_cast<int>(s.length));
        f.setType(takeVideo ? (s.key ? 'I' : 'P') : 'A');
        f.setTimeStamp(static_cast<uint64_t>(1000 + (takeVideo ? vt : at)), 0);
        const int in = enc.Input(f);
        if (in == STREAM_PARSER_INPUT_READY) {
            while (enc.Output(out).valid()) {
                const int sent = channel->sendMedia(out, 0, 1);
                if (sent >= 0) {
                    o.datagrams += (out.size() + payload - 1) / payload;
                } else {
                    ++o.failures;
                }
            }
        } else {
            ++o.failures;
        }
        (takeVideo ? v : a)++;
    }
    o.seconds = std::chrono::duration<double>(benchutil::Clock::now() - start).count();
    o.cpuMs = cpuMs(RUSAGE_SELF) - cpu0;
    channel->removeDataChannel(0);
    channel->destroy();
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!benchutil::inPrivateNetns(argc, argv)) {
        return 1;
    }
    const long long minMb = argc > 1 ? atoll(argv[1]) : 200;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    char dirTemplate[] = "/tmp/qz_ts_multicast_XXXXXX";
    const char* made = mkdtemp(dirTemplate);
    if (made == nullptr) {
        return 1;
    }
    const std::string dir = made;
    const std::string videoPath = dir + "/video.h264";
    const std::string audioPath = dir + "/audio.aac";
    if (!benchutil::makeLoopedEs(dir, "1280x720", 20, minMb, videoPath, audioPath)) {
        return 1;
    }
    std::vector<uint8_t> video, audio;
    benchutil::readAll(videoPath, video);
    benchutil::readAll(audioPath, audio);
    const std::vector<benchutil::Span> units = benchutil::accessUnits(video);
    const std::vector<benchutil::Span> frames = benchutil::adtsFrames(audio);
    const double mbit = (video.size() + audio.size()) * 8.0 / 1e6;

    // ffmpeg's datagrams: its transport stream cut into 1316-byte payloads.
    const std::string input = "-f h264 -r 25 -i '" + videoPath + "' -i '" + audioPath + "' -map 0 -map 1 -c copy";
    benchutil::run("ffmpeg -nostdin -v error -y " + input + " -f mpegts '" + dir + "/ff.ts'");
    const double ffDatagrams = static_cast<double>((benchutil::fileSize(dir + "/ff.ts") + 1315) / 1316);

    Outcome ours, theirs;
    for (int r = 0; r < runs; ++r) {
        const Outcome o = sendOurs(video, units, audio, frames);
        if (r == 0 || o.seconds < ours.seconds) ours = o;
        const double cpu0 = cpuMs(RUSAGE_CHILDREN);
        const double s = benchutil::timeCommand("ffmpeg -nostdin -v error " + input +
                                                " -f mpegts 'udp://224.1.2.3:20002?pkt_size=1316&ttl=1'");
        Outcome t;
        t.seconds = s;
        t.cpuMs = cpuMs(RUSAGE_CHILDREN) - cpu0;
        t.datagrams = ffDatagrams;
        if (r == 0 || (s > 0 && t.seconds < theirs.seconds)) theirs = t;
    }
    benchutil::run("rm -rf '" + dir + "'");
    if (ours.seconds <= 0 || theirs.seconds <= 0) {
        fprintf(stderr, "a run failed\n");
        return 1;
    }
    if (ours.failures > 0) {
        printf("ours: %ld frames not sent\n", ours.failures);
    }
    printf("input: %.1f Mbit, %zu video and %zu audio frames\n", mbit, units.size(), frames.size());
    printf("ours:   %9.0f datagrams/s  %7.3f CPU ms per Mbit  (%.0f datagrams, %.2f s)\n", ours.datagrams / ours.seconds,
           ours.cpuMs / mbit, ours.datagrams, ours.seconds);
    printf("ffmpeg: %9.0f datagrams/s  %7.3f CPU ms per Mbit  (%.0f datagrams, %.2f s)\n",
           theirs.datagrams / theirs.seconds, theirs.cpuMs / mbit, theirs.datagrams, theirs.seconds);
    printf("ratio datagrams/s ours/ffmpeg: %.2f   CPU per Mbit ffmpeg/ours: %.2f\n",
           (ours.datagrams / ours.seconds) / (theirs.datagrams / theirs.seconds), theirs.cpuMs / ours.cpuMs);
    return 0;
}
