/*
 * Buffers media frames in two lists, normal and priority, and decides which to drop when space
 * runs out. Callers make room with reserveBufferSize() before pushFrame(), which does not check
 * the capacity itself; popFrame() and getFrame() serve priority frames first. Index 0 of m_bytes
 * and m_counts holds the totals including priority frames, and the other indexes hold one normal
 * level each. A non-zero m_tailLevel means that frames were lost at the tail, so later normal
 * frames are refused until an acceptable one arrives. The class takes no lock, so callers must
 * serialise access.
 */
#include "netautoadaptor/frame_queue.h"

#include <string>

#include "naa_log.h"

namespace Korvex {
namespace NetAutoAdaptor {

#define QUEUE_UI NAA_UI_ARGS(this, m_options.userInfo())

CFrameQueue::CFrameQueue(const CSharedOptions& options, uint32_t capacity) : m_options(options), m_capacity(capacity)
{
}

CFrameQueue::~CFrameQueue() = default;

// Counts a zero or negative length as 0, so it cannot wrap the unsigned byte counters. The length
// must not change while a frame is queued, or account() would subtract a different amount than it
// added.
uint32_t CFrameQueue::frameLength(const MediaFramePtr& frame)
{
    const int n = frame->length();
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
}

// Every single-frame insert or removal goes through here, so that the level's counters and the
// totals move together. Adding a 500 byte frame of level 2 raises m_bytes[2] and m_bytes[0] by 500
// and both counts by 1. The level must be levelPriority or 1 to levelMax; 0 would count the frame
// twice.
void CFrameQueue::account(int level, uint32_t bytes, bool add)
{
    if (level == levelPriority) {
        m_priorityBytes = add ? m_priorityBytes + bytes : m_priorityBytes - bytes;
        m_priorityCount = add ? m_priorityCount + 1 : m_priorityCount - 1;
    } else {
        m_bytes[level] = add ? m_bytes[level] + bytes : m_bytes[level] - bytes;
        m_counts[level] = add ? m_counts[level] + 1 : m_counts[level] - 1;
    }
    m_bytes[0] = add ? m_bytes[0] + bytes : m_bytes[0] - bytes;
    m_counts[0] = add ? m_counts[0] + 1 : m_counts[0] - 1;
}

int CFrameQueue::highestLevel() const
{
    for (int l = levelMax; l >= 1; --l) {
        if (m_counts[l] != 0) {
            return l;
        }
    }
    return 0;
}

// Decides whether a normal frame may end a tail drop. With ALG_FINE_DROP and m_tailLevel 3, level
// 2 passes but 3 and 4 do not.
bool CFrameQueue::acceptWhileTailDrop(int level) const
{
    if (level == levelKey) {
        return true;
    }
    if (m_options.enabled(ALG_FINE_DROP) && level < m_tailLevel) {
        return true;
    }
    // A frame at the configured reference level also passes, unless the loss reached level 1.
    return m_options.enabled(ALG_LGOP_REFI) && static_cast<uint32_t>(level) == m_options.lgopRefLevel() &&
           m_tailLevel != 1;
}

int CFrameQueue::pushFrame(const MediaFramePtr& frame)
{
    if (!frame) {
        return -1;
    }
    const int level = frame->getLevel();
    const uint32_t n = frameLength(frame);
    const bool normal = level >= 1 && level <= levelMax;
    if (!normal && level != levelPriority) {
        NAA_WARN(NAA_UI_FMT "Unknown frame level:%d\n", QUEUE_UI, level);
        return -1;
    }
    // Priority frames skip this test and do not end a tail drop either.
    if (normal && m_tailLevel > 0) {
        if (!acceptWhileTailDrop(level)) {
            NAA_TRACE(traceDrop, NAA_UI_FMT "TailDrop:%d, level:%d, length:%d\n", QUEUE_UI, m_tailLevel, level,
                      static_cast<int>(n));
            return -1;
        }
        // The first accepted frame ends the drop, so the frames after it are taken at any level.
        m_tailLevel = 0;
    }
    (normal ? m_normal : m_priority).push_back(frame);
    account(level, n, true);
    return 0;
}

int CFrameQueue::popFrame(MediaFramePtr& frame)
{
    std::list<MediaFramePtr>& list = m_priority.empty() ? m_normal : m_priority;
    if (list.empty()) {
        return -1;
    }
    frame = list.front();
    list.pop_front();
    // The list, not the frame, tells which counters to reduce for a priority frame. The length is
    // read from the caller's reference, as the list entry is already gone.
    account(&list == &m_priority ? static_cast<int>(levelPriority) : frame->getLevel(), frameLength(frame), false);
    return 0;
}

int CFrameQueue::getFrame(MediaFramePtr& frame) const
{
    if (!m_priority.empty()) {
        frame = m_priority.front();
        return 0;
    }
    if (!m_normal.empty()) {
        frame = m_normal.front();
        return 0;
    }
    return -1;
}

// Age of the oldest normal frame, in the unit of its timestamp; waiting priority frames do not
// count.
int64_t CFrameQueue::frameDelay(int64_t t) const
{
    if (m_normal.empty()) {
        return 0;
    }
    return t - m_normal.front()->getTimeStamp();
}

// Level 0 gives the total over both lists, and an unknown level gives 0.
uint32_t CFrameQueue::frameSize(int level) const
{
    if (level >= 0 && level <= levelMax) {
        return m_counts[level];
    }
    return level == levelPriority ? m_priorityCount : 0u;
}

uint32_t CFrameQueue::dataLength(int level) const
{
    if (level >= 0 && level <= levelMax) {
        return m_bytes[level];
    }
    return level == levelPriority ? m_priorityBytes : 0u;
}

// Signed, because pushes are not limited by the capacity and the result can be negative.
int64_t CFrameQueue::freeSize() const
{
    return static_cast<int64_t>(m_capacity) - static_cast<int64_t>(m_bytes[0]);
}

int CFrameQueue::setShieldLevel(int level)
{
    if (level < 1 || level > levelMax) {
        return -1;
    }
    m_shieldSet |= 1u << level;
    return 0;
}

void CFrameQueue::clear()
{
    m_normal.clear();
    m_priority.clear();
    for (int l = 0; l <= levelMax; ++l) {
        m_bytes[l] = 0;
        m_counts[l] = 0;
    }
    m_priorityBytes = 0;
    m_priorityCount = 0;
    m_shieldSet = 0;
    m_tailLevel = 0;
}

// Drops normal frames whose level is above the given one and returns how many went. Two values are
// special: 0 drops all normal frames, and levelPriority drops only the priority list.
int CFrameQueue::clearGTLevel(int level)
{
    if (m_counts[0] == 0) {
        return 0;
    }
    if (level == 0) {
        if (m_counts[0] == m_priorityCount) {
            return 0;
        }
        const uint32_t removed = m_counts[0] - m_priorityCount;
        NAA_TRACE(traceDrop, NAA_UI_FMT "Clear All Normal:%u, Key:%u, Pri:%u\n", QUEUE_UI, removed, m_counts[1],
                  m_priorityCount);
        m_normal.clear();
        for (int l = 1; l <= levelMax; ++l) {
            m_bytes[l] = 0;
            m_counts[l] = 0;
        }
        // Only priority frames are left, so the totals become theirs.
        m_bytes[0] = m_priorityBytes;
        m_counts[0] = m_priorityCount;
        m_tailLevel = 0;
        return static_cast<int>(removed);
    }
    if (level == levelPriority) {
        const uint32_t p = m_priorityCount;
        if (p == 0) {
            return 0;
        }
        m_bytes[0] -= m_priorityBytes;
        m_counts[0] -= p;
        m_priorityBytes = 0;
        m_priorityCount = 0;
        m_priority.clear();
        NAA_TRACE(traceDrop, NAA_UI_FMT "Clear Priority:%u\n", QUEUE_UI, p);
        return static_cast<int>(p);
    }
    if (level < 1 || level > levelMax) {
        return 0;
    }
    const int top = highestLevel();
    if (top <= level) {
        return 0;
    }
    uint32_t nd = 0;
    for (int l = level + 1; l <= top; ++l) {
        nd += m_counts[l];
    }
    if (nd == 0) {
        return 0;
    }
    // nd is above 0, so the normal list has at least one frame and back() is valid. If the newest
    // frame is about to go, later frames may depend on it and a tail drop starts.
    const int newest = m_normal.back()->getLevel();
    if (newest > level) {
        m_tailLevel = newest;
    }
    uint32_t removed = 0;
    auto it = m_normal.end();
    // Walks from newest to oldest and stops once nd frames are gone, which spares the older part
    // of the list.
    while (it != m_normal.begin() && removed < nd) {
        --it;
        const int l = (*it)->getLevel();
        if (l > level) {
            account(l, frameLength(*it), false);
            // The tail level sinks to the lowest level dropped. For levels 1, 3, 2, 3 and a limit
            // of 1 it starts at 3, falls to 2, and only the level 1 frame stays.
            if (l < m_tailLevel) {
                m_tailLevel = l;
            }
            it = m_normal.erase(it);
            ++removed;
        }
    }
    NAA_TRACE(traceDrop, NAA_UI_FMT "K:%u, ND:%u, RD:%u, GTL:%d, TL:%d\n", QUEUE_UI, m_counts[1], nd, removed, level,
              m_tailLevel);
    return static_cast<int>(removed);
}

// Drops the oldest group: the front frame whatever its level, then the frames behind it up to the
// next one at or below the given level. With levels 1, 2, 3, 1, 2 and level 1, three frames go and
// the second 1 becomes the front.
int CFrameQueue::clearGOP(int level)
{
    if (level < 1 || level > levelMax) {
        return 0;
    }
    int lowest = levelMax;
    uint32_t removed = 0;
    auto it = m_normal.begin();
    while (it != m_normal.end()) {
        const int l = (*it)->getLevel();
        if (l <= level && removed > 0) {
            break;
        }
        account(l, frameLength(*it), false);
        if (l < lowest) {
            lowest = l;
        }
        it = m_normal.erase(it);
        ++removed;
    }
    // The group ran to the end of the list, so its remaining frames may still arrive. After
    // dropping 1, 2, 2 the tail level is 1, and the next normal frame accepted has to be of
    // levelKey.
    if (it == m_normal.end()) {
        m_tailLevel = lowest;
    }
    NAA_TRACE(traceDrop, NAA_UI_FMT "Drop GOP %u\n", QUEUE_UI, removed);
    return static_cast<int>(removed);
}

// Returns 0 if the size already fits, the number of dropped frames if room was made, and -1 if
// there is no room. The sums are 64 bit so that a large size cannot wrap and appear to fit.
int CFrameQueue::reserveBufferSize(uint32_t size, int level)
{
    if (static_cast<uint64_t>(m_bytes[0]) + size <= m_capacity) {
        return 0;
    }
    // Only key levels may push out queued frames, and only those of a higher level number.
    if (m_options.isKeyLevel(level)) {
        const int r = clearGTLevel(level);
        if (static_cast<uint64_t>(m_bytes[0]) + size <= m_capacity) {
            return r;
        }
        const uint32_t levelBytes = level >= 1 && level <= levelMax ? m_bytes[level] : 0u;
        NAA_TRACE(traceDrop, NAA_UI_FMT "Reserve failed.size:%u ,level:%d, used:%u(%u) KB, cap:%u KB\n", QUEUE_UI, size,
                  level, m_bytes[0] / 1024, levelBytes / 1024, m_capacity / 1024);
        return -1;
    }
    NAA_TRACE(traceDrop, NAA_UI_FMT "Reserve failed.size:%u ,level:%d, used:%u KB, cap:%u KB\n", QUEUE_UI, size, level,
              m_bytes[0] / 1024, m_capacity / 1024);
    // The caller's frame finds no room, so a tail drop starts at its level and the frames that
    // follow it are refused too. A priority frame leaves normal traffic untouched.
    if (level != levelPriority) {
        m_tailLevel = level;
    }
    return -1;
}

// Shrinking drops the oldest groups first and priority frames last. Growing only stores the new
// capacity.
uint32_t CFrameQueue::adjustBufferSize(uint32_t capacity)
{
    NAA_TRACE(traceConfig, NAA_UI_FMT "used:%u, ori:%u KB, new:%u KB\n", QUEUE_UI, m_bytes[0], m_capacity / 1024,
              capacity / 1024);
    if (capacity < m_bytes[0]) {
        const int k = m_options.enabled(ALG_LGOP_REFI) ? static_cast<int>(m_options.lgopRefLevel()) : 1;
        // clearGOP() returns 0 once the normal list is empty, which ends the loop even if priority
        // frames alone exceed the capacity.
        while (capacity < m_bytes[0] && clearGOP(k) > 0) {
        }
        // A reference level above levelMax makes clearGOP(k) return 0 with frames still queued;
        // level 1 then does the work.
        if (capacity < m_bytes[0] && k > 1) {
            while (capacity < m_bytes[0] && clearGOP(1) > 0) {
            }
        }
        if (capacity < m_bytes[0]) {
            clearGTLevel(levelPriority);
        }
        if (capacity < m_bytes[0]) {
            NAA_FATAL("obj:%p All:%u \n", static_cast<const void*>(this), m_bytes[0]);
        }
    }
    m_capacity = capacity;
    return capacity;
}

void CFrameQueue::dump() const
{
    // One character per level starting at 0, so levelMax must not exceed 10.
    std::string shield(11, '0');
    for (int l = 0; l <= levelMax; ++l) {
        if ((m_shieldSet >> l) & 1u) {
            shield[static_cast<size_t>(l)] = '1';
        }
    }
    NAA_INFO(NAA_UI_FMT "ShieldSet:%s, Size:%u KB, Count:%u, Buffer Queue Details:\n", QUEUE_UI, shield.c_str(),
             m_bytes[0] / 1024, m_counts[0]);
    for (int l = highestLevel(); l >= 1; --l) {
        NAA_INFO("obj:%p Level:%d, Size:%u, Count:%u\n", static_cast<const void*>(this), l, m_bytes[l], m_counts[l]);
    }
    NAA_INFO("obj:%p Level:%d, Size:%u, Count:%u\n", static_cast<const void*>(this), static_cast<int>(levelPriority),
             m_priorityBytes, m_priorityCount);
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
