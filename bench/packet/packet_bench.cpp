// Packet allocate/release against malloc/free of the same sizes. Compare the
// two families' times for the same size to get the ratio; the counter
// "bytes_per_second" makes the runs comparable across sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "memory/packet.h"

namespace {

void packetCreateRelease(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Korvex::Memory::CPacket packet(size, 0);
        benchmark::DoNotOptimize(packet.getBuffer());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void packetCreateReleaseWithExtra(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Korvex::Memory::CPacket packet(size, 64);
        benchmark::DoNotOptimize(packet.getExtBuffer());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void mallocFree(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A packet shared by a second handle, as frames handed to several consumers are.
void packetCopyRelease(benchmark::State& state)
{
    Korvex::Memory::CPacket packet(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) {
        Korvex::Memory::CPacket copy(packet);
        benchmark::DoNotOptimize(copy.getBuffer());
    }
}

BENCHMARK(packetCreateRelease)->RangeMultiplier(8)->Range(64, 1 << 20);
BENCHMARK(mallocFree)->RangeMultiplier(8)->Range(64, 1 << 20);
BENCHMARK(packetCreateReleaseWithExtra)->RangeMultiplier(8)->Range(64, 1 << 20);
BENCHMARK(packetCopyRelease)->Arg(1500)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
