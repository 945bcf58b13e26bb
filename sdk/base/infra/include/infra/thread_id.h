#ifndef INFRA_THREAD_ID_H
#define INFRA_THREAD_ID_H

namespace Korvex {
namespace Ravud {

// The calling thread's system thread id (cached per thread, no system call
// after the first). Any thread.
int getCurrentThreadId();

}  // namespace Ravud
}  // namespace Korvex

#endif
