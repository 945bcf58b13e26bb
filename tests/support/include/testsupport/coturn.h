// coturn's turnserver as a STUN peer on 127.0.0.1: its own configuration in
// a temporary folder, a free port, no daemon; stopped by the test through
// its process id (ChildProcess).
#ifndef TESTSUPPORT_COTURN_H
#define TESTSUPPORT_COTURN_H

#include <fstream>
#include <string>

#include "testsupport/coturn_config.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace testsupport {

class CoturnServer {
public:
    ~CoturnServer() { stop(); }

    // See coturnConfig. false when turnserver is missing or never answers.
    bool start(bool xorOnly)
    {
        if (!haveProgram("turnserver") || !m_dir.make("qz_coturn")) {
            return false;
        }
        m_port = freeUdpPort();
        const std::string conf = (m_dir.path() / "turnserver.conf").string();
        std::ofstream(conf) << coturnConfig(m_dir.path().string(), m_port, xorOnly);
        if (!m_process.start({"turnserver", "-c", conf}, ChildProcess::kStdout)) {
            return false;
        }
        return waitUntil([&] { return stunServerAnswers(m_port, 50); });
    }
    int port() const { return m_port; }
    void stop() { m_process.stop(); }

private:
    TempDir m_dir;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace testsupport

#endif
