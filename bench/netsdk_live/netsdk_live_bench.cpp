// Client cost of device-library live video: 16 plays at once of one H.264
// clip (640x360, 25 a second, made by ffmpeg) from the device simulator,
// through the device network library and the live player into the play
// library, which decodes every picture; next to 16 ffmpeg processes that
// read and decode the same clip from gst-rtsp-server, in the same run.
// Printed per stream: CPU seconds per minute of video and resident memory,
// and how many times ffmpeg's figures are ours. The simulator runs in a
// child process, so its sending is not counted as ours.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "devicesim_netsdk/net_device.h"
#include "directplayer/direct_players.h"
#include "kxnetsdk/kxnetsdk.h"
#include "kxplay/kxplay_test.h"
#include "player/camera.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "testsupport/test_stream.h"

namespace {

// Both sides run this many streams, and the per-stream figures divide by it.
const int kStreams = 16;
const int kSeconds = 20;
// The ffmpeg commands in main and the key picture interval in startDevice have 25 written out, so
// they have to change together with this value.
const int kFps = 25;
const char kPassword[] = "Bench-pw1";

double cpuSeconds(const rusage& u)
{
    // Adds user and system time, whole seconds first and then microseconds: 1.5 s user and 0.25 s
    // system give 1.75.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long residentKb()
{
    // The second field of statm is the resident set in pages. With 4096-byte pages, 1000 pages
    // become 4000 kB.
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The listener interface wants all these callbacks. The empty bodies keep the listener's own cost
// out of the measurement, and having no state lets one object serve all the players.
class Quiet : public IPlayerListener {
public:
    void onPlayerResult(std::string, int, int) override {}
    void onResolutionChanged(std::string, int, int) override {}
    void onFrameLost(std::string) override {}
    void onPlayBegan(std::string) override {}
    void onRecordStop(std::string, int) override {}
    void onReceiveData(std::string, int) override {}
    void onStreamCallback(std::string, const unsigned char*, int) override {}
    void onPlayFinished(std::string) override {}
    void onFileTime(std::string, int, int) override {}
    void onPlayerTime(std::string, long) override {}
    void onNetworkDisconnected(std::string) override {}
    void onBadFile(std::string) override {}
    void onDraw(std::string, HDC) override {}
};

// The device: a child process serving the clip, looped with running stamps,
// until its standard input closes. Returns its port, or 0.
int startDevice(const std::string& clip, pid_t* child, int* control)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 0;
    *child = fork();
    if (*child == 0) {
        // The child must drop its own copy of the write end. While it held one, the read below
        // would never see end of file and the device would outlive the bench.
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<uint8_t> data;
        testsupport::readFile(clip, data);
        const auto units = testsupport::splitAccessUnits(data, false);
        std::vector<std::vector<uint8_t>> frames;
        // The access units are wrapped once, before the device starts, so that serving a picture
        // later is just a copy.
        for (size_t i = 0; i < units.size(); ++i) {
            // Key pictures every 25 (the encoder's group).
            frames.push_back(testsupport::wrapFrame(units[i], false, i % 25 == 0, static_cast<int>(i), kFps, 640, 360));
        }
        qzsim::NetDeviceSpec spec;
        spec.password = kPassword;
        spec.maxLogins = kStreams * 2;
        // Each stream restarts the clip at a key picture, stamps running on.
        spec.live = [&frames](int, uint64_t index, qzsim::NetMediaFrame& out) {
            // The stamp follows the running index, not the position in the clip: at 25 a second
            // index 1 is 40 ms and index 750 is 30000 ms, even where the picture below has wrapped
            // round to an earlier one.
            out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
            out.bytes = frames[index % frames.size()];
            return !frames.empty();
        };
        qzsim::CSimNetDevice device(spec);
        // Port 0 tells the parent that the device did not start. The line is written in either
        // case, so the parent's read returns.
        const int port = device.start() ? device.port() : 0;
        const std::string line = std::to_string(port) + "\n";
        (void)!write(fromChild[1], line.data(), line.size());
        char c;
        // Blocks until the parent closes its end of the pipe, when read returns 0. Bytes that
        // arrive before that are ignored.
        while (read(toChild[0], &c, 1) > 0) {
        }
        device.stop();
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which
        // would otherwise run or be printed twice.
        _exit(0);
    }
    close(toChild[0]);
    // With the parent's copy of the write end closed, a child that dies before writing gives end
    // of file below instead of a read that hangs.
    close(fromChild[1]);
    *control = toChild[1];
    char line[32] = {0};
    // Reading one byte less than the array keeps the terminating zero from the initialisation, so
    // atoi has a proper string.
    const ssize_t n = read(fromChild[0], line, sizeof line - 1);
    close(fromChild[0]);
    return n > 0 ? std::atoi(line) : 0;
}

// gst-rtsp-server with the clip; the server's URL, or "".
std::string startServer(const std::string& mp4, pid_t* child, int* control)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "";
    *child = fork();
    if (*child == 0) {
        // The server gets the control pipe as standard input and reports its port on standard
        // output, so the parent can read the port and later end the server by closing the pipe.
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/support/peers/gst_rtsp_server.py";
        const std::string launch = "( filesrc location=" + mp4 + " ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 )";
        execl("/usr/bin/python3", "python3", script.c_str(), "--launch", launch.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. The pipe then closes without a port line, and the parent
        // returns "".
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    *control = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[256];
    int port = 0;
    // Skips other output until a line of the form "port N" sets a port above zero. End of file, as
    // when the server dies early, also ends the loop and leaves port at 0.
    while (f != nullptr && port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "port %d", &port);
    }
    if (f != nullptr) std::fclose(f);
    return port > 0 ? "rtsp://127.0.0.1:" + std::to_string(port) + "/test" : "";
}

void stopChild(pid_t child, int control)
{
    // Closing the pipe is the request to stop, so it has to come before the wait. No signal is
    // sent: the child must end by itself at end of file, or waitpid blocks.
    close(control);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main()
{
    // Missing tools count as a skipped run, not a failed one, hence exit code 0.
    if (!benchutil::run("ffmpeg -version > /dev/null 2>&1") || access("/usr/bin/python3", X_OK) != 0) {
        std::printf("netsdk_live_bench: ffmpeg or python3 missing\n");
        return 0;
    }
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char dirTemplate[] = "/tmp/qz_netsdk_bench_XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (dir == nullptr) return 1;
    const std::string clip = std::string(dir) + "/clip.h264";
    const std::string mp4 = std::string(dir) + "/clip.mp4";
    // The clip lasts 30 s, longer than the 20 s played, so ffmpeg does not run out of input. "-g
    // 25" matches the key flag set in startDevice, and the mp4 is a stream copy, so both sides
    // decode the same coded pictures.
    if (!benchutil::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t " +
                        std::to_string(kSeconds + 10) + " -pix_fmt yuv420p -c:v libx264 -bf 0 -g 25 "
                        "-x264-params aud=1 -b:v 1M -f h264 '" + clip + "'") ||
        !benchutil::run("ffmpeg -nostdin -v error -y -r 25 -i '" + clip + "' -c copy '" + mp4 + "'")) {
        std::printf("netsdk_live_bench: ffmpeg could not make the clip\n");
        return 1;
    }

    // Ours: the device in a child, the plays here.
    pid_t device = -1;
    int deviceControl = -1;
    // The device is forked before the plays exist, so the child starts without their logins or
    // memory.
    const int port = startDevice(clip, &device, &deviceControl);
    if (port <= 0) {
        std::printf("netsdk_live_bench: the device simulator did not start\n");
        return 1;
    }
    registerDirectPlayers();
    Quiet quiet;
    // The baselines are taken after the fork and before the first login, so the differences hold
    // the cost of the logins and plays. RUSAGE_SELF leaves the device child out.
    const long rssBefore = residentKb();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto begin = benchutil::Clock::now();
    std::vector<long> logins;
    std::vector<IPlayer*> players;
    for (int i = 0; i < kStreams; ++i) {
        KX_DEVICE_INFO info;
        int error = 0;
        const long login = CLIENT_Login("127.0.0.1", port, "admin", kPassword, &info, &error);
        auto* camera = new CDirectRTCamera;
        camera->loginHandle = static_cast<int>(login);
        camera->context = std::to_string(i);
        IPlayer* p = PlayerFactory::createPlayer(camera, &quiet, 200);
        // A login of 0 means failure, with the reason in error. Returning here still ends the
        // device, because the exit of this process closes the control pipe.
        if (login == 0 || p == nullptr) {
            std::printf("netsdk_live_bench: play %d did not start (error %d)\n", i, error);
            return 1;
        }
        p->attachWindow(nullptr);
        p->setState(PLAYER_STATE_PLAYING);
        if (p->play() != 0) {
            std::printf("netsdk_live_bench: play %d refused\n", i);
            return 1;
        }
        logins.push_back(login);
        players.push_back(p);
    }
    // The plays run on library threads; this thread just waits.
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    // Wall time starts before the first login, as the CPU time does, so the start-up of the 16
    // plays is in both.
    const double wall = std::chrono::duration<double>(benchutil::Clock::now() - begin).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Read while all plays are still running; after the stops below it would miss their buffers.
    const long rssDuring = residentKb();
    long long decoded = 0;
    for (IPlayer* p : players) {
        KxPortTestState s{};
        // The port comes from the player, so the counts must be collected before the players are
        // stopped and deleted. The cast relies on the factory's players deriving from Player.
        if (KXPLAY_TestPortState(static_cast<Player*>(p)->getPort(), &s)) decoded += s.framesDecoded;
    }
    for (IPlayer* p : players) {
        p->stop();
        p->detachWindow();
        delete p;
    }
    // Logins end after the players that use them are gone, and the device is stopped last.
    for (long login : logins) CLIENT_Logout(login);
    stopChild(device, deviceControl);
    // Scaled to one minute of one stream: 8 CPU seconds over 20 s of wall time with 16 streams
    // give 8 * 60 / 20 / 16 = 1.5.
    const double oursCpu = (cpuSeconds(after) - cpuSeconds(before)) * 60.0 / wall / kStreams;
    const double oursKb = static_cast<double>(rssDuring - rssBefore) / kStreams;

    // ffmpeg: 16 processes decoding the same clip from gst-rtsp-server.
    pid_t server = -1;
    int serverControl = -1;
    const std::string url = startServer(mp4, &server, &serverControl);
    if (url.empty()) {
        std::printf("netsdk_live_bench: gst-rtsp-server did not start\n");
        return 1;
    }
    std::vector<pid_t> peers;
    const auto peerBegin = benchutil::Clock::now();
    for (int i = 0; i < kStreams; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url.c_str(), "-t",
                   std::to_string(kSeconds).c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        peers.push_back(pid);
    }
    double peerCpu = 0;
    double peerKb = 0;
    int peerOk = 0;
    for (pid_t pid : peers) {
        int status = 0;
        rusage u{};
        // wait4 returns the usage of exactly this process. One that failed is left out of the sums
        // and of peerOk, so it does not pull the average down.
        if (wait4(pid, &status, 0, &u) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            peerCpu += cpuSeconds(u);
            // On Linux this is the peak resident size in kB, while our own figure is the growth up
            // to one moment late in the run.
            peerKb += u.ru_maxrss;
            ++peerOk;
        }
    }
    const double peerWall = std::chrono::duration<double>(benchutil::Clock::now() - peerBegin).count();
    // The server is stopped after all peers have been waited for. Each of them inherited a copy of
    // the control pipe's write end, so the server would not see end of file while one was alive.
    stopChild(server, serverControl);
    benchutil::run(std::string("rm -rf '") + dir + "'");
    if (peerOk == 0) {
        std::printf("netsdk_live_bench: no ffmpeg read the stream\n");
        return 1;
    }
    // The wall time counts as at least 20 s, so peers that finish their 20 s of video early are
    // not charged as if less video had been decoded.
    peerCpu = peerCpu * 60.0 / std::max(peerWall, static_cast<double>(kSeconds)) / peerOk;
    peerKb /= peerOk;

    std::printf("%d live plays of 640x360 H.264 at 25/s for %d s, decoded:\n", kStreams, kSeconds);
    // The number sent is worked out from the clock, not counted by the device: 16 streams * 20 s *
    // 25 make 8000 pictures.
    std::printf("  ours (device library, live player, play library): %.2f CPU s per stream-minute, %.0f kB per stream, "
                "%lld pictures decoded (%.0f%% of those sent)\n",
                oursCpu, oursKb, decoded, 100.0 * decoded / (kStreams * wall * kFps));
    std::printf("  ffmpeg from gst-rtsp-server (%d processes):       %.2f CPU s per stream-minute, %.0f kB per process\n",
                peerOk, peerCpu, peerKb);
    if (oursCpu > 0) std::printf("  ratio ffmpeg / ours: CPU %.2f", peerCpu / oursCpu);
    // Resident memory may not have grown, or may even have shrunk; the ratio is then left out.
    if (oursKb > 0) std::printf(", memory %.2f", peerKb / oursKb);
    std::printf("\n");
    return 0;
}
