/*
 * Fallback bodies for the TLS server interface: a component that leaves one out refuses that
 * request, with errNotSupported as the last error.
 */
#include "devicecomponents/ssl_svr.h"

#include "infra/error.h"

namespace Korvex {
namespace Manager {

int ISslSvr::start(const int32_t*, const char*, uint16_t)
{
    Ravud::setLastError(Component::errNotSupported);
    return -1;
}

bool ISslSvr::setConfig(const void*)
{
    Ravud::setLastError(Component::errNotSupported);
    return false;
}

void ISslSvr::stop(bool)
{
    // Nothing is returned, so only the last error tells the caller that stopping is not supported.
    Ravud::setLastError(Component::errNotSupported);
}

int ISslSvr::addNewConnect(int, const char*, int)
{
    Ravud::setLastError(Component::errNotSupported);
    return -1;
}

int ISslSvr::addNewConnect(const std::shared_ptr<VarEdovuradi::CSockTlsStream>&, const char*, int)
{
    Ravud::setLastError(Component::errNotSupported);
    return -1;
}

}  // namespace Manager
}  // namespace Korvex
