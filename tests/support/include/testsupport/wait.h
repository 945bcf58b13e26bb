// Waits on an observable state instead of sleeping for a fixed time.
#ifndef TESTSUPPORT_WAIT_H
#define TESTSUPPORT_WAIT_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// The default deadline: wide, because sanitizer builds on a loaded two-core
// machine are slow. A wait that reaches it means the state never came.
constexpr std::chrono::milliseconds kWaitLimit{60000};

// Polls pred (every millisecond) until it holds or limit has passed; true when
// it held. pred runs on the calling thread and is asked once more at the end.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = kWaitLimit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <class Pred>
bool waitUntil(Pred pred, int limitMs)
{
    return waitUntil(pred, std::chrono::milliseconds(limitMs));
}

// Sleeps for ms: only for a check that nothing happens meanwhile (a lock
// still held, a call still blocked). A slow machine can make such a check
// weaker, never make it fail.
inline void pauseFor(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The kernel id of the calling thread.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The fields of thread tid's /proc stat line after its name: the state
// first; "" when the thread is gone.
inline std::string threadStat(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}

// Whether thread tid of this process sleeps in the kernel (on a lock, a
// condition, input): with waitUntil, the state "the call has blocked".
inline bool threadSleeps(pid_t tid)
{
    const std::string s = threadStat(tid);
    return !s.empty() && (s[0] == 'S' || s[0] == 'D');
}

// Processor time thread tid has used, in milliseconds (10 ms steps): for a
// call that waits by spinning, "it has been waiting" is time it has spent.
inline long threadCpuMillis(pid_t tid)
{
    std::istringstream fields(threadStat(tid));
    std::string field;
    long ticks = 0;
    // State is field 3 of the line; utime and stime are 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::stol(field);
    }
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A count that threads raise and tests wait on, without polling. Any thread.
class Counter {
public:
    void add(int n = 1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += n;
        m_cv.notify_all();
    }
    int value() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // Waits until the count reaches at least n; false at the deadline.
    bool waitFor(int n, std::chrono::milliseconds limit = kWaitLimit) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_count >= n; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    int m_count = 0;
};

// Blocks the callers of wait() until open() (or the deadline, so a broken
// test cannot hang); counts its waiters. Any thread.
class Gate {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Returns false when the deadline passed with the gate still shut.
    bool wait(std::chrono::milliseconds limit = kWaitLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiters;
        m_cv.notify_all();
        return m_cv.wait_for(lock, limit, [this] { return m_open; });
    }
    // Waits until count callers have reached wait().
    bool waitForWaiters(int count, std::chrono::milliseconds limit = kWaitLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_waiters >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    int m_waiters = 0;
};

}  // namespace testsupport

#endif
