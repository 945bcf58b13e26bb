// Server cost of one multicast stream (H.264 made by ffmpeg, 1280x720, 25
// pictures a second, about 4 Mbit/s, B-frames, parameter sets in band) as the number of receivers
// grows: 1 and 20 rtspsrc clients joined to the group, served by our RTSP
// session with its shared multicast channel and by gst-rtsp-server's
// multicast (which repacks the same RTP: depay and pay). Both get the same
// packets at the same pace; printed are the server's CPU milliseconds per
// second of stream for each count, how much 20 receivers cost over 1 (flat
// is the goal), and gst-rtsp-server's figure over ours. Runs itself inside
// a private network namespace (unshare -rn); the receivers live in a second
// namespace of their own, joined to the server's by a veth pair that carries
// the groups and addresses of the loopback range (127.0.5.1 the servers,
// 127.0.5.2 the receivers), so no receiver binds a group port beside a
// server's socket. Asserts nothing.
//
//   multicast_fanout_bench [seconds measured, default 4]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "bench_util.h"
#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr_mediasession/stream_source.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

using Clock = std::chrono::steady_clock;

// Polls until done() or the limit; whether it came.
template <typename Done>
bool waitFor(Done done, std::chrono::seconds limit) {
    // The clock is read only after done() has failed, so the condition is tested at least once
    // even with a zero limit, and the wait can overrun by one 20 ms sleep plus one call of done().
    const Clock::time_point end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool readable(int fd, int ms) {
    // poll() also counts a hang-up or an error as an event, so a closed pipe reports true here and
    // the caller's read() then finds the end.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// The guard matters because kill() gives 0 and negative numbers a meaning of their own: -1, the
// value of a child not started, would signal every process it may. SIGTERM gets 100 tries of 20
// ms, about 2 s, before SIGKILL; waitpid() reaps the child either way, so no zombie is left.
void stopChild(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A child whose standard output the bench reads line by line.
struct Reader {
    pid_t pid = -1;
    int fd = -1;
    // Everything read so far, not trimmed between calls: one read() may bring several lines, and a
    // later until() must still find text that came in with an earlier one.
    std::string seen;
    bool start(const std::vector<std::string>& args) {
        int p[2];
        if (::pipe(p) != 0) return false;
        // The parent's copy of the write end has to be closed after the spawn, or read() would not
        // report end of file once the child has gone.
        pid = benchutil::spawnQuiet(args, p[1]);
        ::close(p[1]);
        fd = p[0];
        return pid > 0;
    }
    // The output so far once it holds text, "" at the limit.
    std::string until(const std::string& text, int seconds) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        while (seen.find(text) == std::string::npos) {
            // Waits in slices of 100 ms so that the deadline is looked at again while the child
            // prints nothing. A ready pipe is read even if only part of a line is there.
            if (Clock::now() > end || !readable(fd, 100)) {
                if (Clock::now() > end) return std::string();
                continue;
            }
            char buffer[512];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return std::string();
            seen.append(buffer, static_cast<size_t>(n));
        }
        // The result starts at the match, not at the start of the output, so it is not empty for a
        // non-empty text; callers use empty() to tell a timeout or an ended child from success.
        return seen.substr(seen.find(text));
    }
    ~Reader() {
        stopChild(pid);
        if (fd >= 0) ::close(fd);
    }
};

struct Packet {
    std::vector<unsigned char> bytes;  // RTP
    uint32_t timestamp;
    double at = 0;  // seconds into the stream it is sent at
};

// Where both servers listen: the server side of the veth pair.
const char kServerAddress[] = "127.0.5.1";

// ---- our server: a listener handing each connection to a session --------

std::mutex g_sdpLock;
// Set by main before the first listener exists; session threads copy it under g_sdpLock.
std::string g_sdp;

// Joins the bench to the session code. init() keeps the event callback and publishes the object in
// fresh, where the DESCRIBE handler picks it up; start() keeps the frame callback in a static,
// where the feeding thread finds it without knowing the object. Being static, the frame callback
// exists once per process, so one stream is served at a time.
class BenchSource : public StreamSvr::ILiveStreamSource {
public:
    static std::atomic<BenchSource*> fresh;
    static std::mutex frameLock;
    static StreamSvr::StreamFrameProc frames;
    StreamSvr::StreamEventProc proc;
    int init(const StreamSvr::StreamEventProc& p) override {
        proc = p;
        // Stored after proc: whoever takes the pointer from the atomic calls proc at once and must
        // see it set.
        fresh = this;
        return 0;
    }
    int start(const StreamSvr::StreamFrameProc& p) override {
        // The feeder holds the same lock while it calls frames, so start() and stop() wait for a
        // frame in delivery, and no frame reaches the old callback after stop() returns. The mutex
        // is not recursive, so the callback must not call either of them on its own thread.
        std::lock_guard<std::mutex> guard(frameLock);
        frames = p;
        return 0;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(frameLock);
        frames = StreamSvr::StreamFrameProc();
    }
    int getPacketType() override { return 2; }
    void destroy() override {
        // The static callback outlives the object, so it is cleared before the delete. The delete
        // also means that a source must come from new, as in makeSource.
        stop();
        delete this;
    }
};
std::atomic<BenchSource*> BenchSource::fresh{nullptr};
std::mutex BenchSource::frameLock;
StreamSvr::StreamFrameProc BenchSource::frames;

StreamSvr::ILiveStreamSource* makeSource(const char*) { return new BenchSource(); }

bool mapSame(const char* url, char* out, int capacity) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s", url);
    return true;
}

std::atomic<int> g_plays{0};

// Runs the RTSP requests of one connection and writes the answers to its socket. It borrows the
// descriptor: Listener::serve opens no socket and closes this one itself.
class BenchSession : public CSvrSessionBase {
public:
    explicit BenchSession(int fd) : m_fd(fd) {}
    ~BenchSession() override {
        // Done in this destructor because the overrides are still in place here; once it has
        // ended, a virtual call from the base would no longer reach send_msg() of this class.
        stop_requests();
        release_media();
    }
    int send_msg(const char* text, int length) override {
        for (int done = 0; done < length;) {
            // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone into an error return instead of a SIGPIPE that would end the bench.
            const ssize_t n = ::send(m_fd, text + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
            if (n <= 0) return -1;
            done += static_cast<int>(n);
        }
        return length;
    }
    void exit(bool) override {}

protected:
    int deal_describe_request(uint32_t cseq) override {
        const int result = CSvrSessionBase::deal_describe_request(cseq);
        // exchange() hands each published source to one handler; a DESCRIBE that finds null sends
        // no events. The lock covers just the copy of the SDP text, so the callbacks run without
        // it.
        if (BenchSource* source = BenchSource::fresh.exchange(nullptr)) {
            SdpInfo info;
            {
                std::lock_guard<std::mutex> guard(g_sdpLock);
                info.set(g_sdp.c_str(), 1);
            }
            source->proc(0, &info);
            source->proc(12, &info);
        }
        return result;
    }
    int update_transport(int) override { return 0; }
    // What the PLAY handler does for a shared channel.
    int deal_play_request(uint32_t cseq) override {
        // The channel prepares the play before the answer goes out, and streaming starts after it,
        // so the client has its 200 first. The count goes up last: when runOurs sees n plays,
        // those n handlers have got past startStreaming().
        if (m_multicast_channel != nullptr) {
            StreamSvr::MediaPlayRequest request;
            StreamSvr::MediaPlayInfo info;
            m_multicast_channel->playMedia(request, &info);
        }
        answerRequest(cseq, RTSP_METHOD_PLAY, 200, true);
        if (m_multicast_channel != nullptr) {
            m_multicast_channel->startStreaming(StreamSvr::SessionFrameProc());
        }
        ++g_plays;
        return 0;
    }

private:
    int m_fd;
};

// One thread accepts and one more per connection runs serve(). m_lock guards the two vectors that
// the accept thread fills and the destructor walks.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one at bind(); getsockname() reads it back
        // for port().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
        socklen_t size = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 64);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_accept = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard<std::mutex> guard(m_lock);
                m_clients.push_back(fd);
                m_serving.emplace_back([fd] { serve(fd); });
            }
        });
    }
    // The order counts. Shutting down the listening socket makes accept4() fail, which ends the
    // accept thread; after that join no connection can be added. Shutting down the clients makes
    // their recv() return, so the serving threads can be joined. The listening descriptor is
    // closed last, when no thread uses it any more.
    ~Listener() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_accept.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int fd : m_clients) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_serving) t.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    static void serve(int fd) {
        BenchSession session(fd);
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            // TCP keeps no message borders: one recv() may hold several requests or a piece of
            // one. With the blank line found at offset 10, 14 bytes are cut off as a request and
            // the rest stays for the next turn. A request thus ends at its blank line; a body is
            // not looked for.
            for (size_t end; (end = buffer.find("\r\n\r\n")) != std::string::npos;) {
                const std::string message = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                session.recv_request(message.data(), static_cast<int>(message.size()));
            }
        }
        ::close(fd);
    }
    int m_fd = -1;
    int m_port = 0;
    std::thread m_accept;
    std::mutex m_lock;
    std::vector<int> m_clients;
    std::vector<std::thread> m_serving;
};

// ---- the stream ---------------------------------------------------------

bool makeStream(std::vector<Packet>& packets, std::string& sdp, int seconds) {
    // The socket is bound before ffmpeg starts, so the first packets already have a queue to land
    // in, and the port the system chose goes into ffmpeg's output address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Asks for 64 MiB; the kernel may grant less, down to its own limit.
    const int rcvbuf = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const std::string sdpFile = "/tmp/qz_mcast_bench_" + std::to_string(::getpid()) + ".sdp";
    // Paced a little faster than real time, so no packet is lost on the way.
    const pid_t ffmpeg = benchutil::spawnQuiet({"ffmpeg", "-hide_banner", "-loglevel", "error", "-readrate", "2", "-f", "lavfi", "-i",
                       "testsrc2=size=1280x720:rate=25", "-t", std::to_string(seconds), "-c:v", "libx264",
                       "-preset", "ultrafast", "-b:v", "4M", "-g", "50", "-bf", "2",
                       "-f", "rtp", "-payload_type", "96", "-sdp_file", sdpFile,
                       "rtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "?pkt_size=1400"});
    if (ffmpeg <= 0) return false;
    unsigned char buffer[65536];
    bool ended = false;
    for (;;) {
        // ffmpeg's exit is looked for only after 200 ms of silence, and the loop ends at the next
        // silence after that. Packets still queued when it exits are therefore read. The break
        // also comes before a second waitpid() on a child already reaped.
        if (!readable(fd, 200)) {
            if (ended) break;
            ended = ::waitpid(ffmpeg, nullptr, WNOHANG) == ffmpeg;
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 12 bytes is the fixed RTP header; the test also drops a failed recv(), which returns -1.
        if (n < 12) continue;
        Packet p;
        p.bytes.assign(buffer, buffer + n);
        // The RTP timestamp is big-endian in bytes 4 to 7: 00 01 5F 90 gives 90000, one second of
        // the video clock.
        p.timestamp = (uint32_t(buffer[4]) << 24) | (uint32_t(buffer[5]) << 16) | (uint32_t(buffer[6]) << 8) | buffer[7];
        packets.push_back(std::move(p));
    }
    ::close(fd);
    std::ifstream in(sdpFile);
    sdp.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(sdpFile.c_str());
    return !packets.empty() && sdp.find("m=video") != std::string::npos;
}

// Send times: RTP time is presentation time and goes back at B-frames, so
// a packet goes when the stream's latest presentation time is reached.
double timeStream(std::vector<Packet>& packets) {
    int64_t latest = 0;
    for (Packet& p : packets) {
        // The unsigned difference read as signed survives a wrap of the 32-bit timestamp. Offsets
        // of 0, 10800, 3600 and 7200 give send times 0, 0.12, 0.12 and 0.12 s: the last two go
        // back, so they leave with the latest one. The packet order is kept and the times do not
        // fall.
        latest = std::max<int64_t>(latest, int32_t(p.timestamp - packets[0].timestamp));
        p.at = latest / 90000.0;
    }
    // One picture period at 25 a second is added, so the next round of the loop starts a picture
    // after the last one and not on top of it.
    return packets.back().at + 0.04;
}

// Seconds in one round of the packets. pace() relies on it, so main sets it from timeStream()
// before any run.
double g_length = 0;

// Sends the packets at their pace by send(packet), looping, from packet
// number `from`; returns where it stopped after `seconds`.
template <typename Send>
size_t pace(const std::vector<Packet>& packets, size_t from, double seconds, Send send) {
    const Clock::time_point start = Clock::now();
    const size_t n = packets.size();
    // Packet numbers run on over the rounds: with 1000 packets and a 10 s round, number 2500 is
    // due at 20 s plus the time of packet 500. Taking the origin off makes the first packet due at
    // once. The returned number has not been sent yet, so passing it back as `from` continues
    // without a gap. The packet list must not be empty.
    const double origin = (from / n) * g_length + packets[from % n].at;
    for (size_t i = from;; ++i) {
        const double at = (i / n) * g_length + packets[i % n].at - origin;
        if (at >= seconds) return i;
        // Deadlines count from the start, not from the last send, so a late packet does not delay
        // the following ones: they go at once until the pace is caught up.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(at)));
        send(packets[i % n]);
    }
}

double processCpu() {
    // Counts all threads of the process, the feeding one included.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double childCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // split starts after the last one. The first field kept is then the third of the line, which
    // puts user and system time, the 14th and 15th, at indexes 11 and 12. At 100 ticks a second,
    // 150 + 50 ticks are 2 s. A process that has gone gives 0.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}

// The receivers' namespace: held by a sleeping child; entered with nsenter.
pid_t g_receivers = -1;

// Makes the receivers' namespace and the veth pair to it. Loopback-range
// addresses cross the pair once route_localnet allows them and the server
// side's loopback keeps only 127.0.0.1 (its own host route).
bool makeReceiverNamespace() {
    // unshare replaces itself with sleep, so this pid is the one that holds the namespace and the
    // one that nsenter is given.
    g_receivers = benchutil::spawnQuiet({"unshare", "-n", "sleep", "3600"});
    if (g_receivers <= 0) return false;
    // Whichever way the bench ends, the holder goes with it.
    std::atexit([] { stopChild(g_receivers); });
    const std::string pid = std::to_string(g_receivers);
    // unshare has made the namespace once its own link differs from ours.
    const auto ours = [] {
        // readlink() adds no terminator; the zeroed array and the size less one supply it.
        char link[64] = {};
        return ::readlink("/proc/self/ns/net", link, sizeof link - 1) > 0 ? std::string(link) : std::string();
    };
    const std::string mine = ours();
    const bool apart = waitFor(
        [&] {
            char link[64] = {};
            const std::string path = "/proc/" + pid + "/ns/net";
            return ::readlink(path.c_str(), link, sizeof link - 1) > 0 && mine != link;
        },
        std::chrono::seconds(10));
    if (!apart) return false;
    // set -e, and -e for the inner shell, make any failed step the result of system(). The far end
    // of the pair moves to the receivers before it gets its address. The multicast route is
    // replaced on this side because the relaunch in main has already put one on lo; the receivers'
    // new namespace has none, so there it is added.
    const std::string script =
        "set -e\n"
        "ip route del local 127.0.0.0/8 dev lo table local\n"
        "ip link add qzs type veth peer name qzc\n"
        "ip link set qzc netns " + pid + "\n"
        "for f in all qzs; do echo 1 > /proc/sys/net/ipv4/conf/$f/route_localnet; done\n"
        "ip addr add 127.0.5.1/24 dev qzs\n"
        "ip link set qzs multicast on up\n"
        "ip route replace 224.0.0.0/4 dev qzs\n"
        "nsenter -t " + pid + " -n sh -e -c '"
        "for f in all qzc; do echo 1 > /proc/sys/net/ipv4/conf/$f/route_localnet; done; "
        "ip addr add 127.0.5.2/24 dev qzc; ip link set qzc multicast on up; "
        "ip route add 224.0.0.0/4 dev qzc'\n";
    return std::system(script.c_str()) == 0;
}

std::vector<pid_t> startClients(const std::string& url, int n) {
    std::vector<pid_t> clients;
    for (int i = 0; i < n; ++i) {
        // nsenter replaces itself with gst-launch, so the pid kept is the client's own and
        // stopChild() reaches it directly. A failed spawn leaves a pid that stopChild() skips.
        clients.push_back(benchutil::spawnQuiet({"nsenter", "-t", std::to_string(g_receivers), "-n",
                                                 "gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                                 "protocols=udp-mcast", "!", "fakesink"}));
    }
    return clients;
}

// Our server: CPU ms per second of stream with n receivers.
double runOurs(const std::vector<Packet>& packets, int n, double seconds) {
    Listener listener;
    g_plays = 0;
    const std::string url =
        "rtsp://" + std::string(kServerAddress) + ":" + std::to_string(listener.port()) +
        "/cam/realmonitor?channel=1&subtype=0&unicast=false";
    // Puts the RTSP interleaved header before the packet: '$', channel 0 and the length in two
    // big-endian bytes, so 1400 becomes 05 78.
    auto feed = [](const Packet& p) {
        std::vector<unsigned char> framed(p.bytes.size() + 4);
        framed[0] = '$';
        framed[1] = 0;
        framed[2] = static_cast<unsigned char>(p.bytes.size() >> 8);
        framed[3] = static_cast<unsigned char>(p.bytes.size());
        std::memcpy(framed.data() + 4, p.bytes.data(), p.bytes.size());
        StreamSvr::CMediaFrame frame(static_cast<int>(framed.size()), 0);
        frame.putBuffer(framed.data(), static_cast<int>(framed.size()));
        frame.setType('I');
        frame.setMediaIndex(0);
        std::lock_guard<std::mutex> guard(BenchSource::frameLock);
        // Before a session has started the source there is no callback, and the packet is dropped.
        if (!BenchSource::frames.empty()) BenchSource::frames(0, frame);
    };
    // The source describes itself at once; the stream flows while clients come.
    std::atomic<bool> flowing{true};
    // Slices of 0.2 s let the thread notice the cleared flag soon, while `at` keeps the stream
    // running on from slice to slice. It borrows locals by reference, so it must be joined before
    // they go.
    std::thread warm([&] {
        size_t at = 0;
        while (flowing) at = pace(packets, at, 0.2, feed);
    });
    auto clients = startClients(url, n);
    const bool all = waitFor([&] { return g_plays.load() >= n; }, std::chrono::seconds(60));
    flowing = false;
    // Joined before the main thread feeds, so two paces do not mix. The stream then restarts at
    // packet 0, and the measured part follows the settling second without a break.
    warm.join();
    size_t at = pace(packets, 0, 1.0, feed);  // every client settles
    const double before = processCpu();
    pace(packets, at, seconds, feed);
    const double spent = processCpu() - before;
    for (pid_t c : clients) stopChild(c);
    // 0.2 s of CPU over 4 s measured gives 50 ms per second of stream. If a client did not get to
    // play, the figure is dropped for -1.
    return all ? spent * 1000 / seconds : -1;
}

// Speaks to the bench through its output: "port N" once, then "plays N" at each PLAY request. Each
// print is flushed, since Python would otherwise hold back text written to a pipe. Service '0'
// lets the system choose the port, and the shared factory gives all clients one media.
const char kGstServer[] =
    "import sys, gi\n"
    "gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0'); gi.require_version('GstRtsp', '1.0')\n"
    "from gi.repository import Gst, GstRtspServer, GstRtsp, GLib\n"
    "Gst.init(None)\n"
    "server = GstRtspServer.RTSPServer(); server.set_address('127.0.5.1'); server.set_service('0')\n"
    "factory = GstRtspServer.RTSPMediaFactory(); factory.set_launch(sys.argv[1]); factory.set_shared(True)\n"
    "factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP_MCAST)\n"
    "pool = GstRtspServer.RTSPAddressPool(); pool.add_range('239.6.6.6', '239.6.6.6', 43000, 43100, 1)\n"
    "factory.set_address_pool(pool)\n"
    "server.get_mount_points().add_factory('/test', factory)\n"
    "n = [0]\n"
    "def played(client, ctx):\n"
    "    n[0] += 1; print('plays %d' % n[0], flush=True)\n"
    "server.connect('client-connected', lambda s, c: c.connect('play-request', played))\n"
    "server.attach(None)\n"
    "print('port %d' % server.get_bound_port(), flush=True)\n"
    "GLib.MainLoop().run()\n";

double runGst(const std::vector<Packet>& packets, int n, double seconds) {
    const std::string script = "/tmp/qz_mcast_bench_" + std::to_string(::getpid()) + ".py";
    // The temporary stream is destroyed at the end of this statement, so the script is written out
    // and closed before Python opens it.
    std::ofstream(script) << kGstServer;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int feedPort = 45678;  // the namespace is the bench's own
    const std::string launch = "( udpsrc port=" + std::to_string(feedPort) +
                               " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                               "payload=96\" ! rtph264depay ! rtph264pay name=pay0 pt=96 config-interval=1 )";
    Reader server;
    if (!server.start({"/usr/bin/python3", script, launch})) return -1;
    // The second wait is for the end of the line: a read may stop in the middle of the port
    // number, and atoi() would take the part for the whole.
    if (server.until("port ", 30).empty() || server.until("\n", 30).empty()) {
        std::fprintf(stderr, "gst-rtsp-server did not start: %s\n", server.seen.c_str());
        return -1;
    }
    const int port = std::atoi(server.seen.c_str() + server.seen.find("port ") + 5);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(feedPort));
    auto feed = [&](const Packet& p) {
        ::sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    // The media is made at the first client's DESCRIBE; its pipeline needs
    // data to preroll, so the stream flows while the clients come.
    std::atomic<bool> flowing{true};
    std::thread warm([&] {
        size_t at = 0;
        while (flowing) at = pace(packets, at, 0.2, feed);
    });
    auto clients = startClients("rtsp://" + std::string(kServerAddress) + ":" + std::to_string(port) + "/test", n);
    // The newline belongs to the search text: without it "plays 1" would also match "plays 10".
    const bool all = !server.until("plays " + std::to_string(n) + "\n", 20).empty();
    flowing = false;
    warm.join();
    size_t at = pace(packets, 0, 1.0, feed);
    // The server is a separate process, so its time comes from /proc and the bench's own feeding
    // is not in it.
    const double before = childCpu(server.pid);
    pace(packets, at, seconds, feed);
    const double spent = childCpu(server.pid) - before;
    for (pid_t c : clients) stopChild(c);
    ::close(fd);
    std::remove(script.c_str());
    return all ? spent * 1000 / seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The first start replaces itself with a shell inside new user and network namespaces, which
    // sets up lo and then executes the bench again with the same arguments. The variable marks
    // that second start, or it would relaunch without end. In the shell, $0 is the program and $@
    // its arguments. execvp() returns only if it failed.
    if (std::getenv("QZ_BENCH_NETNS") == nullptr) {
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("sh"),
                                   const_cast<char*>("-c"),
                                   const_cast<char*>("ip link set lo multicast on && ip link set lo up && "
                                                     "ip route add 224.0.0.0/4 dev lo && "
                                                     "QZ_BENCH_NETNS=1 exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare");
        return 1;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    if (!makeReceiverNamespace()) {
        std::fprintf(stderr, "no namespace for the receivers\n");
        return 1;
    }
    if (VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) return 1;
    std::vector<Packet> packets;
    std::string sdp;
    if (!makeStream(packets, sdp, 10)) {
        std::fprintf(stderr, "no stream from ffmpeg\n");
        return 1;
    }
    // Appended at the end, the control line falls into the last media section of the SDP.
    g_sdp = sdp + "a=control:trackID=0\r\n";
    g_length = timeStream(packets);
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    config.RtspSvrConfigUrlMapProc = UrlMapProc(&mapSame);
    config.liveStreamCreateProc = LiveSourceCreateProc(&makeSource);
    config.multicastConfig.resizeRtp(1);
    // Both groups get the same address and port here; the audio one is moved to its own port after
    // the loop.
    for (MulticastGroupConfig* g : {&config.multicastConfig.m_rtp_multicast[0],
                                    &config.multicastConfig.m_rtp_multicast_audio[0]}) {
        g->enable = true;
        g->channel = 0;
        g->streamType = "Main";
        g->localAddrType = "IPV4";
        g->multicastAddr = "239.5.5.5";
        g->port = 42000;
        g->ttl = 1;
    }
    config.multicastConfig.m_rtp_multicast_audio[0].port = 42010;
    publishRtspSvrConfig(config);
    std::printf("stream: %zu RTP packets, measured %.1f s per run\n", packets.size(), seconds);
    double ours[2], gst[2];
    const int counts[2] = {1, 20};
    for (int k = 0; k < 2; ++k) {
        ours[k] = runOurs(packets, counts[k], seconds);
        gst[k] = runGst(packets, counts[k], seconds);
        std::printf("%2d receivers: ours %.1f ms CPU/s", counts[k], ours[k]);
        // A run that failed has -1, so no ratio is formed from it.
        if (gst[k] >= 0 && ours[k] > 0) {
            std::printf(", gst-rtsp-server %.1f ms CPU/s, ratio gst/ours %.2f\n", gst[k], gst[k] / ours[k]);
        } else {
            std::printf(", gst-rtsp-server: its clients did not all play (n/a)\n");
        }
    }
    std::printf("20 over 1 receivers: ours %.2f", ours[0] > 0 ? ours[1] / ours[0] : 0.0);
    if (gst[0] > 0 && gst[1] >= 0) std::printf(", gst-rtsp-server %.2f", gst[1] / gst[0]);
    std::printf(" (flat is 1; part of the veth delivery to each member is charged to the sender)\n");
    return 0;
}
