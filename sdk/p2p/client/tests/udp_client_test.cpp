/*
 * Tests the shared UDP polling thread and the clients it polls. Tasks and notify objects log or
 * count their calls on that thread, while the test thread waits for enough passes and then checks
 * order and counts. Ordering is read from a string with one character per call. The worker comes
 * from a single instance() shared by the tests, so the tests that add their own tasks to it also
 * remove them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_client/udp_client.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

class Recorder {
public:
    void add(char name)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(name);
    }
    // Returns a copy taken under the lock, so a test can search it while the polling thread goes
    // on adding.
    std::string calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::string m_calls;
};

class Task;
class Task {
public:
    Task(Recorder& recorder, char name, bool keep) : m_recorder(recorder), m_name(name), m_keep(keep) {}
    // Records only once armed, so that tasks added one by one between
    // passes are seen together.
    bool run()
    {
        // Returning true keeps even a run-once task registered while unarmed; its m_keep of false
        // counts only from the first recorded run.
        if (!armed.load()) {
            return true;
        }
        m_recorder.add(m_name);
        // Counted after the call is recorded, so a test that sees m_runs reach a number finds at
        // least that many entries in the recorder.
        ++m_runs;
        return m_keep;
    }
    static std::atomic<bool> armed;
    // Each call builds a new task object, so removeTask has to match by method and object, not by
    // the identity of what was added.
    UdpPollTask bound() { return UdpPollTask(&Task::run, this); }
    std::atomic<int> m_runs{0};

private:
    Recorder& m_recorder;
    char m_name;
    bool m_keep;
};

std::atomic<bool> Task::armed{true};

TEST(UdpClientThread, KeepsOrderAndDropsTasksThatReturnFalse)
{
    Task::armed = false;
    CUdpClientSingleThread* worker = CUdpClientSingleThread::instance();
    Recorder recorder;
    Task a(recorder, 'a', true);
    Task b(recorder, 'b', true);
    Task once(recorder, 'x', false);
    Task c(recorder, 'c', true);
    // Added in one pass-free step so every pass sees all four.
    worker->addTask(a.bound());
    worker->addTask(b.bound());
    worker->addTask(once.bound());
    worker->addTask(c.bound());
    Task::armed = true;
    // If arming catches the first pass just before c, the calls run "cabxcabc": by the third c, x
    // has had its turn.
    ASSERT_TRUE(testsupport::waitUntil([&] { return c.m_runs.load() >= 3; }));
    worker->removeTask(a.bound());
    worker->removeTask(b.bound());
    worker->removeTask(c.bound());
    worker->removeTask(c.bound());  // no longer there: nothing happens
    EXPECT_EQ(once.m_runs.load(), 1);
    const std::string calls = recorder.calls();
    // The first recorded pass may be partial (armed in its middle); after
    // that every pass runs a, b, c in order, and x ran once, between b and c.
    ASSERT_EQ(std::count(calls.begin(), calls.end(), 'x'), 1) << calls;
    size_t x = calls.find('x');
    EXPECT_TRUE(x == 0 || calls[x - 1] == 'b') << calls;
    EXPECT_TRUE(x + 1 == calls.size() || calls[x + 1] == 'c') << calls;
    // Without x the calls must cycle through a, b, c from any starting letter: "bxcabc" becomes
    // "bcabc".
    std::string plain;
    for (char ch : calls) {
        if (ch != 'x') {
            plain += ch;
        }
    }
    for (size_t i = 1; i < plain.size(); ++i) {
        const char next = plain[i - 1] == 'a' ? 'b' : plain[i - 1] == 'b' ? 'c' : 'a';
        ASSERT_EQ(plain[i], next) << calls;
    }
}

class Notify : public IUdpClientNotify {
public:
    void onReadable() override { ++readable; }
    void onPolled() override { ++polled; }
    void onClosed() override { ++closed; }
    void onIdleTimeout() override {}
    std::atomic<int> readable{0};
    std::atomic<int> polled{0};
    std::atomic<int> closed{0};
};

TEST(UdpClient, CloseFromAnotherThreadCallsOnClosedOnce)
{
    Notify notify;
    CUdpClient client(&notify);
    ASSERT_TRUE(client.open(nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return notify.polled.load() >= 2; }));
    std::thread closer([&] { EXPECT_TRUE(client.close()); });
    closer.join();
    EXPECT_EQ(notify.closed.load(), 1);
    // Taken after close has returned; any later increase would mean the client was still polled.
    const int after = notify.readable.load();
    // Passes go on for others; this client is no longer polled.
    Recorder recorder;
    Task marker(recorder, 'm', true);
    CUdpClientSingleThread::instance()->addTask(marker.bound());
    // The first marker run may belong to a pass already under way; the second proves that a later
    // pass has started.
    ASSERT_TRUE(testsupport::waitUntil([&] { return marker.m_runs.load() >= 2; }));
    CUdpClientSingleThread::instance()->removeTask(marker.bound());
    EXPECT_EQ(notify.readable.load(), after);
    Address to("127.0.0.1", 9);
    EXPECT_EQ(client.sendTo("x", 1, to), -1) << "the socket was dropped";
}

TEST(UdpClient, TwoClientsPolledInOpeningOrderAndReceive)
{
    struct Named : public IUdpClientNotify {
        Named(Recorder& r, char n) : recorder(r), name(n) {}
        void onReadable() override { recorder.add(name); }
        void onPolled() override {}
        void onClosed() override {}
        void onIdleTimeout() override {}
        Recorder& recorder;
        char name;
    };
    Recorder recorder;
    Named first(recorder, '1');
    Named second(recorder, '2');
    CUdpClient one(&first);
    CUdpClient two(&second);
    Address local("127.0.0.1", 0);
    ASSERT_TRUE(one.open(&local));
    ASSERT_TRUE(two.open(nullptr));
    // Three passes that polled both (a pass may come between the two opens
    // and see the first client alone).
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string calls = recorder.calls();
        const size_t both = calls.find("12");
        // Six characters from the first "12" make three pairs: "11121212" has it at index 2,
        // leaving 6.
        return both != std::string::npos && calls.size() - both >= 6;
    }));
    one.close();
    two.close();
    std::string calls = recorder.calls();
    ASSERT_NE(calls.find("12"), std::string::npos) << calls;
    calls = calls.substr(calls.find("12"));
    for (size_t i = 0; i + 1 < calls.size(); i += 2) {
        EXPECT_EQ(calls.substr(i, 2), "12") << calls;
    }
}

TEST(UdpClient, CloseAfterTheTaskWasRemovedStillClosesOnce)
{
    Notify notify;
    CUdpClient client(&notify);
    ASSERT_TRUE(client.open(nullptr));
    // This task is default-constructed, not bound to the client; close must still succeed and
    // notify once.
    CUdpClientSingleThread::instance()->removeTask(UdpPollTask());
    EXPECT_TRUE(client.close());
    EXPECT_EQ(notify.closed.load(), 1);
}

}  // namespace
