#include "streamparser/sp_buffer_list.h"

#include <cstring>
#include <new>

namespace Korvex {
namespace StreamParser {

uint8_t* CSPBufferList::CopyAndKeep(const uint8_t* source, int32_t length)
{
    if (source == nullptr || length <= 0) {
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (!copy) {
        return nullptr;
    }
    std::memcpy(copy.get(), source, static_cast<size_t>(length));
    uint8_t* result = copy.get();
    try {
        m_copies.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return result;
}

void CSPBufferList::FreeAll()
{
    m_copies.clear();
}

}  // namespace StreamParser
}  // namespace Korvex
