// Separator throughput on interleaved RTP (one video channel, 1400-byte
// packets, a marker on each frame's last packet): plain copies, zero copy with
// a consumer that releases each frame, the KX separator on the same payloads,
// and memcpy of the same bytes in the same reads as the reference; the ratios
// to it are printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "streamsvr/kxseparator.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr/svrlog.h"
#include "bench_ratio.h"

using namespace Korvex::StreamSvr;

namespace {

const size_t kStreamBytes = 16 << 20;

std::vector<uint8_t> makeStream(bool kx)
{
    std::vector<uint8_t> out;
    uint16_t seq = 0;
    for (uint32_t frame = 0; out.size() < kStreamBytes; ++frame) {
        for (int i = 0; i < 20; ++i) {
            const size_t payload = 1400;
            out.push_back('$');
            out.push_back(0);
            if (kx) {
                out.push_back(0);
                out.push_back(0);
            }
            out.push_back(static_cast<uint8_t>(payload >> 8));
            out.push_back(static_cast<uint8_t>(payload));
            const uint32_t ts = frame * 3600;
            const uint8_t header[12] = {0x80, static_cast<uint8_t>((i == 19 ? 0x80 : 0) | 96),
                                        static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                        static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                        static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                                        1, 2, 3, 4};
            ++seq;
            out.insert(out.end(), header, header + 12);
            out.resize(out.size() + payload - 12, static_cast<uint8_t>(i));
        }
    }
    return out;
}

const std::vector<uint8_t>& stream(bool kx)
{
    static const std::vector<uint8_t> rtsp = makeStream(false);
    static const std::vector<uint8_t> kxs = makeStream(true);
    return kx ? kxs : rtsp;
}

// Reads of at most this many bytes, as a socket would give them.
const int kRead = 16384;

void quiet()
{
    CSvrLog::instance()->setConsoleOutput(false);
    CSvrLog::instance()->setDebuggerOutput(false);
}

void runSeparator(benchmark::State& state, IStreamSeparator& sep, const std::vector<uint8_t>& in,
                  bool release)
{
    size_t offset = 0;
    int64_t items = 0;
    while (offset < in.size()) {
        int freeLen = 0;
        uint8_t* where = sep.GetBuffer(&freeLen);
        if (where == nullptr) {
            state.SkipWithError("GetBuffer failed");
            return;
        }
        const int n = static_cast<int>(std::min<size_t>({size_t(freeLen), size_t(kRead), in.size() - offset}));
        memcpy(where, in.data() + offset, n);
        offset += n;
        const int cut = sep.separate(n);
        if (cut < 0) {
            state.SkipWithError("separate failed");
            return;
        }
        int count = 0;
        SeparatorItem* got = sep.getPacket(&count);
        for (int i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(got[i].frame.getBuffer()[got[i].length - 1]);
            if (!release) {
                continue;
            }
            const MediaInterleaveInfo* info = got[i].frame.getInterleaveInfo();
            if (info != nullptr && (got[i].frame.getBuffer()[5] & 0x80) != 0) {
                *info->heldFrom = info->endOffset;
                *info->reason = 1;
            }
        }
        items += count;
    }
    benchmark::DoNotOptimize(items);
}

void BM_RtspPlain(benchmark::State& state)
{
    quiet();
    for (auto _ : state) {
        CRtspSeparator sep;
        runSeparator(state, sep, stream(false), false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stream(false).size());
}

void BM_RtspZeroCopy(benchmark::State& state)
{
    quiet();
    for (auto _ : state) {
        CRtspSeparator sep;
        sep.setOptimizing(1);
        runSeparator(state, sep, stream(false), true);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stream(false).size());
}

void BM_KX(benchmark::State& state)
{
    quiet();
    for (auto _ : state) {
        CKXSeparator sep;
        runSeparator(state, sep, stream(true), false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stream(true).size());
}

// The floor: the copy from the socket's bytes into a receive buffer, with
// nothing cut.
void BM_MemcpyReference(benchmark::State& state)
{
    const std::vector<uint8_t>& in = stream(false);
    std::vector<uint8_t> buffer(32768);
    for (auto _ : state) {
        for (size_t offset = 0; offset < in.size(); offset += kRead) {
            const size_t n = std::min<size_t>(kRead, in.size() - offset);
            memcpy(buffer.data(), in.data() + offset, n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}

}  // namespace

BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtspPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RtspZeroCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KX)->Unit(benchmark::kMillisecond);

// The reference of the separators is the copy of the same bytes; the KX
// separator is held against the plain one (its stream differs only by two
// header bytes per packet). Twelve repetitions each: a pass over the stream
// takes under a millisecond, and on a shared machine one side's rate swings
// by a quarter between seconds; the least disturbed of more repetitions is
// steadier.
int main(int argc, char** argv)
{
    return benchutil::runWithRatios(
        argc, argv,
        {{"RTSP separator (copies) vs memcpy", "BM_RtspPlain", "BM_MemcpyReference", 0.5},
         {"RTSP separator (zero copy) vs memcpy", "BM_RtspZeroCopy", "BM_MemcpyReference", 0.5},
         {"KX separator vs RTSP separator (copies)", "BM_KX", "BM_RtspPlain", 0.5}},
        12);
}
