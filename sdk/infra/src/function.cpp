/*
 * Out-of-line helpers for infra/function.h and infra/signal.h: one reports a call through an
 * invalid function kind on stdout, the other keeps a call-frame pointer per thread.
 */
#include "infra/function.h"

#include <cstdio>

#include "infra/signal.h"

namespace Korvex {
namespace Ravud {
namespace detail {

void printInvalidFunction(unsigned int kind, const char* typeName)
{
    std::printf("FUNCTION_FUNCTION::operator() invalid function type : %u, typeid : %s\n", kind,
                typeName);
}

// Returned by reference so that callers can replace the calling thread's pointer, which starts as
// null.
SignalCallFrame*& signalCallTop()
{
    static thread_local SignalCallFrame* top = nullptr;
    return top;
}

}  // namespace detail
}  // namespace Ravud
}  // namespace Korvex
