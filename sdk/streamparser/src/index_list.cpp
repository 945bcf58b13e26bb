/*
 * Keeps a growing array of index and frame pairs, appended by AddIndex and read back by number or
 * by frame filter. An append fills the slot just past the count and only then publishes the higher
 * count, so it needs the mutex only while the array itself is created or replaced. The queries
 * hold the mutex for their whole run, so the array cannot be swapped or freed under them, and they
 * work on the count as it stood when they read it.
 */
#include "streamparser/index_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

CIndexList::~CIndexList()
{
    CSPAutoMutexLock lock(&m_mutex);
    delete[] m_entries;
    m_entries = nullptr;
    m_count = 0;
    m_capacity = 0;
}

// Calls must not overlap: the count is read and the new slot filled outside the lock. The caller's
// index is changed too, as its indexNumber becomes the slot number.
int32_t CIndexList::AddIndex(SPIndexInfo* index, const SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr ||
        !(frame->valid == SP_VALID_OK || frame->valid == SP_VALID_BODY_CHECKSUM ||
          frame->valid == SP_VALID_PICTURE_CHECKSUM)) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t count = m_count.load(std::memory_order_relaxed);
    if (m_entries == nullptr) {
        SPIndexEntry* entries = new (std::nothrow) SPIndexEntry[kInitialCapacity];
        if (entries == nullptr) {
            return SP_ERR_MEMORY;
        }
        CSPAutoMutexLock lock(&m_mutex);
        m_entries = entries;
        m_capacity = kInitialCapacity;
    } else if (count == m_capacity) {
        // Above INT32_MAX / 2 the doubled capacity would no longer fit in int32_t.
        if (m_capacity > INT32_MAX / 2) {
            return SP_ERR_MEMORY;
        }
        CSPAutoMutexLock lock(&m_mutex);
        SPIndexEntry* entries = new (std::nothrow) SPIndexEntry[static_cast<size_t>(m_capacity) * 2];
        if (entries == nullptr) {
            return SP_ERR_MEMORY;
        }
        // The old array is released only after its entries are copied, so a failed allocation
        // leaves the list as it was.
        std::memcpy(entries, m_entries, sizeof(SPIndexEntry) * static_cast<size_t>(count));
        delete[] m_entries;
        m_entries = entries;
        m_capacity *= 2;
    }
    index->indexNumber = count;
    // Entries at and past the count are the writer's alone.
    m_entries[count].index = *index;
    m_entries[count].frame = *frame;
    // The release order makes the filled entry visible before the count that covers it.
    m_count.store(count + 1, std::memory_order_release);
    return SP_OK;
}

int32_t CIndexList::GetIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame)
{
    CSPAutoMutexLock lock(&m_mutex);
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (m_entries == nullptr) {
        return SP_ERR_NO_FRAME;
    }
    // The unsigned comparison also rejects negative numbers: -1 becomes 4294967295.
    if (static_cast<uint32_t>(number) >= static_cast<uint32_t>(Count())) {
        return SP_ERR_INDEX_RANGE;
    }
    *index = m_entries[number].index;
    *frame = m_entries[number].frame;
    return SP_OK;
}

// A video frame whose sub type is not 0, 1 or 2 matches SP_FILTER_ALL alone.
bool CIndexList::MatchFilter(const SPIndexEntry& entry, int32_t filter)
{
    if (filter == SP_FILTER_ALL) {
        return true;
    }
    const SPFrameInfo& f = entry.frame;
    switch (f.frameType) {
    case SP_FRAME_VIDEO:
        return (f.frameSubType == 0 && (filter & SP_FILTER_I) != 0) ||
               (f.frameSubType == 1 && (filter & SP_FILTER_P) != 0) ||
               (f.frameSubType == 2 && (filter & SP_FILTER_B) != 0);
    case SP_FRAME_AUDIO:
        return (filter & SP_FILTER_AUDIO) != 0;
    case SP_FRAME_DATA:
        return (filter & SP_FILTER_DATA) != 0;
    default:
        return false;
    }
}

int32_t CIndexList::CountMatching(int32_t filter, int32_t n) const
{
    int32_t selected = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (MatchFilter(m_entries[i], filter)) {
            ++selected;
        }
    }
    return selected;
}

int32_t CIndexList::GetIndexCount(int32_t filter, int32_t* count)
{
    if (count == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock lock(&m_mutex);
    *count = CountMatching(filter, Count());
    return SP_OK;
}

int32_t CIndexList::GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                                 int32_t* count)
{
    if (count == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    CSPAutoMutexLock lock(&m_mutex);
    const int32_t n = Count();
    const int32_t selected = CountMatching(filter, n);
    // With 10 matches and a maximum of 4 this gives 4; a negative maximum gives 0. Either output
    // array may be null.
    const int32_t reported = std::max(0, std::min(selected, maximum));
    *count = reported;
    int32_t copied = 0;
    for (int32_t i = 0; i < n && copied < reported; ++i) {
        if (!MatchFilter(m_entries[i], filter)) {
            continue;
        }
        if (indexes != nullptr) {
            indexes[copied] = m_entries[i].index;
        }
        if (frames != nullptr) {
            frames[copied] = m_entries[i].frame;
        }
        ++copied;
    }
    return copied < reported ? SP_ERR_ARGUMENT : SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
