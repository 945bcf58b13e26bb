// One 4 Mbit/s stream (25 frames/s, a key frame every 2 s, 1400-byte packets)
// fanned out to 1, 10 and 100 loopback TCP clients: through a media buffer
// with its stream senders, and through a plain loop that writev()s each frame
// to each client's blocking socket, in the same run and on the same packets.
//
//   media_fanout_bench [paced frames, default 50 = 2 s] [unpaced frames, default 250]
//
// Paced at 25 frames/s it prints the sending thread's CPU time per client per
// second of stream; unpaced (each frame as soon as every client has the one
// before) the bytes per second delivered; and the ratios, each the median of
// three rounds taken in turns. Asserts nothing.
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "varedovuradi/media_buffer.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::VarEdovuradi;

namespace {

using Clock = std::chrono::steady_clock;
const int kFps = 25;
const size_t kBitrate = 4000000;
const size_t kPacket = 1400;
const int kRounds = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A packet of the stream; the bytes live in the frame table, shared.
class SharedPacket : public CMediaPacket {
public:
    explicit SharedPacket(unsigned char* p) : m_p(p) {}
    void release() override { delete this; }
    unsigned char* data() override { return m_p; }

private:
    unsigned char* m_p;
};

struct Frame {
    std::vector<unsigned char> bytes;
    int level;
};

std::vector<Frame> makeStream(int frames) {
    // Key frames eight times the size of the others, 4 Mbit/s on average.
    const size_t perSecond = kBitrate / 8;
    const size_t small = perSecond / (kFps - 1 + 8);
    std::vector<Frame> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const bool key = i % (2 * kFps) == 0;
        out[i].bytes.resize(key ? small * 8 : small);
        for (size_t j = 0; j < out[i].bytes.size(); ++j) out[i].bytes[j] = static_cast<unsigned char>(i + j);
        out[i].level = key ? 1 : 3;
    }
    return out;
}

double threadCpuSeconds() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Connected loopback pairs and one thread that drains every client end.
class Clients {
public:
    explicit Clients(int n) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 1024) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        for (int i = 0; i < n; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                std::perror("connect");
                std::exit(1);
            }
            int s = ::accept(lfd, nullptr, nullptr);
            m_client.push_back(c);
            m_server.push_back(s);
        }
        ::close(lfd);
        m_drain = std::thread([this] { drain(); });
    }
    ~Clients() {
        m_stop = true;
        m_drain.join();
        for (int fd : m_client) ::close(fd);
        for (int fd : m_server) ::close(fd);
    }
    const std::vector<int>& servers() const { return m_server; }
    size_t received() const { return m_bytes.load(); }

private:
    void drain() {
        std::vector<pollfd> p;
        for (int fd : m_client) p.push_back({fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (!m_stop.load()) {
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (auto& e : p) {
                if (!(e.revents & POLLIN)) continue;
                ssize_t n = ::recv(e.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) m_bytes += static_cast<size_t>(n);
            }
        }
    }
    std::vector<int> m_client, m_server;
    std::thread m_drain;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_bytes{0};
};

struct Result {
    double cpu;   // sending thread, seconds
    double wall;  // seconds until every client had everything
    size_t bytes;
};

// Ours: the buffer's senders write without blocking; the producer repeats
// send passes until every client has the frame, so nothing ages out and
// both sides deliver the same bytes.
// Waits until one of the sockets can take bytes again (at most 1 ms).
void waitWritable(const std::vector<int>& fds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLOUT, 0});
    ::poll(p.data(), p.size(), 1);
}

// Sleeps until frame i of a 25 frames/s stream is due.
void pace(Clock::time_point start, size_t i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / kFps));
}

Result runBuffer(const std::vector<Frame>& stream, int n, bool paced) {
    Clients clients(n);
    std::vector<std::unique_ptr<CSockStream>> socks;
    std::vector<CMediaStreamSender*> senders;
    CMediaBuffer buf;
    for (int fd : clients.servers()) {
        socks.emplace_back(new CSockStream);
        if (socks.back()->Attach(::dup(fd)) != 0) std::exit(1);
        senders.push_back(CMediaStreamSender::Create());
        senders.back()->SetStream(socks.back().get());
        buf.Attach(senders.back());
    }
    size_t total = 0;
    for (const Frame& f : stream) total += f.bytes.size() * static_cast<size_t>(n);
    const auto start = Clock::now();
    const double cpu0 = threadCpuSeconds();
    for (size_t i = 0; i < stream.size(); ++i) {
        const Frame& f = stream[i];
        if (paced) pace(start, i);
        unsigned char* p = const_cast<unsigned char*>(f.bytes.data());
        for (size_t off = 0; off < f.bytes.size(); off += kPacket) {
            const size_t len = std::min(kPacket, f.bytes.size() - off);
            const int mark = off + len >= f.bytes.size() ? 1 : 0;
            buf.Put(new SharedPacket(p + off), static_cast<uint32_t>(len), mark, MakeLevelWord(0, f.level));
        }
        while (buf.BufferedBytes() > 0) {
            waitWritable(clients.servers());
            buf.Put(nullptr, 0, 0, 0);
        }
    }
    const double cpu = threadCpuSeconds() - cpu0;
    while (clients.received() < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    for (CMediaStreamSender* s : senders) {
        buf.Detach(s);
        s->Close();
    }
    return {cpu, wall, clients.received()};
}

// The plain loop: each frame's packets as one gathered write per client,
// blocking until the socket took it all.
Result runWritev(const std::vector<Frame>& stream, int n, bool paced) {
    Clients clients(n);
    size_t total = 0;
    for (const Frame& f : stream) total += f.bytes.size() * static_cast<size_t>(n);
    std::vector<iovec> iov;
    const auto start = Clock::now();
    const double cpu0 = threadCpuSeconds();
    for (size_t i = 0; i < stream.size(); ++i) {
        const Frame& f = stream[i];
        if (paced) pace(start, i);
        iov.clear();
        for (size_t off = 0; off < f.bytes.size(); off += kPacket)
            iov.push_back({const_cast<unsigned char*>(f.bytes.data()) + off, std::min(kPacket, f.bytes.size() - off)});
        for (int fd : clients.servers()) {
            size_t idx = 0, skip = 0;
            while (idx < iov.size()) {
                iovec first = iov[idx];
                iov[idx].iov_base = static_cast<char*>(first.iov_base) + skip;
                iov[idx].iov_len = first.iov_len - skip;
                ssize_t w = ::writev(fd, &iov[idx], static_cast<int>(std::min<size_t>(iov.size() - idx, IOV_MAX)));
                iov[idx] = first;
                if (w <= 0) {
                    std::perror("writev");
                    std::exit(1);
                }
                size_t rest = static_cast<size_t>(w);
                while (rest > 0) {
                    const size_t avail = iov[idx].iov_len - skip;
                    if (rest >= avail) {
                        rest -= avail;
                        ++idx;
                        skip = 0;
                    } else {
                        skip += rest;
                        rest = 0;
                    }
                }
            }
        }
    }
    const double cpu = threadCpuSeconds() - cpu0;
    while (clients.received() < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {cpu, wall, clients.received()};
}

}  // namespace

int main(int argc, char** argv) {
    const int pacedFrames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int unpacedFrames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 250;
    if (CNetThread::CreateThreadPool(4, false) != 0) return 1;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1024) {
        rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    const int counts[] = {1, 10, 100};
    // One short run of each first, so neither pays for the process's warm-up.
    {
        const std::vector<Frame> warm = makeStream(10);
        runBuffer(warm, 2, false);
        runWritev(warm, 2, false);
    }

    const std::vector<Frame> paced = makeStream(pacedFrames);
    const double streamSeconds = static_cast<double>(pacedFrames) / kFps;
    std::printf("media fan-out of a 4 Mbit/s stream to loopback TCP clients: media buffer vs a plain writev loop\n");
    std::printf("paced, %d frames (%.1f s): sending thread CPU, microseconds per client per stream second\n", pacedFrames,
                streamSeconds);
    std::printf("%8s | %12s | %12s | %16s\n", "clients", "buffer", "writev", "buffer / writev");
    for (int n : counts) {
        // Three rounds in turns, the median of each: the machine is shared
        // and a run right after another can find it warmer.
        std::vector<double> a, b;
        for (int round = 0; round < kRounds; ++round) {
            const bool loopFirst = round % 2 == 0;
            if (loopFirst) b.push_back(runWritev(paced, n, true).cpu);
            a.push_back(runBuffer(paced, n, true).cpu);
            if (!loopFirst) b.push_back(runWritev(paced, n, true).cpu);
        }
        const double ours = median(a) * 1e6 / n / streamSeconds;
        const double plain = median(b) * 1e6 / n / streamSeconds;
        std::printf("%8d | %12.1f | %12.1f | %16.2f\n", n, ours, plain, plain > 0 ? ours / plain : 0.0);
    }

    const std::vector<Frame> unpaced = makeStream(unpacedFrames);
    std::printf("unpaced, %d frames: bytes delivered to all clients, MB per second\n", unpacedFrames);
    std::printf("%8s | %12s | %12s | %16s\n", "clients", "buffer", "writev", "buffer / writev");
    for (int n : counts) {
        std::vector<double> a, b;
        for (int round = 0; round < kRounds; ++round) {
            const bool loopFirst = round % 2 == 0;
            if (loopFirst) {
                const Result r = runWritev(unpaced, n, false);
                b.push_back(r.bytes / r.wall / 1e6);
            }
            const Result r = runBuffer(unpaced, n, false);
            a.push_back(r.bytes / r.wall / 1e6);
            if (!loopFirst) {
                const Result w = runWritev(unpaced, n, false);
                b.push_back(w.bytes / w.wall / 1e6);
            }
        }
        const double ours = median(a), plain = median(b);
        std::printf("%8d | %12.1f | %12.1f | %16.2f\n", n, ours, plain, plain > 0 ? ours / plain : 0.0);
    }
    return 0;
}
