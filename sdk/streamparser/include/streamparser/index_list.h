// The frame index of a file parser: each accepted frame's index record and
// description side by side, numbered from 0 in order of arrival. One writer
// (the indexing thread) appends while any number of readers look entries up;
// readers hold the list's mutex for their whole operation, the writer takes
// it only to replace the array, and an entry is complete before the count
// includes it.
#ifndef STREAMPARSER_INDEX_LIST_H
#define STREAMPARSER_INDEX_LIST_H

#include <atomic>
#include <cstdint>

#include "streamparser/frame_info.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

// Filter bits; -1 selects every entry.
enum {
    SP_FILTER_ALL = -1,
    SP_FILTER_I = 0x01,
    SP_FILTER_P = 0x02,
    SP_FILTER_B = 0x04,
    SP_FILTER_AUDIO = 0x08,
    SP_FILTER_DATA = 0x10
};

struct SPIndexEntry {
    SPIndexInfo index;
    SPFrameInfo frame;
};

class CIndexList {
public:
    static const int32_t kInitialCapacity = 1024;

    CIndexList() = default;
    virtual ~CIndexList();
    CIndexList(const CIndexList&) = delete;
    CIndexList& operator=(const CIndexList&) = delete;

    // Writer only. Numbers the entry (index->indexNumber := count) and
    // stores copies of both records. 0; 6 for a frame whose valid is not 0,
    // 4 or 8 (or a null record); 13 when memory runs out (nothing counted).
    int32_t AddIndex(SPIndexInfo* index, const SPFrameInfo* frame);
    // Copies entry number out. 6 for a null output, 14 while empty, 17 for
    // a number not below the count (negative numbers too).
    int32_t GetIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame);
    // The number of entries the filter selects. 0 (6 for a null count).
    int32_t GetIndexCount(int32_t filter, int32_t* count);
    // Copies the first min(selected, maximum) selected entries in order (a
    // null array is skipped) and reports that number. 6 when fewer were
    // copied than reported, else 0.
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count);
    static bool MatchFilter(const SPIndexEntry& entry, int32_t filter);

    int32_t Count() const { return m_count.load(std::memory_order_acquire); }

private:
    // Of the first n entries, those the filter selects; the caller holds
    // m_mutex.
    int32_t CountMatching(int32_t filter, int32_t n) const;

    CSPMutex m_mutex;
    SPIndexEntry* m_entries = nullptr;  // replaced only under m_mutex
    int32_t m_capacity = kInitialCapacity;
    std::atomic<int32_t> m_count{0};
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
