// The media toolkit logs what it finds wrong in damaged input; a fuzz target
// checks none of it, so neither the console nor the debugger gets a line.
#ifndef FUZZ_SVR_QUIET_LOG_H
#define FUZZ_SVR_QUIET_LOG_H

#include "streamsvr/svrlog.h"

// Once per process, whoever calls first.
inline void QuietSvrLog()
{
    static const bool quiet = Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false) >= 0 &&
                              Korvex::StreamSvr::CSvrLog::instance()->setDebuggerOutput(false) >= 0;
    (void)quiet;
}

#endif
