#include "streamparser/sp_buffer_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Korvex {
namespace StreamParser {

namespace {

// Blocks start small and double up to this size.
constexpr size_t kFirstBlock = 64 * 1024;
constexpr size_t kMaxBlock = 4 << 20;
// Blocks kept for the next pass by FreeAll.
constexpr size_t kKeepBlocks = 8;

}  // namespace

uint8_t* CSPBufferList::CopyAndKeep(const uint8_t* source, int32_t length)
{
    if (source == nullptr || length <= 0) {
        return nullptr;
    }
    const size_t need = static_cast<size_t>(length);
    while (m_current < m_blocks.size()) {
        Block& b = m_blocks[m_current];
        if (b.size - b.used >= need) {
            uint8_t* at = b.bytes.get() + b.used;
            std::memcpy(at, source, need);
            b.used += need;
            ++m_count;
            return at;
        }
        ++m_current;
    }
    Block b;
    const size_t grown = m_blocks.empty() ? kFirstBlock : std::min(kMaxBlock, m_blocks.back().size * 2);
    b.size = std::max(grown, need);
    b.bytes.reset(new (std::nothrow) uint8_t[b.size]);
    if (!b.bytes) {
        return nullptr;
    }
    try {
        m_blocks.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    m_current = m_blocks.size() - 1;
    return CopyAndKeep(source, length);
}

const uint8_t* CSPBufferList::CopyFrame(const uint8_t* frame, int32_t length)
{
    static const uint8_t kNoBytes[1] = {0};
    return length == 0 ? kNoBytes : CopyAndKeep(frame, length);
}

void CSPBufferList::FreeAll()
{
    // Keep a few blocks of the usual sizes for the next pass, give back the
    // rest (a single huge copy is not held on to).
    m_blocks.erase(std::remove_if(m_blocks.begin(), m_blocks.end(), [](const Block& b) { return b.size > kMaxBlock; }),
                   m_blocks.end());
    if (m_blocks.size() > kKeepBlocks) {
        m_blocks.resize(kKeepBlocks);
    }
    for (Block& b : m_blocks) {
        b.used = 0;
    }
    m_current = 0;
    m_count = 0;
}

}  // namespace StreamParser
}  // namespace Korvex
