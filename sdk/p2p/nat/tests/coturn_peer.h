// coturn's turnserver as a STUN peer on 127.0.0.1: its own configuration in
// a temporary folder, a free port, no daemon; stopped by the test (by its
// process id, through ChildProcess).
#ifndef P2P_NAT_TESTS_COTURN_PEER_H
#define P2P_NAT_TESTS_COTURN_PEER_H

#include <fstream>
#include <string>
#include <vector>

#include "p2p_nat/stun_msg.h"
#include "stun_test_util.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

class CoturnServer {
public:
    // xorOnly: answers carry XOR-MAPPED-ADDRESS alone.
    bool start(bool xorOnly)
    {
        if (!m_dir.make("qz_coturn")) {
            return false;
        }
        {
            LoopbackUdp probe;
            m_port = probe.port();
        }
        const std::string conf = (m_dir.path() / "turnserver.conf").string();
        std::ofstream out(conf);
        out << "listening-ip=127.0.0.1\n"
            << "relay-ip=127.0.0.1\n"
            << "listening-port=" << m_port << "\n"
            << "stun-only\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-rfc5780\n"
            << "relay-threads=1\n"
            << "log-file=stdout\nsimple-log\n"
            << "pidfile=" << (m_dir.path() / "turnserver.pid").string() << "\n"
            << "userdb=" << (m_dir.path() / "turndb").string() << "\n";
        if (xorOnly) {
            out << "no-stun-backward-compatibility\n";
        }
        out.close();
        if (!m_process.start({"turnserver", "-c", conf}, testsupport::ChildProcess::kStdout)) {
            return false;
        }
        // Up once it answers a Binding Request.
        return testsupport::waitUntil([&] { return answers(); });
    }
    int port() const { return m_port; }
    void stop() { m_process.stop(); }
    bool running() const { return m_process.running(); }

private:
    bool answers()
    {
        LoopbackUdp s;
        Korvex::Nyx::CStunMSG msg;
        msg.createMsg(Korvex::Nyx::stunBindingRequest);
        s.sendTo(gather(msg), loopbackAddress(m_port));
        sockaddr_in from{};
        return !s.receive(&from, 50).empty();
    }

    testsupport::TempDir m_dir;
    testsupport::ChildProcess m_process;
    int m_port = 0;
};

#endif
