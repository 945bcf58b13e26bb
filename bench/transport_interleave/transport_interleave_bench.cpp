// Interleaved channel throughput on loopback against a plain socket loop, in
// both directions, in the same run:
//   receive: a peer floods '$' packets; our channel (reactor, separator,
//            media callback) against a blocking recv loop that cuts the same
//            headers itself;
//   send:    sendMedia of ready-made packets against a plain send loop, with
//            a reader draining the other end.
//
//   transport_interleave_bench [seconds per run, default 2] [payload bytes, default 1400]
//
// Prints MB/s, process CPU milliseconds per MB and the ratio ours/plain;
// asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "streamsvr/rtspseparator.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"

using namespace Korvex::StreamSvr;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time of the whole process, so the peer's flooding or draining thread is
// charged to ours and plain alike. Only differences between two calls are meaningful.
double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Makes a connected loopback pair on one thread. The zeroed port lets the kernel pick a free one,
// getsockname reads it back, and the listen backlog completes the connect before accept is called.
// The caller owns both descriptors.
void tcpPair(int* ours, int* peer)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(l, reinterpret_cast<sockaddr*>(&a), len);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *peer = socket(AF_INET, SOCK_STREAM, 0);
    connect(*peer, reinterpret_cast<sockaddr*>(&a), len);
    *ours = accept(l, nullptr, nullptr);
    close(l);
}

// Builds count packets back to back: '$', a channel alternating 0 and 2, the length high byte
// first, then the payload. A payload of 1400 gives length bytes 5 and 120 (5 * 256 + 120). The
// length field has 16 bits, so payload must not exceed 65535.
std::vector<uint8_t> packets(int payload, int count)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < count; ++i) {
        out.push_back('$');
        out.push_back(static_cast<uint8_t>((i % 2) * 2));
        out.push_back(static_cast<uint8_t>(payload >> 8));
        out.push_back(static_cast<uint8_t>(payload));
        for (int k = 0; k < payload; ++k) {
            out.push_back(static_cast<uint8_t>(k + i));
        }
    }
    return out;
}

struct Result {
    double mbps;
    double cpuPerMb;
};

// Divides by the time that really passed since t0, so an overslept or overrun run does not distort
// the rate. A MB is 1e6 bytes. With no bytes counted, the CPU figure is 0 instead of a division by
// zero.
Result measure(double seconds, const std::atomic<uint64_t>& bytes, double cpu0, Clock::time_point t0)
{
    (void)seconds;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mb = static_cast<double>(bytes.load()) / 1e6;
    return Result{mb / elapsed, mb > 0 ? (cpuSeconds() - cpu0) * 1000 / mb : 0};
}

// The peer floods the connection until stop.
std::thread flood(int fd, const std::vector<uint8_t>& chunk, std::atomic<bool>& stop)
{
    // Captures chunk and stop by reference, so both must outlive the thread. A send blocked on a
    // full socket does not see stop; the caller also has to shut the socket down before joining.
    // MSG_NOSIGNAL turns that shutdown into an error return instead of a SIGPIPE that would end
    // the process.
    return std::thread([fd, &chunk, &stop] {
        while (!stop.load()) {
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) {
                return;
            }
        }
    });
}

struct Counter {
    // Atomic because the measuring thread reads it while media callbacks are still adding; relaxed
    // order is enough for a bare total.
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    void onMedia(int, CMediaFrame& f) { bytes.fetch_add(f.size(), std::memory_order_relaxed); }
    void onException(int) { failed.store(true); }
};

Result receiveOurs(double seconds, const std::vector<uint8_t>& chunk)
{
    int ours, peer;
    tcpPair(&ours, &peer);
    Counter c;
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ch->setInterleaveChannelSock(ours, true);
    // The callbacks hold the address of c, a local, so the channel has to be destroyed before this
    // function returns.
    ch->setMediaCallback(ChannelMediaProc(&Counter::onMedia, &c));
    ch->setExceptionCallback(ChannelExceptionProc(&Counter::onException, &c));
    std::atomic<bool> stop{false};
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    ch->setStreamSeparator(new CRtspSeparator, true);
    std::thread writer = flood(peer, chunk, stop);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Measured while traffic still flows, which keeps the teardown out of the figures.
    const Result r = measure(seconds, c.bytes, cpu0, t0);
    stop.store(true);
    ch->destroy();
    // Releases the writer if it is blocked in send; without it the join could hang.
    shutdown(peer, SHUT_RDWR);
    writer.join();
    close(peer);
    return r;
}

Result receivePlain(double seconds, const std::vector<uint8_t>& chunk)
{
    int ours, peer;
    tcpPair(&ours, &peer);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::thread reader([&] {
        // Room for the largest packet, 65535 + 4 bytes, with one byte to spare. An incomplete
        // packet therefore cannot fill the buffer, and recv is not asked for zero bytes, whose
        // result of 0 would look like a closed connection.
        std::vector<uint8_t> buf(65536 + 4);
        size_t have = 0;
        while (!stop.load()) {
            ssize_t n = recv(ours, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) {
                return;
            }
            have += static_cast<size_t>(n);
            size_t at = 0;
            while (have - at >= 4) {
                const size_t len = (buf[at + 2] << 8) | buf[at + 3];
                // An incomplete packet stays until more bytes arrive. With 1404-byte packets and
                // 3000 bytes held, two are cut (2808) and 192 bytes move to the front.
                if (have - at < len + 4) {
                    break;
                }
                bytes.fetch_add(len + 4, std::memory_order_relaxed);
                at += len + 4;
            }
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    });
    std::thread writer = flood(peer, chunk, stop);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Result r = measure(seconds, bytes, cpu0, t0);
    stop.store(true);
    // Wakes the reader from recv and the writer from send. The descriptors are closed only after
    // both joins, so neither thread can touch a reused number.
    shutdown(ours, SHUT_RDWR);
    shutdown(peer, SHUT_RDWR);
    writer.join();
    reader.join();
    close(ours);
    close(peer);
    return r;
}

// Counts bytes as they arrive, so data still queued in the socket is not credited to the sender.
// The thread ends when recv reports end of stream or an error, and bytes must outlive it.
std::thread drain(int fd, std::atomic<uint64_t>& bytes)
{
    return std::thread([fd, &bytes] {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                return;
            }
            bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
    });
}

Result sendOurs(double seconds, int payload)
{
    int ours, peer;
    tcpPair(&ours, &peer);
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ch->setInterleaveChannelSock(ours, true);
    ch->addInterleaveChannel(0);
    // A single packet carries channel 0, the one added above; its 4-byte header is already in
    // place.
    const std::vector<uint8_t> one = packets(payload, 1);
    CMediaFrame f(static_cast<int>(one.size()), MEDIA_MEMORY_PACKET);
    f.putBuffer(one.data(), static_cast<int>(one.size()));
    std::atomic<uint64_t> bytes{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::thread reader = drain(peer, bytes);
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // Reading the clock once per 64 sends keeps its cost out of the loop; sendPlain does the
        // same.
        for (int i = 0; i < 64; ++i) {
            ch->sendMedia(f, 0, 1);
        }
    }
    const Result r = measure(seconds, bytes, cpu0, t0);
    ch->destroy();
    shutdown(peer, SHUT_RDWR);
    reader.join();
    close(peer);
    return r;
}

Result sendPlain(double seconds, int payload)
{
    int ours, peer;
    tcpPair(&ours, &peer);
    const std::vector<uint8_t> one = packets(payload, 1);
    std::atomic<uint64_t> bytes{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::thread reader = drain(peer, bytes);
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            size_t at = 0;
            // A short send continues from where it stopped, so packets stay whole on the wire.
            while (at < one.size()) {
                ssize_t n = send(ours, one.data() + at, one.size() - at, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                at += static_cast<size_t>(n);
            }
        }
    }
    const Result r = measure(seconds, bytes, cpu0, t0);
    // Lets the reader take what is still queued and then see end of stream, so the join returns.
    shutdown(ours, SHUT_RDWR);
    reader.join();
    close(ours);
    close(peer);
    return r;
}

// A throughput ratio above 1 or a CPU ratio below 1 favours ours: 900 against 1000 MB/s prints
// 0.90. A zero plain figure prints a ratio of 0.
void print(const char* what, const Result& ours, const Result& plain)
{
    printf("%-8s ours %8.1f MB/s %6.2f cpu-ms/MB | plain %8.1f MB/s %6.2f cpu-ms/MB | throughput ratio %.2f, cpu ratio %.2f\n",
           what, ours.mbps, ours.cpuPerMb, plain.mbps, plain.cpuPerMb, plain.mbps > 0 ? ours.mbps / plain.mbps : 0,
           plain.cpuPerMb > 0 ? ours.cpuPerMb / plain.cpuPerMb : 0);
}

}  // namespace

int main(int argc, char** argv)
{
    CSvrLog::instance()->setConsoleOutput(false);
    CSvrLog::instance()->setDebuggerOutput(false);
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    const int payload = argc > 2 ? atoi(argv[2]) : 1400;
    // Text that is not a number parses as 0 and ends here too.
    if (seconds <= 0 || payload <= 0 || payload > 65535) {
        fprintf(stderr, "usage: %s [seconds] [payload 1..65535]\n", argv[0]);
        return 2;
    }
    // With the default payload one chunk is 64 * 1404 = 89856 bytes, so each flooding send carries
    // many packets.
    const std::vector<uint8_t> chunk = packets(payload, 64);
    printf("interleaved '$' packets of %d payload bytes on 127.0.0.1, %.1f s per run\n", payload, seconds);
    const Result ro = receiveOurs(seconds, chunk);
    const Result rp = receivePlain(seconds, chunk);
    print("receive", ro, rp);
    const Result so = sendOurs(seconds, payload);
    const Result sp = sendPlain(seconds, payload);
    print("send", so, sp);
    return 0;
}
