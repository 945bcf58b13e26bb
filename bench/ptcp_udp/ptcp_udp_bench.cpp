// PTCP (its own UDP transport), libnice's PseudoTcp and SRT in file mode over one userspace lossy UDP
// relay on 127.0.0.1 (seeded drop, delay and reorder: the CI kernel has no
// netem), in real time. Each transfer runs until QZ_BENCH_MB megabytes
// (default 100) arrived or QZ_BENCH_CAP_S seconds (default 60) passed;
// goodput is what arrived, whole and checked, per second. All three get the
// same send and receive buffers, QZ_BENCH_BUFFER_KIB (default 8192): a
// windowed transport moves at most one buffer per round trip, so unequal
// buffers would measure the buffers. QZ_BENCH_ENGINES=ptcp,srt runs only
// those. Prints one line per run and the ratios PTCP / peer.
//
//   ptcp_udp_bench [loss_permille rtt_ms]...   (default: 0 20, 10 20, 50 20, 0 200, 50 200)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <pseudotcp.h>
}

#include "infra/clock.h"
#include "memory/packet.h"
#include "p2p_ptcp/phony_tcp.h"
#include "bench_util.h"
#include "p2p_ptcp/ptcp_log.h"
#include "testsupport/lossy_link.h"
#include "testsupport/ptcp_udp_pair.h"
#include "testsupport/udp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::LossyLink;
using testsupport::LossyLinkConfig;

// Seeds the relay of each run, the PTCP payload and the file SRT sends, so the engines start from
// the same random state.
const uint64_t kSeed = 20261217;
const uint32_t kChunk = 1400;

using testsupport::LossyRelay;

uint64_t nowMs()
{
    return testsupport::relayNowMs();
}

int udpSocket()
{
    return testsupport::loopbackUdpSocket();
}

sockaddr_in addressOf(int fd)
{
    return testsupport::socketAddress(fd);
}

sockaddr_in loopback(uint16_t port)
{
    return testsupport::loopbackAddress(port);
}

// What one transfer achieved. The defaults are also the result of a run that could not be set up:
// no bytes, no time, and so a goodput of 0.
struct Outcome {
    uint64_t bytes = 0;
    double seconds = 0;
    bool complete = false;
    bool intact = true;
    // Decimal megabytes: 99,999,200 bytes in 12.5 s give about 8.0 MB/s. A run without a measured
    // time gives 0 instead of a division by zero.
    double goodput() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
};

// Drives two engines on two sockets from one thread: datagrams as they
// arrive, a clock call every 10 ms, and the caller's pump after each round.
void driveSockets(int fds[2], const std::function<void(int, const uint8_t*, size_t)>& input,
                  const std::function<void()>& tick, const std::function<bool()>& pump, double capSeconds)
{
    std::vector<uint8_t> buffer(65536);
    uint64_t start = nowMs();
    uint64_t nextTick = start + 10;
    // The pump runs before the first wait, so data is queued before the loop sleeps, and its false
    // return is what ends a finished transfer.
    while (pump()) {
        uint64_t now = nowMs();
        if (now - start > capSeconds * 1000) {
            return;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // Sleeps no longer than the next clock call allows: with nextTick 1010 and now 1003 that
        // is 7 ms, and 0 once the call is due. Both sockets are read afterwards whatever poll
        // returned, so recv has to fail rather than wait when nothing is queued.
        poll(p, 2, nextTick > now ? static_cast<int>(nextTick - now) : 0);
        for (int side = 0; side < 2; ++side) {
            // At most 256 datagrams per side and round, so a busy socket cannot hold off the other
            // side, the clock call or the pump.
            for (int i = 0; i < 256; ++i) {
                // MSG_TRUNC makes recv return the datagram's real length even if it exceeds the
                // buffer, which lets the size check below drop a cut datagram.
                ssize_t n = recv(fds[side], buffer.data(), buffer.size(), MSG_TRUNC);
                if (n < 0) {
                    break;
                }
                if (static_cast<size_t>(n) <= buffer.size()) {
                    input(side, buffer.data(), static_cast<size_t>(n));
                }
            }
        }
        if (nowMs() >= nextTick) {
            tick();
            // Adding 10 to the planned time keeps the pace from drifting. After a stall the missed
            // calls are skipped, not made up: with nextTick 1010 and the clock at 1050, the next
            // one is due at 1051.
            nextTick = std::max(nextTick + 10, nowMs() + 1);
        }
    }
}

// Installed as the PTCP log sink, so log lines are dropped and do not mix with the results.
void quiet(int, const char*, int, const char*, const char*) {}

// PTCP through its own transport: the reactor and timer threads, the UDP
// sockets connected to the relay.
Outcome runPtcp(const LossyLinkConfig& config, uint64_t bytes, double cap, int bufferKiB)
{
    Korvex::Nyx::setPtcpLogSink(&quiet);
    Outcome out;
    ptcptest::End a, b;
    a.configure(bufferKiB * 1024);
    b.configure(bufferKiB * 1024);
    // The relay delivers to b's socket. The sending end talks to the relay's front address and the
    // receiving end to its back address, so both directions pass through it.
    LossyRelay relay(kSeed, config, addressOf(b.fd));
    if (!ptcptest::connectPair(a, b, ntohs(relay.front().sin_port), ntohs(relay.back().sin_port))) {
        return out;
    }
    // The clock starts once the pair is connected, so the PTCP handshake is not part of the time.
    auto start = Clock::now();
    std::string sent;
    std::thread sender([&] { sent = a.sendSeeded(kSeed, bytes, kChunk); });
    // Ends on whichever comes first: all bytes received, an exception counted at the sender, or
    // the cap.
    testsupport::waitUntil([&] { return b.received() >= bytes || a.exceptions > 0; },
                           std::chrono::milliseconds(static_cast<int64_t>(cap * 1000)));
    // Taken before the sender is stopped and joined, so that the shutdown does not count as
    // transfer time.
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.bytes = b.received();
    out.complete = out.bytes == bytes;
    if (std::getenv("QZ_BENCH_VERBOSE") != nullptr) {
        Korvex::Nyx::CPhonyTcp::Snapshot s = a.ptcp->transport()->engine()->snapshot();
        std::printf("  sender: %llu segments, %llu resent, %llu timeouts, %llu probes, srtt %u, rto %u, cwnd %u\n",
                    static_cast<unsigned long long>(s.segmentsSent), static_cast<unsigned long long>(s.retransmissions),
                    static_cast<unsigned long long>(s.timeouts), static_cast<unsigned long long>(s.probes), s.srtt,
                    s.rto, s.cwnd);
    }
    // A cut run stops the sender.
    a.exceptions = 1;
    // The sender thread writes the variable sent when it finishes, so it must be joined before the
    // comparison below reads it.
    sender.join();
    // Digests are compared for a complete run only; in a cut run the two ends need not have
    // covered the same bytes.
    out.intact = !out.complete || sent == b.receivedDigest();
    return out;
}

// User data for one engine's callbacks: where pseudoWrite sends, and the flags that the pump
// reads. The engine keeps a pointer to it, so it has to outlive the engine's socket.
struct PseudoUdpSide {
    int fd = -1;
    sockaddr_in peer{};
    bool open = false;
    bool closed = false;
};

// Reports success whatever sendto returned. To the engine a failed send then looks like a lost
// packet, which its retransmission covers.
PseudoTcpWriteResult pseudoWrite(PseudoTcpSocket*, const gchar* buffer, guint32 len, gpointer data)
{
    PseudoUdpSide* side = static_cast<PseudoUdpSide*>(data);
    sendto(side->fd, buffer, len, 0, reinterpret_cast<sockaddr*>(&side->peer), sizeof(side->peer));
    return WR_SUCCESS;
}

// The engine has no thread of its own: it advances only when handed a packet, a clock call, a send
// or a recv. All of these come from driveSockets on the calling thread, so the shared flags and
// counters need no lock.
Outcome runPseudo(const LossyLinkConfig& config, uint64_t bytes, double cap, int bufferKiB)
{
    pseudo_tcp_set_debug_level(PSEUDO_TCP_DEBUG_NONE);
    PseudoUdpSide sides[2];
    int fds[2] = {udpSocket(), udpSocket()};
    LossyRelay relay(kSeed, config, addressOf(fds[1]));
    sides[0].fd = fds[0];
    sides[0].peer = relay.front();
    sides[1].fd = fds[1];
    sides[1].peer = relay.back();
    PseudoTcpSocket* sockets[2];
    for (int i = 0; i < 2; ++i) {
        // The readable and writable callbacks stay empty because the pump tries to send and
        // receive in every round anyway.
        PseudoTcpCallbacks callbacks = {&sides[i],
                                        [](PseudoTcpSocket*, gpointer d) { static_cast<PseudoUdpSide*>(d)->open = true; },
                                        [](PseudoTcpSocket*, gpointer) {},
                                        [](PseudoTcpSocket*, gpointer) {},
                                        [](PseudoTcpSocket*, guint32, gpointer d) {
                                            static_cast<PseudoUdpSide*>(d)->closed = true;
                                        },
                                        &pseudoWrite};
        // Both ends need the same conversation number, since the library rejects packets that
        // carry another one.
        sockets[i] = pseudo_tcp_socket_new(0x50544350, &callbacks);
        pseudo_tcp_socket_notify_mtu(sockets[i], 1480);
        // Set before connecting, because the window scale that a large receive buffer needs is
        // settled in the handshake. A value of 0 or less keeps the library's defaults.
        if (bufferKiB > 0) {
            g_object_set(sockets[i], "rcv-buf", bufferKiB * 1024, "snd-buf", bufferKiB * 1024, NULL);
        }
    }
    std::vector<char> chunk(kChunk);
    std::vector<char> in(65536);
    uint64_t sent = 0;
    uint64_t got = 0;
    Outcome out;
    pseudo_tcp_socket_connect(sockets[0]);
    // Started right after the connect call, so here the handshake counts towards the time.
    auto start = Clock::now();
    driveSockets(
        fds,
        [&](int side, const uint8_t* data, size_t size) {
            pseudo_tcp_socket_notify_packet(sockets[side], reinterpret_cast<const gchar*>(data),
                                            static_cast<guint32>(size));
        },
        [&] {
            pseudo_tcp_socket_notify_clock(sockets[0]);
            pseudo_tcp_socket_notify_clock(sockets[1]);
        },
        [&] {
            // Nothing is sent until the opened callback has run. After that the loop fills the
            // send buffer until the engine takes no more, and the next round goes on from there.
            while (sides[0].open && sent < bytes) {
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, bytes - sent));
                for (uint32_t i = 0; i < n; ++i) {
                    // Each byte depends only on its offset in the stream, so the receiver can
                    // check it without a copy and a partly accepted chunk is rebuilt correctly
                    // from the new offset. At offset 1403 the value is 9821, whose low byte is 93.
                    chunk[i] = static_cast<char>((sent + i) * 7);
                }
                int r = pseudo_tcp_socket_send(sockets[0], chunk.data(), n);
                if (r <= 0) {
                    break;
                }
                // The engine may accept fewer than n bytes, so the offset moves by what it took.
                sent += static_cast<uint64_t>(r);
            }
            int r;
            while ((r = pseudo_tcp_socket_recv(sockets[1], in.data(), in.size())) > 0) {
                for (int i = 0; i < r; ++i) {
                    // One wrong byte clears the flag for good, and the return below then ends the
                    // run.
                    out.intact = out.intact && in[i] == static_cast<char>((got + i) * 7);
                }
                got += static_cast<uint64_t>(r);
            }
            return got < bytes && out.intact && !sides[0].closed && !sides[1].closed;
        },
        cap);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.bytes = got;
    out.complete = got == bytes;
    // The engines are released before the descriptors that their write callback uses are closed.
    g_object_unref(sockets[0]);
    g_object_unref(sockets[1]);
    close(fds[0]);
    close(fds[1]);
    return out;
}

bool portBound(uint16_t port)
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char hex[8];
    // Ports appear in this table as four uppercase hex digits after a colon: port 5000 is searched
    // as ":1388".
    std::snprintf(hex, sizeof(hex), ":%04X", port);
    while (std::getline(udp, line)) {
        // The match has to begin within the first 30 characters, which keeps the queue and timer
        // columns further right from being taken for a port.
        if (line.find(hex) != std::string::npos && line.find(hex) < 30) {
            return true;
        }
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& args)
{
    return benchutil::spawnQuiet(args);
}

// srt-file-transmit as listener (receiver) behind the relay and as caller
// (sender) in front of it; done when the receiver has the whole file.
Outcome runSrt(const LossyLinkConfig& config, uint64_t bytes, double cap, const std::string& dir, int bufferKiB)
{
    // Its flow window (packets) stays above the buffer, so the buffer is what binds.
    const std::string buffers = "&rcvbuf=" + std::to_string(bufferKiB * 1024) +
                                "&sndbuf=" + std::to_string(bufferKiB * 1024) +
                                "&fc=" + std::to_string(std::max(25600, bufferKiB * 1024 / 1400 + 64));
    Outcome out;
    std::string tx = dir + "/tx.bin";
    std::string rxDir = dir + "/rx";
    mkdir(rxDir.c_str(), 0700);
    // Removes the file of the previous run, so that its size cannot be read as this run's result.
    unlink((rxDir + "/tx.bin").c_str());
    // Borrows a port number from a temporary socket, which is closed again so that the receiver
    // process can bind the port.
    int probe = udpSocket();
    uint16_t port = ntohs(addressOf(probe).sin_port);
    close(probe);
    pid_t receiver = spawn({"srt-file-transmit", "srt://:" + std::to_string(port) + "?mode=listener&transtype=file" + buffers,
                            "file://" + rxDir + "/"});
    if (receiver < 0) {
        return out;
    }
    auto wait = Clock::now();
    // Waits until the receiver has bound its port, so the sender's first packets find a listener.
    // After 10 s the run goes ahead regardless.
    while (!portBound(port) && Clock::now() - wait < std::chrono::seconds(10)) {
        std::this_thread::yield();
    }
    LossyRelay relay(kSeed, config, loopback(port));
    uint16_t front = ntohs(relay.front().sin_port);
    auto start = Clock::now();
    pid_t sender = spawn({"srt-file-transmit", "file://" + tx,
                          "srt://127.0.0.1:" + std::to_string(front) + "?transtype=file" + buffers});
    int status = 0;
    bool done = false;
    // The receiver's exit marks the end of the transfer. It is checked about every 5 ms without
    // blocking, so the cap still applies.
    while (!done && std::chrono::duration<double>(Clock::now() - start).count() < cap) {
        done = waitpid(receiver, &status, WNOHANG) == receiver;
        if (!done) {
            poll(nullptr, 0, 5);
        }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The blocking waitpid reaps the receiver, and it also means the process no longer writes when
    // the file size is read below.
    if (!done) {
        kill(receiver, SIGTERM);
        waitpid(receiver, &status, 0);
    }
    // The check matters because kill with -1 would signal every process this user may signal. A
    // sender that has already exited is not reaped yet, so its pid still belongs to it.
    if (sender > 0) {
        kill(sender, SIGTERM);
        waitpid(sender, &status, 0);
    }
    struct stat st;
    // A cut run is credited with what the receiver had written to disk, and a missing file counts
    // as 0 bytes.
    out.bytes = stat((rxDir + "/tx.bin").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.complete = done && out.bytes == bytes;
    if (out.complete) {
        out.intact = std::system(("cmp -s " + tx + " " + rxDir + "/tx.bin").c_str()) == 0;
    }
    return out;
}

// Loss comes in permille, so 50 prints as 5.0 %. The flush shows each result at once, even when
// the output goes to a pipe.
void line(const char* engine, int loss, int rtt, const Outcome& o)
{
    std::printf("%-10s loss %4.1f %%  rtt %4d ms  %8.1f MB in %6.1f s  %8.3f MB/s  %s%s\n", engine,
                loss / 10.0, rtt, o.bytes / 1e6, o.seconds, o.goodput(), o.complete ? "complete" : "cut at the cap",
                o.intact ? "" : "  CORRUPT");
    std::fflush(stdout);
}

// QZ_BENCH_ENGINES: a comma-separated choice among ptcp, pseudotcp and srt (default all).
bool wanted(const std::string& engine)
{
    const char* list = std::getenv("QZ_BENCH_ENGINES");
    // The added commas make only whole names match: "ptcp,srt" becomes ",ptcp,srt,", which
    // contains ",srt," but not ",pseudotcp,". Spaces in the list are not skipped.
    return list == nullptr || ("," + std::string(list) + ",").find("," + engine + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mb = std::getenv("QZ_BENCH_MB");
    const char* capText = std::getenv("QZ_BENCH_CAP_S");
    // Rounded down to whole chunks: the default 100 MB becomes 71,428 chunks of 1400 bytes, or
    // 99,999,200 bytes.
    uint64_t bytes = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 100) * 1000000ull / kChunk * kChunk;
    double cap = capText != nullptr ? std::atof(capText) : 60;
    const char* bufferText = std::getenv("QZ_BENCH_BUFFER_KIB");
    int bufferKiB = bufferText != nullptr ? std::atoi(bufferText) : 8192;
    std::vector<std::pair<int, int>> runs;
    // Arguments are taken in pairs, and an odd last one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        runs.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    }
    if (runs.empty()) {
        runs = {{0, 20}, {10, 20}, {50, 20}, {0, 200}, {50, 200}};
    }
    char dirTemplate[] = "/tmp/ptcp_udp_bench.XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    {
        // The enclosing scope closes the file, so all of it is flushed before an SRT sender reads
        // it.
        std::ofstream tx(dir + "/tx.bin", std::ios::binary);
        testsupport::SeededRandom random(kSeed);
        std::vector<char> block(1 << 20);
        for (uint64_t done = 0; done < bytes; done += block.size()) {
            for (char& c : block) {
                c = static_cast<char>(random.next());
            }
            // The last block is cut to what remains: for 99,999,200 bytes, 95 full blocks are
            // followed by 384,480 bytes.
            tx.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
        }
    }
    std::printf("%.1f MB per run, cap %.0f s, %d KiB send and receive buffers for each\n", bytes / 1e6, cap,
                bufferKiB);
    for (const auto& run : runs) {
        LossyLinkConfig config;
        config.loss = run.first / 1000.0;
        // Half the round trip for each direction: 200 ms becomes 100 ms each way.
        config.delayMs = static_cast<uint32_t>(run.second / 2);
        // Reordering uses the same share as loss, so a run with 0 loss has no reordering either.
        config.reorder = run.first / 1000.0;
        config.reorderMs = 10;
        Outcome ptcp, pseudo, srt;
        if (wanted("ptcp")) {
            ptcp = runPtcp(config, bytes, cap, bufferKiB);
            line("PTCP", run.first, run.second, ptcp);
        }
        if (wanted("pseudotcp")) {
            pseudo = runPseudo(config, bytes, cap, bufferKiB);
            line("PseudoTcp", run.first, run.second, pseudo);
        }
        if (wanted("srt")) {
            srt = runSrt(config, bytes, cap, dir, bufferKiB);
            line("SRT", run.first, run.second, srt);
        }
        // Ratios need all three engines. A peer that delivered nothing gives 0 instead of a
        // division by zero.
        if (wanted("ptcp") && wanted("pseudotcp") && wanted("srt")) {
            std::printf("  ratio PTCP/PseudoTcp %.2f, PTCP/SRT %.2f\n",
                        pseudo.goodput() > 0 ? ptcp.goodput() / pseudo.goodput() : 0,
                        srt.goodput() > 0 ? ptcp.goodput() / srt.goodput() : 0);
        }
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
