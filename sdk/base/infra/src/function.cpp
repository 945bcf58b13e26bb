#include "infra/function.h"

#include "infra/print_log.h"
#include "infra/signal.h"

namespace Korvex {
namespace Ravud {
namespace detail {

void printInvalidFunction(unsigned int kind, const char* typeName)
{
    // An uncallable print hook would come back here from the log.
    static thread_local bool reporting = false;
    if (reporting) {
        return;
    }
    reporting = true;
    logError("FUNCTION_FUNCTION::operator() invalid function type : %u, typeid : %s\n", kind, typeName);
    reporting = false;
}

SignalCallFrame*& signalCallTop()
{
    static thread_local SignalCallFrame* top = nullptr;
    return top;
}

}  // namespace detail
}  // namespace Ravud
}  // namespace Korvex
