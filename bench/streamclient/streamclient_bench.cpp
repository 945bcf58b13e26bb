// The StreamClient face against ffmpeg on the same gst-rtsp-server stream
// (720p H.264 at about 4 Mbit/s over interleaved TCP), in one run:
//  - time to the first frame: ours from start to the first frame procedure
//    call, ffmpeg's `-rtsp_transport tcp -i URL -frames:v 1 -f null -`;
//  - CPU time per minute of stream: ours (this process: the client and the
//    reactor) against `ffmpeg -c copy -f null` over the same duration.
// Goals: the first frame no later than ffmpeg's, half of its CPU time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/streamparsecreater.h"

namespace {

using benchutil::Clock;

// Runs a GStreamer RTSP server as a child process and plays its stream first with the client, then
// with ffmpeg. Server owns the child and supplies the URL; Client wraps one client handle and
// counts what its callbacks deliver. main first takes medians of the time to the first frame, then
// lets one Client and one ffmpeg run cover equal lengths of stream and compares their CPU time.
// Times of -1 mark a failed measurement and keep the ratios from being printed.
const int kRounds = 5;
// Length of both CPU runs: the sleep while our client plays, and ffmpeg's -t.
const int kCpuSeconds = 20;
// is-live paces the source in real time, so neither side can read ahead. At 25 frames a second,
// key-int-max=25 gives a key frame at least once a second, and config-interval=1 repeats the
// parameter sets every second, so a client that joins late can start decoding.
const char kLaunch[] =
    "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=25/1 "
    "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=25 "
    "! rtph264pay name=pay0 pt=96 config-interval=1 )";

// gst-rtsp-server through our peer script (Debian's python3 has the
// bindings): it serves until its standard input closes.
class Server {
public:
    ~Server() { stop(); }
    // Forks the script with pipes on its standard input and output, then reads its output until a
    // line such as "port 8554" gives the port. If the script ends first, fgets meets end of file,
    // port stays 0 and the result is false.
    bool start(const std::string& launch) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not hold the write end of its own input, or it would not see end of
            // file when the parent closes it.
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/support/peers/gst_rtsp_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), "--launch", launch.c_str(), static_cast<char*>(nullptr));
            // Reached when execl fails; _exit skips the exit handlers and stdio buffers copied
            // from the parent.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, the script's exit ends the read loop below instead of
        // leaving it waiting.
        close(out[1]);
        m_in = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[256];
        int port = 0;
        while (f != nullptr && port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
            std::sscanf(line, "port %d", &port);
        }
        if (f != nullptr) std::fclose(f);
        m_url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
        return port > 0;
    }
    void stop() {
        // The input is closed before the wait because its end is what tells the script to finish;
        // waiting first would block. Resetting both members makes a second call do nothing.
        if (m_in >= 0) close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    std::string m_url;
};

// User plus system time. RUSAGE_SELF covers all threads of this process; RUSAGE_CHILDREN covers
// children that have ended and been waited for, so the running server is in neither.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Its address is the user pointer of the callbacks, so the object must stay in place from start to
// stop.
struct Client {
    StreamClientHandle handle = nullptr;
    std::atomic<long long> frames{0};
    std::atomic<long long> bytes{0};
    std::atomic<bool> failed{false};
    Clock::time_point firstFrame;

    static void onFrame(const char*, int len, void* user) {
        Client* c = static_cast<Client*>(user);
        // The post-increment yields the old count, so the time is taken on the first frame alone.
        if (c->frames++ == 0) c->firstFrame = Clock::now();
        c->bytes += len;
    }
    static void onState(int code, void* user) {
        Client* c = static_cast<Client*>(user);
        // Playing is requested from here, once the client reports that it is ready; start alone
        // does not ask for frames.
        if (code == STREAM_CLIENT_STATE_READY) {
            StreamClientPlayParam p{};
            p.start = -1.0f;
            p.speed = 1.0f;
            StreamClient_play(c->handle, &p);
        } else if (code == STREAM_CLIENT_STATE_FAILED) {
            c->failed = true;
        }
    }
    bool start(const std::string& url) {
        StreamClientCallbacks cbs{};
        cbs.frameProc = &Client::onFrame;
        cbs.stateProc = &Client::onState;
        // The handle is stored before StreamClient_start, since onState uses it to send the play
        // request.
        handle = StreamClient_create(&cbs, this);
        StreamClientStartParam p{};
        std::snprintf(p.url, sizeof p.url, "%s", url.c_str());
        return handle != nullptr && StreamClient_start(handle, &p) == 0;
    }
    void stop() {
        if (handle == nullptr) return;
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        handle = nullptr;
    }
};

// Seconds to our first frame, or -1.
double oursFirstFrame(const std::string& url) {
    Client c;
    const Clock::time_point begin = Clock::now();
    if (!c.start(url)) return -1;
    const Clock::time_point limit = begin + std::chrono::seconds(10);
    while (c.frames == 0 && !c.failed && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken from the time stored in the callback, so the 1 ms polling step does not enter the
    // result; stopping the client is not counted either.
    const double t = c.frames > 0 ? std::chrono::duration<double>(c.firstFrame - begin).count() : -1;
    c.stop();
    return t;
}

// Takes a copy, so the caller's order is kept. Failed rounds sort first as -1: {-1, -1, 0.3, 0.4,
// 0.5} gives v[2] = 0.3, and three failures out of five give -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
    // Without ffmpeg there is nothing to compare with, so the run ends with success before a
    // server is started; a server that fails to start is an error.
    if (!benchutil::run("ffmpeg -version > /dev/null 2>&1")) {
        std::printf("streamclient_bench: ffmpeg missing\n");
        return 0;
    }
    // What the stream application's registration does for the players.
    Korvex::StreamSvr::initStreamSvrParseCreaterComponent();
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false);
    Server server;
    if (!server.start(kLaunch)) {
        std::printf("streamclient_bench: gst-rtsp-server did not start\n");
        return 1;
    }
    const std::string url = server.url();

    std::vector<double> ours, peer;
    for (int i = 0; i < kRounds; ++i) {
        ours.push_back(oursFirstFrame(url));
        // This is the time of the whole command, process start and exit included. -nostdin keeps
        // ffmpeg from reading this program's input.
        peer.push_back(benchutil::timeCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url +
                                              "' -frames:v 1 -f null -"));
    }
    const double o = median(ours), p = median(peer);
    std::printf("first frame, median of %d: ours %.3f s, ffmpeg %.3f s", kRounds, o, p);
    if (o > 0 && p > 0) std::printf(", ffmpeg / ours %.2f (goal >= 1)", p / o);
    std::printf("\n");

    // CPU time over the same stretch of stream, scaled to a minute.
    Client c;
    // Read after the first-frame rounds, so their CPU time stays out of the difference.
    const double before = cpuSeconds(RUSAGE_SELF);
    const Clock::time_point begin = Clock::now();
    if (c.start(url)) std::this_thread::sleep_for(std::chrono::seconds(kCpuSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    c.stop();
    // Scaled by the measured time, not the nominal one: 1 s of CPU over 20 s gives 3 s per minute.
    // The CPU reading comes after stop and so includes the client's shutdown, while wall ends
    // before it.
    const double oursCpu = (cpuSeconds(RUSAGE_SELF) - before) * 60.0 / wall;
    const long long frames = c.frames;
    const long long bytes = c.bytes;
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    const double peerWall = benchutil::timeCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url + "' -t " +
                                                   std::to_string(kCpuSeconds) + " -c copy -f null -");
    // Scaled by ffmpeg's own running time, which includes its start-up. The server has not been
    // waited for yet, so its CPU time is not in the difference.
    const double peerCpu = peerWall > 0 ? (cpuSeconds(RUSAGE_CHILDREN) - childBefore) * 60.0 / peerWall : -1;
    // The rate shows that the stream really flowed: 10,000,000 bytes in 20 s is 4 Mbit/s.
    std::printf("CPU per minute of stream: ours %.3f s (%lld frames, %.2f Mbit/s), ffmpeg %.3f s", oursCpu, frames,
                bytes * 8 / wall / 1e6, peerCpu);
    // Without frames our CPU time would be that of an idle client, so no ratio is printed.
    if (oursCpu > 0 && peerCpu > 0 && frames > 0) std::printf(", ffmpeg / ours %.2f (goal >= 2)", peerCpu / oursCpu);
    std::printf("\n");
    return 0;
}
