// The engine driven as its transport drives it: datagrams on one thread per
// engine, clock steps on a timer thread, sends and reads on the
// application's threads, all at once. Built for the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "ptcp_test_util.h"
#include "testsupport/lossy_link.h"
#include "testsupport/wait.h"

using Korvex::Memory::CPacket;
using Korvex::Nyx::CPhonyTcp;

namespace {

// A datagram queue per direction; the "reactor" thread of the receiving
// engine takes from it.
class Wire {
public:
    // Takes the datagram by value so a caller can move it in. Several threads may put at once: the
    // sender, the timer and the other engine's datagram thread all make an engine write.
    void put(std::vector<uint8_t> datagram)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(datagram));
        m_ready.notify_one();
    }
    // false once stopped.
    bool take(std::vector<uint8_t>& datagram)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested under the lock before each sleep, so a datagram or a stop that
        // came before the wait is not missed.
        m_ready.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // A stop does not discard what is queued: with two datagrams left, take returns true twice
        // and only then false.
        if (m_queue.empty()) {
            return false;
        }
        datagram = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_ready.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::vector<uint8_t>> m_queue;
    bool m_stop = false;
};

// The callbacks run on whichever thread drove the engine, while the test body polls the results,
// so the results are atomics.
struct Side : public Korvex::Nyx::IPhonyTcpNotify {
    Wire* out = nullptr;
    testsupport::SeededRandom* random = nullptr;
    std::atomic<bool> open{false};
    // The error of the close; 0 reads as still open.
    std::atomic<int> closed{0};
    std::atomic<int> readable{0};
    // Guards random, which sending, timer and datagram threads draw from at the same time.
    std::mutex randomMutex;

    void OnTcpOpen(CPhonyTcp*) override { open = true; }
    void OnTcpReadable(CPhonyTcp*) override { ++readable; }
    void OnTcpWritable(CPhonyTcp*) override {}
    void OnTcpClosed(CPhonyTcp*, int error) override { closed = error; }
    // Joins the parts into one vector, since the receiving engine takes a datagram as one
    // contiguous block.
    int TcpWritePacket(CPhonyTcp*, const Korvex::Nyx::PhonyTcpPart* parts, int count) override
    {
        {
            std::lock_guard<std::mutex> lock(randomMutex);
            if (random->chance(0.03)) {
                // The same answer as for a delivered datagram, so the engine gets no hint of the
                // loss here and has to recover by itself.
                return 0;  // lost
            }
        }
        std::vector<uint8_t> datagram;
        for (int i = 0; i < count; ++i) {
            datagram.insert(datagram.end(), parts[i].data, parts[i].data + parts[i].length);
        }
        out->put(std::move(datagram));
        return 0;
    }
};

}  // namespace

TEST(PtcpThreads, TransferWithReactorTimerAndApplicationThreads)
{
    const uint64_t kPackets = 3000;
    // Fixed seeds repeat the sequence of draws, but thread timing still decides which datagram
    // each draw hits.
    testsupport::SeededRandom randoms[2] = {testsupport::SeededRandom(61), testsupport::SeededRandom(62)};
    Wire wires[2];
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        // Side i writes to wires[i], so engine i has to read from wires[1 - i].
        sides[i].out = &wires[i];
        sides[i].random = &randoms[i];
    }
    // Declared after the sides and wires, so the engines are destroyed before the objects their
    // callbacks use.
    CPhonyTcp a(&sides[0]);
    CPhonyTcp b(&sides[1]);
    CPhonyTcp* engines[2] = {&a, &b};
    a.setOption(CPhonyTcp::optAckDelay, 10);
    b.setOption(CPhonyTcp::optAckDelay, 10);

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread is already
        // running.
        threads.emplace_back([&, i] {
            std::vector<uint8_t> datagram;
            while (wires[1 - i].take(datagram)) {
                engines[i]->notifyPacket(datagram.data(), datagram.size());
            }
        });
    }
    std::atomic<bool> stop{false};
    std::mutex timerMutex;
    std::condition_variable timerWake;
    threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(timerMutex);
        while (!stop) {
            // No predicate is needed: a spurious wake only makes a clock step early, and a missed
            // notify delays the check of stop by 10 ms at most.
            timerWake.wait_for(lock, std::chrono::milliseconds(10));
            uint32_t now = static_cast<uint32_t>(Korvex::Ravud::Clock::monotonicMillis());
            a.notifyClock(now);
            b.notifyClock(now);
        }
    });
    testsupport::PacketPattern pattern(61, 12, 1400);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> wrong{false};
    threads.emplace_back([&] {
        CPacket got;
        while (!stop && received < kPackets) {
            // Not a peek, so each packet is taken out of the engine once.
            if (b.recv(got, false) > 0) {
                // The count received so far is also the index of the packet expected next, so it
                // may grow only after the check. Once set, wrong stays set.
                wrong = wrong || !pattern.check(received, got.getBuffer(), got.size());
                ++received;
            } else {
                std::this_thread::yield();
            }
        }
    });
    // Only a connects; b opens in answer to the connect message it receives.
    ASSERT_EQ(a.connect(), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sides[0].open && sides[1].open; }));
    // The index moves on only when the engine takes the packet; a refused one is built again with
    // the same content and retried.
    for (uint64_t i = 0; i < kPackets && !stop;) {
        uint32_t size = pattern.sizeOf(i);
        CPacket p(size, 0);
        pattern.fill(i, p.getBuffer(), size);
        if (a.send(p) > 0) {
            ++i;
        } else if (sides[0].closed != 0) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    // Also ends on a wrong packet or a close, so done only tells that the time limit was not
    // reached; the checks below tell which outcome it was.
    bool done = testsupport::waitUntil([&] { return received == kPackets || wrong || sides[0].closed != 0; },
                                       std::chrono::milliseconds(180000));
    stop = true;
    timerWake.notify_all();
    // The datagram threads do not look at stop; they end when take returns false, so both wires
    // must be stopped before the join.
    wires[0].stop();
    wires[1].stop();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_TRUE(done);
    EXPECT_FALSE(wrong);
    EXPECT_EQ(received, kPackets);
    EXPECT_EQ(sides[0].closed, 0);
    EXPECT_GT(sides[1].readable, 0);
}
