// SDP parse and write per second over the test corpus (ffmpeg, gst-rtsp-server
// and the edge lines), and GStreamer's SDP parser on the same texts.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "bench_ratio.h"

#if QZ_HAVE_GST_SDP
#include <gst/sdp/gstsdpmessage.h>
#endif

using Korvex::StreamSvr::CSdpParser;

namespace {

// Times CSdpParser and, where it is built in, GStreamer's parser on the same files, loaded before
// the timed loops. Most benchmarks take one index into this table as their argument and show the
// file name as label; the two corpus benchmarks go through the whole table in each iteration. main
// pairs the benchmarks by their registered names and leaves the run and the comparison to
// runWithRatios, so a renamed benchmark must be renamed there too.
const char* const kCorpus[] = {"ffmpeg_h264.sdp",     "ffmpeg_h265.sdp",          "ffmpeg_aac.sdp",
                               "ffmpeg_pcma.sdp",     "ffmpeg_h264_pcma.sdp",     "gst_rtsp_server.sdp",
                               "gst_rtsp_server_savp.sdp", "edge_lines.sdp"};

// Returns the file's bytes unchanged, line ends included. A file that cannot be opened gives an
// empty text and no error, so a new table entry needs its file in that folder.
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
    // One parser serves all iterations, so every attach after the first replaces the text of the
    // one before.
    CSdpParser p;
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a call whose result is not used.
        benchmark::DoNotOptimize(p.attach(text.c_str()));
    }
    state.SetLabel(kCorpus[state.range(0)]);
    // Gives the report a bytes-per-second figure: 1000 iterations over a 500-byte text count as
    // 500000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_SdpWrite(benchmark::State& state)
{
    quiet();
    const std::string text = load(static_cast<int>(state.range(0)));
    CSdpParser p;
    // Parsed once outside the loop, so that only the writing is timed.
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
        // Parsing again in each iteration puts both directions into the time, as in
        // BM_GstSdpParseWrite.
        p.attach(text.c_str());
        benchmark::DoNotOptimize(p.getSdpText());
    }
    state.SetLabel(kCorpus[state.range(0)]);
}

// Taken from the table itself, so a new file name is picked up by the registrations and by the
// pairs in main.
const int kCorpusCount = sizeof(kCorpus) / sizeof(kCorpus[0]);

// The whole corpus once per iteration: the figure the goal is about.
void BM_SdpParseCorpus(benchmark::State& state)
{
    quiet();
    std::string texts[kCorpusCount];
    // All files are read before the loop, which keeps disk access out of the time.
    for (int i = 0; i < kCorpusCount; ++i) texts[i] = load(i);
    CSdpParser p;
    for (auto _ : state) {
        for (const std::string& text : texts) benchmark::DoNotOptimize(p.attach(text.c_str()));
    }
}

#if QZ_HAVE_GST_SDP
void BM_GstSdpParse(benchmark::State& state)
{
    const std::string text = load(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        GstSDPMessage* msg = nullptr;
        // A new message is made and freed in every iteration, so its allocation and release are
        // part of the measured time.
        gst_sdp_message_new(&msg);
        // The length is passed separately, while attach gets only a C string.
        benchmark::DoNotOptimize(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                                              static_cast<guint>(text.size()), msg));
        gst_sdp_message_free(msg);
    }
    state.SetLabel(kCorpus[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_GstSdpParseCorpus(benchmark::State& state)
{
    std::string texts[kCorpusCount];
    for (int i = 0; i < kCorpusCount; ++i) texts[i] = load(i);
    for (auto _ : state) {
        for (const std::string& text : texts) {
            // Each text gets a message of its own, so one iteration makes and frees as many
            // messages as the table has files.
            GstSDPMessage* msg = nullptr;
            gst_sdp_message_new(&msg);
            benchmark::DoNotOptimize(gst_sdp_message_parse_buffer(
                reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()), msg));
            gst_sdp_message_free(msg);
        }
    }
}

// GStreamer parses and writes back (gst_sdp_message_as_text).
void BM_GstSdpParseWrite(benchmark::State& state)
{
    const std::string text = load(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        GstSDPMessage* msg = nullptr;
        gst_sdp_message_new(&msg);
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     msg);
        // The text is newly allocated and belongs to the caller, hence the g_free within the loop.
        gchar* out = gst_sdp_message_as_text(msg);
        benchmark::DoNotOptimize(out);
        g_free(out);
        gst_sdp_message_free(msg);
    }
    state.SetLabel(kCorpus[state.range(0)]);
}
#endif

}  // namespace

// DenseRange includes both ends, so the last index is the count minus one: 8 files give
// BM_SdpParse/0 to BM_SdpParse/7.
BENCHMARK(BM_SdpParse)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_SdpWrite)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_SdpParseWrite)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_SdpParseCorpus);
#if QZ_HAVE_GST_SDP
BENCHMARK(BM_GstSdpParse)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_GstSdpParseWrite)->DenseRange(0, kCorpusCount - 1);
BENCHMARK(BM_GstSdpParseCorpus);
#endif

int main(int argc, char** argv)
{
    std::vector<benchutil::RatePair> pairs = {
        {"SDP parse, whole corpus", "BM_SdpParseCorpus", "BM_GstSdpParseCorpus", 1.0}};
    for (int i = 0; i < kCorpusCount; ++i) {
        // The suffix must equal the one the library adds for the argument, so index 3 becomes "/3"
        // as in "BM_SdpParse/3".
        const std::string arg = "/" + std::to_string(i);
        pairs.push_back({std::string("parse ") + kCorpus[i], "BM_SdpParse" + arg, "BM_GstSdpParse" + arg, 1.0});
    }
    for (int i = 0; i < kCorpusCount; ++i) {
        const std::string arg = "/" + std::to_string(i);
        // BM_SdpWrite is in no pair, because GStreamer's writing is timed only together with its
        // parsing.
        pairs.push_back(
            {std::string("parse+write ") + kCorpus[i], "BM_SdpParseWrite" + arg, "BM_GstSdpParseWrite" + arg, 0});
    }
    return benchutil::runWithRatios(argc, argv, pairs);
}
