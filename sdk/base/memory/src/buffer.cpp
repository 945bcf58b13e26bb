/*
 * Keeps a growable byte array in a single malloc block, with length and capacity in a header
 * directly before the bytes. No block exists until the first putBuffer or resize; both go through
 * grow when room is short, and a failed grow leaves content and length as they were. Growth is
 * exact, with no spare room, and moves the bytes, so pointers from getBuffer do not outlast it.
 */
#include "memory/buffer.h"

#include <cstdlib>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace Memory {

CBuffer::~CBuffer()
{
    clear();
}

// Moves the content into a new block of exactly capacity bytes. The old block
// stays untouched on failure, which logs failText.
bool CBuffer::grow(size_t capacity, const char* failText)
{
    Header* block = nullptr;
    if (capacity <= SIZE_MAX - sizeof(Header)) {
        block = static_cast<Header*>(::malloc(sizeof(Header) + capacity));
    }
    if (block == nullptr) {
        Ravud::logInfo("%s", failText);
        return false;
    }
    block->length = 0;
    if (m_block != nullptr) {
        block->length = m_block->length;
        ::memcpy(block + 1, m_block + 1, m_block->length);
        ::free(m_block);
    }
    block->capacity = capacity;
    m_block = block;
    return true;
}

size_t CBuffer::putBuffer(const void* src, size_t len)
{
    if (m_block == nullptr) {
        if (!grow(len, " CBuffer putbuffer Malloc fail:\n")) {
            return 0;
        }
    } else if (m_block->capacity - m_block->length < len) {
        // A sum that wraps is a request no block can hold.
        const size_t wanted = len <= SIZE_MAX - m_block->length ? m_block->length + len : SIZE_MAX;
        if (!grow(wanted, "CBuffer putbuffer ReMalloc fail:\n")) {
            return 0;
        }
    }
    // With len 0 src is not touched, so it may be null.
    if (len != 0) {
        ::memcpy(reinterpret_cast<uint8_t*>(m_block + 1) + m_block->length, src, len);
    }
    m_block->length += len;
    return len;
}

uint8_t* CBuffer::getBuffer() const
{
    // An empty buffer gives null even when its block is still allocated.
    return m_block != nullptr && m_block->length > 0 ? reinterpret_cast<uint8_t*>(m_block + 1)
                                                     : nullptr;
}

size_t CBuffer::size() const
{
    return m_block != nullptr ? m_block->length : 0;
}

void CBuffer::resize(size_t len)
{
    if (m_block == nullptr) {
        if (!grow(len, " CBuffer resize Malloc fail:\n")) {
            return;
        }
    } else if (len > m_block->capacity) {
        if (!grow(len, " CBuffer resize ReMalloc fail:\n")) {
            return;
        }
    }
    // Shrinking keeps the block and its capacity; bytes gained by growing are not initialised
    // here.
    m_block->length = len;
}

void CBuffer::clear()
{
    ::free(m_block);
    m_block = nullptr;
}

}  // namespace Memory
}  // namespace Korvex
