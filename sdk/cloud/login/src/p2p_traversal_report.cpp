/*
 * Delivers two kinds of queued report from a worker thread: device disconnects and P2P traversal
 * results. The add methods fill a ReportInfo and hand it to push, which queues it under m_lock and
 * posts m_signal; threadProc wakes, takes one entry and delivers it. The worker calls into the
 * owner, so the owner must outlive this object.
 */
#include "login/p2p_traversal_report.h"

#include "login/device_connect.h"
#include "report/reporter_manager.h"
#include "sdklog/sdk_log.h"

#define REPORT_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "LoginManager", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

CP2PTraversalReport::CP2PTraversalReport(CDeviceConnect* owner)
    : CThread("CP2PTraversalReport Thread", 64, 0, 0), m_owner(owner)
{
    if (!CreateThread()) REPORT_LOG(SDK_LOG_ERROR, "CP2PTraversalReport thread did not start\r\n");
}

CP2PTraversalReport::~CP2PTraversalReport()
{
    {
        // Reports still waiting are dropped here, so shutdown doesn't have to deliver a backlog
        // first.
        Ravud::CGuard guard(m_lock);
        m_queue.clear();
    }
    cancelThread();
    // Wakes a worker blocked in pend. It must follow cancelThread: otherwise the worker could use
    // up this post while looping() still holds, then block again.
    m_signal.post();
    if (!isThreadOver()) DestroyThread();
}

bool CP2PTraversalReport::push(const ReportInfo& info)
{
    {
        // An entry the worker has already taken no longer counts towards the limit: with a limit
        // of 500, one report in delivery and 500 queued, the next is refused.
        Ravud::CGuard guard(m_lock);
        if (m_queue.size() < kMaxQueued) {
            m_queue.push_back(info);
            m_signal.post();
            return true;
        }
    }
    REPORT_LOG(SDK_LOG_ERROR, "m_reportInfoList has reached the max, can't push_back\n\r");
    return false;
}

bool CP2PTraversalReport::addReportInfo(const std::string& deviceId, const std::string& dIp, int dPort,
                                        const std::string& cIp, int cPort, int result, int type)
{
    ReportInfo info;
    info.deviceId = deviceId;
    info.dIp = dIp;
    info.dPort = dPort;
    info.cIp = cIp;
    info.cPort = cPort;
    info.result = result;
    info.type = type;
    info.reportType = 0;
    return push(info);
}

bool CP2PTraversalReport::addNetSdkDisconnectInfo(const std::string& deviceId)
{
    ReportInfo info;
    info.deviceId = deviceId;
    info.type = 1;
    info.reportType = 1;
    return push(info);
}

void CP2PTraversalReport::threadProc()
{
    while (looping()) {
        m_signal.pend();
        ReportInfo info;
        {
            Ravud::CGuard guard(m_lock);
            // The destructor's post arrives without an entry; continue leads back to the looping()
            // test.
            if (m_queue.empty()) continue;
            info = m_queue.front();
            m_queue.pop_front();
        }
        // The guard's scope has ended, so a slow listener or upload doesn't block push.
        if (info.reportType == 1) {
            m_owner->notifyDisconnect(info.deviceId);
        } else if (info.reportType == 0) {
            if (m_owner->getDeviceInfo(info.deviceId)) {
                REPORT_LOG(SDK_LOG_DEBUG, "reportP2P [%s]", info.deviceId.c_str());
                CReporterManager::instance()->reportP2PTraversalInfo(
                    info.deviceId, info.dIp, static_cast<uint16_t>(info.dPort), info.cIp,
                    static_cast<uint16_t>(info.cPort), info.result, 0);
            }
        } else {
            REPORT_LOG(SDK_LOG_ERROR, "unkonwn reportType!!!");
        }
    }
}

}  // namespace QZCommon
}  // namespace Korvex
