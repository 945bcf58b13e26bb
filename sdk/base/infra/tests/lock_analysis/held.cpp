// Compiles cleanly under the lock analysis: every guarded access holds the lock.
#include "infra/mutex.h"
#include "infra/plain_mutex.h"

struct Counter {
    Korvex::Ravud::CPlainMutex lock;
    int value RAVUD_GUARDED_BY(lock) = 0;
    Korvex::Ravud::CMutex other;
    int more RAVUD_GUARDED_BY(other) = 0;

    void addLocked(int n) RAVUD_REQUIRES(lock) { value += n; }
    void release() RAVUD_RELEASE(lock) { lock.unlock(); }
};

int main()
{
    Counter c;
    {
        Korvex::Ravud::CPlainGuard g(c.lock);
        c.addLocked(1);
    }
    c.lock.lock();
    c.value += 1;
    c.release();
    Korvex::Ravud::CGuard g(c.other);
    return c.more;
}
