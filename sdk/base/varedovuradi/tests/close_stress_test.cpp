// Open/close cycles racing every kind of callback: handle_close must come
// exactly once, after the last running callback of the handler, and no
// callback may start after it (the handler deletes itself there, so the
// sanitizers see any late call).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "reactor_test_util.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

using namespace Korvex::VarEdovuradi;
using reactortest::waitFor;

namespace {

const int kCycles = 10000;
const int kDrivers = 4;
const int kInFlight = 64;  // per driver

struct Ledger {
    std::unique_ptr<std::atomic<int>[]> closes{new std::atomic<int>[kCycles]};
    std::atomic<int> late{0};       // a callback after handle_close
    std::atomic<int> overlapped{0}; // handle_close while a callback ran
    std::atomic<int> delivered{0};
    std::atomic<int> deliveredPerDriver[kDrivers] = {};
    Ledger() {
        for (int i = 0; i < kCycles; ++i) closes[i] = 0;
    }
};

Ledger* g_ledger;


class Cycler : public CNetHandler {
public:
    Cycler(int index, bool closeInside) : m_index(index), m_closeInside(closeInside) {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        EXPECT_EQ(0, m_sock.Attach(fds[0]));
        m_peer = fds[1];
        // Never drained: the socket stays readable, so input keeps firing.
        EXPECT_EQ(1, ::write(m_peer, "x", 1));
    }
    ~Cycler() override { ::close(m_peer); }

    // The socket comes last: a handler that closes itself from its input
    // callback may be gone as soon as it is registered.
    void start() {
        (void)SetTimer(0);  // -1 once the handler closed itself
        (void)SetTimer(1000);
        // Ends itself at once, racing the close from outside.
        m_ending = SetTimer(1);
        Notify(GetID(), 1, 0);
        Notify(GetID(), 2, 0);
        (void)RegisterSock(m_sock, NET_MASK_READ, 0);
    }

    int handle_input(int) override {
        enter();
        if (m_closeInside) {
            Close();
            Close();  // a second close must be harmless
        }
        leave();
        return 0;
    }
    int64_t handle_timeout(int key) override {
        enter();
        leave();
        return key == m_ending ? -1 : 1000;
    }
    int handle_message(int, int, int) override {
        enter();
        Notify(GetID(), 3, 0);  // keep a message in flight
        leave();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        if (m_running.load() != 0) g_ledger->overlapped++;
        g_ledger->closes[m_index]++;
        g_ledger->delivered++;
        g_ledger->deliveredPerDriver[m_index / (kCycles / kDrivers)]++;
        delete this;
        return 0;
    }

private:
    void enter() {
        if (g_ledger->closes[m_index].load() != 0) g_ledger->late++;
        m_running++;
        // Widen the window in which Close meets a running callback.
        for (volatile int i = 0; i < 200; ++i) {
        }
    }
    void leave() { m_running--; }

    const int m_index;
    const bool m_closeInside;
    CSock m_sock;
    int m_peer = -1;
    std::atomic<int> m_ending{0};
    std::atomic<int> m_running{0};
};

TEST(CloseStressTest, CloseComesOnceAfterTheLastCallback) {
    reactortest::startPool();
    Ledger ledger;
    g_ledger = &ledger;
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; ++d) {
        drivers.emplace_back([d, &ledger] {
            std::mt19937 rng(static_cast<unsigned>(d) + 1);
            const int per = kCycles / kDrivers;
            int started = 0;
            for (int k = 0; k < per; ++k) {
                const int index = d * per + k;
                // Bound the open handlers (two descriptors each).
                // A short sleep, not a yield: on a loaded machine each yield
                // may give a whole time slice to the busy reactor threads.
                while (started - ledger.deliveredPerDriver[d].load() >= kInFlight)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                // One in four closes itself from its input callback; the
                // handler may be gone once that happened, so only the others
                // are closed from here.
                const bool inside = rng() % 4 == 0;
                auto* h = new Cycler(index, inside);
                h->start();
                ++started;
                if (inside) continue;
                // Close at a random point of the handler's first callbacks.
                const unsigned pause = rng() % 20000;
                for (volatile unsigned i = 0; i < pause; i = i + 1) {
                }
                h->Close();
            }
        });
    }
    for (auto& t : drivers) t.join();
    ASSERT_TRUE(waitFor([&] { return ledger.delivered.load() == kCycles; }, 120000))
        << ledger.delivered.load() << " of " << kCycles << " handlers got handle_close";
    {
        // Every handler is closed: the reactor goes round a few more times,
        // on short polls, and no second close may come.
        Korvex::Ravud::CTestClock clock;
        ASSERT_TRUE(reactortest::settle());
    }
    EXPECT_EQ(kCycles, ledger.delivered.load());
    for (int i = 0; i < kCycles; ++i) ASSERT_EQ(1, ledger.closes[i].load()) << "handler " << i;
    EXPECT_EQ(0, ledger.overlapped.load());
    EXPECT_EQ(0, ledger.late.load());
}

}  // namespace
