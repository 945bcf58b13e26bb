// The tick thread of one STUN client or ICE agent.
#ifndef P2P_REACTOR_NAT_EVENT_DRIVER_H
#define P2P_REACTOR_NAT_EVENT_DRIVER_H

#include <cstdint>
#include <list>
#include <memory>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread.h"

namespace Korvex {
namespace Nyx {

// Calls its tick callbacks every 10 ms with the monotonic time in
// milliseconds until each asks to stop (returns false). The callbacks run on
// the driver's thread, "Nat Event Driver", with the driver's lock held.
//
// Owners hold it through the shared pointer create() gives. The owner may be
// destroyed from inside one of the driver's own callbacks (a result handler
// that drops its component): detach() and the last release are then safe on
// the driver's thread; the thread ends after the callback returns and is
// joined from another thread later.
class CNATEventDriver : private Ravud::CThread {
public:
    typedef Ravud::TFunction1<bool, uint64_t> TickProc;

    static std::shared_ptr<CNATEventDriver> create();

    // Appends a callback; any thread (waits for the current pass to end).
    void attach(const TickProc& proc);
    // Removes every callback equal to proc; at once also from inside a pass.
    void detach(const TickProc& proc);
    // Starts the thread when it is not running. false when it cannot start.
    bool start();
    // Stops the thread and waits for it, unless called from the thread
    // itself, which only asks it to stop.
    void stop();
    // Callbacks still attached.
    int count();
    // true on the driver's own thread.
    bool onDriverThread() const;

    // Joins and frees drivers whose last owner let go on their own thread.
    // Called by create(); tests call it to check nothing stays behind.
    static int reapOrphans();

private:
    struct Entry {
        TickProc proc;
        bool live;
    };

    CNATEventDriver();
    ~CNATEventDriver() override;
    void threadProc() override;
    static void release(CNATEventDriver* driver);

    Ravud::CMutex m_lock;
    std::list<Entry> m_entries;
    bool m_running = false;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
