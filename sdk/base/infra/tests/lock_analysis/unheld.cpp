// Must fail under the lock analysis: guarded fields touched without their
// lock, a lock-requiring call without it, a lock left held.
#include "infra/mutex.h"
#include "infra/plain_mutex.h"

struct Counter {
    Korvex::Ravud::CPlainMutex lock;
    int value RAVUD_GUARDED_BY(lock) = 0;
    Korvex::Ravud::CMutex other;
    int more RAVUD_GUARDED_BY(other) = 0;

    void addLocked(int n) RAVUD_REQUIRES(lock) { value += n; }
};

int main()
{
    Counter c;
    c.value = 1;     // EXPECT: writing variable 'value' requires holding
    c.addLocked(1);  // EXPECT: calling function 'addLocked' requires holding
    c.lock.lock();   // EXPECT: still held at the end of function
    return c.more;   // EXPECT: reading variable 'more' requires holding
}
