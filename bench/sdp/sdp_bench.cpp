// SDP parse and write per second over the test corpus (ffmpeg, gst-rtsp-server
// and the edge lines).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

using Korvex::StreamSvr::CSdpParser;

namespace {

const char* const kCorpus[] = {"ffmpeg_h264.sdp",     "ffmpeg_h265.sdp",          "ffmpeg_aac.sdp",
                               "ffmpeg_pcma.sdp",     "ffmpeg_h264_pcma.sdp",     "gst_rtsp_server.sdp",
                               "gst_rtsp_server_savp.sdp", "edge_lines.sdp"};

std::string load(int index)
{
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamsvr/toolkit/tests/sdp/" + kCorpus[index],
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void quiet()
{
    // Edge lines log their cuts; keep the console out of the measurement.
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false);
}

void BM_SdpParse(benchmark::State& state)
{
    quiet();
    const std::string text = load(static_cast<int>(state.range(0)));
    CSdpParser p;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.attach(text.c_str()));
    }
    state.SetLabel(kCorpus[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_SdpWrite(benchmark::State& state)
{
    quiet();
    const std::string text = load(static_cast<int>(state.range(0)));
    CSdpParser p;
    p.attach(text.c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.getSdpText());
    }
    state.SetLabel(kCorpus[state.range(0)]);
}

void BM_SdpParseWrite(benchmark::State& state)
{
    quiet();
    const std::string text = load(static_cast<int>(state.range(0)));
    CSdpParser p;
    for (auto _ : state) {
        p.attach(text.c_str());
        benchmark::DoNotOptimize(p.getSdpText());
    }
    state.SetLabel(kCorpus[state.range(0)]);
}

const int kCorpusCount = sizeof(kCorpus) / sizeof(kCorpus[0]);

}  // namespace

BENCHMARK(BM_SdpParse)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_SdpWrite)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_SdpParseWrite)->DenseRange(0, kCorpusCount - 1);
BENCHMARK_MAIN();
