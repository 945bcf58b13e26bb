// PTCP over its own UDP transport (reactor and timer threads) next to kernel
// TCP (iperf3) and SRT in file mode (srt-file-transmit) on the same path:
// 127.0.0.1, then 1 % and 5 % random loss from nftables. The bench runs
// itself inside a private network namespace (`unshare -rn`), where the loss
// rule applies to every datagram and segment on loopback; where namespaces
// are refused only the loss-free run is made. Prints goodput, CPU time per
// MB (both ends), the ratios, memory per connection and the idle CPU of the
// PTCP threads.
//
//   ptcp_transport_bench [loss_permille]...   (default: 0 10 50)
//   QZ_BENCH_MB (default 100), QZ_BENCH_CAP_S (default 60)
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "p2p_ptcp/ptcp_log.h"
#include "p2p_ptcpchan/ptcp.h"
#include "testsupport/ptcp_udp_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// 4 MiB, set at both ends of the PTCP connection; TCP and SRT keep their own defaults.
const int kWindowBytes = 4 << 20;

// Result of one transfer, in decimal megabytes. The contents are compared only when everything
// arrived, so intact stays true for a transfer that was cut. Both ratios give 0 instead of
// dividing by zero.
struct Outcome {
    double mb = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    bool complete = false;
    bool intact = true;
    double goodput() const { return seconds > 0 ? mb / seconds : 0; }
    double cpuMsPerMb() const { return mb > 0 ? cpuSeconds * 1000 / mb : 0; }
};

// With RUSAGE_SELF this covers both PTCP ends, which are threads of this process. RUSAGE_CHILDREN
// covers just those children that have already ended and been waited for.
double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& args, int outFd = -1)
{
    return benchutil::spawnQuiet(args, outFd);
}

int freePort()
{
    // The kernel picks a port for a temporary socket. Nothing holds the port after the close, so
    // callers start their server on it right away.
    int fd = testsupport::loopbackUdpSocket();
    int port = ntohs(testsupport::socketAddress(fd).sin_port);
    close(fd);
    return port;
}

void quiet(int, const char*, int, const char*, const char*) {}

Outcome runPtcp(uint64_t bytes, double cap)
{
    Korvex::Nyx::setPtcpLogSink(&quiet);
    Outcome out;
    ptcptest::End a, b;
    a.configure(kWindowBytes);
    b.configure(kWindowBytes);
    // A failed connection returns the empty outcome, which prints as 0 MB and not complete.
    if (!ptcptest::connectPair(a, b, b.port, a.port)) {
        return out;
    }
    const double cpu = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    std::string sent;
    // Sending has its own thread so that this one can watch the receiver and the cap. The digest
    // of the sent data lands in sent, which may be read only after the join.
    std::thread sender([&] { sent = a.sendSeeded(20261217, bytes, 1400); });
    // Ends when all bytes have arrived, when the sender reports an exception, or at the cap: 60 s
    // become 60000 ms.
    testsupport::waitUntil([&] { return b.received() >= bytes || a.exceptions > 0; },
                           std::chrono::milliseconds(static_cast<int64_t>(cap * 1000)));
    // Time, CPU and byte count are taken before the sender is stopped and joined, so the clean-up
    // is not measured.
    out.seconds = since(start);
    out.cpuSeconds = cpuSeconds(RUSAGE_SELF) - cpu;
    out.mb = b.received() / 1e6;
    out.complete = b.received() == bytes;
    a.exceptions = 1;  // stops a sender cut by the cap
    sender.join();
    // A transfer that was cut has no full digest to compare, so it is not called corrupt.
    out.intact = !out.complete || sent == b.receivedDigest();
    return out;
}

// A number after key in iperf3's JSON (the last occurrence), or -1.
double jsonNumber(const std::string& text, const std::string& key, size_t from)
{
    // Finds the first occurrence at or after from. The caller chooses the JSON object by starting
    // at its name, since keys such as "seconds" and "bytes" appear in several of them.
    const size_t at = text.find("\"" + key + "\"", from);
    if (at == std::string::npos) {
        return -1;
    }
    const size_t colon = text.find(':', at);
    // atof skips the blanks after the colon and stops at the first character that is not part of
    // the number, such as the comma.
    return std::atof(text.c_str() + colon + 1);
}

Outcome runIperf(uint64_t bytes, double cap)
{
    Outcome out;
    const int port = freePort();
    // "-1" makes the server quit after one test, so a new one is started for every run.
    const pid_t server = spawn({"iperf3", "-s", "-1", "-p", std::to_string(port), "-B", "127.0.0.1"});
    if (server < 0) {
        return out;
    }
    char path[] = "/tmp/ptcp_transport_iperf.XXXXXX";
    const int outFd = mkstemp(path);
    std::string text;
    const auto start = Clock::now();
    // The server needs a moment to listen: the client retries until it connects.
    for (int attempt = 0; attempt < 200 && text.find("sum_received") == std::string::npos && since(start) < cap;
         ++attempt) {
        // The client writes through the same open file, so its offset is shared. Without the
        // truncate and the rewind, a retry would add its JSON after the failed attempt's error
        // report.
        ftruncate(outFd, 0);
        lseek(outFd, 0, SEEK_SET);
        const pid_t client = spawn({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n",
                                    std::to_string(bytes), "-J"},
                                   outFd);
        int status = 0;
        waitpid(client, &status, 0);
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.find("sum_received") == std::string::npos) {
            usleep(20000);
        }
    }
    close(outFd);
    unlink(path);
    // Ends a server that never had a client; one that has already finished its test is simply
    // collected by the wait.
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    const size_t sent = text.find("\"sum_sent\"");
    const size_t received = text.find("\"sum_received\"");
    if (sent == std::string::npos || received == std::string::npos) {
        return out;
    }
    // TCP delivers all that was sent; the receiver's own count stops at its
    // last report interval, so the sent bytes over the longer of both times.
    out.seconds = std::max(jsonNumber(text, "seconds", sent), jsonNumber(text, "seconds", received));
    out.mb = jsonNumber(text, "bytes", sent) / 1e6;
    // iperf3 sends whole blocks and may go slightly past the requested size, hence "at least".
    out.complete = out.mb * 1e6 >= bytes;
    const size_t cpu = text.find("\"cpu_utilization_percent\"");
    // The percentages are of one core and are added for both ends: 40 and 60 over 2 s make 2 CPU
    // seconds.
    out.cpuSeconds = (jsonNumber(text, "host_total", cpu) + jsonNumber(text, "remote_total", cpu)) / 100 * out.seconds;
    return out;
}

Outcome runSrt(uint64_t bytes, double cap, const std::string& dir)
{
    Outcome out;
    const std::string tx = dir + "/tx.bin";
    const std::string rxDir = dir + "/rx";
    mkdir(rxDir.c_str(), 0700);
    // The loop below takes the presence of this file as the sign that the sender got through, so
    // the one from the previous run must go first.
    unlink((rxDir + "/tx.bin").c_str());
    const int port = freePort();
    const double cpu = cpuSeconds(RUSAGE_CHILDREN);
    const pid_t receiver = spawn({"srt-file-transmit",
                                  "srt://:" + std::to_string(port) + "?mode=listener&transtype=file",
                                  "file://" + rxDir + "/"});
    if (receiver < 0) {
        return out;
    }
    const auto start = Clock::now();
    // -1 means no sender yet, a positive value is a running one, and -2 means it has finished and
    // must not be started again.
    pid_t sender = -1;
    int status = 0;
    bool done = false;
    // The caller gives up when the listener is not there yet: start it again.
    while (!done && since(start) < cap) {
        // Entered when no sender is running or when the last one has just ended. If it ended and
        // the file exists, the transfer went through; if not, the listener was not ready and a new
        // sender is started.
        if (sender < 0 || waitpid(sender, &status, WNOHANG) == sender) {
            struct stat st;
            if (sender >= 0 && stat((rxDir + "/tx.bin").c_str(), &st) == 0) {
                sender = -2;  // sent; the receiver finishes
            } else if (sender != -2) {
                sender = spawn({"srt-file-transmit", "file://" + tx,
                                "srt://127.0.0.1:" + std::to_string(port) + "?transtype=file"});
            }
        }
        // The run is over when the receiver exits, because it is the one that writes the file.
        done = waitpid(receiver, &status, WNOHANG) == receiver;
        if (!done) {
            usleep(5000);
        }
    }
    out.seconds = since(start);
    if (!done) {
        kill(receiver, SIGTERM);
        waitpid(receiver, &status, 0);
    }
    // The receiver can end before the sender has been collected. A positive value means there is
    // still a process to stop and wait for.
    if (sender > 0) {
        kill(sender, SIGTERM);
        waitpid(sender, &status, 0);
    }
    // Must come after all the waits, since children count here only once they have been collected,
    // and before cmp below, whose CPU time would be added otherwise.
    out.cpuSeconds = cpuSeconds(RUSAGE_CHILDREN) - cpu;
    struct stat st;
    const uint64_t got = stat((rxDir + "/tx.bin").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.mb = got / 1e6;
    out.complete = done && got == bytes;
    if (out.complete) {
        out.intact = std::system(("cmp -s " + tx + " " + rxDir + "/tx.bin").c_str()) == 0;
    }
    return out;
}

void line(const char* name, int loss, const Outcome& o)
{
    // Any outcome that is not complete is labelled "cut at the cap", a connection that failed
    // included.
    std::printf("%-6s loss %4.1f %%  %8.1f MB in %6.2f s  %9.2f MB/s  %7.2f ms CPU per MB  %s%s\n", name, loss / 10.0,
                o.mb, o.seconds, o.goodput(), o.cpuMsPerMb(), o.complete ? "complete" : "cut at the cap",
                o.intact ? "" : "  CORRUPT");
    // Shows each result as soon as its run ends, also when the output goes to a pipe or a file.
    std::fflush(stdout);
}

bool setLoss(int permille)
{
    // The old table goes first, so that rules from two loss rates never act together. Its result
    // is ignored because there may be no table yet.
    std::system("nft delete table inet benchloss 2>/dev/null");
    if (permille == 0) {
        return true;
    }
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The random
    // number runs from 0 to 999, so "< 10" drops 1 % of the packets. Hooking output alone makes
    // each packet face the rule once, although on loopback it is both sent and received.
    const std::string rules = "add table inet benchloss\\n"
                              "add chain inet benchloss out { type filter hook output priority 0; }\\n"
                              "add rule inet benchloss out meta l4proto { tcp, udp } numgen random mod 1000 < " +
                              std::to_string(permille) + " drop\\n";
    return std::system(("printf '" + rules + "' | nft -f - 2>/dev/null").c_str()) == 0;
}

// Heap bytes per connection: connected pairs with the tunnel's default buffers.
void memoryPerConnection()
{
    const int pairs = 100;
    const size_t before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<ptcptest::End>> ends;
    for (int i = 0; i < pairs; ++i) {
        std::unique_ptr<ptcptest::End> a(new ptcptest::End), b(new ptcptest::End);
        a->configure(131072);
        b->configure(65535);
        if (!ptcptest::connectPair(*a, *b, b->port, a->port)) {
            std::printf("memory: connect failed\n");
            return;
        }
        // The ends are kept in the vector until the function returns, so all connections are still
        // open at both heap readings.
        ends.push_back(std::move(a));
        ends.push_back(std::move(b));
    }
    const size_t connected = mallinfo2().uordblks;
    for (size_t i = 0; i < ends.size(); i += 2) {
        // Even entries are the connecting ends a and odd ones their peers b. Each a sends 64
        // packets of 1400 bytes, 89,600 in total.
        ends[i]->sendSeeded(i, 64 * 1400, 1400);
    }
    // The second reading waits until all the receivers have their data, so that it does not catch
    // transfers half way.
    testsupport::waitUntil([&] {
        for (size_t i = 1; i < ends.size(); i += 2) {
            if (ends[i]->received() < 64 * 1400) {
                return false;
            }
        }
        return true;
    });
    const size_t used = mallinfo2().uordblks;
    // Divided by the 200 ends, not the 100 pairs: a growth of 2,048,000 bytes is 10.0 KiB each.
    std::printf("memory per connection: %.1f KiB connected, %.1f KiB after 90 KB each way (heap, %d connections)\n",
                (connected - before) / 1024.0 / (2 * pairs), (used - before) / 1024.0 / (2 * pairs), 2 * pairs);
}

// CPU time the PTCP threads spend over a second with no connection.
void idleCpu()
{
    // Adds up the clock ticks of this process's threads whose name starts with "Phony Tcp". If
    // threads are renamed, this prefix must follow, or the result is silently 0.
    auto threadTicks = [] {
        long ticks = 0;
        DIR* tasks = opendir("/proc/self/task");
        // A task directory that cannot be opened ends the loop at once and counts as 0 ticks.
        while (dirent* e = tasks != nullptr ? readdir(tasks) : nullptr) {
            const std::string base = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(base + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("Phony Tcp", 0) != 0) {
                continue;
            }
            std::ifstream stat(base + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The thread name stands in parentheses and may contain blanks, so the fields are
            // counted from the last closing one.
            const size_t close = text.rfind(')');
            long utime = 0, stime = 0;
            // Skips the state and the ten numbers after it to reach the user and system ticks,
            // fields 14 and 15 of the stat line.
            std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                        &stime);
            ticks += utime + stime;
        }
        if (tasks != nullptr) {
            closedir(tasks);
        }
        return ticks;
    };
    const long before = threadTicks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = threadTicks();
    // At 100 ticks a second, one tick during the 2 s is 0.5 % of a core.
    std::printf("idle CPU of the reactor and timer threads: %.2f %% of one core over 2 s\n",
                (after - before) * 100.0 / sysconf(_SC_CLK_TCK) / 2);
}

}  // namespace

int main(int argc, char** argv)
{
    // The variable marks the second start, inside the namespace; without it the bench would start
    // itself again without end.
    if (std::getenv("QZ_BENCH_NETNS") == nullptr) {
        setenv("QZ_BENCH_NETNS", "1", 1);
        // "-r" maps the user to root inside the namespace, which setting up the interface and nft
        // need. A new namespace has its loopback down, so the shell brings it up first. After "-c"
        // and the script, argv[0] becomes $0 and the remaining arguments "$@", so the bench
        // restarts with the same command line.
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("sh"),
                                   const_cast<char*>("-c"),
                                   const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        // execvp returns only if it fails; the bench then goes on in this process, without the
        // namespace.
        execvp("unshare", args.data());
        std::printf("no private network namespace (%s): loss-free run on the host's loopback only\n",
                    std::strerror(errno));
        setenv("QZ_BENCH_NETNS", "0", 1);
    }
    const bool inNetns = std::strcmp(std::getenv("QZ_BENCH_NETNS"), "1") == 0;
    const char* mb = std::getenv("QZ_BENCH_MB");
    const char* capText = std::getenv("QZ_BENCH_CAP_S");
    const uint64_t bytes = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 100) * 1000000ull;
    const double cap = capText != nullptr ? std::atof(capText) : 60;
    std::vector<int> losses;
    for (int i = 1; i < argc; ++i) {
        losses.push_back(std::atoi(argv[i]));
    }
    if (losses.empty()) {
        losses = {0, 10, 50};
    }
    char dirTemplate[] = "/tmp/ptcp_transport_bench.XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    {
        // The inner block closes the file, and so flushes it, before a sender reads it.
        std::ofstream tx(dir + "/tx.bin", std::ios::binary);
        testsupport::SeededRandom random(7);
        std::vector<char> block(1 << 20);
        // Written in 1 MiB blocks with the last one shortened: 100,000,000 bytes are 95 full
        // blocks and 385,280 bytes more. The fixed seed gives the same contents on every run.
        for (uint64_t done = 0; done < bytes; done += block.size()) {
            for (char& c : block) {
                c = static_cast<char>(random.next());
            }
            tx.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - done)));
        }
    }
    std::printf("%.1f MB per run, cap %.0f s; PTCP windows %d KiB each way, 1400-byte packets; TCP and SRT with "
                "their defaults%s\n",
                bytes / 1e6, cap, kWindowBytes / 1024, inNetns ? "; in a private network namespace" : "");
    // Measured before the first connection and again at the end, so work that closed connections
    // leave to the threads would show up as a difference.
    idleCpu();
    for (int loss : losses) {
        // The order of the tests matters: setLoss is not reached outside the private namespace, so
        // no loss rule is added to the host's own network. Runs without loss need neither.
        if (loss != 0 && (!inNetns || !setLoss(loss))) {
            std::printf("loss %.1f %%: skipped (needs nftables in a private network namespace)\n", loss / 10.0);
            continue;
        }
        const Outcome ptcp = runPtcp(bytes, cap);
        line("PTCP", loss, ptcp);
        const Outcome tcp = runIperf(bytes, cap);
        line("TCP", loss, tcp);
        const Outcome srt = runSrt(bytes, cap, dir);
        line("SRT", loss, srt);
        std::printf("  goodput PTCP/TCP %.2f, PTCP/SRT %.2f; CPU per MB PTCP/TCP %.2f, PTCP/SRT %.2f\n",
                    tcp.goodput() > 0 ? ptcp.goodput() / tcp.goodput() : 0,
                    srt.goodput() > 0 ? ptcp.goodput() / srt.goodput() : 0,
                    tcp.cpuMsPerMb() > 0 ? ptcp.cpuMsPerMb() / tcp.cpuMsPerMb() : 0,
                    srt.cpuMsPerMb() > 0 ? ptcp.cpuMsPerMb() / srt.cpuMsPerMb() : 0);
        // Takes the rule away after the three transfers, so that the memory measurement at the end
        // runs without loss.
        setLoss(0);
    }
    memoryPerConnection();
    idleCpu();
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
