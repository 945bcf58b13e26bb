/*
 * Gives the process one shared reporter, created by the first init and used by the two request
 * methods. One mutex guards the pointer to it, and requests run outside that lock. Before init the
 * requests log an error and return false.
 */
#include "report/reporter_manager.h"

#include <mutex>

#include "report/p2p_info_reporter.h"
#include "sdklog/sdk_log.h"

// Weak, so that a test's recording stand-in replaces the manager whole.
#define QZ_WEAK __attribute__((weak))
#define REPORT_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "ReporterComponent", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

namespace {
std::mutex& managerLock()
{
    static std::mutex lock;
    return lock;
}
}  // namespace

QZ_WEAK CReporterManager::CReporterManager() {}

// The instance is a static object, so this runs at process exit; no request may still be using the
// reporter then.
QZ_WEAK CReporterManager::~CReporterManager()
{
    delete m_p2pInfoReporter;
}

QZ_WEAK CReporterManager* CReporterManager::instance()
{
    static CReporterManager manager;
    return &manager;
}

QZ_WEAK void CReporterManager::init(const std::string& server, uint16_t port, bool https, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(managerLock());
    // The first server wins; later calls change nothing, so a reporter in use is not swapped or
    // freed.
    if (m_p2pInfoReporter != nullptr) return;
    m_p2pInfoReporter = new CP2pInfoReporter();
    // Still under the lock, so no other thread can pick up the reporter before its server is set.
    m_p2pInfoReporter->setServer(server, port, https, timeoutMs);
}

QZ_WEAK bool CReporterManager::getStreamMode(const std::string& deviceId, int channelId, int streamId, int* mode)
{
    CP2pInfoReporter* reporter;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        // Only the pointer is copied under the lock. The request may wait on the network, and
        // holding the lock would stall other callers for that long.
        reporter = m_p2pInfoReporter;
    }
    if (reporter == nullptr) {
        REPORT_LOG(SDK_LOG_ERROR, "m_p2pInfoReporter is a null pointer!\r\n");
        return false;
    }
    // The reporter's 0 for success becomes true; its error code is not passed on.
    return reporter->getStreamMode(deviceId, channelId, streamId, mode) == 0;
}

QZ_WEAK bool CReporterManager::reportP2PTraversalInfo(const std::string& deviceId, const std::string& dIp,
                                                      uint16_t dPort, const std::string& cIp, uint16_t cPort,
                                                      int result, int type)
{
    CP2pInfoReporter* reporter;
    {
        std::lock_guard<std::mutex> lock(managerLock());
        reporter = m_p2pInfoReporter;
    }
    if (reporter == nullptr) {
        REPORT_LOG(SDK_LOG_ERROR, "m_p2pInfoReporter is a null pointer!\r\n");
        return false;
    }
    return reporter->reportP2PTraversalInfo(deviceId, dIp, dPort, cIp, cPort, result, type) == 0;
}

}  // namespace QZCommon
}  // namespace Korvex
