#ifndef MEMORY_BUDDY_POOL_H
#define MEMORY_BUDDY_POOL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "infra/mutex.h"

namespace Korvex {
namespace Memory {

// A buddy allocator over one region of pages. Size class k holds blocks of
// 2^k pages; a request takes the smallest class that fits and splits larger
// blocks in halves, a free merges with its buddy while the buddy is free and
// of the same class. Both are bounded by the number of classes. Any thread.
class CBuddyPool {
public:
    CBuddyPool() = default;
    CBuddyPool(const CBuddyPool&) = delete;
    CBuddyPool& operator=(const CBuddyPool&) = delete;

    // Takes a region of pages x pageSize bytes starting at base (aligned to
    // pageSize by the caller) and carves it into free blocks, largest first.
    void init(uint8_t* base, size_t pages, size_t pageSize);

    // A block of at least n bytes and its real size (2^k pages); null when
    // no block is free (logged).
    void* allocate(size_t n, size_t& realSize);
    // Returns a block from allocate; null is ignored.
    void free(void* p);

    bool contains(const void* p, size_t len) const;
    size_t freeSize() const;
    size_t totalSize() const { return m_pages * m_pageSize; }
    uint8_t* base() const { return m_base; }
    // Size classes, floor(log2(pages)) + 1.
    int classCount() const { return static_cast<int>(m_heads.size()); }
    // Free blocks of size class k (for tests and the pool's log).
    size_t freeBlocks(int k) const;
    // Bytes of the bookkeeping records.
    size_t managementSize() const;

private:
    enum State : uint8_t { stateInside = 0, stateFree = 1, stateAllocated = 2 };
    struct Page {
        State state = stateInside;
        uint8_t sizeClass = 0;
        int prev = -1;
        int next = -1;
    };

    void pushFree(int page, int k);
    void unlinkFree(int page, int k);

    uint8_t* m_base = nullptr;
    size_t m_pages = 0;
    size_t m_pageSize = 0;
    size_t m_freePages = 0;
    std::vector<Page> m_page;
    std::vector<int> m_heads;  // one circular free list per class, -1 when empty
    mutable Ravud::CMutex m_lock;
};

}  // namespace Memory
}  // namespace Korvex

#endif
