// The readers log what they find wrong in damaged input; a fuzz target
// checks none of it, so the foundation's log keeps only fatal lines.
#ifndef FUZZ_SP_QUIET_LOG_H
#define FUZZ_SP_QUIET_LOG_H

#include "infra/print_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Korvex::Ravud::setPrintLogLevel(Korvex::Ravud::logLevelFatal);
    return 0;
}

#endif
