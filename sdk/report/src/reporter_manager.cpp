/*
 * Weak definitions of the reporter: init starts nothing, and getStreamMode logs an error and
 * returns false, leaving *mode untouched. Being weak, each yields at link time to an ordinary
 * definition of the same member.
 */
#include "report/reporter_manager.h"

#include "sdklog/sdk_log.h"

#define QZ_WEAK __attribute__((weak))

namespace Korvex {
namespace QZCommon {

QZ_WEAK CReporterManager::CReporterManager() {}
QZ_WEAK CReporterManager::~CReporterManager() {}

QZ_WEAK CReporterManager* CReporterManager::instance()
{
    static CReporterManager manager;
    return &manager;
}

QZ_WEAK void CReporterManager::init(const std::string&, uint16_t, bool, int) {}

QZ_WEAK bool CReporterManager::getStreamMode(const std::string&, int, int, int*)
{
    log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_ERROR, "ReporterComponent",
              "m_p2pInfoReporter is a null pointer!\r\n");
    return false;
}

}  // namespace QZCommon
}  // namespace Korvex
