// Two-way audio against gst-rtsp-server's ONVIF back channel (PCMA, 8 kHz),
// ours and GStreamer's rtspsrc (backchannel=onvif, pushing an A-law tone from
// audiotestsrc) in one run, to the same server:
//  - CPU time per minute of talk: ours is this process (capture, work
//    thread, stream client and reactor), GStreamer's its client process;
//  - delay from capture to receipt: both talk silence, then switch to a
//    1 kHz tone at a noted moment; the server notes when the first loud
//    buffer arrives (the clocks are the same monotonic clock).
// Prints both and the ratios (ours / GStreamer's).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxplay/kxplay_test.h"
#include "talk/talkers.h"

namespace {

// Measures two talk clients in turn against one server process that stays up for the whole run.
// The server prints a line for each buffer it receives; a reader thread counts these lines and
// keeps the arrival times of the loud ones. ours() and gstreamer() follow the same steps: wait
// until buffers arrive, read the CPU time, switch from silence to the tone, look up the first loud
// arrival after the switch, and read the CPU time again at the end of the window. main prints
// medians over the rounds and fails if one of them is missing.
const int kRounds = 3;
// The CPU window, counted from the switch to the tone, so the search for the first loud buffer
// falls inside it.
const int kTalkSeconds = 20;
// A buffer counts as loud when its reported peak is above this. Our tone is set at 12000, silence
// at 0.
const int kLoud = 1000;

// CLOCK_MONOTONIC has one origin for all processes of the machine, which is what lets times noted
// here be subtracted from times the server prints.
double monotonicNow()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Covers all threads of this process, so the reader thread that parses the server's lines counts
// towards our side too.
double cpuSelf()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A child with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;
    // Runs argv[0] by its path, without a search. A failed exec still returns true here; callers
    // notice it when the first line() comes back empty.
    bool start(const std::vector<std::string>& argv)
    {
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            // If the child kept the write end of its own input, closing the parent's end in
            // finish() would not give it end of file.
            close(a[1]);
            close(b[0]);
            std::vector<char*> args;
            // The pointers refer to the strings in argv, which live in the child until execv
            // replaces it.
            for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(a[0]);
        // Needed for line() to see end of file when the child exits.
        close(b[1]);
        in = a[1];
        out = fdopen(b[0], "r");
        return out != nullptr;
    }
    // An empty string means end of output or no child; a blank line still holds its newline, so
    // the two cannot be confused.
    std::string line()
    {
        char buf[512];
        return out != nullptr && std::fgets(buf, sizeof buf, out) != nullptr ? std::string(buf) : std::string();
    }
    // Writes straight to the pipe, so no flush is needed; the text must bring its own newline.
    void say(const std::string& text)
    {
        if (in >= 0 && write(in, text.data(), text.size()) < 0) {
        }
    }
    void finish()
    {
        // The input closes before the wait, since a child that reads until end of file would
        // otherwise not exit.
        if (in >= 0) close(in);
        in = -1;
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
        if (out != nullptr) std::fclose(out);
        out = nullptr;
    }
};

// The server and the times of the loud buffers it received.
struct Server {
    Child child;
    int port = 0;
    std::thread reader;
    std::mutex lock;
    // Filled by the reader thread and searched by the measuring thread, both under lock. Entries
    // from earlier rounds stay in it.
    std::vector<double> loud;
    std::atomic<long> buffers{0};

    bool start()
    {
        const std::string dir = QZ_SOURCE_DIR "/tests/support/peers/";
        if (!child.start({"/usr/bin/python3", dir + "gst_onvif_talk.py", "--record", "/dev/null"})) return false;
        // The port line is read here before the reader thread starts, so the two do not compete
        // for the child's output.
        while (port == 0) {
            const std::string l = child.line();
            if (l.empty()) return false;
            std::sscanf(l.c_str(), "port %d", &port);
        }
        reader = std::thread([this] {
            for (;;) {
                const std::string l = child.line();
                if (l.empty()) return;
                long n = 0, bytes = 0, peak = 0;
                double at = 0;
                // Lines that lack one of the four fields are ignored. "talk 7 160 512.25 8000"
                // raises the count and stores 512.25; with a peak of 0 it raises the count alone.
                if (std::sscanf(l.c_str(), "talk %ld %ld %lf %ld", &n, &bytes, &at, &peak) == 4) {
                    ++buffers;
                    if (peak > kLoud) {
                        std::lock_guard<std::mutex> g(lock);
                        loud.push_back(at);
                    }
                }
            }
        });
        return true;
    }
    // The first loud buffer after t, or -1 within the limit.
    double firstLoudAfter(double t, double limitSeconds)
    {
        const double end = monotonicNow() + limitSeconds;
        while (monotonicNow() < end) {
            {
                std::lock_guard<std::mutex> g(lock);
                for (double at : loud) {
                    // Skips loud buffers of earlier rounds: with {100.2, 140.3} and t = 140.0 the
                    // result is 140.3.
                    if (at >= t) return at;
                }
            }
            // Sleeps outside the lock so that the reader can add entries. The step does not blur
            // the delay, because the value returned is the server's own arrival time.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    // n is a total since the server started, so callers add the buffers they want to the current
    // count.
    bool waitBuffers(long n, double limitSeconds)
    {
        const double end = monotonicNow() + limitSeconds;
        while (buffers < n && monotonicNow() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return buffers >= n;
    }
    void stop()
    {
        child.finish();
        if (reader.joinable()) reader.join();
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/talk"; }
};

// A value of -1 means not measured; a side that fails early returns both that way.
struct Result {
    double cpuPerMinute = -1;
    double delayMs = -1;
};

class Listener : public IWinTalkerListener {
public:
    void onTalkBegan() override {}
    void onTalkResult(int error, int) override
    {
        if (error == 4) talking = true;
    }
    std::atomic<bool> talking{false};
};

Result ours(Server& server)
{
    Result r;
    // The previous round left the tone at 12000, so silence is set before talking starts;
    // otherwise loud buffers would arrive before the switch.
    KXPLAY_SetCaptureTone(1000, 0);
    // Declared before the adapter, so it is destroyed after it and the adapter's pointer stays
    // valid.
    Listener listener;
    AudioTalkAdapter adapter;
    const std::string description = "{\"talkerType\":0,\"isEncrypt\":false,\"url\":\"" + server.url() +
                                    "\",\"psk\":\"\",\"encodeType\":14,\"sampleRate\":8000,\"sampleDepth\":16,\"packType\":0}";
    adapter.createAudioTalker(description.c_str());
    adapter.setListener(&listener);
    if (adapter.startTalk() != 1) return r;
    adapter.playSound();
    adapter.startSampleAudio();
    const long before = server.buffers;
    // Waiting for 25 buffers shows that audio is flowing and keeps connection setup out of the CPU
    // window.
    if (!server.waitBuffers(before + 25, 10)) return r;
    const double cpu0 = cpuSelf();
    const double t0 = monotonicNow();
    KXPLAY_SetCaptureTone(1000, 12000);
    const double heard = server.firstLoudAfter(t0, 5);
    // Sleeps for what is left of the window: if the tone was heard after 0.1 s, about 19.9 s.
    std::this_thread::sleep_for(std::chrono::seconds(kTalkSeconds) - std::chrono::duration<double>(monotonicNow() - t0));
    // Read before the talk is stopped, so the shutdown is not charged.
    const double cpu1 = cpuSelf();
    const double t1 = monotonicNow();
    adapter.stopSampleAudio();
    adapter.stopTalk();
    // 0.5 s of CPU over a 20 s window gives 1.5 s per minute.
    r.cpuPerMinute = (cpu1 - cpu0) * 60 / (t1 - t0);
    r.delayMs = heard > 0 ? (heard - t0) * 1000 : -1;
    return r;
}

// Drives the client script by text: it prints "ready" by itself and answers "cpu" with its CPU
// time and "tone" with the moment of the switch.
Result gstreamer(Server& server)
{
    Result r;
    Child client;
    if (!client.start({"/usr/bin/python3", QZ_SOURCE_DIR "/tests/support/peers/gst_backchannel_client.py", server.url()})) {
        return r;
    }
    const std::string ready = client.line();
    // An empty line, from a client that ended early, fails this prefix test as well.
    if (ready.rfind("ready", 0) != 0) {
        client.finish();
        return r;
    }
    const long before = server.buffers;
    if (!server.waitBuffers(before + 50, 10)) {
        client.finish();
        return r;
    }
    double cpu0 = -1, cpu1 = -1, t0 = -1;
    client.say("cpu\n");
    // The client reports its own CPU time, because getrusage could give it here only after the
    // client had been waited for.
    std::sscanf(client.line().c_str(), "cpu %lf", &cpu0);
    client.say("tone\n");
    // The switch time comes from the client, so the pipe's delay in carrying the command is not
    // counted as audio delay.
    std::sscanf(client.line().c_str(), "tone %lf", &t0);
    const double heard = server.firstLoudAfter(t0, 5);
    std::this_thread::sleep_for(std::chrono::seconds(kTalkSeconds) - std::chrono::duration<double>(monotonicNow() - t0));
    client.say("cpu\n");
    std::sscanf(client.line().c_str(), "cpu %lf", &cpu1);
    const double t1 = monotonicNow();
    client.say("quit\n");
    client.finish();
    r.cpuPerMinute = (cpu1 - cpu0) * 60 / (t1 - t0);
    r.delayMs = heard > 0 ? (heard - t0) * 1000 : -1;
    return r;
}

// With three rounds this is v[1]. A failed round sorts first as -1, so {-1, 30, 40} gives 30.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main()
{
    Server server;
    if (!server.start()) {
        std::fprintf(stderr, "gst-rtsp-server's ONVIF server did not start\n");
        return 1;
    }
    std::vector<double> ourCpu, ourDelay, gstCpu, gstDelay;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating order, so that a burst of load hits both sides.
        for (int side = 0; side < 2; ++side) {
            // Rounds 0 and 2 start with ours, round 1 with GStreamer.
            const bool mine = (round + side) % 2 == 0;
            const Result r = mine ? ours(server) : gstreamer(server);
            std::printf("round %d %-9s cpu/min %.3f s  delay %.1f ms\n", round, mine ? "ours" : "gstreamer",
                        r.cpuPerMinute, r.delayMs);
            // A round lasts over half a minute; flushing shows its result at once even when the
            // output is a pipe.
            std::fflush(stdout);
            (mine ? ourCpu : gstCpu).push_back(r.cpuPerMinute);
            (mine ? ourDelay : gstDelay).push_back(r.delayMs);
        }
    }
    server.stop();
    const double oc = median(ourCpu), gc = median(gstCpu), od = median(ourDelay), gd = median(gstDelay);
    std::printf("CPU per minute of talk: ours %.3f s, GStreamer's back channel %.3f s, ratio %.2f\n", oc, gc,
                gc > 0 ? oc / gc : -1);
    std::printf("capture to receipt: ours %.1f ms, GStreamer's back channel %.1f ms, ratio %.2f\n", od, gd,
                gd > 0 ? od / gd : -1);
    // Succeeds when all four medians are positive, whatever the ratios are.
    return oc > 0 && gc > 0 && od > 0 && gd > 0 ? 0 : 1;
}
