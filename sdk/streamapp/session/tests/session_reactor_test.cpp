// What lives on the reactor: the server's request serialiser and
// the session alive timer, whose ticks come from the shared one-second timer
// on a test clock or are driven directly.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/rtsp_state.h"
#include "streamapp_session/session_alive_timer.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using VarEdovuradi::CNetHandler;
using VarEdovuradi::CNetThread;

class ReactorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false)); }
};

// ---------------------------------------------------------------------------
// Server serialiser

struct Handled {
    uint32_t cseq;
    int status;
    int method;
};

// Answers each request at once, unless told to hold the next one.
class ScriptedServer : public IServerStateOwner {
public:
    int handleRequest(uint32_t cseq, int status, int method, const std::string& text) override {
        {
            std::lock_guard<std::mutex> g(lock);
            handled.push_back({cseq, status, method});
            texts.push_back(text);
            if (inHandler.exchange(true)) overlapped = true;
        }
        started.add();
        if (holdNext.exchange(false)) {
            release.wait();
        }
        inHandler = false;
        if (answer && machine != nullptr) machine->onResponseSent(cseq, method, status, closeOnError);
        return 7;
    }
    void responseSent(uint32_t cseq, int, int status) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back({cseq, status, 0});
    }
    std::vector<Handled> handledCopy() {
        std::lock_guard<std::mutex> g(lock);
        return handled;
    }

    std::mutex lock;
    std::vector<Handled> handled;
    std::vector<Handled> sent;
    std::vector<std::string> texts;
    std::atomic<bool> holdNext{false};
    std::atomic<bool> inHandler{false};
    std::atomic<bool> overlapped{false};
    testsupport::Gate release;
    testsupport::Counter started;
    bool answer = true;
    bool closeOnError = true;
    CServerStateMachine* machine = nullptr;
};

class ServerStateMachineTest : public ReactorTest {
protected:
    void SetUp() override {
        ReactorTest::SetUp();
        machine = new CServerStateMachine(&owner);
        owner.machine = machine;
    }
    void TearDown() override {
        if (machine != nullptr) {
            machine->waitDone();
            machine->Close();  // deleted by the reactor
        }
    }
    ScriptedServer owner;
    CServerStateMachine* machine = nullptr;
};

TEST_F(ServerStateMachineTest, ConversationIsHandledInOrder) {
    const char* describe = "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(7, machine->onRequest(RTSP_METHOD_DESCRIBE, 1, describe));
    ASSERT_TRUE(testsupport::waitUntil([&] { return machine->queuedCount() == 0; }));
    machine->onRequest(RTSP_METHOD_SETUP, 2, "SETUP");
    ASSERT_TRUE(owner.started.waitFor(2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return machine->queuedCount() == 0; }));
    machine->onRequest(RTSP_METHOD_PLAY, 3, "PLAY");
    ASSERT_TRUE(owner.started.waitFor(3));
    EXPECT_EQ(S_PLAY, machine->state());
    const std::vector<Handled> h = owner.handledCopy();
    ASSERT_EQ(3u, h.size());
    EXPECT_EQ(200, h[0].status);
    EXPECT_EQ(RTSP_METHOD_PLAY, h[2].method);
    EXPECT_EQ(describe, owner.texts[0]);
}

TEST_F(ServerStateMachineTest, RefusedRequestIsAnswered455OnceThenSilence) {
    machine->onRequest(RTSP_METHOD_SETUP, 1, "SETUP before DESCRIBE");
    ASSERT_TRUE(owner.started.waitFor(1));
    EXPECT_EQ(455, owner.handledCopy()[0].status);
    EXPECT_EQ(S_FINISH, machine->state());
    EXPECT_EQ(0, machine->onRequest(RTSP_METHOD_DESCRIBE, 2, "DESCRIBE"));
    EXPECT_EQ(0, machine->onRequest(RTSP_METHOD_OPTIONS, 3, "OPTIONS"));
    testsupport::pauseFor(50);
    EXPECT_EQ(1u, owner.handledCopy().size()) << "nothing after the 455";
}

TEST_F(ServerStateMachineTest, TrackTeardownLeavesTheState) {
    machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE");
    machine->onRequest(RTSP_METHOD_SETUP, 2, "SETUP");
    ASSERT_TRUE(owner.started.waitFor(2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return machine->queuedCount() == 0; }));
    machine->onRequest(RTSP_METHOD_TEARDOWN, 3, "TEARDOWN rtsp://h/x/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(owner.started.waitFor(3));
    EXPECT_EQ(S_READY, machine->state());
    EXPECT_EQ(200, owner.handledCopy()[2].status);
    machine->onRequest(RTSP_METHOD_TEARDOWN, 4, "TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    ASSERT_TRUE(owner.started.waitFor(4));
    EXPECT_EQ(S_FINISH, machine->state());
}

TEST_F(ServerStateMachineTest, RequestsArrivingDuringOneAreHandledOneAtATime) {
    owner.holdNext = true;
    std::thread first([&] { machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE"); });
    ASSERT_TRUE(owner.started.waitFor(1));
    EXPECT_EQ(0, machine->onRequest(RTSP_METHOD_OPTIONS, 2, "OPTIONS")) << "queued behind the one in hand";
    EXPECT_EQ(0, machine->onRequest(RTSP_METHOD_SETUP, 3, "SETUP"));
    EXPECT_EQ(1u, owner.handledCopy().size());
    owner.release.open();
    first.join();
    ASSERT_TRUE(owner.started.waitFor(3));
    const std::vector<Handled> h = owner.handledCopy();
    ASSERT_EQ(3u, h.size());
    EXPECT_EQ(1u, h[0].cseq);
    EXPECT_EQ(2u, h[1].cseq);
    EXPECT_EQ(3u, h[2].cseq);
    EXPECT_FALSE(owner.overlapped.load());
}

TEST_F(ServerStateMachineTest, ErrorAnswerWithCloseOnErrorEndsTheSession) {
    owner.answer = false;
    machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE");
    ASSERT_TRUE(owner.started.waitFor(1));
    machine->onResponseSent(1, RTSP_METHOD_DESCRIBE, 404, true);
    EXPECT_EQ(S_FINISH, machine->state());
    EXPECT_EQ(1u, machine->queuedCount()) << "the head stays";
    // An answer for another method than the head's is ignored.
    machine->onResponseSent(1, RTSP_METHOD_PLAY, 200, true);
    EXPECT_EQ(1u, owner.sent.size());
}

TEST_F(ServerStateMachineTest, AuthChallengeKeepsTheSession) {
    owner.answer = false;
    machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE");
    ASSERT_TRUE(owner.started.waitFor(1));
    machine->onResponseSent(1, RTSP_METHOD_DESCRIBE, 401, true);
    EXPECT_EQ(S_DESCRIBE, machine->state());
    EXPECT_EQ(0u, machine->queuedCount());
}

TEST_F(ServerStateMachineTest, WaitDoneFromTheHandlingThreadReturnsAtOnce) {
    class SelfClosing : public IServerStateOwner {
    public:
        int handleRequest(uint32_t, int, int, const std::string&) override {
            machine->waitDone();
            done = true;
            return 0;
        }
        void responseSent(uint32_t, int, int) override {}
        CServerStateMachine* machine = nullptr;
        bool done = false;
    } self;
    CServerStateMachine* m = new CServerStateMachine(&self);
    self.machine = m;
    m->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE");
    EXPECT_TRUE(self.done);
    EXPECT_EQ(0, m->onRequest(RTSP_METHOD_OPTIONS, 2, "OPTIONS"));
    m->Close();
}

TEST_F(ServerStateMachineTest, AfterWaitDoneNothingReachesTheSession) {
    machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE");
    ASSERT_TRUE(owner.started.waitFor(1));
    machine->waitDone();
    machine->onRequest(RTSP_METHOD_OPTIONS, 2, "OPTIONS");
    testsupport::pauseFor(50);
    EXPECT_EQ(1u, owner.handledCopy().size());
}

TEST_F(ServerStateMachineTest, WaitDoneWaitsForTheRequestInHand) {
    owner.holdNext = true;
    std::thread first([&] { machine->onRequest(RTSP_METHOD_DESCRIBE, 1, "DESCRIBE"); });
    ASSERT_TRUE(owner.started.waitFor(1));
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        machine->waitDone();
        returned = true;
    });
    testsupport::pauseFor(50);
    EXPECT_FALSE(returned.load()) << "returned while the request was in hand";
    owner.release.open();
    first.join();
    closer.join();
    EXPECT_TRUE(returned.load());
}

// ---------------------------------------------------------------------------
// Session alive timer

// Counts the messages posted to it.
class Owner : public CNetHandler {
public:
    int handle_message(int fromId, int msg, int attach) override {
        std::lock_guard<std::mutex> g(lock);
        messages.push_back({fromId, msg, attach});
        count.add();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }
    std::mutex lock;
    std::vector<std::vector<int>> messages;
    testsupport::Counter count;
};

struct Runs {
    void run() { ++count; }
    std::atomic<int> count{0};
};

// Ticks driven directly: which ticks run the procedure.
TEST_F(ReactorTest, AliveTimerTickArithmetic) {
    // The clock stands still, so the shared timer adds no tick of its own.
    Ravud::CTestClock clock;
    struct Case {
        int period;
        int postponeAfterRun;  // write -1 after this many runs (0: never)
        std::vector<int> runTicks;
    } cases[] = {
        {3, 0, {3, 6, 9}},
        {0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, 1, {3, 7}},
        {20, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        CSessionAliveTimer* timer = CSessionAliveTimer::create(0);
        ASSERT_NE(nullptr, timer);
        Runs runs;
        // Bound but not started on the shared timer: only this test ticks it.
        timer->start(c.period, CSessionAliveTimer::Procedure(&Runs::run, &runs));
        timer->stop();
        EXPECT_EQ(CSessionAliveTimer::runStopped, timer->runState());
        std::vector<int> ran;
        for (int tick = 1; tick <= 9; ++tick) {
            const int before = runs.count;
            EXPECT_EQ(0, timer->handle_timer_event());
            if (runs.count != before) {
                ran.push_back(tick);
                if (runs.count == c.postponeAfterRun) timer->setTickCount(-1);
            }
        }
        EXPECT_EQ(c.runTicks, ran);
        timer->Close();
    }
}

TEST_F(ReactorTest, AliveTimerWithoutProcedureOnlyCounts) {
    CSessionAliveTimer* timer = CSessionAliveTimer::create(0);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(1, timer->period());
    EXPECT_EQ(CSessionAliveTimer::runCreated, timer->runState());
    timer->handle_timer_event();
    EXPECT_EQ(0, timer->tickCount());
    timer->Close();
}

TEST_F(ReactorTest, AliveTimerRunsOnTheSharedTimerAndTellsItsOwnerWhenClosed) {
    testsupport::SvrLogCapture quiet;
    Ravud::CTestClock clock;
    CSessionAliveTimer* timer = CSessionAliveTimer::create(0);
    ASSERT_NE(nullptr, timer);
    VarEdovuradi::CNTimer* shared = CSessionAliveTimer::sharedTimer();
    ASSERT_NE(nullptr, shared);
    Owner* owner = new Owner;
    CSessionAliveTimer* second = CSessionAliveTimer::create(owner->GetID());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(shared, CSessionAliveTimer::sharedTimer()) << "one shared timer";
    Runs runs;
    second->start(2, CSessionAliveTimer::Procedure(&Runs::run, &runs));
    EXPECT_EQ(CSessionAliveTimer::runStarted, second->runState());
    // Time passes on the test clock; each second brings a tick (more while
    // the shared schedule catches up with earlier tests).
    const auto ticks = [&] { return runs.count.load() * 2 + second->tickCount(); };
    for (int i = 0; i < 20 && runs.count < 3; ++i) {
        const int before = ticks();
        // In small steps, so that a reactor thread still in a wait it began
        // before the clock moved sees the due tick soon.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            clock.advanceMillis(20);
            return ticks() > before;
        })) << "no tick";
    }
    EXPECT_GE(runs.count.load(), 3);
    second->Close();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock.advanceMillis(100);
        return owner->count.value() >= 1;
    }));
    {
        std::lock_guard<std::mutex> g(owner->lock);
        EXPECT_EQ(CSessionAliveTimer::kMsgClosed, owner->messages[0][1]);
        EXPECT_EQ(0, owner->messages[0][2]);
    }
    timer->Close();
    owner->Close();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
