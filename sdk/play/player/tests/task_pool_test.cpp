// Tasks, task threads and the pool, with player doubles and the pool's clock
// under the test's control.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "infra/clock.h"
#include "player/task.h"
#include "player/task_thread_pool.h"
#include "testsupport/fake_player.h"
#include "testsupport/wait.h"

using Korvex::Memory::TSharedPtr;
using namespace testsupport;

namespace {

// Exercises tasks at three levels: run directly on the test's thread, placed on a task thread that
// was never started, and run by a real pool. The player doubles and MarkTask write to a shared
// Journal, whose order shows what ran and when. Several pool tests hold a worker at a Gate, queue
// more work behind it, open the gate and compare the entries. Idle times follow a test clock that
// the tests move by hand before they call sweep.
const int kIdle = 15000;

// The shared pointer owns the player; fake is a plain alias, good only while some shared pointer,
// here or in a task, still holds it.
struct Made {
    TSharedPtr<IPlayer> ptr;
    FakePlayer* fake;
};

// Tasks get their queue key from the test, usually equal to the description, while keyText tells
// the channels of direct cameras apart. The context appears in listener reports, so player a
// reports as ctx-a.
Made makePlayer(const std::string& name, int cameraType, const std::string& description, Journal* journal,
                const std::string& keyText = "")
{
    auto* fake = new FakePlayer(name, journal);
    auto* camera = new TestCamera(cameraType, description);
    camera->context = "ctx-" + name;
    camera->keyText = keyText;
    fake->setCamera(camera);
    return Made{TSharedPtr<IPlayer>(fake), fake};
}

// A task that waits on a gate, then journals.
class MarkTask : public Task {
public:
    // Journal and gate are borrowed, so both must outlive the task; without a gate the task marks
    // the journal at once.
    MarkTask(const TSharedPtr<IPlayer>& player, const std::string& key, Journal* journal, const std::string& mark,
             Gate* gate = nullptr)
        : Task(player, key, false), m_journal(journal), m_mark(mark), m_gate(gate)
    {
    }
    const char* getName() const override { return "MARK"; }
    int getKind() const override { return 9; }

protected:
    int executeInside() override
    {
        if (m_gate != nullptr) {
            m_gate->wait();
        }
        m_journal->add(m_mark);
        return 0;
    }

private:
    Journal* m_journal;
    std::string m_mark;
    Gate* m_gate;
};

class TaskPoolTest : public ::testing::Test {
protected:
    TaskPoolTest() : pool(4, 64, kIdle) {}

    // Gives the four permanent threads a key each, so that the key "extra"
    // gets an added thread (id 4); returns once all five tasks ran.
    Made occupyAndAddThread()
    {
        Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
        // One key for each of the ids 0 to 3, so the next new key finds no thread free of keys and
        // the pool adds one.
        for (int i = 0; i < 4; ++i) {
            pool.addTask(new MarkTask(p.ptr, "perm" + std::to_string(i), &journal, "m"));
        }
        pool.addTask(new MarkTask(p.ptr, "extra", &journal, "e0"));
        EXPECT_EQ(pool.getThreadIdOfKey("extra"), 4);
        // Journal entries 0 to 4 belong to this set-up; tests that call it count on from there.
        EXPECT_TRUE(journal.waitFor(5));
        // Each of the five threads closes its pass and notes its time.
        EXPECT_TRUE(waitUntil([&] { return pool.isIdle(); }));
        return p;
    }

    // The idle times run on it; made before the pool.
    Korvex::Ravud::CTestClock clock;
    CTaskThreadPool pool;
    Journal journal;
};

TEST(TaskTest, FailureReachesListenerWithSourceOfCameraType)
{
    // Each row pairs a camera type with the number that must end the report: the cloud row expects
    // onPlayerResult|ctx-a|99|1. The last row is a bare 5 and expects 0, as RTSP does.
    struct Case {
        int cameraType;
        int source;
    } cases[] = {{CCamera::TYPE_FILE, 2}, {CCamera::TYPE_RTSP, 0},  {CCamera::TYPE_DIRECT_RT, 3},
                 {CCamera::TYPE_DIRECT_PB, 3}, {CCamera::TYPE_CLOUD, 1}, {5, 0}};
    for (const Case& c : cases) {
        Made p = makePlayer("a", c.cameraType, "d", nullptr);
        RecordingListener<IPlayerListener> listener;
        p.fake->setListener(&listener);
        p.fake->playResult = 99;
        PlayTask task(p.ptr, "d", true);
        EXPECT_EQ(task.execute(), 99);
        EXPECT_EQ(listener.calls(), std::vector<std::string>{"onPlayerResult|ctx-a|99|" + std::to_string(c.source)})
            << c.cameraType;
        EXPECT_EQ(p.fake->getState(), PLAYER_STATE_FAILED);
    }
}

TEST(TaskTest, NoReportOnSuccessObtainerOrWithoutReporting)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", nullptr);
    RecordingListener<IPlayerListener> listener;
    p.fake->setListener(&listener);

    EXPECT_EQ(PlayTask(p.ptr, "d", true).execute(), 0);
    EXPECT_EQ(p.fake->getState(), PLAYER_STATE_PLAYING);
    EXPECT_TRUE(p.fake->isPlayStarted());

    p.fake->pauseResult = -1;
    EXPECT_EQ(PauseTask(p.ptr, "d", false, false).execute(), -1);  // not reporting
    p.fake->obtainer = true;
    EXPECT_EQ(PauseTask(p.ptr, "d", true, false).execute(), -1);  // reports its own failures
    EXPECT_TRUE(listener.calls().empty());

    // The same pause with obtainer off is reported once, which shows that the silence above came
    // from the flags and not from a listener that wasn't connected.
    p.fake->obtainer = false;
    EXPECT_EQ(PauseTask(p.ptr, "d", true, false).execute(), -1);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"onPlayerResult|ctx-a|-1|0"});
}

TEST(TaskTest, ReleasedPlayerOnlyGetsFailedState)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", nullptr);
    p.fake->setListenerValid(false);
    p.fake->setState(PLAYER_STATE_PAUSED);
    Task* tasks[] = {new PlayTask(p.ptr, "d", true), new PauseTask(p.ptr, "d", true, false),
                     new ResumeTask(p.ptr, "d", true, false), new SeekTask(p.ptr, "d", true, 5)};
    for (Task* task : tasks) {
        // Set again for each task, because the one before left the player failed and the state
        // check would then pass by itself.
        p.fake->setState(PLAYER_STATE_PAUSED);
        EXPECT_EQ(task->execute(), -1) << task->getName();
        EXPECT_EQ(p.fake->getState(), PLAYER_STATE_FAILED) << task->getName();
        delete task;
    }
    // The -1 came from the tasks and not from the player: none of these controls was called, and
    // the seek's target of 5 never arrived.
    EXPECT_EQ(p.fake->count("play") + p.fake->count("pause") + p.fake->count("resume"), 0);
    EXPECT_EQ(p.fake->lastSeek.load(), -1);

    // A stop still stops.
    EXPECT_EQ(StopTask(p.ptr, "d", true).execute(), 0);
    EXPECT_EQ(p.fake->count("stop"), 1);
    EXPECT_EQ(p.fake->getState(), PLAYER_STATE_STOPPED);
}

TEST(TaskTest, SeekResumesAPausedPlayerAndEndsInSeekDoneOrFailed)
{
    Journal journal;
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
    p.fake->setState(PLAYER_STATE_PAUSED);
    // From paused, the player is resumed first, then restarted and its buffers reset, before the
    // seek itself is issued.
    EXPECT_EQ(SeekTask(p.ptr, "d", true, 42).execute(), 0);
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"a:resume", "a:restart", "a:resetBuffers", "a:seek:42:state3"}));
    EXPECT_EQ(p.fake->getState(), PLAYER_STATE_SEEK_DONE);

    // From playing there is no resume, so the count of resumes stays at one; the player's -3 comes
    // back unchanged and leaves the state failed.
    p.fake->seekResult = -3;
    p.fake->setState(PLAYER_STATE_PLAYING);
    EXPECT_EQ(SeekTask(p.ptr, "d", false, 1).execute(), -3);
    EXPECT_EQ(p.fake->getState(), PLAYER_STATE_FAILED);
    EXPECT_EQ(p.fake->count("resume"), 1);
}

TEST(TaskTest, StreamOnlyPauseAndResumeActOnTheSource)
{
    Journal journal;
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
    // The last argument picks the pair of calls: true leads to pauseStream and resumeStream, false
    // to pause and resume.
    PauseTask(p.ptr, "d", true, true).execute();
    ResumeTask(p.ptr, "d", true, true).execute();
    PauseTask(p.ptr, "d", true, false).execute();
    ResumeTask(p.ptr, "d", true, false).execute();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a:pauseStream", "a:resumeStream", "a:pause", "a:resume"}));
    EXPECT_EQ(std::string(PlayTask(p.ptr, "d", true).getName()) + StopTask(p.ptr, "d", true).getName() +
                  PauseTask(p.ptr, "d", true, false).getName() + ResumeTask(p.ptr, "d", true, false).getName() +
                  SeekTask(p.ptr, "d", true, 0).getName(),
              "PLAYSTOPPAUSERESUMESEEK");
}

TEST_F(TaskPoolTest, KeysSpreadOverThreadsThenShareTheLeastLoaded)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
    EXPECT_EQ(pool.getThreadCount(), 4);
    // The keys key0 to key3 land on the permanent threads and each later one gets a thread of its
    // own, until key63 brings the count to the limit of 64.
    for (int i = 0; i < 64; ++i) {
        pool.addTask(new MarkTask(p.ptr, "key" + std::to_string(i), &journal, "m"));
        EXPECT_EQ(pool.getThreadIdOfKey("key" + std::to_string(i)), i);
    }
    EXPECT_EQ(pool.getThreadCount(), 64);
    // Every thread holds one key: the first of equals takes the next, and so on.
    pool.addTask(new MarkTask(p.ptr, "more0", &journal, "m"));
    pool.addTask(new MarkTask(p.ptr, "more1", &journal, "m"));
    EXPECT_EQ(pool.getThreadIdOfKey("more0"), 0);
    EXPECT_EQ(pool.getThreadIdOfKey("more1"), 1);
    // A known key stays with its thread.
    pool.addTask(new MarkTask(p.ptr, "key5", &journal, "m"));
    EXPECT_EQ(pool.getThreadIdOfKey("key5"), 5);
    EXPECT_EQ(pool.getThreadCount(), 64);
    EXPECT_TRUE(journal.waitFor(67));
}

TEST_F(TaskPoolTest, TasksOfOneKeyRunInOrderWhileOtherKeysProceed)
{
    Made a = makePlayer("a", CCamera::TYPE_RTSP, "A", &journal);
    Made b = makePlayer("b", CCamera::TYPE_RTSP, "B", &journal);
    Gate gate;
    pool.addTask(new MarkTask(a.ptr, "A", &journal, "A0", &gate));
    for (int i = 1; i <= 20; ++i) {
        pool.addTask(new MarkTask(a.ptr, "A", &journal, "A" + std::to_string(i)));
    }
    pool.addTask(new MarkTask(b.ptr, "B", &journal, "B0"));
    // B runs on its own thread while A is held.
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ(journal.entries()[0], "B0");
    gate.open();
    ASSERT_TRUE(journal.waitFor(22));
    std::vector<std::string> entries = journal.entries();
    for (int i = 0; i <= 20; ++i) {
        EXPECT_EQ(entries[i + 1], "A" + std::to_string(i));
    }
}

TEST_F(TaskPoolTest, OnlyTheLastQueuedSeekRemains)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "k", &journal);
    Gate gate;
    // The play blocks inside the player, and the wait for one waiter makes sure it is already
    // running; the tasks added after it are then certain to be queued together.
    p.fake->playGate = &gate;
    pool.addTask(new PlayTask(p.ptr, "k", true));
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Each new seek removes the queued one and goes to the end: after these four calls the queue
    // holds the pause and then seek 3. The five entries are the play, the pause and the three
    // steps of that seek.
    pool.addTask(new SeekTask(p.ptr, "k", true, 1));
    pool.addTask(new PauseTask(p.ptr, "k", true, false));
    pool.addTask(new SeekTask(p.ptr, "k", true, 2));
    pool.addTask(new SeekTask(p.ptr, "k", true, 3));
    int thread = pool.getThreadIdOfKey("k");
    ASSERT_GE(thread, 0);
    gate.open();
    ASSERT_TRUE(journal.waitFor(5));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a:play", "a:pause", "a:restart", "a:resetBuffers",
                                                           "a:seek:3:state3"}));
}

TEST_F(TaskPoolTest, DirectCameraStopDropsThePlayersQueuedWork)
{
    Made p = makePlayer("a", CCamera::TYPE_DIRECT_RT, "dev", &journal, "[DirectRTCamera][1][0][0]");
    // The same channel text as the first player, so the survival of its play shows that a stop
    // drops work by player and not by channel.
    Made other = makePlayer("o", CCamera::TYPE_DIRECT_RT, "dev", &journal, "[DirectRTCamera][1][0][0]");
    Gate gate;
    p.fake->playGate = &gate;
    pool.addTask(new PlayTask(p.ptr, "dev", true));
    ASSERT_TRUE(gate.waitForWaiters(1));
    pool.addTask(new PauseTask(p.ptr, "dev", true, false));
    pool.addTask(new ResumeTask(p.ptr, "dev", true, false));
    pool.addTask(new SeekTask(p.ptr, "dev", true, 9));
    pool.addTask(new PlayTask(other.ptr, "dev", true));  // another player's work stays
    pool.addTask(new PlayTask(p.ptr, "dev", true));
    // Drops the pause, resume, seek and second play of its own player. The first play is already
    // running and stays, so three entries remain.
    pool.addTask(new StopTask(p.ptr, "dev", true));
    gate.open();
    ASSERT_TRUE(journal.waitFor(3));
    // Nothing queued or running any more: what was dropped never comes.
    ASSERT_TRUE(waitUntil([&] { return pool.isIdle(); }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a:play", "o:play", "a:stop"}));
}

TEST_F(TaskPoolTest, StopOfAnRtspCameraDropsNothing)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "url", &journal);
    Gate gate;
    p.fake->playGate = &gate;
    pool.addTask(new PlayTask(p.ptr, "url", true));
    ASSERT_TRUE(gate.waitForWaiters(1));
    // Still queued when the stop arrives, as in the direct camera case, but here it must run
    // before the stop.
    pool.addTask(new PauseTask(p.ptr, "url", true, false));
    pool.addTask(new StopTask(p.ptr, "url", true));
    gate.open();
    ASSERT_TRUE(journal.waitFor(3));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a:play", "a:pause", "a:stop"}));
}

TEST(TaskThreadTest, NewPlayOfTheSameChannelJoinsTheStopsQueue)
{
    Journal journal;
    TaskThread thread(0, nullptr, 0);  // not started: queues stay as placed
    Made old = makePlayer("old", CCamera::TYPE_DIRECT_RT, "d1", &journal, "[DirectRTCamera][7][1][0]");
    Made fresh = makePlayer("new", CCamera::TYPE_DIRECT_RT, "d2", &journal, "[DirectRTCamera][7][1][0]");
    Made unrelated = makePlayer("u", CCamera::TYPE_DIRECT_RT, "d3", &journal, "[DirectRTCamera][8][1][0]");
    thread.addTask(new PlayTask(old.ptr, "d1", true));
    thread.addTask(new StopTask(old.ptr, "d1", true));
    EXPECT_EQ(thread.getQueuedCount("d1"), 1);  // the stop dropped the play
    // Its own key would be d2, but its channel matches that of the stop queued under d1, so it
    // goes behind it. As tasks of one key run in order, the channel is stopped before it is played
    // again.
    thread.addTask(new PlayTask(fresh.ptr, "d2", true));
    EXPECT_EQ(thread.getQueuedCount("d1"), 2);
    EXPECT_EQ(thread.getQueuedCount("d2"), 0);
    thread.addTask(new PlayTask(unrelated.ptr, "d3", true));
    EXPECT_EQ(thread.getQueuedCount("d3"), 1);
    // Three tasks but a load of 2: what counts is the keys with queued work, here d1 and d3, not
    // the tasks.
    EXPECT_EQ(thread.getLoad(), 2);
}

TEST_F(TaskPoolTest, AddedThreadGoesAfterIdleTimeWithItsKeys)
{
    Made p = occupyAndAddThread();

    // One millisecond short of the limit the thread stays; at exactly 15000 it goes, so the limit
    // itself counts as idle.
    clock.advanceMillis(kIdle - 1);
    pool.sweep();
    EXPECT_EQ(pool.getThreadCount(), 5);
    clock.advanceMillis(1);
    pool.sweep();
    EXPECT_EQ(pool.getThreadCount(), 4);
    EXPECT_EQ(pool.getThreadIdOfKey("extra"), -1);
    EXPECT_EQ(pool.getKeyCount(), 0);

    // Permanent threads stay however long they idle; the key is assigned afresh.
    clock.advanceMillis(10 * kIdle);
    pool.sweep();
    EXPECT_EQ(pool.getThreadCount(), 4);
    pool.addTask(new MarkTask(p.ptr, "extra", &journal, "again"));
    // No thread holds a key now, and of equals the first wins, so the key lands on permanent
    // thread 0 and not on 4 as before.
    EXPECT_EQ(pool.getThreadIdOfKey("extra"), 0);
    EXPECT_TRUE(journal.waitFor(6));
}

TEST_F(TaskPoolTest, BusyOrJustFedThreadIsNotIdle)
{
    Made p = occupyAndAddThread();
    Gate gate;

    // Idle time reached, then a task arrives before the sweep: it must run.
    clock.advanceMillis(kIdle);
    pool.addTask(new MarkTask(p.ptr, "extra", &journal, "e1", &gate));
    ASSERT_TRUE(gate.waitForWaiters(1));
    clock.advanceMillis(10 * kIdle);  // a long-running task
    pool.sweep();
    EXPECT_EQ(pool.getThreadCount(), 5);
    // The running key keeps its thread, so the next task queues behind it.
    pool.addTask(new MarkTask(p.ptr, "extra", &journal, "e2"));
    EXPECT_EQ(pool.getThreadIdOfKey("extra"), 4);
    gate.open();
    ASSERT_TRUE(journal.waitFor(7));
    std::vector<std::string> entries = journal.entries();
    EXPECT_EQ(entries[5], "e1");
    EXPECT_EQ(entries[6], "e2");
}

TEST_F(TaskPoolTest, DistinctAddressesKeepTheMapsBounded)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
    const int kRequests = 10000;
    size_t done = 0;
    int maxKeys = 0;
    int maxThreads = 0;
    for (int i = 0; i < kRequests; ++i) {
        pool.addTask(new MarkTask(p.ptr, "rtsp://127.0.0.1:" + std::to_string(10000 + i) + "/live", &journal, "m"));
        if (i % 100 == 99) {
            done += 100;
            ASSERT_TRUE(journal.waitFor(done));
            // Read before the sweeps below forget this window's keys, or the peak would be missed.
            maxKeys = std::max(maxKeys, pool.getKeyCount());
            maxThreads = std::max(maxThreads, pool.getThreadCount());
            // The pool's once-a-second pass, until the passes that ran these
            // tasks have ended and their keys are forgotten.
            ASSERT_TRUE(waitUntil([&] {
                pool.sweep();
                return pool.getKeyCount() == 0;
            }));
        }
    }
    // Between sweeps only the keys of the latest requests are held (a pass
    // still closing may carry a few into the next window).
    EXPECT_LE(maxKeys, 200);
    EXPECT_LE(maxThreads, 64);
    EXPECT_TRUE(waitUntil([&] {
        pool.sweep();
        return pool.getKeyCount() == 0 && pool.getTotalLoad() == 0;
    }));
    EXPECT_EQ(pool.getKeyCount(), 0);
    EXPECT_EQ(pool.getTotalLoad(), 0);
    // The clock stood still until now, so no added thread came due during the loop; one step to
    // the limit makes all of them due at once.
    clock.advanceMillis(kIdle);
    pool.sweep();
    EXPECT_EQ(pool.getThreadCount(), 4);
}

TEST_F(TaskPoolTest, NoTaskIsLostAtTheIdleEdge)
{
    Made p = makePlayer("a", CCamera::TYPE_RTSP, "d", &journal);
    std::atomic<bool> stop{false};
    // The sweep runs constantly, with the clock jumping past the idle time
    // each time, while tasks keep arriving for keys of added threads.
    std::thread sweeper([&] {
        while (!stop.load()) {
            clock.advanceMillis(kIdle);
            pool.sweep();
            std::this_thread::yield();
        }
    });
    const int kTasks = 3000;
    for (int i = 0; i < kTasks; ++i) {
        // Twelve keys over four permanent threads keep up to eight added threads coming and going.
        pool.addTask(new MarkTask(p.ptr, "key" + std::to_string(i % 12), &journal, "m"));
        // Every seventh add is followed by a short sleep, so that queues can run dry and threads
        // come due while more tasks are on the way.
        if (i % 7 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    EXPECT_TRUE(journal.waitFor(kTasks, 60));
    stop = true;
    sweeper.join();
    // Enough entries satisfy the wait above; the exact size also shows that no task ran twice.
    EXPECT_EQ(journal.entries().size(), static_cast<size_t>(kTasks));
}

TEST(TaskPoolShutdown, DestroyingThePoolDestroysQueuedTasksAndTheirPlayers)
{
    Journal journal;
    int before = FakePlayer::liveCount().load();
    {
        CTaskThreadPool pool(1, 1, kIdle);
        Made p = makePlayer("a", CCamera::TYPE_RTSP, "k", &journal);
        Gate gate;
        p.fake->playGate = &gate;
        pool.addTask(new PlayTask(p.ptr, "k", true));
        ASSERT_TRUE(gate.waitForWaiters(1));
        for (int i = 0; i < 5; ++i) {
            pool.addTask(new PauseTask(p.ptr, "k", true, false));
        }
        // Gives up the test's own share, so the player now lives only through the running play and
        // the queued pauses.
        p = Made{};
        gate.open();
    }
    // Whether a pause ran or was still queued at the end, its share of the player must be gone.
    EXPECT_EQ(FakePlayer::liveCount().load(), before);
}

}  // namespace
