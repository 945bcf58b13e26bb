// A device on the "LAN" for the P2P client's information query: bound to a
// loopback broadcast address (127.255.255.255), it answers
// "KXGET /info/device/<id>" with its information. Test infrastructure only.
#ifndef P2PSIM_LAN_DEVICE_SIM_H
#define P2PSIM_LAN_DEVICE_SIM_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qzsim {

class LanDeviceSim {
public:
    LanDeviceSim(const std::string& deviceId, const std::string& info);
    ~LanDeviceSim();
    LanDeviceSim(const LanDeviceSim&) = delete;
    LanDeviceSim& operator=(const LanDeviceSim&) = delete;

    bool start(const std::string& address = "127.255.255.255", uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_port; }
    int queries() const { return m_queries.load(); }

private:
    void run();

    std::string m_id;
    std::string m_info;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_queries{0};
};

}  // namespace qzsim

#endif
