// Goodput of PTCP next to libnice's PseudoTcp, both in this process over the
// same seeded lossy path (testsupport/lossy_link.h) with the same seed,
// driven by a simulated clock: 100 MB (QZ_BENCH_MB) at 0, 1 and 5 % loss and
// 20 and 200 ms round trip, with each engine's default buffers and with
// 1 and 8 MiB buffers. Goodput counts application bytes per simulated second, so
// it does not depend on the machine; the CPU time of each transfer is the
// benchmark's own figure. After the table, one line per configuration with
// both goodputs and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <pseudotcp.h>
}

#include "infra/clock.h"
#include "p2p_ptcp/ptcp_log.h"
#include "testsupport/lossy_link.h"
#include "testsupport/ptcp_pair.h"

// PseudoTcp reads the time from GLib's monotonic clock; this executable
// exports its own, which follows the simulated clock while one is installed,
// so both engines live on the same simulated time.
extern "C" __attribute__((visibility("default"))) gint64 g_get_monotonic_time(void)
{
    // Both clocks count microseconds, so the value passes through without scaling.
    return static_cast<gint64>(Korvex::Ravud::Clock::monotonicMicros());
}

namespace {

using testsupport::LossyLink;
using testsupport::LossyLinkConfig;

// PTCP gets packets of exactly this size and PseudoTcp is fed in pieces of it, so both transfers
// are cut to a multiple of it.
const uint32_t kChunk = 1400;
const uint64_t kSeed = 20261217;

uint64_t totalBytes()
{
    // Megabytes here are powers of ten: the default of 100 is 100,000,000 bytes.
    const char* mb = std::getenv("QZ_BENCH_MB");
    return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 100) * 1000000ull;
}

LossyLinkConfig pathFor(int lossPermille, int rttMs)
{
    LossyLinkConfig c;
    // Describes one direction; callers use it for both. A loss of 10 permille becomes 0.01, and a
    // round trip of 200 ms becomes 100 ms each way.
    c.loss = lossPermille / 1000.0;
    c.delayMs = static_cast<uint32_t>(rttMs / 2);
    return c;
}

// Goodput in MB per simulated second, by (engine, loss, rtt, buffer).
std::map<std::tuple<std::string, int, int, int>, double>& results()
{
    // Both benchmarks write here and main reads it after the runs. The map's sorted keys also give
    // the order of the table: loss, then round trip, then buffer.
    static std::map<std::tuple<std::string, int, int, int>, double> r;
    return r;
}

// Drops the engine's log lines, so that printing them does not add to the measured CPU time.
void quietLine(int, const char*, int, const char*, const char*) {}

// PTCP: packets of 1400 bytes, one per segment.
void BM_Ptcp(benchmark::State& state)
{
    Korvex::Nyx::setPtcpLogSink(&quietLine);
    int loss = static_cast<int>(state.range(0));
    int rtt = static_cast<int>(state.range(1));
    int buffer = static_cast<int>(state.range(2));
    // Whole packets only: 100,000,000 / 1400 gives 71428 packets, or 99,999,200 bytes.
    uint64_t packets = totalBytes() / kChunk;
    double goodput = 0;
    for (auto _ : state) {
        // A fresh clock for each iteration. It is declared before the pair that uses it, so it is
        // destroyed after it.
        Korvex::Ravud::CTestClock clock;
        testsupport::PtcpPair::Options options;
        options.seed = kSeed;
        options.aToB = pathFor(loss, rtt);
        options.bToA = pathFor(loss, rtt);
        // 0 stands for the engine's default buffers; other values are in KiB, so 1024 becomes
        // 1,048,576 bytes.
        if (buffer > 0) {
            options.recvBuffer = buffer * 1024;
            options.sendBuffer = buffer * 1024;
        }
        testsupport::PtcpPair pair(clock, options);
        // Returning after SkipWithError stores no result, which makes main leave this
        // configuration out of the table.
        if (!pair.open()) {
            state.SkipWithError("no connection");
            return;
        }
        // Read once the connection is up, so the handshake does not count in the goodput.
        uint64_t start = pair.now();
        std::string failure = pair.transfer(packets, testsupport::PacketPattern(kSeed, kChunk, kChunk),
                                            100ull * 24 * 3600 * 1000);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        // The clock runs in milliseconds: 99,999,200 bytes in 50,000 ms are about 2.0 MB per
        // simulated second.
        goodput = static_cast<double>(packets * kChunk) / 1e6 / ((pair.now() - start) / 1000.0);
        state.counters["resent"] = static_cast<double>(pair.a().snapshot().retransmissions);
    }
    state.counters["MB_per_sim_s"] = goodput;
    results()[std::make_tuple(std::string("ptcp"), loss, rtt, buffer)] = goodput;
}

// PseudoTcp over the same path: a byte stream, written in 1400-byte pieces.
class PseudoPair {
public:
    PseudoPair(Korvex::Ravud::CTestClock& clock, int loss, int rtt, int bufferKiB)
        : m_clock(clock),
          m_path(kSeed, pathFor(loss, rtt), pathFor(loss, rtt), clock.monotonicMillis())
    {
        for (int i = 0; i < 2; ++i) {
            // The callbacks are static and receive the Side as their data pointer, which leads
            // them back to the pair and to their end of the path. The sockets hold these
            // addresses, so a PseudoPair must not be copied or moved.
            m_sides[i].pair = this;
            m_sides[i].index = i;
            PseudoTcpCallbacks callbacks = {&m_sides[i], &PseudoPair::opened, &PseudoPair::readable,
                                            &PseudoPair::writable, &PseudoPair::closed, &PseudoPair::write};
            // Both ends need the same conversation number, because PseudoTcp rejects segments that
            // carry another one.
            m_sockets[i] = pseudo_tcp_socket_new(0x50544350, &callbacks);
            pseudo_tcp_socket_notify_mtu(m_sockets[i], 1480);
            if (bufferKiB > 0) {
                g_object_set(m_sockets[i], "rcv-buf", bufferKiB * 1024, "snd-buf", bufferKiB * 1024, NULL);
            }
        }
    }
    ~PseudoPair()
    {
        // The sockets go first, while the sides and the path that their callbacks use still exist.
        g_object_unref(m_sockets[0]);
        g_object_unref(m_sockets[1]);
    }
    uint64_t now() const { return m_clock.monotonicMillis(); }

    bool open()
    {
        // Only side 0 connects; side 1 opens in answer to its segments. Both flags are set by the
        // opened callback while run() steps the path, and 60 simulated seconds are allowed for it.
        pseudo_tcp_socket_connect(m_sockets[0]);
        return run([this] { return m_sides[0].open && m_sides[1].open; }, 60000);
    }

    // Bytes per simulated second, or -1.
    double transfer(uint64_t bytes)
    {
        std::vector<char> out(kChunk);
        std::vector<char> in(65536);
        uint64_t sent = 0;
        uint64_t got = 0;
        uint64_t start = now();
        // A limit of 100 simulated days, 8,640,000,000 ms, which does not fit in 32 bits. It ends
        // a stalled transfer that would otherwise loop for ever.
        uint64_t end = start + 100ull * 24 * 3600 * 1000;
        // Each round fills the sender's buffer, lets the path move on by one step and then empties
        // the receiver. Draining fully matters, since unread bytes keep the receive window small.
        while (got < bytes) {
                while (sent < bytes) {
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, bytes - sent));
                for (uint32_t i = 0; i < n; ++i) {
                    // The byte depends on its offset in the stream alone: offset 37 gives 259,
                    // stored as 3. A partly accepted piece is therefore rebuilt correctly from the
                    // new value of sent.
                    out[i] = static_cast<char>((sent + i) * 7);
                }
                int r = pseudo_tcp_socket_send(m_sockets[0], out.data(), n);
                // Nothing accepted means the send buffer is full. Simulated time has to pass
                // before there is room, so the loop leaves for step().
                if (r <= 0) {
                    break;
                }
                sent += static_cast<uint64_t>(r);
            }
            step();
                int r;
            while ((r = pseudo_tcp_socket_recv(m_sockets[1], in.data(), in.size())) > 0) {
                for (int i = 0; i < r; ++i) {
                    // The expected byte is computed from the receive offset, so lost, repeated or
                    // reordered data shows up as a mismatch unless it is shifted by a multiple of
                    // 256 bytes.
                    if (in[i] != static_cast<char>((got + i) * 7)) {
                        return -1;
                    }
                }
                got += static_cast<uint64_t>(r);
            }
            if (now() >= end || m_sides[0].closed || m_sides[1].closed) {
                return -1;
            }
        }
        return static_cast<double>(bytes) / ((now() - start) / 1000.0);
    }

private:
    struct Side {
        PseudoPair* pair;
        int index;
        bool open = false;
        bool closed = false;
    };
    // The callbacks just set flags, which run() and transfer() look at between steps.
    static void opened(PseudoTcpSocket*, gpointer data) { static_cast<Side*>(data)->open = true; }
    // Nothing to do here or in writable: transfer() tries to send and receive on every round
    // anyway.
    static void readable(PseudoTcpSocket*, gpointer) {}
    static void writable(PseudoTcpSocket*, gpointer) {}
    static void closed(PseudoTcpSocket*, guint32, gpointer data) { static_cast<Side*>(data)->closed = true; }
    static PseudoTcpWriteResult write(PseudoTcpSocket*, const gchar* buffer, guint32 len, gpointer data)
    {
        Side* side = static_cast<Side*>(data);
        // The side's index selects the link that carries its outgoing datagrams, stamped with the
        // simulated time. Success is reported even if the link will drop the datagram, so the
        // engine has to discover the loss itself, as on a real network.
        side->pair->m_path.link(side->index).put(reinterpret_cast<const uint8_t*>(buffer), len, side->pair->now());
        return WR_SUCCESS;
    }
    // Tests the condition before the limit, so one that is already true needs no step, and one met
    // on the last step still counts as success.
    template <typename Done>
    bool run(Done done, uint64_t limitMs)
    {
        uint64_t end = now() + limitMs;
        while (!done()) {
            if (now() >= end) {
                return false;
            }
            step();
        }
        return true;
    }
    // The same schedule as the PTCP pair.
    void step()
    {
        // The loops in run() and transfer() rely on this call to move the simulated clock, since
        // nothing else in the class does.
        m_path.step(
            m_clock,
            [this](int to, std::vector<uint8_t>& datagram) {
                // Handling a segment can make the socket answer at once, which re-enters write()
                // and puts a new datagram on a link while the path is still stepping.
                pseudo_tcp_socket_notify_packet(m_sockets[to], reinterpret_cast<const gchar*>(datagram.data()),
                                                static_cast<guint32>(datagram.size()));
            },
            [this] {
                // Gives both engines the chance to act on their timers, such as retransmission and
                // delayed acknowledgements.
                pseudo_tcp_socket_notify_clock(m_sockets[0]);
                pseudo_tcp_socket_notify_clock(m_sockets[1]);
            });
    }

    // Held by reference, so the clock must outlive the pair.
    Korvex::Ravud::CTestClock& m_clock;
    testsupport::LossyPath m_path;
    Side m_sides[2];
    PseudoTcpSocket* m_sockets[2] = {nullptr, nullptr};
};

void BM_PseudoTcp(benchmark::State& state)
{
    pseudo_tcp_set_debug_level(PSEUDO_TCP_DEBUG_NONE);
    int loss = static_cast<int>(state.range(0));
    int rtt = static_cast<int>(state.range(1));
    int buffer = static_cast<int>(state.range(2));
    double goodput = 0;
    for (auto _ : state) {
        Korvex::Ravud::CTestClock clock;
        PseudoPair pair(clock, loss, rtt, buffer);
        if (!pair.open()) {
            state.SkipWithError("no connection");
            return;
        }
        // Rounded down to the same byte count as the PTCP run.
        double rate = pair.transfer(totalBytes() / kChunk * kChunk);
        if (rate < 0) {
            state.SkipWithError("transfer failed");
            return;
        }
        goodput = rate / 1e6;
    }
    state.counters["MB_per_sim_s"] = goodput;
    results()[std::make_tuple(std::string("pseudotcp"), loss, rtt, buffer)] = goodput;
}

void configurations(benchmark::internal::Benchmark* b)
{
    // Three buffers, two round trips and three loss rates make 18 configurations per engine. The
    // order of the Args must match ArgNames below and the state.range indices in both benchmarks.
    for (int buffer : {0, 1024, 8192}) {
        for (int rtt : {20, 200}) {
            for (int loss : {0, 10, 50}) {
                b->Args({loss, rtt, buffer});
            }
        }
    }
    // One iteration is enough because the goodput comes from the seeded path and the simulated
    // clock, so it does not need averaging.
    b->ArgNames({"loss_permille", "rtt_ms", "buffer_KiB"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Ptcp)->Apply(configurations);
BENCHMARK(BM_PseudoTcp)->Apply(configurations);

}  // namespace

int main(int argc, char** argv)
{
    // Initialize removes the flags it knows from argv; what is left over is reported as an error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-8s %-7s %-12s %12s %12s %8s\n", "loss %", "rtt ms", "buffers", "PTCP MB/s",
                "PseudoTcp", "ratio");
    // Walks the PTCP entries and looks up the PseudoTcp entry with the same loss, round trip and
    // buffer.
    for (const auto& entry : results()) {
        if (std::get<0>(entry.first) != "ptcp") {
            continue;
        }
        auto peer = results().find(std::make_tuple(std::string("pseudotcp"), std::get<1>(entry.first),
                                                   std::get<2>(entry.first), std::get<3>(entry.first)));
        // There is no peer when its benchmark was filtered out or skipped. A rate of zero is
        // passed over too, as it would be the divisor of the ratio.
        if (peer == results().end() || peer->second <= 0) {
            continue;
        }
        int buffer = std::get<3>(entry.first);
        // Loss is kept in permille, so 50 prints as 5.0 %. A ratio above 1 means PTCP was faster.
        std::printf("%-8.1f %-7d %-12s %12.3f %12.3f %8.2f\n", std::get<1>(entry.first) / 10.0,
                    std::get<2>(entry.first), buffer == 0 ? "defaults" : (std::to_string(buffer) + " KiB").c_str(),
                    entry.second, peer->second, entry.second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
