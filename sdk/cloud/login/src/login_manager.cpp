#include "login/login_manager.h"

#include "sdklog/sdk_log.h"

#define LOGIN_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "LoginManager", __VA_ARGS__)
#define QZ_WEAK __attribute__((weak))

namespace Korvex {
namespace QZCommon {

QZ_WEAK CLoginManager::CLoginManager() {}
QZ_WEAK CLoginManager::~CLoginManager() {}

QZ_WEAK CLoginManager* CLoginManager::instance()
{
    static CLoginManager manager;
    return &manager;
}

QZ_WEAK bool CLoginManager::init(const std::string&, uint16_t, const std::string&, const std::string&)
{
    LOGIN_LOG(SDK_LOG_ERROR, "device login is not available in this build\r\n");
    return false;
}

QZ_WEAK bool CLoginManager::unInit()
{
    LOGIN_LOG(SDK_LOG_ERROR, "has been unInit before \r\n");
    return false;
}

QZ_WEAK bool CLoginManager::addDevices(const std::string&)
{
    return false;
}

QZ_WEAK uint16_t CLoginManager::getP2PPort(const std::string&, int)
{
    LOGIN_LOG(SDK_LOG_ERROR, "please init before getP2PPort !!!\r\n");
    return 0;
}

QZ_WEAK uint16_t CLoginManager::getP2PPort(const std::string&, int, int)
{
    LOGIN_LOG(SDK_LOG_ERROR, "please init before getP2PPort !!!\r\n");
    return 0;
}

QZ_WEAK int CLoginManager::getNetSDKHandler(const std::string&, int)
{
    LOGIN_LOG(SDK_LOG_ERROR, "please init before getNetSDKHandler !!!\r\n");
    return 0;
}

QZ_WEAK int16_t CLoginManager::getErrNo(const std::string&, std::string&)
{
    LOGIN_LOG(SDK_LOG_ERROR, "please init before getErrNo !!!\r\n");
    return -1;
}

}  // namespace QZCommon
}  // namespace Korvex
