// Captures every line of the tunnel's log, trace lines included.
#ifndef P2P_TUNNEL_TESTS_TUNNEL_LOG_H
#define P2P_TUNNEL_TESTS_TUNNEL_LOG_H

#include "infra/print_log.h"
#include "testsupport/log_capture.h"

namespace tunneltest {

class TunnelLog : public testsupport::LogCapture {
public:
    TunnelLog() : m_saved(Korvex::Ravud::getPrintLogLevel())
    {
        Korvex::Ravud::setPrintLogLevel(Korvex::Ravud::logLevelDebug);
    }
    ~TunnelLog() { Korvex::Ravud::setPrintLogLevel(m_saved); }

private:
    int m_saved;
};

}  // namespace tunneltest

#endif
