#ifndef INFRA_SEMAPHORE_H
#define INFRA_SEMAPHORE_H

namespace Korvex {
namespace Ravud {

struct SemaphoreInternal;

// Counting semaphore with a maximum count of 0x7fffffff. Timed waits run on
// the monotonic clock, so changing the wall clock does not stretch them.
// Any thread. Not copyable.
class CSemaphore {
public:
    enum { kMaxCount = 0x7fffffff };

    // A negative initial count is taken as 0.
    explicit CSemaphore(int initialCount = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Waits without limit; 0 when a count was taken, -1 otherwise.
    int pend();
    // Waits at most ms milliseconds; 0 when a count was taken, -1 on time-out.
    // 0 ms behaves like tryPend.
    [[nodiscard]] int pend(unsigned int ms);
    // Takes a count only when one is there; 0 when taken, -1 otherwise.
    [[nodiscard]] int tryPend();
    // Adds one count; -1 when the count is already at its maximum.
    int post();

private:
    SemaphoreInternal* m_internal;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
