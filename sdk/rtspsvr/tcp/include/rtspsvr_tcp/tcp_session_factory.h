// The sessions the RTSP server starts for plain TCP clients.
#pragma once

#include <memory>

#include "rtspsvr_server/server_session.h"

namespace Korvex {
namespace StreamApp {

class CRtspSvrSessionFactory : public IServerSessionFactory {
public:
    IServerSession* createSession(IRtspSessionManager& manager) override;
    // RTSP over HTTP is not served by this factory.
    std::unique_ptr<IRtspOverHttpManager> createHttpManager() override { return nullptr; }
    int sessionCount() override;
};

}  // namespace StreamApp
}  // namespace Korvex
