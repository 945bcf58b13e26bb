// The sessions the RTSP server starts: plain TCP clients and clients that
// tunnel RTSP through HTTP.
#pragma once

#include <memory>

#include "rtspsvr_tcp/tcp_session_factory.h"

namespace Korvex {
namespace StreamApp {

class CRtspTunnelSessionFactory : public CRtspSvrSessionFactory {
public:
    std::unique_ptr<IRtspOverHttpManager> createHttpManager() override;
};

}  // namespace StreamApp
}  // namespace Korvex
