// The tunnel client's cost next to plain loopback TCP, in one run on the same
// machine: iperf3 through a mapped port (direct link) and straight to its
// server; the round trip of a 64-byte request to an echo target both ways;
// the time from addPort to a linked port; ffmpeg's time to its first decoded
// picture from gst-rtsp-server through the mapped port and straight. Each
// line prints both figures and their ratio.
//   tunnel_client_bench [MB] (iperf3 bytes, default 64)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "devicesim_tunnel/tunnel_device.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnelclient/proxy_client.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"

using namespace Korvex::Nyx;
using Clock = std::chrono::steady_clock;

namespace {

// The port the client asks for and the device lists as its target. Each Road redirects it to the
// real port of the program under test, so one request serves the echo target, iperf3 and the RTSP
// server alike.
const uint16_t kNamed = 554;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Installed as the log sink in main; it drops each message so that log text does not mix with the
// printed figures.
void quiet(int, const char*, int, const char*) {}

// The port field stays zero in bind, so the kernel picks a free port, which is read back into
// port. The caller owns the returned listening socket.
int listenLoopback(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 16);
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectLoopback(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm may hold back a small write until earlier data is
    // acknowledged, and that wait would land in the round trip. The tunnel and the direct path
    // both connect through here, so they are measured alike.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// Median round trip of a 64-byte request to an echo target, in ms.
double roundTripMs(uint16_t port, int count)
{
    int fd = connectLoopback(port);
    if (fd < 0) return -1;
    std::vector<double> times;
    char buffer[64] = {1};
    for (int i = 0; i < count; ++i) {
        const auto t = Clock::now();
        if (::send(fd, buffer, sizeof(buffer), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buffer))) break;
        // TCP keeps no message borders, so the 64 bytes may come back in pieces; the sample ends
        // when the last one is in.
        size_t got = 0;
        while (got < sizeof(buffer)) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // An echo cut short by a close or by 10 s of silence gives no sample and ends the
        // sampling. The samples taken before it still count.
        if (got < sizeof(buffer)) break;
        times.push_back(since(t) * 1000);
    }
    ::close(fd);
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    // With an even count this is the upper of the two middle values: 500 samples give index 250,
    // the 251st smallest.
    return times[times.size() / 2];
}

// A search rather than a JSON parser: it takes the first key at or after from and reads the number
// behind the next colon, so from must point at the section wanted. With from at "sum_sent", the
// text "sum_sent": {"seconds": 2.5, ...} gives 2.5, as atof stops at the comma. A missing key
// gives -1.
double jsonNumber(const std::string& text, const std::string& key, size_t from)
{
    const size_t at = text.find("\"" + key + "\"", from);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + text.find(':', at) + 1);
}

// iperf3's sent megabytes per second to port (the server listens on serverPort).
double iperfMBps(uint16_t port, uint64_t bytes)
{
    char path[] = "/tmp/tunnel_client_iperf.XXXXXX";
    // mkstemp writes the chosen name into path, which is why path is a writable array and not a
    // pointer to a literal.
    const int outFd = mkstemp(path);
    std::string text;
    // The server may have been spawned a moment ago and not listen yet. A run that failed leaves
    // no "sum_sent" in its output, so it is repeated after 20 ms, up to 100 times.
    for (int attempt = 0; attempt < 100 && text.find("sum_sent") == std::string::npos; ++attempt) {
        // Each attempt starts with an empty file, so the search cannot find text from the one
        // before. Truncating does not move the file offset, hence the seek as well.
        ftruncate(outFd, 0);
        lseek(outFd, 0, SEEK_SET);
        const pid_t client = benchutil::spawnQuiet(
            {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n", std::to_string(bytes), "-J"}, outFd);
        int status = 0;
        waitpid(client, &status, 0);
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.find("sum_sent") == std::string::npos) usleep(20000);
    }
    close(outFd);
    unlink(path);
    const size_t sent = text.find("\"sum_sent\"");
    const size_t received = text.find("\"sum_received\"");
    if (sent == std::string::npos || received == std::string::npos) return -1;
    // The longer of the two durations counts, because the sender can finish while bytes are still
    // on their way through the tunnel. For 67,108,864 bytes, 0.5 s at the sender and 0.8 s at the
    // receiver give 83.9 MB/s, not 134.2.
    const double seconds = std::max(jsonNumber(text, "seconds", sent), jsonNumber(text, "seconds", received));
    return seconds > 0 ? jsonNumber(text, "bytes", sent) / 1e6 / seconds : -1;
}

// Seconds until ffmpeg decoded its first picture from url.
double firstPictureSeconds(const std::string& url)
{
    const auto t = Clock::now();
    const pid_t p = benchutil::spawnQuiet(
        {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", "-f", "null", "-"});
    int status = 0;
    waitpid(p, &status, 0);
    // The clock is read after ffmpeg has exited, so the figure covers its whole run, start-up
    // included, on both paths. A non-zero exit or death by a signal gives -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? since(t) : -1;
}

// The name goes into a shell command as it is, so pass plain program names only. The shell's exit
// status is 0 when it finds the program.
bool haveProgram(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// gst-rtsp-server through the tests' peer script (Debian's python3, which has the
// GStreamer bindings): it prints "port N" once it
// listens and ends when its standard input closes.
struct RtspServer {
    // The -1 values mark what start() has not obtained yet; the destructor skips those.
    pid_t pid = -1;
    int input = -1;
    int port = 0;
    bool start()
    {
        int in[2], out[2];
        // Close-on-exec matters for the script's end of life: if it, or a program started later,
        // inherited the write end of its input pipe, closing input here would not give it end of
        // file. dup2 clears the flag on the two copies the script does need.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        const std::string script = std::string(QZ_PEER_SCRIPTS) + "/gst_rtsp_server.py";
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", script.c_str(), "--mount", "/live", static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit leaves without running the parent's exit handlers
            // or flushing its copied stdio buffers; the parent then reads end of file, finds no
            // port and start() returns false.
            _exit(127);
        }
        close(in[0]);
        // The parent must drop its copy of the write end, or the read below would wait forever if
        // the script died without printing a line.
        close(out[1]);
        input = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // For "port 8554" the first five characters match and atoi reads 8554 from the sixth on.
        // Any other line leaves port at 0, which makes start() fail.
        if (line.compare(0, 5, "port ") == 0) port = std::atoi(line.c_str() + 5);
        return port > 0;
    }
    ~RtspServer()
    {
        // Closing the input asks the script to end, SIGTERM makes sure of it, and waitpid collects
        // the process so that no zombie stays behind.
        if (input >= 0) close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// The ratio is ours over peer, so above 1 is good for a rate and bad for a time: 0.4 ms against
// 0.1 ms prints 4. A failed tunnel figure shows as -1, and a failed direct one makes the ratio 0.
void line(const char* what, double ours, double peer, const char* unit)
{
    std::printf("%-44s tunnel %9.3f %-5s direct %9.3f %-5s ratio %.3g\n", what, ours, unit, peer, unit,
                peer > 0 ? ours / peer : 0.0);
}

// One device end in front of one target; a client whose port links directly.
struct Road {
    // The lambda fills the options in place because the simulator needs them at construction,
    // before the constructor body runs. The user and key are the ones the client is given below.
    qzsim::P2PServerSim sim{[] {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }()};
    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    std::unique_ptr<CProxyClient> client;
    explicit Road(uint16_t target)
    {
        // The order feeds addresses forward: the running server's port goes into the options of
        // the device and the client, and the device's control port is registered before a client
        // exists that could ask for DEV-1.
        sim.start();
        relay.start();
        sim.setRelayAddress(relay.address());
        qzsim::TunnelDeviceSim::Options o;
        o.deviceId = "DEV-1";
        o.serverPort = sim.udpPort();
        // The device offers the named port as its target, while the redirect pairs it with the
        // port the program under test really listens on.
        o.targets = {{"127.0.0.1", kNamed}};
        o.redirects = {{{"127.0.0.1", kNamed}, {"127.0.0.1", target}}};
        o.carrySessions = true;
        device.reset(new qzsim::TunnelDeviceSim(o));
        device->start();
        sim.registerDevice("DEV-1", "127.0.0.1", device->controlPort());
        client.reset(new CProxyClient("127.0.0.1", sim.udpPort(), "key", ProxyEventCallback(), "P2PClient"));
    }
    ~Road()
    {
        // Taken down in reverse: the client goes before the device it talks to, and both go before
        // the relay and the server they use.
        client.reset();
        device.reset();
        relay.stop();
        sim.stop();
    }
    // Linked over the direct link; 0 when it did not link.
    uint16_t port(double* linkSeconds)
    {
        uint16_t p = 0;
        // Both the 30 s limit and the reported link time count from here, so they include the time
        // spent in addPortSync. The polling below adds up to about 5 ms to the figure.
        const auto t = Clock::now();
        if (!client->addPortSync("DEV-1", kNamed, &p, 20000, 1)) return 0;
        // A relay link may come first; the figures are for the direct one.
        while (client->impl().pendingPorts() != 0) {
            if (since(t) > 30) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        *linkSeconds = since(t);
        return p;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    setNyxLogSink(&quiet);
    setP2PLanTarget("127.255.255.255", 9);

    // Round trip and link time against an echo target.
    uint16_t echoPort = 0;
    const int echoListen = listenLoopback(echoPort);
    // The loop ends when accept4 fails, which the shutdown further down brings about. The
    // connection threads are detached; each ends once its peer closes or a send falls short.
    std::thread echo([echoListen] {
        for (;;) {
            int fd = ::accept4(echoListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread([fd] {
                char b[4096];
                for (;;) {
                    ssize_t n = ::recv(fd, b, sizeof(b), 0);
                    if (n <= 0 || ::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(fd);
            }).detach();
        }
    });
    {
        Road road(echoPort);
        double linkSeconds = 0;
        const uint16_t port = road.port(&linkSeconds);
        if (port == 0) {
            std::printf("the port did not link over the direct link\n");
            return 1;
        }
        std::printf("%-44s %9.3f s (direct link, P2P server on loopback)\n", "addPort to linked", linkSeconds);
        line("64-byte round trip, median of 500", roundTripMs(port, 500), roundTripMs(echoPort, 500), "ms");
    }
    ::shutdown(echoListen, SHUT_RDWR);
    // Joining before the close keeps the descriptor number from being reused while the thread may
    // still be in accept4.
    echo.join();
    ::close(echoListen);

    // Throughput against iperf3's server.
    if (haveProgram("iperf3")) {
        // The listener is opened only to learn a free port number and is closed at once, so that
        // iperf3 can bind it.
        uint16_t iperfPort = 0;
        ::close(listenLoopback(iperfPort));
        const pid_t server = benchutil::spawnQuiet({"iperf3", "-s", "-p", std::to_string(iperfPort), "-B", "127.0.0.1"});
        {
            Road road(iperfPort);
            double linkSeconds = 0;
            const uint16_t port = road.port(&linkSeconds);
            // The argument counts in units of 2^20 bytes: the default 64 becomes 67,108,864. The
            // printed rate uses units of 10^6.
            const double direct = iperfMBps(iperfPort, mb << 20);
            const double tunnel = port != 0 ? iperfMBps(port, mb << 20) : -1;
            line("iperf3 throughput", tunnel, direct, "MB/s");
        }
        kill(server, SIGTERM);
        int status = 0;
        waitpid(server, &status, 0);
    }

    // ffmpeg's first picture from gst-rtsp-server.
    RtspServer rtsp;
    // The order of the tests matters: without ffmpeg the RTSP server is not started at all.
    if (haveProgram("ffmpeg") && rtsp.start()) {
        Road road(static_cast<uint16_t>(rtsp.port));
        double linkSeconds = 0;
        const uint16_t port = road.port(&linkSeconds);
        const double direct = firstPictureSeconds("rtsp://127.0.0.1:" + std::to_string(rtsp.port) + "/live");
        const double tunnel = port != 0 ? firstPictureSeconds("rtsp://127.0.0.1:" + std::to_string(port) + "/live") : -1;
        line("ffmpeg time to first picture", tunnel, direct, "s");
    } else {
        std::printf("ffmpeg or gst-rtsp-server missing: no first-picture figure\n");
    }
    return 0;
}
