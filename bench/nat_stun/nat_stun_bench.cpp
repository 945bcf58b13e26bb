// STUN binding round trips against one coturn on 127.0.0.1 (our synchronous
// client next to libnice's STUN bind usage on the same kind of socket), and
// the time from the start of the checks to a connected pair of two agents in
// this process on 127.0.0.1 (ours, and two libnice agents on one GLib loop).
// Times are wall times; after the table one line per pair with both rates
// and how many times libnice's rate ours is (the goal: at least 1).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <agent.h>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>
}

#include "p2p_nat/ice_agent.h"
#include "p2p_nat/stun_client.h"
#include "p2p_natsock/nyx_log.h"
#include "testsupport/coturn_config.h"

namespace {

using namespace Korvex::Nyx;

int loopbackSocket();
int portOf(int fd);

// turnserver on 127.0.0.1 with its own configuration and no daemon; stopped
// through its process id.
class Coturn {
public:
    // Returns true as soon as the server answers a STUN probe, and false if the directory cannot
    // be made or 600 probes go unanswered. In the latter case m_pid stays set, so stop() can still
    // end the child.
    bool start()
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/qz_coturn_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        m_dir = dir;
        m_port = testsupport::freeUdpPort();
        const std::string conf = m_dir + "/turnserver.conf";
        std::ofstream(conf) << testsupport::coturnConfig(m_dir, m_port, false);
        m_pid = fork();
        if (m_pid == 0) {
            // The child's output goes to /dev/null so that it does not mix with the benchmark
            // table.
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("turnserver", "turnserver", "-c", conf.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent, which would otherwise run or be flushed twice.
            _exit(127);
        }
        for (int i = 0; i < 600; ++i) {
            if (testsupport::stunServerAnswers(m_port, 100)) return true;
        }
        return false;
    }
    // Waits for the child to end before its directory is removed. Setting m_pid to -1 turns a
    // second call into a no-op.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            std::system(("rm -rf " + m_dir).c_str());
        }
    }
    int port() const { return m_port; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Starts the server on the first call and hands out the same object afterwards. The object is
// never deleted, so nothing stops the child at exit by itself: main has to call stop(). A failed
// start is only printed, and the object is returned all the same.
Coturn& coturn()
{
    static Coturn* server = [] {
        auto* s = new Coturn;
        if (!s->start()) {
            std::fprintf(stderr, "turnserver did not start\n");
        }
        return s;
    }();
    return *server;
}

// The port stays 0 from the initialisation, so the kernel picks a free one at bind; portOf reads
// it back. The caller closes the descriptor.
int loopbackSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The binding benchmark judges a round trip by the return value of sendBindingRequest, so the
// handler has nothing to do.
void noResult(bool, const StunBindingResult*, void*) {}

void BM_OurBinding(benchmark::State& state)
{
    // Fetched before the timing loop, so that the start of the server is not measured. The socket
    // and the client are likewise set up once and reused by all iterations.
    const int port = coturn().port();
    const int fd = loopbackSocket();
    CStunClient* client = new CStunClient;
    StunClientConfig c{};
    c.fd = fd;
    std::snprintf(c.serverIp, sizeof(c.serverIp), "127.0.0.1");
    c.serverPort = port;
    c.async = false;
    c.timeoutMs = 3000;
    c.handler = StunBindingHandler(&noResult);
    client->setConfig(&c);
    for (auto _ : state) {
        if (!client->sendBindingRequest()) {
            state.SkipWithError("binding failed");
            break;
        }
    }
    // The client was given fd, so it goes before the descriptor is closed.
    client->destroy();
    ::close(fd);
}

// Here the benchmark does the sending and waiting itself, as libnice's usage only builds and
// parses the messages. A request is sent once and not repeated, so a lost datagram ends the run
// after the 3000 ms poll.
void BM_NiceBinding(benchmark::State& state)
{
    const int port = coturn().port();
    const int fd = loopbackSocket();
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    StunAgent agent;
    // The list of attributes ends with 0.
    static const uint16_t known[] = {STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_SOFTWARE, STUN_ATTRIBUTE_FINGERPRINT, 0};
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
    for (auto _ : state) {
        StunMessage request;
        uint8_t out[STUN_MAX_MESSAGE_SIZE];
        const size_t n = stun_usage_bind_create(&agent, &request, out, sizeof(out));
        ::sendto(fd, out, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        bool done = false;
        // Reads datagrams until one is a valid binding answer. The break on a timeout leaves only
        // this inner loop, which is why done is checked again below to end the timing loop.
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) {
                state.SkipWithError("no answer");
                break;
            }
            uint8_t in[STUN_MAX_MESSAGE_SIZE];
            const ssize_t got = ::recv(fd, in, sizeof(in), 0);
            StunMessage answer;
            // The agent remembers the transaction ids of its requests, so an answer that matches
            // none of them is dropped here and the wait goes on.
            if (got <= 0 || stun_agent_validate(&agent, &answer, in, static_cast<size_t>(got), nullptr, nullptr) !=
                                 STUN_VALIDATION_SUCCESS) {
                continue;
            }
            sockaddr_storage mapped;
            // The lengths go in as buffer sizes and come back as address sizes, so they are set
            // afresh for each datagram.
            socklen_t mappedLength = sizeof(mapped);
            sockaddr_storage alternate;
            socklen_t alternateLength = sizeof(alternate);
            done = stun_usage_bind_process(&answer, reinterpret_cast<sockaddr*>(&mapped), &mappedLength,
                                           reinterpret_cast<sockaddr*>(&alternate), &alternateLength) ==
                   STUN_USAGE_BIND_RETURN_SUCCESS;
        }
        if (!done) break;
    }
    ::close(fd);
}

// Waits for a count of reports.
struct Reports {
    std::mutex lock;
    std::condition_variable cv;
    // Counts failures as well as successes, so waitFor(2) returns once both agents have reported,
    // even if neither connected.
    int count = 0;
    int successes = 0;
    void add(bool ok)
    {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        successes += ok ? 1 : 0;
        // Notified with the lock still held: the waiter needs the lock to return, so it cannot
        // leave waitFor, and let the Reports go out of scope, while this call is running.
        cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is checked before sleeping, so reports that came in earlier are not
        // missed. Gives false after 30 seconds.
        return cv.wait_for(guard, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

void onPair(bool ok, const ConnInfo*, void* user)
{
    static_cast<Reports*>(user)->add(ok);
}

// Each iteration uses new sockets and agents. Only the span from the first startConnectCheck to
// the second report is handed to the library as the iteration's time; setup and teardown stay out
// of it.
void BM_OurIcePair(benchmark::State& state)
{
    for (auto _ : state) {
        const int fdA = loopbackSocket();
        const int fdB = loopbackSocket();
        IceAgentConfig a{};
        IceAgentConfig b{};
        a.fd = fdA;
        b.fd = fdB;
        IICEAgent::generateID(a.localId, 8);
        IICEAgent::generateID(b.localId, 8);
        // Each side's peerId must be the other side's localId, so both ids are generated before
        // they are crossed over.
        std::memcpy(a.peerId, b.localId, 8);
        std::memcpy(b.peerId, a.localId, 8);
        a.timeoutMs = b.timeoutMs = 3000;
        a.candidateCount = b.candidateCount = 1;
        std::snprintf(a.candidates[0].ip, sizeof(a.candidates[0].ip), "127.0.0.1");
        std::snprintf(b.candidates[0].ip, sizeof(b.candidates[0].ip), "127.0.0.1");
        // The ports are crossed as well: the single candidate of a is the socket of b, and the
        // other way round.
        a.candidates[0].port = portOf(fdB);
        b.candidates[0].port = portOf(fdA);
        a.localNatValue = b.localNatValue = kIceNatNoGuess;
        Reports reports;
        CICEAgent* agentA = new CICEAgent;
        CICEAgent* agentB = new CICEAgent;
        agentA->setConfig(&a);
        agentB->setConfig(&b);
        // Both handlers are in place before either agent starts, so no report can be lost.
        agentA->setConnInfoHandler(IceConnHandler(&onPair), &reports);
        agentB->setConnInfoHandler(IceConnHandler(&onPair), &reports);
        const auto start = std::chrono::steady_clock::now();
        // Both sockets are already bound, so a check from A that arrives before B has started
        // waits in B's receive buffer.
        agentA->startConnectCheck();
        agentB->startConnectCheck();
        const bool done = reports.waitFor(2);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The agents hold the descriptors and a pointer to reports, so they are destroyed before
        // the sockets are closed and reports goes out of scope.
        agentA->destroy();
        agentB->destroy();
        ::close(fdA);
        ::close(fdB);
        // Two reports can also be two failures, so the successes are checked besides the count.
        if (!done || reports.successes != 2) {
            state.SkipWithError("no pair");
            break;
        }
    }
}

// Two libnice agents on one GLib loop in a thread of this process.
struct NiceLoop {
    // The order of the members matters: they are initialised as declared, and the thread, which
    // runs the loop at once, has to come last.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread{[this] { g_main_loop_run(loop); }};
    ~NiceLoop()
    {
        g_main_loop_quit(loop);
        // The thread must have left the loop before the loop and its context are released.
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

// One agent with its progress. The flags are set by the signal handlers on the loop's thread and
// read by the benchmark's thread in waitSide, both under lock. The handlers keep the address of
// the struct, so it must not move.
struct NiceSide {
    NiceAgent* agent = nullptr;
    guint stream = 0;
    std::mutex lock;
    std::condition_variable cv;
    bool gathered = false;
    bool ready = false;
};

void niceGathered(NiceAgent*, guint, gpointer user)
{
    auto* side = static_cast<NiceSide*>(user);
    std::lock_guard<std::mutex> guard(side->lock);
    // The flag stays set, so a signal that comes before waitSide is called still counts.
    side->gathered = true;
    side->cv.notify_all();
}

void niceState(NiceAgent*, guint, guint, guint state, gpointer user)
{
    auto* side = static_cast<NiceSide*>(user);
    // Other states are ignored, failure included, so a pair that does not connect is noticed
    // through the 30-second limit of waitSide.
    if (state == NICE_COMPONENT_STATE_READY) {
        std::lock_guard<std::mutex> guard(side->lock);
        side->ready = true;
        side->cv.notify_all();
    }
}

// Discards the data. It exists because libnice reads the sockets, and so handles incoming checks,
// once a receive callback is attached to a context.
void niceReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// pred runs with side.lock held, so it may read the flags directly but must not take that lock
// itself.
template <class Pred>
bool waitSide(NiceSide& side, Pred pred)
{
    std::unique_lock<std::mutex> guard(side.lock);
    return side.cv.wait_for(guard, std::chrono::seconds(30), pred);
}

// One loop thread serves all iterations. Gathering is finished before the clock starts, so the
// time covers the exchange of credentials and candidates and the checks, up to both sides being
// ready.
void BM_NiceIcePair(benchmark::State& state)
{
    NiceLoop loop;
    for (auto _ : state) {
        NiceSide sides[2];
        for (int i = 0; i < 2; ++i) {
            NiceSide& s = sides[i];
            s.agent = nice_agent_new(loop.context, NICE_COMPATIBILITY_RFC5245);
            // ICE needs one controlling and one controlled agent; side 0 controls.
            g_object_set(G_OBJECT(s.agent), "controlling-mode", i == 0 ? TRUE : FALSE, NULL);
            NiceAddress address;
            nice_address_init(&address);
            nice_address_set_from_string(&address, "127.0.0.1");
            // With an address given, libnice gathers on that one instead of on all interfaces.
            nice_agent_add_local_address(s.agent, &address);
            // Connected before gathering starts, so that the signal cannot be missed.
            g_signal_connect(s.agent, "candidate-gathering-done", G_CALLBACK(niceGathered), &s);
            g_signal_connect(s.agent, "component-state-changed", G_CALLBACK(niceState), &s);
            s.stream = nice_agent_add_stream(s.agent, 1);
            nice_agent_attach_recv(s.agent, s.stream, 1, loop.context, niceReceive, nullptr);
            nice_agent_gather_candidates(s.agent, s.stream);
        }
        for (NiceSide& s : sides) {
            waitSide(s, [&] { return s.gathered; });
        }
        const auto start = std::chrono::steady_clock::now();
        // The first pass gives side 0's credentials and candidates to side 1, the second does the
        // reverse. The getters return copies, which are freed here.
        for (int i = 0; i < 2; ++i) {
            NiceSide& from = sides[i];
            NiceSide& to = sides[1 - i];
            gchar* ufrag = nullptr;
            gchar* pwd = nullptr;
            nice_agent_get_local_credentials(from.agent, from.stream, &ufrag, &pwd);
            nice_agent_set_remote_credentials(to.agent, to.stream, ufrag, pwd);
            g_free(ufrag);
            g_free(pwd);
            GSList* candidates = nice_agent_get_local_candidates(from.agent, from.stream, 1);
            nice_agent_set_remote_candidates(to.agent, to.stream, 1, candidates);
            g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        }
        bool done = true;
        for (NiceSide& s : sides) {
            // waitSide stands left of the &&, so the second side is waited for even when the first
            // has failed.
            done = waitSide(s, [&] { return s.ready; }) && done;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        for (NiceSide& s : sides) {
            g_object_unref(s.agent);
        }
        if (!done) {
            state.SkipWithError("no pair");
            break;
        }
    }
}

// Real time, because a round trip is mostly waiting, which CPU time would leave out.
BENCHMARK(BM_OurBinding)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NiceBinding)->UseRealTime()->MinTime(2.0);
// The time is the one passed to SetIterationTime. The fixed count of 20 bounds the run, since the
// setup around each pair is not part of that time.
BENCHMARK(BM_OurIcePair)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NiceIcePair)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Keeps the least wall time per iteration of each benchmark.
class WallReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Aggregates such as means, and runs that ended in an error, are left out.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                // The adjusted time is per iteration in the benchmark's own unit. Dividing by the
                // multiplier gives seconds, so 2.5 ms becomes 0.0025 and benchmarks with different
                // units can be compared.
                const double t = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                // function_name is the bare name without suffixes such as the iteration count,
                // which lets main look up the results by the name of the function.
                auto known = seconds.find(run.run_name.function_name);
                if (known == seconds.end() || t < known->second) {
                    seconds[run.run_name.function_name] = t;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    setNyxLogLevel(1);
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; whatever is left is reported and ends the
    // program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    WallReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the functions registered with BENCHMARK exactly, or the pair is
    // silently dropped from the summary.
    const struct {
        const char* label;
        const char* ours;
        const char* peer;
    } pairs[] = {
        {"STUN binding round trips vs coturn", "BM_OurBinding", "BM_NiceBinding"},
        {"ICE pair on 127.0.0.1", "BM_OurIcePair", "BM_NiceIcePair"},
    };
    std::printf("\n%-40s %12s %12s %8s\n", "same work, same run (wall time)", "ours/s", "libnice/s", "ratio");
    for (const auto& p : pairs) {
        const auto ours = reporter.seconds.find(p.ours);
        const auto peer = reporter.seconds.find(p.peer);
        // A benchmark that was filtered out or failed has no entry, so its pair gets no line.
        if (ours == reporter.seconds.end() || peer == reporter.seconds.end() || ours->second <= 0) {
            continue;
        }
        // Times are the inverse of rates, so libnice's time is on top: 0.00015 s against our
        // 0.0001 s gives 1.50, meaning our rate is one and a half times libnice's.
        const double ratio = peer->second / ours->second;
        std::printf("%-40s %12.1f %12.1f %8.2f%s\n", p.label, 1.0 / ours->second, 1.0 / peer->second, ratio,
                    ratio < 1.0 ? "  (below the goal of 1)" : "");
    }
    coturn().stop();
    benchmark::Shutdown();
    return 0;
}
