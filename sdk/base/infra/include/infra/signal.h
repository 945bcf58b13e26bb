#ifndef INFRA_SIGNAL_H
#define INFRA_SIGNAL_H

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread_id.h"

// Some GUI toolkits define 'emit' as a macro; keep it out of this header.
#pragma push_macro("emit")
#undef emit

namespace Korvex {
namespace Ravud {

namespace detail {
// One call of a callback list in progress on the calling thread.
struct SignalCallFrame {
    const void* signal;
    int entry;
    SignalCallFrame* previous;
};
// Innermost call in progress on the calling thread (thread-local).
SignalCallFrame*& signalCallTop();
}  // namespace detail

template <class Proc>
class TSignal;

// A fixed-capacity list of bound callbacks of one type, called in slot order.
// Callbacks run without the list's lock, so they may attach or detach on the
// same list. Any thread. Not copyable.
template <class R, class... A>
class TSignal<TFunction<R, A...>> {
public:
    typedef TFunction<R, A...> Proc;
    enum { kDefaultCapacity = 256 };
    enum Position { positionFirstFree = 0, positionLast = 1, positionFirst = 2 };
    enum Result { errNotAttached = -1, errAttached = -2, errFull = -3, errEmpty = -4, errWildcard = -5 };

    explicit TSignal(int capacity = kDefaultCapacity)
        : m_capacity(capacity > 0 ? capacity : 0), m_entries(m_capacity), m_slots(m_capacity, -1)
    {
    }
    TSignal(const TSignal&) = delete;
    TSignal& operator=(const TSignal&) = delete;

    // position 0: first free slot; 1: the last slot (later slots move toward
    // the front); 2: the first slot (earlier slots move toward the back).
    // Returns the new count, or errEmpty, errWildcard, errAttached, errFull
    // (also for any other position).
    int attach(const Proc& proc, int position = positionFirstFree)
    {
        if (proc.empty()) {
            return errEmpty;
        }
        if (proc.kind() == Proc::kindWildcard) {
            return errWildcard;
        }
        CGuard guard(m_lock);
        if (findSlot(proc, 0) >= 0) {
            return errAttached;
        }
        if (m_count >= m_capacity || position < positionFirstFree || position > positionFirst) {
            return errFull;
        }
        const int entry = freeEntry();
        m_entries[entry].proc = proc;
        m_entries[entry].attached = true;
        m_entries[entry].lastMicros = 0;
        if (position == positionFirstFree) {
            m_slots[firstFreeSlot()] = entry;
        } else if (position == positionLast) {
            for (int i = lastFreeSlot(); i + 1 < m_capacity; ++i) {
                m_slots[i] = m_slots[i + 1];
            }
            m_slots[m_capacity - 1] = entry;
        } else {
            for (int i = firstFreeSlot(); i > 0; --i) {
                m_slots[i] = m_slots[i - 1];
            }
            m_slots[0] = entry;
        }
        return ++m_count;
    }

    // Detaches the equal callback (every match for the wildcard kind). With
    // wait, returns only after calls of it running on other threads have
    // returned; calls on the calling thread itself are not waited for.
    // Returns the new count, errEmpty, or errNotAttached.
    int detach(const Proc& proc, bool wait = true)
    {
        if (proc.empty()) {
            return errEmpty;
        }
        CGuard guard(m_lock);
        bool detached = false;
        for (int slot = findSlot(proc, 0); slot >= 0; slot = findSlot(proc, slot + 1)) {
            const int entry = m_slots[slot];
            // Freed first, so no new call of it starts while we wait.
            m_slots[slot] = -1;
            m_entries[entry].attached = false;
            --m_count;
            detached = true;
            if (wait) {
                while (m_entries[entry].running > ownCalls(entry)) {
                    m_lock.leave();
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    m_lock.enter();
                }
            }
            if (proc.kind() != Proc::kindWildcard) {
                break;
            }
        }
        return detached ? m_count : static_cast<int>(errNotAttached);
    }

    bool isAttached(const Proc& proc) const
    {
        CGuard guard(m_lock);
        return findSlot(proc, 0) >= 0;
    }

    // Calls every attached callback in slot order with the arguments, and
    // times each call.
    void emit(A... args)
    {
        CGuard guard(m_lock);
        m_emittingThread = getCurrentThreadId();
        for (int slot = 0; slot < m_capacity; ++slot) {
            const int entry = m_slots[slot];
            if (entry < 0) {
                continue;
            }
            const Proc proc = m_entries[entry].proc;
            ++m_entries[entry].running;
            detail::SignalCallFrame frame{this, entry, detail::signalCallTop()};
            detail::signalCallTop() = &frame;
            m_lock.leave();
            const uint64_t begin = Clock::monotonicMicros();
            proc(args...);
            const uint64_t spent = Clock::monotonicMicros() - begin;
            m_lock.enter();
            detail::signalCallTop() = frame.previous;
            --m_entries[entry].running;
            // Not when the entry went to another callback meanwhile.
            if (m_entries[entry].attached && m_entries[entry].proc == proc) {
                m_entries[entry].lastMicros = spent;
            }
        }
    }
    void operator()(A... args) { emit(args...); }

    int count() const
    {
        CGuard guard(m_lock);
        return m_count;
    }

    // An attached callback and how long its last call took.
    struct CallTime {
        Proc proc;
        uint64_t micros;  // 0 before its first call
    };
    // Every attached callback, in slot order (for the owners' status prints).
    std::vector<CallTime> callTimes() const
    {
        CGuard guard(m_lock);
        std::vector<CallTime> out;
        for (int slot = 0; slot < m_capacity; ++slot) {
            if (m_slots[slot] >= 0) {
                const Entry& e = m_entries[m_slots[slot]];
                out.push_back(CallTime{e.proc, e.lastMicros});
            }
        }
        return out;
    }
    int capacity() const { return m_capacity; }
    // Thread that called the list last, -1 before the first call.
    int emittingThread() const
    {
        CGuard guard(m_lock);
        return m_emittingThread;
    }

private:
    struct Entry {
        Proc proc;
        bool attached = false;
        int running = 0;
        uint64_t lastMicros = 0;
    };

    int findSlot(const Proc& proc, int from) const
    {
        for (int i = from; i < m_capacity; ++i) {
            if (m_slots[i] >= 0 && m_entries[m_slots[i]].proc == proc) {
                return i;
            }
        }
        return -1;
    }
    int firstFreeSlot() const
    {
        for (int i = 0; i < m_capacity; ++i) {
            if (m_slots[i] < 0) {
                return i;
            }
        }
        return -1;
    }
    int lastFreeSlot() const
    {
        for (int i = m_capacity - 1; i >= 0; --i) {
            if (m_slots[i] < 0) {
                return i;
            }
        }
        return -1;
    }
    // A detached entry may still be running; prefer one that is idle.
    int freeEntry() const
    {
        int fallback = -1;
        for (int i = 0; i < m_capacity; ++i) {
            if (!m_entries[i].attached) {
                if (m_entries[i].running == 0) {
                    return i;
                }
                fallback = i;
            }
        }
        return fallback;
    }
    int ownCalls(int entry) const
    {
        int calls = 0;
        for (const detail::SignalCallFrame* f = detail::signalCallTop(); f != nullptr; f = f->previous) {
            if (f->signal == this && f->entry == entry) {
                ++calls;
            }
        }
        return calls;
    }

    const int m_capacity;
    std::vector<Entry> m_entries;
    std::vector<int> m_slots;  // entry index per slot, -1 when free
    int m_count = 0;
    int m_emittingThread = -1;
    mutable CMutex m_lock;
};

}  // namespace Ravud
}  // namespace Korvex

#pragma pop_macro("emit")

#endif
