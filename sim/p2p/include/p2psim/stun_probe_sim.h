// The probe server of NAT probing: answers "/p2p/stun/probe" on several
// consecutive UDP ports of 127.0.0.1 with the address it saw the probe come
// from ("ip", "port") and the probe's "seq". A test can script the ports it
// reports, as a NAT in between would have changed them. Test and
// demonstration infrastructure only.
#ifndef P2PSIM_STUN_PROBE_SIM_H
#define P2PSIM_STUN_PROBE_SIM_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzsim {

class StunProbeSim {
public:
    StunProbeSim();
    ~StunProbeSim();
    StunProbeSim(const StunProbeSim&) = delete;
    StunProbeSim& operator=(const StunProbeSim&) = delete;

    // Binds count consecutive ports on address and starts answering.
    bool start(int count, const std::string& address = "127.0.0.1");
    void stop();
    uint16_t basePort() const { return m_basePort; }
    int count() const { return static_cast<int>(m_fds.size()); }

    // The port reported for a probe to basePort + index; unset: the port seen.
    void reportPort(int index, int port);
    // Probes to basePort + index are not answered.
    void silence(int index);
    // Probes received per port index.
    std::vector<int> received() const;

private:
    void run();

    std::vector<int> m_fds;
    int m_wake[2] = {-1, -1};
    uint16_t m_basePort = 0;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::map<int, int> m_reported;
    std::map<int, bool> m_silent;
    std::vector<int> m_received;
};

}  // namespace qzsim

#endif
