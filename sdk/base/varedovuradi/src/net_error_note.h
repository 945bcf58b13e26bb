// How the socket layer reports a failure (see varedovuradi/net_errors.h).
#pragma once

#include "varedovuradi/net_errors.h"

namespace Korvex {
namespace VarEdovuradi {

// Stores code as the last error and err as its detail and as errno; -1.
int noteNetError(NetError code, int err);
// A failed host-name lookup: errNetAddressLookup with getaddrinfo's code as
// the detail; errno is left alone.
void noteNetLookupError(int gaiCode);

}  // namespace VarEdovuradi
}  // namespace Korvex
