/*
 * Hands out power-of-two runs of pages from one region and joins them again when they come back.
 * The bookkeeping sits outside the region, one record per page, and a block's state, class and
 * links are kept in the record of its first page. init has to run before the rest; afterwards
 * allocate and free change records and lists under the lock, through pushFree and unlinkFree,
 * which take no lock themselves.
 */
#include "buddy_pool.h"

#include "infra/print_log.h"

namespace Korvex {
namespace Memory {

void CBuddyPool::init(uint8_t* base, size_t pages, size_t pageSize)
{
    m_base = base;
    m_pages = pages;
    m_pageSize = pageSize;
    m_freePages = 0;
    m_page.assign(pages, Page());
    int classes = 0;
    // With 13 pages this gives 4 classes, since 8 <= 13 < 16; the carving below then makes 8 pages
    // at 0, 4 at 8 and 1 at 12.
    while (pages != 0 && (size_t(1) << classes) <= pages) {
        ++classes;
    }
    m_heads.assign(classes, -1);
    // Largest blocks first: every block then starts at a multiple of its size,
    // which keeps the buddy of a block at index ^ 2^k.
    size_t carved = 0;
    for (int k = classes - 1; k >= 0; --k) {
        const size_t span = size_t(1) << k;
        while (pages - carved >= span) {
            pushFree(static_cast<int>(carved), k);
            carved += span;
        }
    }
}

void CBuddyPool::pushFree(int page, int k)
{
    Page& p = m_page[page];
    p.state = stateFree;
    p.sizeClass = static_cast<uint8_t>(k);
    const int head = m_heads[k];
    if (head < 0) {
        p.prev = p.next = page;
        m_heads[k] = page;
    } else {
        // The block goes in as the tail, while allocate takes the head, so the block that has been
        // free longest is reused first.
        const int tail = m_page[head].prev;
        p.prev = tail;
        p.next = head;
        m_page[tail].next = page;
        m_page[head].prev = page;
    }
    m_freePages += size_t(1) << k;
}

void CBuddyPool::unlinkFree(int page, int k)
{
    Page& p = m_page[page];
    if (p.next == page) {
        m_heads[k] = -1;
    } else {
        m_page[p.prev].next = p.next;
        m_page[p.next].prev = p.prev;
        if (m_heads[k] == page) {
            m_heads[k] = p.next;
        }
    }
    p.prev = p.next = -1;
    // free must not take this page for a free buddy once the block has left its list.
    p.state = stateInside;
    m_freePages -= size_t(1) << k;
}

void* CBuddyPool::allocate(size_t n, size_t& realSize)
{
    const int classes = classCount();
    int k = 0;
    while (k < classes && (m_pageSize << k) < n) {
        ++k;
    }
    m_lock.enter();
    int found = k;
    while (found < classes && m_heads[found] < 0) {
        ++found;
    }
    if (found >= classes) {
        m_lock.leave();
        Ravud::logInfo("CPacket No Free Space\n");
        return nullptr;
    }
    const int page = m_heads[found];
    unlinkFree(page, found);
    // Split down to class k; each split frees the upper half.
    while (found > k) {
        // A one-page request met by 8 pages at 0 frees pages 4-7, 2-3 and 1, and keeps page 0.
        --found;
        pushFree(page + (1 << found), found);
    }
    m_page[page].state = stateAllocated;
    m_page[page].sizeClass = static_cast<uint8_t>(k);
    m_lock.leave();
    realSize = m_pageSize << k;
    return m_base + static_cast<size_t>(page) * m_pageSize;
}

void CBuddyPool::free(void* p)
{
    if (p == nullptr) {
        return;
    }
    const ptrdiff_t offset = static_cast<uint8_t*>(p) - m_base;
    const ptrdiff_t id = offset / static_cast<ptrdiff_t>(m_pageSize);
    RAVUD_ASSERT(id >= 0);
    // Division rounds toward zero, so a pointer just below the base gives id 0; the remainder
    // check is what catches it.
    RAVUD_ASSERT(static_cast<size_t>(id) < m_pages && offset % static_cast<ptrdiff_t>(m_pageSize) == 0);
    Ravud::CGuard guard(m_lock);
    int page = static_cast<int>(id);
    RAVUD_ASSERT(m_page[page].state == stateAllocated);
    int k = m_page[page].sizeClass;
    m_page[page].state = stateInside;
    while (k + 1 < classCount()) {
        const int buddy = page ^ (1 << k);
        // The page count need not be a power of two: with 13 pages, page 12 has buddy 13, which
        // lies outside.
        if (static_cast<size_t>(buddy) + (size_t(1) << k) > m_pages) {
            break;
        }
        const Page& b = m_page[buddy];
        if (b.state != stateFree || b.sizeClass != k) {
            break;
        }
        unlinkFree(buddy, k);
        page = page < buddy ? page : buddy;
        ++k;
    }
    pushFree(page, k);
}

bool CBuddyPool::contains(const void* p, size_t len) const
{
    const uint8_t* q = static_cast<const uint8_t*>(p);
    // Testing len against the total first keeps the subtraction below from wrapping.
    return m_base != nullptr && q >= m_base && len <= totalSize() &&
           static_cast<size_t>(q - m_base) <= totalSize() - len;
}

size_t CBuddyPool::freeSize() const
{
    Ravud::CGuard guard(m_lock);
    // The free pages may be scattered, so one request of this size can still fail.
    return m_freePages * m_pageSize;
}

size_t CBuddyPool::freeBlocks(int k) const
{
    Ravud::CGuard guard(m_lock);
    if (k < 0 || k >= classCount() || m_heads[k] < 0) {
        return 0;
    }
    size_t count = 0;
    int page = m_heads[k];
    do {
        ++count;
        page = m_page[page].next;
    } while (page != m_heads[k]);
    return count;
}

size_t CBuddyPool::managementSize() const
{
    return m_page.size() * sizeof(Page) + m_heads.size() * sizeof(int);
}

}  // namespace Memory
}  // namespace Korvex
