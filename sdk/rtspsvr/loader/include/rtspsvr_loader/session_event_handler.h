// Turns the sessions' reports (a client connects or goes away, a session
// changes state, a frame event) into events of the device's event manager,
// and passes frame events to the application's frame event callback.
#pragma once

#include <atomic>
#include <mutex>

#include "infra/function.h"

namespace Korvex {
namespace StreamApp {

class CSessionEventHandler {
public:
    // (kind, frame information, reserved).
    typedef Ravud::TFunction<void, int, void*, void*> FrameEventProc;
    enum { kEventConnect = 1, kEventDisconnect = 2, kEventState = 3, kEventFrame = 4 };

    // Events 1 to 3 carry a session record (RtspSessionInfo), event 4 the
    // frame information; other events do nothing. The session's thread.
    void handleEvent(int event, void* data);

    // The frame event switch (bit 1 of the option's flags), the second flag
    // (bit 0) and the callback; any thread.
    void setFlags(bool frameEvent, bool second);
    void setFrameEventProc(const FrameEventProc& proc);
    bool frameEventEnabled() const { return m_frameEvent.load(); }
    bool secondFlag() const { return m_second.load(); }
    FrameEventProc frameEventProc();

private:
    std::atomic<bool> m_frameEvent{false};
    std::atomic<bool> m_second{false};
    std::mutex m_procLock;
    FrameEventProc m_proc;
};

}  // namespace StreamApp
}  // namespace Korvex
