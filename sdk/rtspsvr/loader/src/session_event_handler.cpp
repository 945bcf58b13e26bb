/*
 * Turns events of RTSP sessions into calls to a frame callback or into JSON notifications sent
 * through the event manager. Frame events take the short way: their data goes untouched to the
 * stored callback and the manager is not involved. Session events read the data as an
 * RtspSessionInfo and build one JSON object whose fields depend on the event. The callback is
 * guarded by a mutex and the frame switch is loaded atomically, so both can be set while events
 * arrive.
 */
#include "rtspsvr_loader/session_event_handler.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "component/component.h"
#include "loader_log.h"
#include "rtspsvr_loader/event_manager.h"
#include "rtspsvr_names/server_names.h"
#include "rtspsvr_svrconfig/session_info.h"
#include "streamsvr/debugfilter.h"

namespace Korvex {
namespace StreamApp {

namespace {

// A text field of the record, never read past its array.
std::string field(const char* text, size_t size)
{
    return std::string(text, ::strnlen(text, size));
}

}  // namespace

void CSessionEventHandler::setFlags(bool frameEvent, bool second)
{
    m_frameEvent = frameEvent;
    m_second = second;
}

void CSessionEventHandler::setFrameEventProc(const FrameEventProc& proc)
{
    std::lock_guard<std::mutex> guard(m_procLock);
    m_proc = proc;
}

// Returns a copy taken under the lock, so handleEvent calls it with the lock released. A callback
// that calls setFrameEventProc would otherwise lock the same mutex twice.
CSessionEventHandler::FrameEventProc CSessionEventHandler::frameEventProc()
{
    std::lock_guard<std::mutex> guard(m_procLock);
    return m_proc;
}

void CSessionEventHandler::handleEvent(int event, void* data)
{
    if (event == kEventFrame) {
        const FrameEventProc proc = frameEventProc();
        if (m_frameEvent.load() && !proc.empty()) {
            proc(2, data, nullptr);
        }
        return;
    }
    // Every value from kEventConnect to kEventState counts as a session event. The null test comes
    // after the frame branch, so frame events may carry null data.
    if (event < kEventConnect || event > kEventState || data == nullptr) {
        return;
    }
    const RtspSessionInfo& info = *static_cast<const RtspSessionInfo*>(data);
    LOADER_LOG(this, LOADER_INFO, "notify Event:%d start \n", event);
    Component::TComPtr<IEventManager> manager = Component::getComponentInstance<IEventManager>();
    if (!manager) {
        LOADER_LOG(this, LOADER_ERR, "get event manager failed\n");
        return;
    }
    Json::Value object(Json::objectValue);
    object["Device"] = field(info.clientAddr, sizeof(info.clientAddr));
    object["UserAgent"] = field(info.userAgent, sizeof(info.userAgent));
    if (event != kEventState) {
        const char* streamType = streamTypeName(info.subtype);
        // An unknown subtype drops the whole notification, but only here: state events don't look
        // at the subtype.
        if (streamType == nullptr) {
            LOADER_LOG(this, LOADER_ERR, "Unrecongenized StreamType %d \n", info.subtype);
            return;
        }
        object["StreamType"] = streamType;
        // The connect event goes out under this name too; the third argument is 1 when state is 2,
        // otherwise 0.
        manager->notify("RtspSessionDisconnect", info.channel, info.state == 2 ? 1 : 0, nullptr, object);
        LOADER_LOG(this, LOADER_DEBUG, "notify Event:%d, chn:%d end \n", event, info.channel);
        return;
    }
    char sessionId[128];
    // The session pointer, printed as a signed decimal, serves as the id.
    std::snprintf(sessionId, sizeof(sessionId), "%ld", static_cast<long>(reinterpret_cast<intptr_t>(info.session)));
    object["Url"] = field(info.url, sizeof(info.url));
    object["SessionId"] = sessionId;
    object["UrlType"] = field(info.streamKind, sizeof(info.streamKind));
    object["State"] = field(info.method, sizeof(info.method));
    if (StreamSvr::debugFilterSelects(__FILE__, "Korvex::StreamApp::CSessionEventHandler::handleEvent")) {
        LOADER_LOG(this, LOADER_INFO, "RtspSessionState: %s \n", object.toStyledString().c_str());
    }
    manager->notify("RtspSessionState", info.channel, 4, nullptr, object);
    LOADER_LOG(this, LOADER_INFO, "notify Event:%d, chn:%d end \n", 3, info.channel);
}

}  // namespace StreamApp
}  // namespace Korvex
