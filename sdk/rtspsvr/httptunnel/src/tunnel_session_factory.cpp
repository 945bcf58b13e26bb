/*
 * Creates the tunnel manager behind its interface; the caller owns the handle, while the manager
 * inside ends itself.
 */
#include "rtspsvr_httptunnel/tunnel_session_factory.h"

#include "rtspsvr_httptunnel/rtsp_over_http_session_manager.h"

namespace Korvex {
namespace StreamApp {

std::unique_ptr<IRtspOverHttpManager> CRtspTunnelSessionFactory::createHttpManager() {
    return std::unique_ptr<IRtspOverHttpManager>(new CRtspOverHttpManagerHandle);
}

}  // namespace StreamApp
}  // namespace Korvex
