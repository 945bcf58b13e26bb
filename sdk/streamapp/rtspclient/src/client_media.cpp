#include "client_media.h"

#include <new>

namespace Korvex {
namespace StreamApp {

// Until the media session's receive side exists the engine negotiates
// without one: every operation succeeds and no frame arrives.
struct CClientMedia::Internal {
    EventProc events;
};

CClientMedia::CClientMedia(const EventProc& events) : m_internal(new Internal) { m_internal->events = events; }

CClientMedia::~CClientMedia() { delete m_internal; }

CClientMedia* CClientMedia::create(const EventProc& events) { return new (std::nothrow) CClientMedia(events); }

void CClientMedia::destroy() { delete this; }

int CClientMedia::setTransport(StreamSvr::CTransportChannel*) { return 0; }
int CClientMedia::setOption(int, int32_t) { return 0; }
int CClientMedia::setDataSource(int, const char*) { return 0; }
int CClientMedia::configMedia(const ClientMediaConfig&) { return 0; }
int CClientMedia::playAll() { return 0; }
void CClientMedia::stopAll() {}
int CClientMedia::attachFrameProc(int, const RtspFrameProc&) { return 0; }
int CClientMedia::detachFrameProc(int) { return 0; }
int CClientMedia::startStreaming() { return 0; }
int CClientMedia::setMediaAdapter(StreamSvr::IMediaAdapter*) { return 0; }

}  // namespace StreamApp
}  // namespace Korvex
