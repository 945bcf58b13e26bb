// The frames one policy has accepted but not yet sent: normal frames
// (levels 1..10) and priority frames (audio) in two first-in-first-out lists,
// with frame and byte counts per level kept as they change, a byte capacity,
// and the drop primitives of the policy. No lock of its own: its owner's
// lock guards every call.
#ifndef NETAUTOADAPTOR_FRAME_QUEUE_H
#define NETAUTOADAPTOR_FRAME_QUEUE_H

#include <stdint.h>

#include <list>

#include "netautoadaptor/media_frame.h"
#include "netautoadaptor/shared_options.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CFrameQueue {
public:
    // capacity in bytes.
    CFrameQueue(const CSharedOptions& options, uint32_t capacity);
    ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    // Appends a frame of level 1..10 or -11; -1 for another level or while a
    // tail drop refuses it. The capacity is not checked here: reserve first.
    int pushFrame(const MediaFramePtr& frame);
    // The oldest priority frame, else the oldest normal one; -1 when empty.
    int popFrame(MediaFramePtr& frame);
    // The frame popFrame would take, left in place.
    int getFrame(MediaFramePtr& frame) const;
    // t minus the time stamp of the oldest normal frame; 0 without one.
    int64_t frameDelay(int64_t t) const;
    // Level 0: all frames; 1..10; -11: priority frames. 0 for other levels.
    uint32_t frameSize(int level) const;
    uint32_t dataLength(int level) const;
    // Capacity minus used bytes (negative after shrinking below the use).
    int64_t freeSize() const;
    uint32_t capacity() const { return m_capacity; }
    // Level 1..10: sets its bit, 0; otherwise -1.
    int setShieldLevel(int level);
    uint32_t shieldSet() const { return m_shieldSet; }
    // Drops every frame, the shield set and the tail drop.
    void clear();
    // Removes the newest normal frames above level L (every normal frame
    // for 0, the priority frames for -11); the number removed.
    int clearGTLevel(int level);
    // Removes the oldest group of pictures that level L starts; the number
    // removed.
    int clearGOP(int level);
    // Room for size bytes at level: 0 or more (frames cleared for a key
    // frame) when there is room, -1 when not.
    int reserveBufferSize(uint32_t size, int level);
    // Sets the capacity, dropping groups and then audio while the use is
    // above it; the new capacity.
    uint32_t adjustBufferSize(uint32_t capacity);
    // Information lines, whatever the mask.
    void dump() const;

    // The level from which frames are refused after a drop, 0 when none.
    int tailLevel() const { return m_tailLevel; }

private:
    bool acceptWhileTailDrop(int level) const;
    void account(int level, uint32_t bytes, bool add);
    int highestLevel() const;
    static uint32_t frameLength(const MediaFramePtr& frame);

    const CSharedOptions& m_options;
    std::list<MediaFramePtr> m_normal;
    std::list<MediaFramePtr> m_priority;
    uint32_t m_capacity;
    uint32_t m_bytes[11] = {};
    uint32_t m_counts[11] = {};
    uint32_t m_priorityBytes = 0;
    uint32_t m_priorityCount = 0;
    uint32_t m_shieldSet = 0;
    int m_tailLevel = 0;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
