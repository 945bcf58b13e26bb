/*
 * Creates server sessions with a non-throwing new, so a failed allocation yields null, and reports
 * the count kept by the session base class.
 */
#include "rtspsvr_tcp/tcp_session_factory.h"

#include <new>

#include "rtspsvr_tcp/rtsp_svr_session.h"

namespace Korvex {
namespace StreamApp {

IServerSession* CRtspSvrSessionFactory::createSession(IRtspSessionManager& manager) {
    return new (std::nothrow) CRtspSvrSession(&manager);
}

int CRtspSvrSessionFactory::sessionCount() { return CSvrSessionBase::session_count(); }

}  // namespace StreamApp
}  // namespace Korvex
