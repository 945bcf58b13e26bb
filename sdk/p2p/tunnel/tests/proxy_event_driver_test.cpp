// The tunnel client's event thread: one reactor, a tick after each pass,
// nothing after destruction, and descriptors of any value.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_tunnel/proxy_event_driver.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

// What ran on the driver's thread, in order: 'T' for a tick, 'H' for a
// socket handler.
class Recorder {
public:
    // The letter goes in before the count rises, so a test that has seen n ticks finds at least n
    // 'T's in the trace.
    void tick()
    {
        note('T');
        ++ticks;
    }
    bool onReadable(int fd)
    {
        char b[64];
        // Empties the pipe, since bytes left behind would keep the descriptor readable. The read
        // end is non-blocking, so the loop ends with -1 when nothing is left instead of holding up
        // the driver's thread.
        while (::read(fd, b, sizeof(b)) > 0) {
        }
        handlerFd = fd;
        handlerThread = testsupport::currentThreadId();
        // Comes after the two stores above, so a test that finds this 'H' in the trace can rely on
        // the descriptor and thread id.
        note('H');
        return keep.load();
    }
    std::string trace()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_trace;
    }
    std::atomic<int> ticks{0};
    std::atomic<int> handlerFd{-1};
    std::atomic<pid_t> handlerThread{0};
    // What the handler returns to the reactor; false makes the reactor drop it.
    std::atomic<bool> keep{true};

private:
    void note(char c)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_trace += c;
    }
    std::mutex m_lock;
    std::string m_trace;
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe()
    {
        // Both entries start at -1, so a failed pipe2 leaves nothing to close.
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void poke() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};

// Binds a bare pointer, so the recorder must outlive the driver. The tests declare the recorder
// first, which destroys it last.
CProxyEventDriver::TickProc tickOf(Recorder& r)
{
    return CProxyEventDriver::TickProc(&Recorder::tick, &r);
}

FdHandler handlerOf(Recorder& r)
{
    return FdHandler(&Recorder::onReadable, &r);
}

}  // namespace

TEST(ProxyEventDriver, OneReactorForEveryCaller)
{
    Recorder recorder;
    CProxyEventDriver driver(tickOf(recorder));
    // Asked at once and from several threads: one reactor.
    std::vector<std::shared_ptr<ReactorSelect>> got(4);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < got.size(); ++i) {
        // The index is copied because the loop goes on changing it. Each thread writes its own
        // element of a vector that no longer grows, so no lock is needed.
        askers.emplace_back([&, i] { got[i] = driver.getReactor(); });
    }
    for (std::thread& t : askers) {
        t.join();
    }
    ASSERT_NE(got[0], nullptr);
    for (const std::shared_ptr<ReactorSelect>& r : got) {
        EXPECT_EQ(r, got[0]);
    }
    EXPECT_EQ(driver.getReactor(), got[0]);
    EXPECT_EQ(driver.reactorCount(), 1u);
    EXPECT_STREQ(driver.getThreadName(), "Proxy Event Driver");
}

TEST(ProxyEventDriver, HandlersRunOnTheDriverAndATickFollowsEachPass)
{
    Recorder recorder;
    CProxyEventDriver driver(tickOf(recorder));
    ASSERT_TRUE(waitUntil([&] { return recorder.ticks.load() >= 3; }));
    Pipe pipe;
    ASSERT_EQ(driver.getReactor()->registFd(pipe.fds[0], handlerOf(recorder)), 0);
    for (int i = 0; i < 3; ++i) {
        // The search starts at the present end of the trace. With "TTTHT" already recorded it
        // starts at 5, so the "HT" of an earlier round cannot satisfy the wait.
        const size_t before = recorder.trace().size();
        pipe.poke();
        // The handler, then the tick of the same round.
        ASSERT_TRUE(waitUntil([&] {
            const std::string t = recorder.trace();
            return t.find("HT", before) != std::string::npos;
        }));
    }
    EXPECT_EQ(recorder.handlerFd.load(), pipe.fds[0]);
    EXPECT_EQ(recorder.handlerThread.load(), driver.getThreadID());
    // A handler that returns false is called no more.
    recorder.keep = false;
    pipe.poke();
    // The fourth poke runs the handler once more; its false return is what brings the count to
    // zero.
    ASSERT_TRUE(waitUntil([&] { return driver.getReactor()->getHandlerCount() == 0; }));
    const int ticks = recorder.ticks.load();
    pipe.poke();
    // Three further ticks give the reactor whole passes in which a handler still registered would
    // have answered the fifth poke.
    ASSERT_TRUE(waitUntil([&] { return recorder.ticks.load() >= ticks + 3; }));
    const std::string t = recorder.trace();
    // Three calls from the loop and the one that returned false make 4; the fifth poke adds none.
    EXPECT_EQ(std::count(t.begin(), t.end(), 'H'), 4);
}

TEST(ProxyEventDriver, NoTickAfterDestruction)
{
    Recorder recorder;
    Pipe pipe;
    {
        // The inner scope ends the driver while the recorder and pipe live on, so a late call
        // would show up in the counts below.
        CProxyEventDriver driver(tickOf(recorder));
        ASSERT_EQ(driver.getReactor()->registFd(pipe.fds[0], handlerOf(recorder)), 0);
        ASSERT_TRUE(waitUntil([&] { return recorder.ticks.load() >= 2; }));
    }
    const int ticks = recorder.ticks.load();
    const std::string trace = recorder.trace();
    pipe.poke();
    testsupport::pauseFor(50);
    EXPECT_EQ(recorder.ticks.load(), ticks);
    EXPECT_EQ(recorder.trace(), trace);
}

TEST(ProxyEventDriver, StopEndsTheRounds)
{
    Recorder recorder;
    CProxyEventDriver driver(tickOf(recorder));
    ASSERT_TRUE(waitUntil([&] { return recorder.ticks.load() >= 1; }));
    driver.stop();
    // Checked without waiting: the thread must already be over when stop() returns.
    EXPECT_TRUE(driver.isThreadOver());
    const int ticks = recorder.ticks.load();
    testsupport::pauseFor(30);
    EXPECT_EQ(recorder.ticks.load(), ticks);
    driver.stop();  // again: nothing
}

TEST(ProxyEventDriver, WatchesDescriptorsAbove1023)
{
    rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = 1200;
    // Only the soft limit is raised, and only if the hard limit allows 1200; otherwise the test is
    // skipped.
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
        }
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    Pipe pipe;
    // Gives the lowest free descriptor from 1100 up, past the 1024 that an fd_set holds. It shares
    // the pipe, so a poke makes it readable too.
    const int high = ::fcntl(pipe.fds[0], F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    Recorder recorder;
    {
        CProxyEventDriver driver(tickOf(recorder));
        ASSERT_EQ(driver.getReactor()->registFd(high, handlerOf(recorder)), 0);
        pipe.poke();
        EXPECT_TRUE(waitUntil([&] { return recorder.handlerFd.load() == high; }));
    }
    ::close(high);
}
