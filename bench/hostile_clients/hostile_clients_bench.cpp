// Hostile clients against our RTSP server and, in the same run, against
// gst-rtsp-server: idle connections that never speak, clients that send a
// request a byte a second, and clients that send 2048 bytes without a blank
// line. Printed per server: memory per hostile connection (the server
// process's resident size), when the server closed each kind, and ffprobe's
// time to the first video frame with and without the hostile load.
//
// The hostile clients live in a forked helper process so that the server's
// descriptors and the clients' do not share one process limit.
//
//   hostile_clients_bench [idle=10000] [slow=200] [fill=200]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devicesim/sim_device.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"
#include "streamsvr/svrlog.h"
#include "bench_util.h"
#include "varedovuradi/net_handler.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Korvex;
using namespace Korvex::StreamApp;

const int kWatchSeconds = 16;  // how long closing is watched

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void raiseFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// A connection to 127.0.0.1:port that the server accepted within 3 s
// (a server that stops accepting leaves connects hanging); -1 otherwise.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || ::poll(&p, 1, 3000) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// ---- the helper process: opens the hostile connections on a command and
// reports when the server closed them.

struct Command {
    int port;
    int idle, slow, fill;
};

struct Report {
    int opened[3];
    int closed[3];
    double medianClose[3];  // seconds after opening; -1 none closed
    double maxClose[3];
};

void helperMain(int in, int out) {
    raiseFileLimit();
    Command c{};
    while (::read(in, &c, sizeof c) == sizeof c) {
        std::vector<int> fds[3];
        std::vector<Clock::time_point> since[3];  // each connection's own start
        const int counts[3] = {c.idle, c.slow, c.fill};
        const auto opened = Clock::now();
        const std::string fill(2048, 'A');
        for (int k = 0; k < 3; ++k) {
            // A server that takes connections only slowly gets 20 s a kind.
            int failures = 0;
            const auto giveUp = Clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < counts[k] && failures < 3 && Clock::now() < giveUp; ++i) {
                const int fd = connectTo(c.port);
                if (fd < 0) {
                    ++failures;
                    continue;
                }
                if (k == 2) (void)::send(fd, fill.data(), fill.size(), MSG_NOSIGNAL);
                fds[k].push_back(fd);
                since[k].push_back(Clock::now());
            }
        }
        // Tell the parent the load is in place.
        const char ready = 'r';
        (void)::write(out, &ready, 1);
        const std::string request = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        std::vector<double> closedAt[3];
        std::vector<bool> open[3];
        for (int k = 0; k < 3; ++k) open[k].assign(fds[k].size(), true);
        size_t dripped = 0;
        auto nextDrip = opened + std::chrono::seconds(1);
        while (Clock::now() - opened < std::chrono::seconds(kWatchSeconds)) {
            if (Clock::now() >= nextDrip) {
                const char b = request[dripped % request.size()];
                for (size_t i = 0; i < fds[1].size(); ++i) {
                    if (open[1][i]) (void)::send(fds[1][i], &b, 1, MSG_NOSIGNAL);
                }
                ++dripped;
                nextDrip += std::chrono::seconds(1);
            }
            std::vector<pollfd> p;
            std::vector<std::pair<int, size_t>> who;
            for (int k = 0; k < 3; ++k) {
                for (size_t i = 0; i < fds[k].size(); ++i) {
                    if (!open[k][i]) continue;
                    p.push_back({fds[k][i], POLLIN | POLLRDHUP, 0});
                    who.emplace_back(k, i);
                }
            }
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            for (size_t j = 0; j < p.size(); ++j) {
                if (p[j].revents == 0) continue;
                char buf[512];
                const ssize_t n = ::recv(p[j].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN) || (p[j].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    open[who[j].first][who[j].second] = false;
                    closedAt[who[j].first].push_back(
                        std::chrono::duration<double>(Clock::now() - since[who[j].first][who[j].second]).count());
                }
            }
        }
        Report r{};
        for (int k = 0; k < 3; ++k) {
            r.opened[k] = static_cast<int>(fds[k].size());
            r.closed[k] = static_cast<int>(closedAt[k].size());
            std::sort(closedAt[k].begin(), closedAt[k].end());
            r.medianClose[k] = closedAt[k].empty() ? -1 : closedAt[k][closedAt[k].size() / 2];
            r.maxClose[k] = closedAt[k].empty() ? -1 : closedAt[k].back();
            for (int fd : fds[k]) ::close(fd);
        }
        (void)::write(out, &r, sizeof r);
    }
    ::_exit(0);
}

// ---- the parent

// ffprobe's time to the first video frame it prints, in seconds; -1 when
// none came within 30 s.
double timeToFirstFrame(const std::string& url) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const auto begin = Clock::now();
    const pid_t child = benchutil::spawnQuiet({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams",
                                               "v:0", "-show_entries", "frame=pts", "-read_intervals", "%+#1", "-of",
                                               "csv=p=0", url},
                                              out[1]);
    ::close(out[1]);
    double t = -1;
    pollfd p = {out[0], POLLIN, 0};
    char c;
    if (child > 0 && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) {
        t = std::chrono::duration<double>(Clock::now() - begin).count();
    }
    ::close(out[0]);
    if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    return t;
}

// gst-rtsp-server (our launcher script, its default H.264 + PCMA test
// stream); its port, or 0.
int startGst(pid_t* child, int* control) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 0;
    *child = ::fork();
    if (*child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/support/peers/gst_rtsp_server.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    *control = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    int port = 0;
    while (f != nullptr && port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "port %d", &port);
    }
    if (f != nullptr) std::fclose(f);
    return port;
}

double medianTtff(const std::string& url, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(timeToFirstFrame(url));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Result {
    long rssBefore = 0, rssLoaded = 0;
    double ttffQuiet = 0, ttffLoaded = 0;
    Report report{};
};

Result measure(const char* name, pid_t serverPid, int port, const std::string& url, const Command& load,
               int toHelper, int fromHelper) {
    Result r;
    r.ttffQuiet = medianTtff(url, 3);
    // What the probes left is given back before the size is read.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    r.rssBefore = rssKiB(serverPid);
    Command c = load;
    c.port = port;
    (void)::write(toHelper, &c, sizeof c);
    char ready = 0;
    (void)::read(fromHelper, &ready, 1);
    // The server has had a moment to take the connections in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    r.rssLoaded = rssKiB(serverPid);
    r.ttffLoaded = medianTtff(url, 3);
    (void)::read(fromHelper, &r.report, sizeof r.report);
    std::printf("%-6s ttff quiet %.3f s, loaded %.3f s; rss %ld -> %ld KiB\n", name, r.ttffQuiet, r.ttffLoaded,
                r.rssBefore, r.rssLoaded);
    const char* kinds[3] = {"idle", "byte/s", "2048 no end"};
    for (int k = 0; k < 3; ++k) {
        std::printf("       %-12s %5d opened, %5d closed within %d s (after median %.1f s, last %.1f s)\n", kinds[k],
                    r.report.opened[k], r.report.closed[k], kWatchSeconds, r.report.medianClose[k],
                    r.report.maxClose[k]);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Command load{0, 10000, 200, 200};
    if (argc > 1) load.idle = std::atoi(argv[1]);
    if (argc > 2) load.slow = std::atoi(argv[2]);
    if (argc > 3) load.fill = std::atoi(argv[3]);
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
    // The helper is forked before any thread exists.
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(down[1]);
        ::close(up[0]);
        helperMain(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    raiseFileLimit();
    if (!benchutil::run("ffprobe -version > /dev/null 2>&1") || ::access("/usr/bin/python3", X_OK) != 0) {
        std::printf("ffprobe or python3 missing\n");
        return 0;
    }
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_NONE);

    // Ours: the server an application starts over the simulated device.
    if (VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) return 1;
    qzsim::SimDeviceSpec spec;
    spec.channels = 1;
    qzsim::SimDevice device(spec);
    installStreamAppServer();
    CStreamApp* app = CStreamApp::instance();
    ListenAddr addr;
    initListenAddr(addr);
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    int none = kAuthNone;
    app->setConfig(RtspSvrConfigListenAddr, &addr);
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        app->setConfig(id, &none);
    }
    if (app->StartSvr(0) != 0) return 1;
    const int ourPort = CRtspServiceLoader::instance().listenPort();
    std::printf("hostile load: %d idle, %d byte/s, %d with 2048 bytes and no blank line\n", load.idle, load.slow,
                load.fill);
    const Result ours = measure("ours", ::getpid(), ourPort,
                                "rtsp://127.0.0.1:" + std::to_string(ourPort) +
                                    "/cam/realmonitor?channel=1&subtype=0",
                                load, down[1], up[0]);
    app->StopSvr(true, true);

    pid_t gst = 0;
    int control = -1;
    const int gstPort = startGst(&gst, &control);
    if (gstPort == 0) {
        std::printf("gst-rtsp-server did not start\n");
        return 1;
    }
    const Result peer = measure("gst", gst, gstPort, "rtsp://127.0.0.1:" + std::to_string(gstPort) + "/test", load,
                                down[1], up[0]);
    ::close(control);
    ::waitpid(gst, nullptr, 0);

    const auto opened = [](const Result& r) {
        return std::max(1, r.report.opened[0] + r.report.opened[1] + r.report.opened[2]);
    };
    const double oursPer = 1024.0 * double(ours.rssLoaded - ours.rssBefore) / opened(ours);
    const double peerPer = 1024.0 * double(peer.rssLoaded - peer.rssBefore) / opened(peer);
    // A resident size that did not grow gives no ratio (the peer may not
    // have taken the connections in at all: see its opened counts).
    if (peerPer > 0) {
        std::printf("memory per hostile connection: ours %.0f B, gst-rtsp-server %.0f B, ours/gst %.2f\n", oursPer,
                    peerPer, oursPer / peerPer);
    } else {
        std::printf("memory per hostile connection: ours %.0f B, gst-rtsp-server did not grow (%.0f B), no ratio\n",
                    oursPer, peerPer);
    }
    std::printf("ffprobe time to first frame, loaded/quiet: ours %.2f, gst-rtsp-server %.2f; ours/gst loaded %.2f\n",
                ours.ttffLoaded / ours.ttffQuiet, peer.ttffLoaded / peer.ttffQuiet,
                peer.ttffLoaded > 0 ? ours.ttffLoaded / peer.ttffLoaded : 0.0);
    ::close(down[1]);
    ::waitpid(helper, nullptr, 0);
    return 0;
}
