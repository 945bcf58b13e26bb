#ifndef INFRA_CPU_SET_H
#define INFRA_CPU_SET_H

#include <sched.h>

#include <cstdint>

namespace Korvex {
namespace Ravud {

// Processors the calling thread may run on (what taskset or a container's
// cpuset allows); the online count when the mask cannot be read. Thread
// pools are sized from this, never from the machine's processor count.
int allowedProcessorCount();

// Narrows the calling thread to one processor of its own mask: the n-th,
// counting round the mask. The mask before is written to *saved for
// restoreThreadMask. false (and nothing changed) when the mask cannot be read
// or set.
bool pinThreadWithinMask(uint32_t n, cpu_set_t* saved);

// Puts back a mask pinThreadWithinMask saved.
void restoreThreadMask(const cpu_set_t& saved);

}  // namespace Ravud
}  // namespace Korvex

#endif
