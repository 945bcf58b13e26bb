/*
 * Reads integers by key with a fallback for missing ones, and compares a string with C text.
 */
#include "component/property_map.h"

#include <cstring>

namespace Korvex {

int64_t PropertyMap::get(const std::string& key, int64_t fallback) const
{
    Map::const_iterator it = m_values.find(key);
    return it == m_values.end() ? fallback : it->second;
}

namespace StreamConvertor {

bool stringEqual(const std::string& text, const char* other)
{
    if (other == nullptr) {
        return false;
    }
    size_t length = std::strlen(other);
    // Sizes are compared first, so memcmp stays within both texts.
    return text.size() == length && std::memcmp(text.data(), other, length) == 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
