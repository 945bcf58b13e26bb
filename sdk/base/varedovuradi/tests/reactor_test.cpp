// The reactor's dispatch rules: timers and their re-arming, socket events and
// timeouts, ownership of registrations, ids, messages and the two-step close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "reactor_test_util.h"
#include "testsupport/log_capture.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

using namespace Korvex::VarEdovuradi;
using reactortest::nowUs;
using reactortest::waitFor;

namespace {

// Keeps itself alive after close (the default handle_close): the test owns it.
class Probe : public CNetHandler {
public:
    std::atomic<int> closes{0};
    std::atomic<int> running{0};
    std::atomic<bool> callbackAfterClose{false};
    std::atomic<bool> closedWhileRunning{false};

    int handle_close(CNetHandler* self) override {
        EXPECT_EQ(this, self);
        if (running.load() != 0) closedWhileRunning = true;
        closes++;
        return 0;
    }

    // Every callback of a subclass runs between enter and leave.
    void enter() {
        if (closes.load() != 0) callbackAfterClose = true;
        running++;
    }
    void leave() { running--; }

    void closeAndWait() {
        Close();
        ASSERT_TRUE(waitFor([&] { return closes.load() == 1; }, 10000));
    }
};

// A connected pair of non-blocking local stream sockets: one end for the
// reactor, the other for the test.
struct SocketPair {
    CSock reactorEnd;
    int peer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        EXPECT_EQ(0, reactorEnd.Attach(fds[0]));
        peer = fds[1];
    }
    ~SocketPair() {
        if (peer >= 0) ::close(peer);
    }
    void poke() { EXPECT_EQ(1, ::write(peer, "x", 1)); }
};

void drain(int fd) {
    char buf[256];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
}

// ---- ids

TEST(ReactorIdTest, IdsFollowThePollTokenInSequence) {
    if (CNetThread::IsPoolBuilt()) GTEST_SKIP() << "needs a process of its own";
    reactortest::startPool();
    // The reactor holds -25600; handlers and timers take the next fresh
    // ids in order.
    Probe a, b;
    EXPECT_EQ(-25856, a.GetID());
    EXPECT_EQ(-26112, b.GetID());
    EXPECT_EQ(-26368, a.SetTimer(10000000));
    a.closeAndWait();
    b.closeAndWait();
    // The close requests took -26624 and -26880; released ids are not reused
    // this early.
    Probe c;
    EXPECT_EQ(-27136, c.GetID());
    c.closeAndWait();
}

// The reactor runs on a test clock that moves only when the test moves it;
// its polls wait in short slices, so settle() is quick.
class ReactorTest : public ::testing::Test {
protected:
    void SetUp() override { reactortest::startPool(); }

    Korvex::Ravud::CTestClock m_clock;
};

// Timeouts: the test moves the clock.
class ReactorClockTest : public ReactorTest {
protected:
    bool advanceUntil(const std::function<bool()>& pred, int64_t limitMicros, int64_t stepMicros = 500) {
        return reactortest::advanceUntil(m_clock, pred, limitMicros, stepMicros);
    }
    void advance(int64_t micros, int64_t stepMicros = 500) { reactortest::advance(m_clock, micros, stepMicros); }
};

// ---- timers

// Plays a script of return values per timer and records when it fired.
class ScriptedTimers : public Probe {
public:
    struct Timer {
        std::vector<int64_t> script;  // results, in order; -1 ends
        int64_t interval = 0;         // the one the reactor holds now
        size_t fired = 0;
        int64_t dueNoEarlierThan = 0;  // armed-at + interval - 2000
        int64_t earliestMargin = INT64_MAX;
        std::vector<int64_t> fireTimes;
    };

    int add(int64_t interval, std::vector<int64_t> script) {
        std::lock_guard<std::mutex> g(m_lock);
        const int64_t before = nowUs();
        int id = SetTimer(interval);
        Timer& t = m_timers[id];
        t.script = std::move(script);
        t.interval = interval;
        t.dueNoEarlierThan = before + interval - 2000;
        return id;
    }

    int64_t handle_timeout(int id) override {
        enter();
        std::lock_guard<std::mutex> g(m_lock);
        const int64_t now = nowUs();
        auto it = m_timers.find(id);
        int64_t r = -1;
        if (it == m_timers.end()) {
            ADD_FAILURE() << "unknown timer " << id;
        } else {
            Timer& t = it->second;
            t.fireTimes.push_back(now);
            t.earliestMargin = std::min(t.earliestMargin, now - t.dueNoEarlierThan);
            r = t.fired < t.script.size() ? t.script[t.fired] : -1;
            ++t.fired;
            // The reactor arms the next interval after this returns, so it
            // cannot be due before now + r (or + the old interval) - 2000.
            if (r > 0) t.interval = r;
            t.dueNoEarlierThan = nowUs() + t.interval - 2000;
        }
        leave();
        return r;
    }

    size_t fired(int id) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_timers[id].fired;
    }
    Timer snapshot(int id) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_timers[id];
    }

private:
    std::mutex m_lock;
    std::map<int, Timer> m_timers;
};

TEST_F(ReactorClockTest, TimersNeverFireMoreThanTwoMillisecondsEarly) {
    ScriptedTimers h;
    std::mt19937 rng(7);
    std::vector<int> ids;
    for (int i = 0; i < 60; ++i) {
        std::vector<int64_t> script;
        for (int k = 0; k < 4; ++k) script.push_back(2500 + static_cast<int64_t>(rng() % 40000));
        script.push_back(-1);
        ids.push_back(h.add(1000 + static_cast<int64_t>(rng() % 50000), script));
    }
    ASSERT_TRUE(advanceUntil([&] {
        for (int id : ids)
            if (h.fired(id) < 5) return false;
        return true;
    }, 30000000));
    for (int id : ids) {
        ScriptedTimers::Timer t = h.snapshot(id);
        EXPECT_GE(t.earliestMargin, 0) << "timer " << id << " fired " << -t.earliestMargin
                                       << " µs before its earliest allowed time";
    }
    // -1 destroyed them: nothing fires afterwards.
    advance(150000, 5000);
    for (int id : ids) EXPECT_EQ(5u, h.fired(id));
    h.closeAndWait();
    EXPECT_FALSE(h.callbackAfterClose);
}

TEST_F(ReactorClockTest, TimerReturnValuesSteerTheNextInterval) {
    // interval, script of results, number of fires, minimum spacing (µs)
    // between consecutive fires.
    struct Case {
        const char* name;
        int64_t interval;
        std::vector<int64_t> script;
        size_t fires;
        int64_t minSpacing;
    } cases[] = {
        {"5000 re-arms with 5000", 2000, {5000, -1}, 2, 5000 - 2000},
        {"0 repeats the old interval", 30000, {0, 0, -1}, 3, 30000 - 2000},
        {"a new interval sticks for 0", 2000, {40000, 0, -1}, 3, 40000 - 2000},
        {"-1 destroys at once", 1000, {-1}, 1, 0},
        {"interval 0 fires once and 0 keeps it disarmed", 0, {0}, 1, 0},
    };
    ScriptedTimers h;
    std::vector<int> ids;
    for (const Case& c : cases) ids.push_back(h.add(c.interval, c.script));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(advanceUntil([&] { return h.fired(ids[i]) >= cases[i].fires; }, 5000000)) << cases[i].name;
    // Long enough for a wrongly re-armed timer to fire again, also after a
    // 2 s scan reset.
    advance(2300000, 10000);
    for (size_t i = 0; i < ids.size(); ++i) {
        ScriptedTimers::Timer t = h.snapshot(ids[i]);
        EXPECT_EQ(cases[i].fires, t.fired) << cases[i].name;
        EXPECT_GE(t.earliestMargin, 0) << cases[i].name;
        for (size_t k = 1; k < t.fireTimes.size(); ++k)
            EXPECT_GE(t.fireTimes[k] - t.fireTimes[k - 1], cases[i].minSpacing) << cases[i].name;
    }
    // A destroyed timer's id is no longer registered: registering it again
    // works, while a live timer's id is refused.
    int live = h.SetTimer(10000000);
    testsupport::LogCapture log;
    EXPECT_EQ(-1, CNetThread::RegisterSock(&h, live, NET_MASK_TIMEOUT, 1000));
    EXPECT_TRUE(log.contains("RegisterSock sock id error, id: " + std::to_string(live))) << log.text();
    EXPECT_EQ(0, CNetThread::RegisterSock(&h, ids[3], NET_MASK_TIMEOUT, 10000000));
    h.closeAndWait();
}

TEST_F(ReactorClockTest, DestroyTimerStopsItAndIgnoresNonNegativeIds) {
    ScriptedTimers h;
    int id = h.add(50000, {0, 0, 0});
    h.DestroyTimer(id);
    testsupport::LogCapture log;
    h.DestroyTimer(5);
    EXPECT_TRUE(log.contains("Invalid timer id:5")) << log.text();
    advance(150000, 5000);
    EXPECT_EQ(0u, h.fired(id));
    h.closeAndWait();
}

// ---- sockets

class SocketProbe : public Probe {
public:
    std::atomic<int> inputs{0}, outputs{0}, inputTimeouts{0}, outputTimeouts{0};
    std::atomic<int> inputResult{0};
    std::atomic<bool> closeInInput{false};
    std::mutex lock;
    std::vector<int64_t> timeoutTimes;

    int handle_input(int fd) override {
        enter();
        drain(fd);
        inputs++;
        if (closeInInput) {
            Close();
            // handle_close must wait for this callback to return.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        leave();
        return inputResult;
    }
    int handle_output(int) override {
        enter();
        outputs++;
        leave();
        return 0;
    }
    int handle_input_timeout(int) override {
        enter();
        {
            std::lock_guard<std::mutex> g(lock);
            timeoutTimes.push_back(nowUs());
        }
        inputTimeouts++;
        leave();
        return 0;
    }
    int handle_output_timeout(int) override {
        enter();
        outputTimeouts++;
        leave();
        return 0;
    }
};

TEST_F(ReactorClockTest, InputResultMinusOneKeepsReadingButDropsTheTimeout) {
    SocketPair sp;
    SocketProbe h;
    h.inputResult = -1;
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, 40000));
    sp.poke();
    ASSERT_TRUE(waitFor([&] { return h.inputs.load() == 1; }, 5000));
    advance(200000, 2000);
    EXPECT_EQ(0, h.inputTimeouts.load()) << "the timeout survived a -1 result";
    sp.poke();
    EXPECT_TRUE(waitFor([&] { return h.inputs.load() == 2; }, 5000)) << "reading stopped after -1";
    h.closeAndWait();
}

TEST_F(ReactorClockTest, ReadTimeoutRepeatsOncePerIdleInterval) {
    SocketPair sp;
    SocketProbe h;
    const int64_t interval = 30000;
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, static_cast<int32_t>(interval)));
    ASSERT_TRUE(advanceUntil([&] { return h.inputTimeouts.load() >= 5; }, 10000000));
    // Traffic restarts the interval.
    sp.poke();
    ASSERT_TRUE(waitFor([&] { return h.inputs.load() == 1; }, 5000));
    ASSERT_TRUE(advanceUntil([&] { return h.inputTimeouts.load() >= 7; }, 10000000));
    h.closeAndWait();
    std::lock_guard<std::mutex> g(h.lock);
    for (size_t k = 1; k < h.timeoutTimes.size(); ++k)
        EXPECT_GE(h.timeoutTimes[k] - h.timeoutTimes[k - 1], interval - 2000) << "at " << k;
    EXPECT_EQ(0, h.outputTimeouts.load());
}

// Holds the loop in one timer's callback until the test lets it go; counts
// the others' fires.
class HeldTimers : public Probe {
public:
    std::atomic<int> heldId{0};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::mutex lock;
    std::map<int, int> fires;

    int64_t handle_timeout(int id) override {
        enter();
        if (id == heldId.load()) {
            held = true;
            while (!release.load()) std::this_thread::yield();
        } else {
            std::lock_guard<std::mutex> g(lock);
            ++fires[id];
        }
        leave();
        return -1;
    }
    int fired(int id) {
        std::lock_guard<std::mutex> g(lock);
        return fires[id];
    }
};

TEST_F(ReactorClockTest, AfterTheClockWentBackOnlyTimeoutsArmedOnTheLaterReadingAreDueAtOnce) {
    // The loop last read a later time than the one the new timeout is armed
    // at, as when a test clock is installed while a loop reads the system
    // clock: the new timeout still waits its whole interval, while one armed
    // on the later reading does not wait out the step back.
    HeldTimers h;
    const int early = h.SetTimer(10000000);
    h.heldId = h.SetTimer(1000);
    // No settling while a loop is held: the clock moves once, past the
    // held timer's interval.
    m_clock.advanceMicros(2000);
    ASSERT_TRUE(waitFor([&] { return h.held.load(); }, 10000));
    // The loop is in the held callback: it last read the current time.
    m_clock.setMonotonicMicros(m_clock.monotonicMicros() - 60000000);
    const int fresh = h.SetTimer(5000000);
    h.release = true;
    advance(1000000, 100000);
    EXPECT_EQ(0, h.fired(fresh)) << "a timeout armed after the step back fired before its interval";
    EXPECT_EQ(1, h.fired(early));
    EXPECT_TRUE(advanceUntil([&] { return h.fired(fresh) == 1; }, 5000000, 100000));
    h.closeAndWait();
}

// Every event pushes the read timeout a whole interval on: while traffic
// comes faster than the interval none fires, and the first comes one
// interval after the last event.
TEST_F(ReactorClockTest, EachEventPushesTheReadTimeoutAWholeIntervalOn) {
    SocketPair sp;
    SocketProbe h;
    const int64_t interval = 30000;
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, static_cast<int32_t>(interval)));
    int64_t lastEvent = 0;
    for (int i = 1; i <= 12; ++i) {
        advance(10000, 2500);
        sp.poke();
        ASSERT_TRUE(waitFor([&] { return h.inputs.load() == i; }, 5000));
        lastEvent = nowUs();
    }
    EXPECT_EQ(0, h.inputTimeouts.load());
    ASSERT_TRUE(advanceUntil([&] { return h.inputTimeouts.load() >= 1; }, 1000000));
    h.closeAndWait();
    std::lock_guard<std::mutex> g(h.lock);
    ASSERT_FALSE(h.timeoutTimes.empty());
    EXPECT_GE(h.timeoutTimes[0] - lastEvent, interval - 2000);
    EXPECT_LE(h.timeoutTimes[0] - lastEvent, interval + 2000);
}

TEST_F(ReactorTest, RegisteringWriteOnAReadSocketWatchesBoth) {
    SocketPair sp;
    SocketProbe h;
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(0, h.outputs.load());
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_WRITE, 0));
    EXPECT_TRUE(waitFor([&] { return h.outputs.load() > 0; }, 5000));
    sp.poke();
    EXPECT_TRUE(waitFor([&] { return h.inputs.load() > 0; }, 5000)) << "the read bit was lost";
    h.closeAndWait();
}

TEST_F(ReactorTest, OnlyTheOwnerRemovesASocket) {
    SocketPair sp;
    SocketProbe owner, other;
    ASSERT_EQ(0, owner.RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    EXPECT_EQ(-1, other.RemoveSock(sp.reactorEnd));
    sp.poke();
    EXPECT_TRUE(waitFor([&] { return owner.inputs.load() == 1; }, 5000));
    EXPECT_EQ(0, owner.RemoveSock(sp.reactorEnd));
    EXPECT_EQ(-1, owner.RemoveSock(sp.reactorEnd));
    sp.poke();
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(1, owner.inputs.load());
    EXPECT_EQ(0, other.inputs.load());
    owner.closeAndWait();
    other.closeAndWait();
}

// Closing withdraws exactly the handler's own entries, whatever came and
// went before: a socket it gave up and another handler took stays with that
// one, and a socket it removed and took again goes with it, also after
// many timers made and destroyed.
TEST_F(ReactorTest, CloseWithdrawsOnlyTheEntriesTheHandlerHoldsNow) {
    SocketPair given, retaken;
    SocketProbe closing, keeper;
    ASSERT_EQ(0, closing.RegisterSock(given.reactorEnd, NET_MASK_READ, 0));
    ASSERT_EQ(0, closing.RemoveSock(given.reactorEnd));
    ASSERT_EQ(0, keeper.RegisterSock(given.reactorEnd, NET_MASK_READ, 0));
    ASSERT_EQ(0, closing.RegisterSock(retaken.reactorEnd, NET_MASK_READ, 0));
    ASSERT_EQ(0, closing.RemoveSock(retaken.reactorEnd));
    ASSERT_EQ(0, closing.RegisterSock(retaken.reactorEnd, NET_MASK_READ, 0));
    for (int i = 0; i < 50; ++i) {
        const int timer = closing.SetTimer(10000000);
        ASSERT_LT(timer, 0);
        closing.DestroyTimer(timer);
    }
    closing.closeAndWait();
    given.poke();
    retaken.poke();
    EXPECT_TRUE(waitFor([&] { return keeper.inputs.load() == 1; }, 5000));
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(0, closing.inputs.load());
    EXPECT_FALSE(closing.callbackAfterClose.load());
    keeper.closeAndWait();
}

TEST_F(ReactorTest, RegistrationIsRefusedForNoHandleAndAfterClose) {
    SocketPair sp;
    CSock none;
    SocketProbe h;
    EXPECT_EQ(-1, h.RegisterSock(none, NET_MASK_READ, 0));
    h.closeAndWait();
    EXPECT_EQ(-1, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    EXPECT_EQ(-1, h.SetTimer(1000));
    h.Close();  // a second close does nothing
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(1, h.closes.load());
}

TEST_F(ReactorTest, CloseFromInsideACallbackDeliversCloseAfterItReturns) {
    SocketPair sp;
    SocketProbe h;
    h.closeInInput = true;
    ASSERT_EQ(0, h.RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    ASSERT_LT(h.SetTimer(0), 0);
    sp.poke();
    ASSERT_TRUE(waitFor([&] { return h.closes.load() == 1; }, 5000));
    EXPECT_FALSE(h.closedWhileRunning);
    sp.poke();
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(1, h.inputs.load());
    EXPECT_EQ(1, h.closes.load());
    EXPECT_FALSE(h.callbackAfterClose);
}

// ---- messages

class MessageProbe : public Probe {
public:
    std::mutex lock;
    std::multiset<int> attaches;
    std::atomic<int> count{0};
    std::atomic<int> blocked{0};
    std::atomic<bool> hold{false};

    int handle_message(int from, int msg, int attach) override {
        enter();
        {
            std::lock_guard<std::mutex> g(lock);
            attaches.insert(attach);
        }
        if (hold) {
            blocked++;
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            blocked--;
        }
        count++;
        leave();
        return 0;
    }
};

TEST_F(ReactorTest, EveryMessageArrivesOnceAndUnknownTargetsAreDropped) {
    MessageProbe to, from;
    const int n = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < n / 4; ++i) from.Notify(to.GetID(), 4096, t * (n / 4) + i);
            from.Notify(-1 * 256 * 7777, 4096, 0);  // nobody has this id
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(waitFor([&] { return to.count.load() == n; }, 20000)) << to.count.load();
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(n, to.count.load());
    std::lock_guard<std::mutex> g(to.lock);
    std::set<int> distinct(to.attaches.begin(), to.attaches.end());
    EXPECT_EQ(static_cast<size_t>(n), distinct.size());
    EXPECT_EQ(0, from.count.load());
    to.closeAndWait();
    from.closeAndWait();
}

TEST_F(ReactorTest, CloseRemovesAQueuedMessageAndLaterOnesAreDropped) {
    // The victim's loop is held inside its first message, so the next ones
    // stay queued while it closes.
    MessageProbe victim, sender;
    victim.hold = true;
    sender.Notify(victim.GetID(), 2, 1);
    ASSERT_TRUE(waitFor([&] { return victim.blocked.load() == 1; }, 10000));
    sender.Notify(victim.GetID(), 2, 100);
    sender.Notify(victim.GetID(), 2, 101);
    victim.Close();
    sender.Notify(victim.GetID(), 2, 102);
    victim.hold = false;
    ASSERT_TRUE(waitFor([&] { return victim.closes.load() == 1; }, 10000));
    ASSERT_TRUE(reactortest::settle());
    EXPECT_EQ(1, victim.count.load()) << "a message reached a closed handler";
    EXPECT_FALSE(victim.closedWhileRunning);
    std::lock_guard<std::mutex> g(victim.lock);
    EXPECT_EQ(std::multiset<int>{1}, victim.attaches);
    sender.closeAndWait();
}

// Records on which thread each callback ran and whether two overlapped.
class AffinityProbe : public Probe {
public:
    SocketPair sp;
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0}, overlaps{0}, calls{0};

    void note() {
        enter();
        if (inside.fetch_add(1) != 0) overlaps++;
        {
            std::lock_guard<std::mutex> g(lock);
            threads.insert(std::this_thread::get_id());
        }
        // Long enough for a second thread to run into it.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside--;
        calls++;
        leave();
    }
    int handle_input(int fd) override {
        drain(fd);
        note();
        return 0;
    }
    int64_t handle_timeout(int) override {
        note();
        return 1000;
    }
    int handle_message(int, int, int) override {
        note();
        return 0;
    }
};

TEST_F(ReactorTest, CallbacksOfOneHandlerRunOneAtATimeOnOneThread) {
    AffinityProbe h;
    MessageProbe sender;
    ASSERT_EQ(0, h.RegisterSock(h.sp.reactorEnd, NET_MASK_READ, 0));
    ASSERT_LT(h.SetTimer(0), 0);
    ASSERT_LT(h.SetTimer(0), 0);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                sender.Notify(h.GetID(), 1, i);
                h.sp.poke();
            }
        });
    for (auto& p : posters) p.join();
    ASSERT_TRUE(waitFor([&] { return h.calls.load() >= 200; }, 20000)) << h.calls.load();
    h.closeAndWait();
    EXPECT_EQ(0, h.overlaps.load());
    std::lock_guard<std::mutex> g(h.lock);
    EXPECT_EQ(1u, h.threads.size());
    EXPECT_FALSE(h.callbackAfterClose);
    sender.closeAndWait();
}

TEST_F(ReactorTest, AHeldCallbackStallsOnlyItsOwnLoop) {
    NetReactor* r = NetReactor::Instance();
    ASSERT_GE(r->SharedLoopCount(), 2u);
    // Handlers take the shared loops in turn: among a few, two differ.
    std::vector<std::unique_ptr<SocketProbe>> hs;
    for (uint32_t i = 0; i < r->SharedLoopCount() + 1; ++i) hs.emplace_back(new SocketProbe);
    MessageProbe holder;
    SocketProbe* other = nullptr;
    for (auto& h : hs)
        if (r->LoopOf(h->GetID()) != r->LoopOf(holder.GetID())) other = h.get();
    ASSERT_NE(nullptr, other);
    holder.hold = true;
    other->Notify(holder.GetID(), 1, 1);
    ASSERT_TRUE(waitFor([&] { return holder.blocked.load() == 1; }, 10000));
    SocketPair sp;
    ASSERT_EQ(0, other->RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    sp.poke();
    EXPECT_TRUE(waitFor([&] { return other->inputs.load() == 1; }, 10000));
    holder.hold = false;
    holder.closeAndWait();
    for (auto& h : hs) h->closeAndWait();
}

// A handler that holds its thread (a pacing loop) takes a loop of its own.
class OwnThreadProbe : public MessageProbe {
public:
    bool moveToOwnThread() { return UseOwnThread(); }
};

TEST_F(ReactorTest, OwnThreadOnlyBeforeTheFirstRegistration) {
    NetReactor* r = NetReactor::Instance();
    OwnThreadProbe a, b;
    ASSERT_TRUE(a.moveToOwnThread());
    EXPECT_GE(static_cast<uint32_t>(r->LoopOf(a.GetID())), r->SharedLoopCount());
    SocketPair sp;
    ASSERT_EQ(0, b.RegisterSock(sp.reactorEnd, NET_MASK_READ, 0));
    EXPECT_FALSE(b.moveToOwnThread());
    EXPECT_LT(static_cast<uint32_t>(r->LoopOf(b.GetID())), r->SharedLoopCount());
    // Messages and close reach it on its new loop.
    a.Notify(a.GetID(), 1, 7);
    EXPECT_TRUE(waitFor([&] { return a.count.load() == 1; }, 10000));
    a.closeAndWait();
    b.closeAndWait();
    EXPECT_FALSE(a.moveToOwnThread()) << "a closed handler moved";
}

TEST_F(ReactorTest, HandlersHoldingTheirThreadsNeverShareOne) {
    // More of them than the pool's spare threads: the reactor adds threads,
    // and each holder blocks only itself.
    NetReactor* r = NetReactor::Instance();
    const uint32_t spare = r->ThreadCount() - r->SharedLoopCount();
    std::vector<std::unique_ptr<OwnThreadProbe>> holders;
    std::set<int> loops;
    for (uint32_t i = 0; i < spare + 3; ++i) {
        holders.emplace_back(new OwnThreadProbe);
        ASSERT_TRUE(holders.back()->moveToOwnThread());
        loops.insert(r->LoopOf(holders.back()->GetID()));
        holders.back()->hold = true;
        holders.back()->Notify(holders.back()->GetID(), 1, 1);
    }
    EXPECT_EQ(holders.size(), loops.size());
    EXPECT_TRUE(waitFor([&] {
        for (auto& h : holders)
            if (h->blocked.load() != 1) return false;
        return true;
    }, 10000)) << "a holder waits behind another";
    for (auto& h : holders) h->hold = false;
    for (auto& h : holders) h->closeAndWait();
}

}  // namespace
