// Queue of reports that arise on tunnel and device-library callback threads:
// traversal reports go to the report server, disconnect reports to the
// engine's login listener, one at a time from the queue's own thread.
#ifndef LOGIN_P2P_TRAVERSAL_REPORT_H
#define LOGIN_P2P_TRAVERSAL_REPORT_H

#include <cstdint>
#include <deque>
#include <string>

#include "infra/mutex.h"
#include "infra/semaphore.h"
#include "infra/thread.h"

namespace Korvex {
namespace QZCommon {

class CDeviceConnect;

struct ReportInfo {
    std::string deviceId;
    std::string dIp;
    int32_t dPort = 0;
    std::string cIp;
    int32_t cPort = 0;
    int32_t result = 1;
    int32_t type = 0;        // 99 traversal, 1 disconnect; not sent
    int32_t reportType = 2;  // 0 traversal, 1 disconnect
};

class CP2PTraversalReport : public Ravud::CThread {
public:
    enum { kMaxQueued = 500 };

    // Starts the queue's thread.
    explicit CP2PTraversalReport(CDeviceConnect* owner);
    // Drops what still waits and stops the thread at once.
    ~CP2PTraversalReport() override;

    // false (logged) when kMaxQueued reports wait.
    bool addReportInfo(const std::string& deviceId, const std::string& dIp, int dPort, const std::string& cIp,
                       int cPort, int result, int type);
    bool addNetSdkDisconnectInfo(const std::string& deviceId);

    void threadProc() override;

private:
    bool push(const ReportInfo& info);

    CDeviceConnect* m_owner;
    std::deque<ReportInfo> m_queue;
    Ravud::CMutex m_lock;
    Ravud::CSemaphore m_signal{0};
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
