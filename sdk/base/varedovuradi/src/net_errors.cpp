/*
 * Records a socket-layer failure as three values: the shared last-error code, a per-thread detail
 * number and, for system call failures, errno. Both recording functions register the message texts
 * first, so no separate set-up call has to come before the first failure.
 */
#include "varedovuradi/net_errors.h"

#include <cerrno>
#include <mutex>

#include "infra/error.h"
#include "net_error_note.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

// Holds an errno value or a getaddrinfo code, depending on which function below wrote last; a
// later success does not reset it.
thread_local int t_detail = 0;

}  // namespace

void registerNetErrors()
{
    static std::once_flag once;
    static const Ravud::ErrorText kTexts[] = {
        {errNetInvalidArgument, "Network error: invalid argument!"},
        {errNetAddressFamily, "Network error: address family not supported!"},
        {errNetSocketCreate, "Network error: creating socket failed!"},
        {errNetSocketOption, "Network error: socket option failed!"},
        {errNetBind, "Network error: bind failed!"},
        {errNetListen, "Network error: listen failed!"},
        {errNetAccept, "Network error: accept failed!"},
        {errNetConnect, "Network error: connect failed!"},
        {errNetSend, "Network error: send failed!"},
        {errNetReceive, "Network error: receive failed!"},
        {errNetClosed, "Network error: connection closed by peer!"},
        {errNetNoRemote, "Network error: no remote address!"},
        {errNetAddressLookup, "Network error: address lookup failed!"},
        {errNetMulticast, "Network error: multicast setting failed!"},
        {errNetHandleBusy, "Network error: socket already open!"},
        {errNetAddressQuery, "Network error: reading socket address failed!"},
        {errNetClose, "Network error: close failed!"},
        {errNetNoMemory, "Network error: out of memory!"},
    };
    Ravud::registerErrorTexts(once, kTexts);
}

int lastNetErrorDetail()
{
    return t_detail;
}

// The constant -1 lets a caller record and return the failure in one statement.
int noteNetError(NetError code, int err)
{
    registerNetErrors();
    t_detail = err;
    Ravud::setLastError(code);
    // Assigned last, so that nothing the calls above do to errno can replace the caller's value.
    errno = err;
    return -1;
}

void noteNetLookupError(int gaiCode)
{
    registerNetErrors();
    t_detail = gaiCode;
    Ravud::setLastError(errNetAddressLookup);
}

}  // namespace VarEdovuradi
}  // namespace Korvex
