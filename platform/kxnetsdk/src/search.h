// The datagram side: device search and account set-up requests, sent to
// one configured address (never a broadcast group).
#ifndef KXNETSDK_SEARCH_H
#define KXNETSDK_SEARCH_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kxnetsdk/kxnet_protocol.h"
#include "kxnetsdk/kxnetsdk.h"

namespace KxNet {

// Probes ip:port now and then and reports every answer through onFound on
// its own thread until stop().
class CSearch {
public:
    static std::unique_ptr<CSearch> start(const std::string& ip, int port, fSearchDevicesCB onFound, void* user);
    ~CSearch();
    // Waits for the thread (unless called on it): no callback afterwards.
    void stop();

private:
    CSearch(int fd, int wake) : m_fd(fd), m_wake(wake) {}
    void run(std::string ip, int port, fSearchDevicesCB onFound, void* user);

    const int m_fd;
    const int m_wake;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// One request and its reply over a datagram socket, resent every half second
// until waitMs has passed: the reply's result, or kErrTimeout / kErrNetwork.
int udpRequest(const std::string& ip, int port, uint16_t type, const CFieldWriter& fields, int waitMs);

}  // namespace KxNet

#endif
