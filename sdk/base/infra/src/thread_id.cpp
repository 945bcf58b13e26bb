#include "infra/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Korvex {
namespace Ravud {

int getCurrentThreadId()
{
    // Locks and log lines ask for it on hot paths: one system call per thread.
    static thread_local int id = static_cast<int>(::syscall(SYS_gettid));
    return id;
}

}  // namespace Ravud
}  // namespace Korvex
