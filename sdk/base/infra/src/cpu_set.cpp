/*
 * Counts the processors the process may use and ties the calling thread to one of them. The mask
 * saved by pinThreadWithinMask is what restoreThreadMask later takes to undo the pinning.
 */
#include "infra/cpu_set.h"

#include <pthread.h>
#include <unistd.h>

namespace Korvex {
namespace Ravud {

int allowedProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    // Used when the affinity mask cannot be read; the result is at least 1 in any case.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

bool pinThreadWithinMask(uint32_t n, cpu_set_t* saved)
{
    CPU_ZERO(saved);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof(*saved), saved) != 0) {
        return false;
    }
    const int count = CPU_COUNT(saved);
    if (count <= 0) {
        return false;
    }
    // n wraps around the allowed processors: with 2, 5 and 7 allowed, n = 4 gives 4 % 3 = 1, so
    // processor 2 is passed over and 5 is taken.
    int wanted = static_cast<int>(n % static_cast<uint32_t>(count));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, saved)) {
            continue;
        }
        if (wanted-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) == 0;
        }
    }
    return false;
}

void restoreThreadMask(const cpu_set_t& saved)
{
    // Best effort: a mask the thread had a moment ago is accepted.
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof(saved), &saved);
}

}  // namespace Ravud
}  // namespace Korvex
