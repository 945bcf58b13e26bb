// Many clients of one live stream: our RTSP server (started as an
// application starts it, over the simulated device whose encoders replay
// pre-encoded frames, so no encoder runs) beside gst-rtsp-server serving the
// same frames from a Matroska file through one shared media (no encoder
// either). The clients live in one forked load-driver process: each does
// DESCRIBE, SETUP of every track (interleaved, or UDP with its own ports)
// and PLAY, then reads everything. Printed per server and load: CPU per
// client (the server process's user+system time over a window, less the
// same window without clients), resident memory per client, the time from
// connect to the first video packet, what the clients received, and the
// ratios ours/gst.
//
//   rtsp_load_bench [tcp counts, e.g. 100,1000] [udp count=100] [window s=10]
// QZ_LOAD_DEBUG=1 in the environment prints why clients failed or never played.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"
#include "streamsvr/svrlog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loads two RTSP servers in turn with the same clients and works out what each client costs the
// server. main forks driverMain first and then talks to it over two pipes in a fixed order: a
// Command, a ready byte back, the window length, a Report back. Both ends must keep that order,
// since each blocks until the other's next message. Load is the parent's end and samples the
// server process through /proc; Driver is the child's end, a single epoll loop that takes each
// Client from connecting to streaming. h264Units and adtsFrames cut the encoded files into the
// frames that our simulated device replays.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives -1 when the status file cannot be read or has no VmRSS line.
long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// User plus system time of the process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in brackets, which may itself hold spaces or brackets.
    // Counting from the last ')' keeps the later field numbers right.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the bracket and its space begins with field 3, so i is the field number in
    // the kernel's own count: 14 is user time, 15 system time.
    for (int i = 3; i <= 15 && (rest >> field); ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Both times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Lifts the soft limit to the hard one. A client with two tracks over UDP takes five descriptors
// in the driver, so a thousand of them need about 5000.
void raiseFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// A file that cannot be opened gives an empty vector, which main notices later as a stream without
// frames.
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Access units of an Annex B stream whose units each begin with an access
// unit delimiter; key when one holds an IDR slice.
qzsim::SimReplay h264Units(const std::vector<uint8_t>& es) {
    auto out = std::make_shared<std::vector<qzsim::SimReplayFrame>>();
    std::vector<size_t> starts;  // of each NAL unit's start code
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code. Starting the unit
            // there keeps that zero from being left at the end of the previous one.
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    // The end of the data serves as a last boundary, so the final unit is cut like the others.
    starts.push_back(es.size());
    qzsim::SimReplayFrame unit;
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        size_t at = starts[n];
        while (es[at] == 0) ++at;
        // at now rests on the 01 that ends the start code, so the NAL header is the next byte.
        const int type = es[at + 1] & 0x1f;
        // A delimiter (type 9) closes the access unit gathered so far. The check for data keeps
        // the very first delimiter from adding an empty frame.
        if (type == 9 && !unit.data.empty()) {
            out->push_back(unit);
            unit = qzsim::SimReplayFrame();
        }
        if (type == 5) unit.key = true;
        // Start codes are copied along, so each replay frame stays in Annex B form.
        unit.data.insert(unit.data.end(), es.begin() + long(starts[n]), es.begin() + long(starts[n + 1]));
    }
    // No delimiter follows the last access unit, so it is added here.
    if (!unit.data.empty()) out->push_back(unit);
    return out;
}

// Steps from header to header by the length field. It stops at the first position without a sync
// word or with a frame cut short, and keeps the frames found before it.
qzsim::SimReplay adtsFrames(const std::vector<uint8_t>& aac) {
    auto out = std::make_shared<std::vector<qzsim::SimReplayFrame>>();
    size_t at = 0;
    while (at + 7 <= aac.size() && aac[at] == 0xff && (aac[at + 1] & 0xf0) == 0xf0) {
        // A 13-bit length spread over three bytes, header included: 40 2E 7F gives 0 + 368 + 3 =
        // 371.
        const size_t length = (size_t(aac[at + 3] & 3) << 11) | (size_t(aac[at + 4]) << 3) | (aac[at + 5] >> 5);
        // A length below the 7-byte header is invalid, and a length of 0 would keep the loop in
        // the same place for ever.
        if (length < 7 || at + length > aac.size()) break;
        qzsim::SimReplayFrame f;
        f.data.assign(aac.begin() + long(at), aac.begin() + long(at + length));
        f.key = true;
        out->push_back(f);
        at += length;
    }
    return out;
}

// ---- the load driver (a forked process without threads)

struct Command {
    int count = 0;  // 0: quit
    int udp = 0;
    // A plain array, because the struct crosses the pipe as raw bytes. Load::run cuts a longer URL
    // to 399 characters and a final zero.
    char url[400] = {};
};

// Crosses the pipe as raw bytes like Command, so its members must stay plain values. The times
// stay at -1 when no client has seen video.
struct Report {
    int asked = 0, playing = 0, failed = 0;
    double ttffMedian = -1, ttffP90 = -1;  // seconds from connect to the first video packet
    double megabitsPerClient = 0;          // over the measuring window
};

// One m= section of the SDP. control is the address for its SETUP, and video picks the track whose
// first packet ends the start-up time.
struct Track {
    std::string control;
    bool video = false;
};

// One RTSP connection and its media sockets. The state names what the client is waiting for and
// moves forward one step at a time, staying in kSetup until each track is set up; fail moves it to
// kDead, which it does not leave.
struct Client {
    enum State { kConnecting, kDescribe, kSetup, kPlay, kStreaming, kDead };
    int fd = -1;
    State state = kConnecting;
    std::string in;  // reply text being gathered
    std::vector<Track> tracks;
    // Index of the track whose SETUP is under way; setupNext also derives the channel numbers and
    // the slots in udp from it.
    size_t setupAt = 0;
    std::string session, base;
    int cseq = 1;
    // Stays -1 over UDP, where it can match no channel byte.
    int videoChannel = -1;  // interleaved
    // RTP and RTCP of the first track, then of the second; -1 marks an unused slot.
    int udp[4] = {-1, -1, -1, -1};
    // Repeats one descriptor from udp so that readUdp can tell video apart. closeClient closes it
    // through udp.
    int videoUdp = -1;
    Clock::time_point start, first;
    bool gotVideo = false;
    unsigned long long bytes = 0;
    // Interleaved framing state.
    size_t skip = 0;
    // Bytes of a '$' header or of a text message that has not ended yet. With skip, the payload
    // bytes still to pass over, it carries the framing from one read to the next.
    std::string head;
};

// A partial send counts as failure, since no remainder is queued; requests are short and go out
// one at a time. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would
// end the driver.
bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Names match in either case, and only with the colon right after them, so asking for "Content"
// does not find "Content-Length". A missing header gives an empty string.
std::string headerValue(const std::string& head, const char* name) {
    std::istringstream lines(head);
    std::string line;
    const size_t n = std::strlen(name);
    while (std::getline(lines, line)) {
        if (line.size() > n + 1 && ::strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') {
            size_t a = n + 1;
            while (a < line.size() && line[a] == ' ') ++a;
            size_t b = line.find_first_of("\r", a);
            return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        }
    }
    return std::string();
}

// A whole reply at the start of in: its head and body, removed from in.
bool takeReply(std::string& in, std::string& head, std::string& body) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    head = in.substr(0, end + 4);
    // Without a Content-Length the value is empty, which strtoul reads as 0: a reply without a
    // body.
    const size_t length = std::strtoul(headerValue(head, "Content-Length").c_str(), nullptr, 10);
    // in is not changed until the whole body has come, so the caller can simply try again after
    // the next read.
    if (in.size() < end + 4 + length) return false;
    body = in.substr(end + 4, length);
    in.erase(0, end + 4 + length);
    return true;
}

// An absolute control address is used as it is, and an empty one or "*" means the base. Otherwise
// the two are joined with one slash, so "/cam" and "trackID=0" give "/cam/trackID=0". base must
// not be empty; onReply falls back to m_url for that.
std::string resolve(const std::string& base, const std::string& control) {
    if (control.compare(0, 7, "rtsp://") == 0) return control;
    if (control.empty() || control == "*") return base;
    return base.back() == '/' ? base + control : base + "/" + control;
}

// A bound pair of UDP sockets on consecutive ports (even first); false when
// none could be found.
bool udpPair(int& rtp, int& rtcp) {
    // Port 0 lets the kernel choose. An odd choice such as 40001, or an even one whose neighbour
    // is taken, is closed and another try made.
    for (int attempt = 0; attempt < 50; ++attempt) {
        rtp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (rtp < 0 || ::bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(rtp, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            if (rtp >= 0) ::close(rtp);
            return false;
        }
        const int port = ntohs(a.sin_port);
        if (port % 2 == 0 && port < 65535) {
            rtcp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            a.sin_port = htons(static_cast<uint16_t>(port + 1));
            if (rtcp >= 0 && ::bind(rtcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            if (rtcp >= 0) ::close(rtcp);
        }
        ::close(rtp);
    }
    return false;
}

// In host byte order; 0 when the socket has no address to give.
int localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
}

// Carries out one Command. The calls go start, run, report, and destroying the object closes its
// connections, so each load begins with new clients.
class Driver {
public:
    explicit Driver(const Command& c) : m_cmd(c), m_url(c.url) { m_epoll = ::epoll_create1(EPOLL_CLOEXEC); }
    ~Driver() {
        for (Client& c : m_clients) closeClient(c);
        ::close(m_epoll);
    }

    // Connects every client and runs until all play (or failed) or 60 s.
    void start() {
        // Only the port is taken from the URL, which must therefore hold "//" and a port. The
        // connection goes to the loopback address whatever host the URL names.
        const size_t hostStart = m_url.find("//") + 2;
        const size_t portAt = m_url.find(':', hostStart);
        const int port = std::atoi(m_url.c_str() + portAt + 1);
        // Sized once, before the first socket is watched: epoll tags hold indices into this
        // vector, and onConnection derives an index from a client's address.
        m_clients.resize(static_cast<size_t>(m_cmd.count));
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client& c = m_clients[i];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            // Taken before connect, so time spent in the server's listen queue counts towards the
            // first video packet.
            c.start = Clock::now();
            // A connect on a non-blocking socket normally returns EINPROGRESS. Its outcome comes
            // later as an EPOLLOUT event, handled in onConnection.
            if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
                fail(c);
                continue;
            }
            watch(c.fd, i, EPOLLOUT | EPOLLIN);
            // The stream runs before the others join (a server may prepare
            // it at the first client); then they come in batches of 50 that
            // settle before the next, so the listen queue never overflows.
            if (i == 0 || i % 50 == 49) {
                // A batch that has not settled after 20 s is not failed. The next clients join
                // anyway, and the late ones may still settle.
                const auto batchEnd = Clock::now() + std::chrono::seconds(20);
                while (Clock::now() < batchEnd && settled() < i + 1) pump(20);
            }
        }
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < giveUp && settled() < m_clients.size()) pump(100);
        if (std::getenv("QZ_LOAD_DEBUG") != nullptr) {
            for (const Client& c : m_clients) {
                if (c.state != Client::kStreaming || !c.gotVideo) {
                    std::fprintf(stderr, "unsettled: state %d, video %d, in %zu bytes: %s\n", c.state, c.gotVideo,
                                 c.in.size(), c.in.substr(0, 120).c_str());
                }
            }
        }
    }

    // Reads everything for the given time; bytes counted from now.
    void run(double window) {
        for (Client& c : m_clients) c.bytes = 0;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
        while (Clock::now() < end) pump(50);
    }

    // Looks at the states as the window ends. A client that died during it counts as failed, yet
    // the bytes it had read stay in the sum.
    Report report(double window) const {
        Report r;
        r.asked = m_cmd.count;
        std::vector<double> t;
        unsigned long long bytes = 0;
        for (const Client& c : m_clients) {
            if (c.state == Client::kStreaming) ++r.playing;
            if (c.state == Client::kDead) ++r.failed;
            if (c.gotVideo) t.push_back(seconds(c.first - c.start));
            bytes += c.bytes;
        }
        std::sort(t.begin(), t.end());
        if (!t.empty()) {
            // Picks by rank from the sorted times: of 100 values, t[50] and t[90].
            r.ttffMedian = t[t.size() / 2];
            r.ttffP90 = t[t.size() * 9 / 10];
        }
        // 125 million bytes read by 100 playing clients in 10 s make 1 Mbit/s each.
        r.megabitsPerClient = r.playing > 0 ? 8.0 * double(bytes) / 1e6 / window / r.playing : 0;
        return r;
    }

private:
    // Counts the clients that need no more waiting. One that streams but has no video yet does not
    // count, as its start-up time is still running.
    size_t settled() const {
        size_t n = 0;
        for (const Client& c : m_clients) n += (c.state == Client::kStreaming && c.gotVideo) || c.state == Client::kDead;
        return n;
    }

    // index comes back with each event as its tag. The low 32 bits are the client and the high
    // ones the socket, so the values setupNext packs need a 64-bit size_t.
    void watch(int fd, size_t index, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = index;
        (void)::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
    }

    // Closed slots become -1, so that a second call, such as the destructor's after fail, passes
    // over them. Closing a socket also takes it out of the epoll set.
    void closeClient(Client& c) {
        for (int& fd : c.udp) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }

    // A dead client counts as settled, so one failure does not hold up the waits in start.
    void fail(Client& c) {
        if (std::getenv("QZ_LOAD_DEBUG") != nullptr) {
            std::fprintf(stderr, "client fails in state %d: %s\n", c.state, c.in.substr(0, 200).c_str());
        }
        closeClient(c);
        c.state = Client::kDead;
    }

    void pump(int timeoutMs) {
        epoll_event events[256];
        const int n = ::epoll_wait(m_epoll, events, 256, timeoutMs);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            Client& c = m_clients[tag & 0xffffffffu];
            const int which = static_cast<int>(tag >> 32);  // 0 the connection, 1..4 its UDP sockets
            // An earlier event in the same batch may have closed this client, so events already
            // fetched for it are dropped.
            if (c.state == Client::kDead) continue;
            if (which > 0) {
                readUdp(c, which - 1);
            } else {
                onConnection(c, events[i].events);
            }
        }
    }

    void readUdp(Client& c, int k) {
        char buf[2048];
        for (;;) {
            // The socket does not block, so the loop reads until nothing is left and recv returns
            // -1.
            const ssize_t n = ::recv(c.udp[k], buf, sizeof buf, 0);
            if (n <= 0) return;
            c.bytes += static_cast<unsigned long long>(n);
            // Only the video track's RTP socket ends the start-up time; its RTCP and the audio
            // sockets just add to bytes.
            if (c.udp[k] == c.videoUdp && !c.gotVideo) {
                c.gotVideo = true;
                c.first = Clock::now();
            }
        }
    }

    void onConnection(Client& c, uint32_t events) {
        const size_t index = static_cast<size_t>(&c - m_clients.data());
        if (c.state == Client::kConnecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if ((events & EPOLLOUT) == 0) return;
            // Being writable only means that connect has ended. SO_ERROR tells whether it worked.
            if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return fail(c);
            epoll_event e{};
            // EPOLLOUT is dropped from here on: a connected socket is writable nearly all the time
            // and would wake epoll_wait without pause.
            e.events = EPOLLIN;
            e.data.u64 = index;
            (void)::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &e);
            c.state = Client::kDescribe;
            if (!sendText(c.fd, "DESCRIBE " + m_url + " RTSP/1.0\r\nCSeq: " + std::to_string(c.cseq++) +
                                    "\r\nAccept: application/sdp\r\n\r\n")) {
                fail(c);
            }
            return;
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            // Zero means that the server closed the connection, while EAGAIN only means that
            // everything has been read for now.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return fail(c);
            if (n < 0) return;
            if (c.state == Client::kStreaming) {
                // Counts the whole connection, '$' headers included. Over UDP just the datagram
                // contents are counted, so the two rates differ slightly for the same stream.
                c.bytes += static_cast<unsigned long long>(n);
                interleaved(c, buf, static_cast<size_t>(n));
                continue;
            }
            // Before streaming, bytes gather in c.in, as a reply may come in pieces or together
            // with packets.
            c.in.append(buf, static_cast<size_t>(n));
            std::string head, body;
            for (;;) {
                // A shared stream's packets may come before the PLAY answer.
                while (c.in.size() >= 4 && c.in[0] == '$') {
                    // The payload length in big-endian order after '$' and the channel: 24 00 05
                    // 78 is channel 0 with 1400 bytes, so 1404 are removed.
                    const size_t length = (size_t(uint8_t(c.in[2])) << 8) | uint8_t(c.in[3]);
                    if (c.in.size() < 4 + length) break;
                    if (uint8_t(c.in[1]) == c.videoChannel && !c.gotVideo) {
                        c.gotVideo = true;
                        c.first = Clock::now();
                    }
                    c.in.erase(0, 4 + length);
                }
                // A '$' still at the front is a packet whose rest has not come. It must not be
                // read as a reply, so the loop waits for more bytes.
                if (c.state == Client::kStreaming || c.state == Client::kDead || (!c.in.empty() && c.in[0] == '$') ||
                    !takeReply(c.in, head, body)) {
                    break;
                }
                onReply(c, head, body);
            }
            // One read can hold the PLAY answer and the packets behind it. What is left goes
            // through the framing now; otherwise interleaved would start in the middle of a packet
            // and take payload for headers.
            if (c.state == Client::kStreaming && !c.in.empty()) {
                const std::string rest = c.in;
                c.in.clear();
                interleaved(c, rest.data(), rest.size());
            }
        }
    }

    // Replies are matched by state alone, without looking at CSeq. That works because a client
    // sends its next request only after the last one was answered. A status other than 200 ends
    // the client.
    void onReply(Client& c, const std::string& head, const std::string& body) {
        if (head.compare(0, 12, "RTSP/1.0 200") != 0) return fail(c);
        if (c.state == Client::kDescribe) {
            c.base = headerValue(head, "Content-Base");
            if (c.base.empty()) c.base = m_url;
            std::istringstream lines(body);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.compare(0, 2, "m=") == 0) {
                    Track t;
                    t.video = line.compare(0, 7, "m=video") == 0;
                    c.tracks.push_back(t);
                } else if (line.compare(0, 10, "a=control:") == 0 && !c.tracks.empty()) {
                    // Takes what follows "a=control:". A control line before the first m= line
                    // belongs to the whole session and is passed over by the check on tracks.
                    c.tracks.back().control = line.substr(10);
                }
            }
            // udp has room for two pairs of sockets, so a third track would index past its end.
            if (c.tracks.empty() || c.tracks.size() > 2) return fail(c);
            c.state = Client::kSetup;
            return setupNext(c);
        }
        if (c.state == Client::kSetup) {
            if (c.session.empty()) {
                c.session = headerValue(head, "Session");
                // Drops the parameters, so "1234;timeout=60" is sent back as "1234".
                const size_t semi = c.session.find(';');
                if (semi != std::string::npos) c.session.erase(semi);
            }
            ++c.setupAt;
            if (c.setupAt < c.tracks.size()) return setupNext(c);
            c.state = Client::kPlay;
            // Addressed to the base and not to one track, so a single PLAY starts the tracks
            // together.
            if (!sendText(c.fd, "PLAY " + c.base + " RTSP/1.0\r\nCSeq: " + std::to_string(c.cseq++) +
                                    "\r\nSession: " + c.session + "\r\n\r\n")) {
                fail(c);
            }
            return;
        }
        // From here on onConnection counts the bytes and gives them to interleaved instead of
        // looking for replies.
        if (c.state == Client::kPlay) c.state = Client::kStreaming;
    }

    void setupNext(Client& c) {
        const Track& t = c.tracks[c.setupAt];
        std::string transport;
        // RTP takes the even number and RTCP the odd one after it: 0 and 1 for the first track, 2
        // and 3 for the second. The same number is the index into udp.
        const int channel = static_cast<int>(c.setupAt) * 2;
        if (m_cmd.udp != 0) {
            int& rtp = c.udp[channel];
            int& rtcp = c.udp[channel + 1];
            if (!udpPair(rtp, rtcp)) return fail(c);
            const size_t index = static_cast<size_t>(&c - m_clients.data());
            // The high half is the index into udp plus one, because 0 there means the connection
            // itself. pump takes the one off again.
            watch(rtp, index | (uint64_t(channel + 1) << 32), EPOLLIN);
            watch(rtcp, index | (uint64_t(channel + 2) << 32), EPOLLIN);
            if (t.video) c.videoUdp = rtp;
            const int port = localPort(rtp);
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
        } else {
            if (t.video) c.videoChannel = channel;
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
        }
        std::string request = "SETUP " + resolve(c.base, t.control) + " RTSP/1.0\r\nCSeq: " +
                              std::to_string(c.cseq++) + "\r\nTransport: " + transport + "\r\n";
        // The first SETUP goes without a session, since its answer creates one. Later ones must
        // name it to add their track to the same session.
        if (!c.session.empty()) request += "Session: " + c.session + "\r\n";
        if (!sendText(c.fd, request + "\r\n")) fail(c);
    }

    // '$' framing: the first packet on the video channel is the first frame's.
    void interleaved(Client& c, const char* p, size_t n) {
        size_t at = 0;
        while (at < n) {
            if (c.skip > 0) {
                // Payload is passed over in one step. If 1400 bytes are due and 1000 are here, 400
                // stay in skip for the next call.
                const size_t k = std::min(c.skip, n - at);
                c.skip -= k;
                at += k;
                continue;
            }
            // Header bytes are taken singly, because a read may end in the middle of the four.
            c.head.push_back(p[at++]);
            if (c.head[0] != '$') {
                // A text message (an answer to nothing we sent): up to its end.
                if (c.head.size() >= 4 && c.head.compare(c.head.size() - 4, 4, "\r\n\r\n") == 0) c.head.clear();
                // Keeps a text without an end from growing without limit.
                if (c.head.size() > 4096) c.head.clear();
                continue;
            }
            if (c.head.size() < 4) continue;
            const int channel = static_cast<uint8_t>(c.head[1]);
            c.skip = (size_t(uint8_t(c.head[2])) << 8) | uint8_t(c.head[3]);
            c.head.clear();
            if (channel == c.videoChannel && !c.gotVideo) {
                c.gotVideo = true;
                c.first = Clock::now();
            }
        }
    }

    Command m_cmd;
    std::string m_url;
    int m_epoll;
    std::vector<Client> m_clients;
};

// Serves one Command after another until a count of 0 or a closed pipe. It leaves through _exit,
// so the exit handlers and output buffers copied from the parent by fork are not run or flushed a
// second time.
void driverMain(int in, int out) {
    raiseFileLimit();
    Command c;
    while (::read(in, &c, sizeof c) == sizeof c && c.count > 0) {
        double window = 0;
        std::unique_ptr<Driver> d(new Driver(c));
        d->start();
        const char ready = 'r';
        (void)::write(out, &ready, 1);
        // The parent sends the window's length when it starts measuring and
        // reads the report when the window ends.
        if (::read(in, &window, sizeof window) != sizeof window) break;
        d->run(window);
        const Report r = d->report(window);
        // The clients are closed before the report goes out, so their connections are gone by the
        // time the parent can ask for the next load.
        d.reset();
        (void)::write(out, &r, sizeof r);
    }
    ::_exit(0);
}

// ---- the parent

struct Measure {
    Report report;
    double cpuPerClient = 0;  // share of one core per client
    double kibPerClient = 0;
};

// The parent's half of the exchange with driverMain. It borrows the two descriptors; main closes
// the one for writing.
class Load {
public:
    Load(int toDriver, int fromDriver) : m_to(toDriver), m_from(fromDriver) {}

    // CPU share of the server with no client over the window.
    static double idleShare(pid_t server, double window) {
        // Gives the baseline that run takes off: 0.3 s of CPU time over a 10 s window is a share
        // of 0.03.
        const double before = cpuSeconds(server);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        return (cpuSeconds(server) - before) / window;
    }

    Measure run(pid_t server, const std::string& url, int count, bool udp, double window, double idle) {
        Measure m;
        // Read before the command goes out. Memory that the server kept from an earlier load is in
        // both readings and cancels out.
        const long rssBefore = rssKiB(server);
        Command c;
        c.count = count;
        c.udp = udp ? 1 : 0;
        std::snprintf(c.url, sizeof c.url, "%s", url.c_str());
        (void)::write(m_to, &c, sizeof c);
        char ready = 0;
        (void)::read(m_from, &ready, 1);
        // The ready byte has come, so the clients have settled or been given up on, and what the
        // server holds for them is in this reading.
        const long rssLoaded = rssKiB(server);
        const double before = cpuSeconds(server);
        const auto t0 = Clock::now();
        (void)::write(m_to, &window, sizeof window);
        (void)::read(m_from, &m.report, sizeof m.report);
        // The time really passed, slightly more than window, because the second CPU reading is
        // taken only after the report has arrived.
        const double elapsed = seconds(Clock::now() - t0);
        const double share = (cpuSeconds(server) - before) / elapsed;
        // At least 1, so a load in which no client plays does not divide by zero.
        const int playing = std::max(1, m.report.playing);
        // A share of 0.23 with 0.03 idle and 100 playing gives 0.002 of a core each. Noise can
        // push the difference below zero, hence the floor.
        m.cpuPerClient = std::max(0.0, share - idle) / playing;
        m.kibPerClient = double(rssLoaded - rssBefore) / playing;
        return m;
    }

private:
    int m_to, m_from;
};

void print(const char* server, const char* kind, int count, const Measure& m) {
    std::printf("%-5s %4d %-4s: %4d playing, %3d failed; cpu/client %.4f%% of a core; mem/client %7.1f KiB; "
                "first video packet median %.3f s (p90 %.3f s); %.2f Mbit/s per client\n",
                server, count, kind, m.report.playing, m.report.failed, 100.0 * m.cpuPerClient, m.kibPerClient,
                m.report.ttffMedian, m.report.ttffP90, m.report.megabitsPerClient);
}

// gst-rtsp-server through our launcher script, one shared media; its port.
int startGst(const std::string& launch, pid_t* child, int* control) {
    // in becomes the child's standard input, whose writing end is returned through control. out
    // carries its standard output, on which it prints the port.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return 0;
    *child = ::fork();
    if (*child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        // Just standard error is silenced; standard output must stay on the pipe for the port
        // line.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        const std::string script = std::string(QZ_SOURCE_DIR) + "/tests/support/peers/gst_rtsp_server.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), "--shared", "--launch", launch.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    *control = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    int port = 0;
    // Reads past lines that hold no port. If the child ends early the output ends too, port stays
    // 0 and main takes that as failure.
    while (f != nullptr && port == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "port %d", &port);
    }
    if (f != nullptr) std::fclose(f);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering, so each result appears at once even when the output goes to a file or a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> tcpCounts = {100, 1000};
    int udpCount = 100;
    double window = 10;
    if (argc > 1) {
        tcpCounts.clear();
        std::istringstream list(argv[1]);
        std::string item;
        while (std::getline(list, item, ',')) tcpCounts.push_back(std::atoi(item.c_str()));
    }
    if (argc > 2) udpCount = std::atoi(argv[2]);
    if (argc > 3) window = std::atof(argv[3]);

    // down takes commands to the driver and up brings its answers.
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
    // The driver is forked before any thread exists.
    const pid_t driver = ::fork();
    if (driver == 0) {
        ::close(down[1]);
        ::close(up[0]);
        // Does not return, so the child never runs the rest of main.
        driverMain(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    // The limit belongs to each process. The driver was forked before this call and raises its own
    // in driverMain.
    raiseFileLimit();
    if (!benchutil::run("ffmpeg -version > /dev/null 2>&1") || ::access("/usr/bin/python3", X_OK) != 0) {
        std::printf("ffmpeg or python3 missing\n");
        return 0;
    }

    // The same pre-encoded frames for both: H.264 640x360 at 25 frames a
    // second with a key frame every second and no B-frames (as a device's
    // live encoder makes them), and AAC at 16 kHz mono.
    char dirTemplate[] = "/tmp/qz_rtsp_load_XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate) != nullptr ? dirTemplate : "";
    if (dir.empty()) return 1;
    // The delimiters that h264_metadata=aud=insert adds are what h264Units cuts at. The raw files
    // are copied out of av.mkv without encoding again, so the replayed frames and the Matroska
    // file hold the same pictures and sound.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=16000 "
        "-t 480 -c:v libx264 -preset veryfast -b:v 512k -g 25 -bf 0 -bsf:v h264_metadata=aud=insert -c:a aac -b:a 32k "
        "-ac 1 " + dir + "/av.mkv && ffmpeg -v error -y -i " + dir + "/av.mkv -map 0:v -c copy -f h264 " + dir +
        "/v.h264 && ffmpeg -v error -y -i " + dir + "/av.mkv -map 0:a -c copy -f adts " + dir + "/a.aac";
    if (!benchutil::run(make)) {
        std::printf("could not make the pre-encoded stream\n");
        return 1;
    }
    qzsim::SimReplay video = h264Units(readAll(dir + "/v.h264"));
    qzsim::SimReplay audio = adtsFrames(readAll(dir + "/a.aac"));
    std::printf("pre-encoded: %zu video frames, %zu AAC frames\n", video->size(), audio->size());
    if (video->empty() || audio->empty() || !(*video)[0].key) return 1;

    Korvex::StreamSvr::CSvrLog::instance()->setLevel(std::getenv("QZ_LOAD_DEBUG") != nullptr
                                                         ? Korvex::StreamSvr::SVR_LOG_WARN
                                                         : Korvex::StreamSvr::SVR_LOG_NONE);
    Load load(down[1], up[0]);
    // One load with both results side by side. The loop for our server fills ours, the later one
    // fills gst, and the ratios are printed when both are there.
    struct Row {
        const char* kind;
        int count;
        Measure ours, gst;
    };
    std::vector<Row> rows;
    for (int n : tcpCounts) rows.push_back({"tcp", n, {}, {}});
    // A UDP count of 0 leaves the UDP load out.
    if (udpCount > 0) rows.push_back({"udp", udpCount, {}, {}});

    {
        // Ours: the server an application starts, over a device that replays.
        if (Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) return 1;
        qzsim::SimDeviceSpec spec;
        spec.channels = 1;
        // These match -g 25 and -b:v 512k in the ffmpeg command and should change together with
        // it.
        spec.mainVideo.gop = 25;
        spec.mainVideo.bitRate = 512000;
        qzsim::SimDevice device(spec);
        qzsim::giveStreamsSound(device, 0, true);
        device.setVideoReplay(0, 0, video);
        device.setAudioReplay(0, 0, audio);
        const int port = qzsim::startLoopbackRtspServer(0, Korvex::StreamApp::kAuthNone);
        if (port == 0) return 1;
        // The device's connection limit (its "RTSP" item) would refuse the
        // clients past it; gst-rtsp-server has none.
        int maxConns = 4 * *std::max_element(tcpCounts.begin(), tcpCounts.end()) + udpCount;
        if (!Korvex::StreamApp::CStreamApp::instance()->setConfig(Korvex::StreamApp::RtspSvrConfigMaxConns, &maxConns)) {
            std::printf("the connection limit cannot be raised\n");
        }
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0";
        // Our server runs inside this process, so this process is the one sampled. The clients'
        // own work stays out of the figure because they live in the driver.
        const double idle = Load::idleShare(::getpid(), window);
        std::printf("ours: idle %.3f%% of a core\n", 100.0 * idle);
        for (Row& r : rows) {
            r.ours = load.run(::getpid(), url, r.count, r.kind[0] == 'u', window, idle);
            print("ours", r.kind, r.count, r.ours);
        }
        Korvex::StreamApp::CStreamApp::instance()->StopSvr(true, true);
    }

    // config-interval=-1 repeats the parameter sets with each key frame, so a client that joins
    // late can decode. The names pay0 and pay1 are how gst-rtsp-server finds the streams of a
    // media.
    const std::string launch = "( filesrc location=" + dir + "/av.mkv ! matroskademux name=d d.video_0 ! queue ! "
                               "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 d.audio_0 ! queue ! "
                               "aacparse ! rtpmp4gpay name=pay1 pt=97 )";
    pid_t gst = 0;
    int control = -1;
    const int gstPort = startGst(launch, &gst, &control);
    if (gstPort == 0) {
        std::printf("gst-rtsp-server did not start\n");
        return 1;
    }
    const std::string gstUrl = "rtsp://127.0.0.1:" + std::to_string(gstPort) + "/test";
    // Each server has its own idle share taken off, so background work does not count as the cost
    // of clients.
    const double gstIdle = Load::idleShare(gst, window);
    std::printf("gst: idle %.3f%% of a core\n", 100.0 * gstIdle);
    for (Row& r : rows) {
        r.gst = load.run(gst, gstUrl, r.count, r.kind[0] == 'u', window, gstIdle);
        print("gst", r.kind, r.count, r.gst);
    }
    ::close(control);
    ::waitpid(gst, nullptr, 0);

    std::printf("ratios ours/gst-rtsp-server (goal: cpu <= 0.5, memory <= 1):\n");
    for (const Row& r : rows) {
        // Without a positive figure for gst the ratio prints as 0.00, which then means no
        // comparison and not a cost of nothing.
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %4d %-4s cpu/client %.2f, mem/client %.2f, first video packet %.2f\n", r.count, r.kind,
                    ratio(r.ours.cpuPerClient, r.gst.cpuPerClient), ratio(r.ours.kibPerClient, r.gst.kibPerClient),
                    ratio(r.ours.report.ttffMedian, r.gst.report.ttffMedian));
    }
    // The default count of 0 ends the driver's loop, so waiting for it below can finish.
    Command quit;
    (void)::write(down[1], &quit, sizeof quit);
    ::close(down[1]);
    ::waitpid(driver, nullptr, 0);
    benchutil::run("rm -rf " + dir);
    return 0;
}
