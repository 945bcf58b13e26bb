#include "login/client_interface.h"

#define QZ_WEAK __attribute__((weak))

namespace Korvex {
namespace QZCommon {

QZ_WEAK ClientInterface::ClientInterface(const std::string& host, int port, int https)
    : m_host(host), m_port(port), m_https(https)
{
}

// No upgrade service client yet: every upgrade fails.
QZ_WEAK bool ClientInterface::upgradeDevice(const char*, const char*, const char*, char*, int*)
{
    return false;
}

}  // namespace QZCommon
}  // namespace Korvex
