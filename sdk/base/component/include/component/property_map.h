// The property bag that components exchange with their callers: text keys
// (exact, case-sensitive) to signed 64-bit values. The stream parser writes
// frame descriptions into it, the package and convertor components read them
// and report their own values through it. Not guarded: one thread at a time.
#ifndef COMPONENT_PROPERTY_MAP_H
#define COMPONENT_PROPERTY_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Korvex {

class PropertyMap {
public:
    // Keys sort byte by byte; a key that is a prefix of another sorts first.
    typedef std::map<std::string, int64_t> Map;
    typedef Map::const_iterator const_iterator;

    PropertyMap() = default;
    PropertyMap(const PropertyMap&) = default;
    PropertyMap& operator=(const PropertyMap&) = default;
    ~PropertyMap() { clear(); }

    // The key's value; a missing key is inserted with 0 first, so reading
    // through this also creates the key.
    int64_t& operator[](const std::string& key) { return m_values[key]; }
    int64_t& operator[](const char* key) { return m_values[key ? std::string(key) : std::string()]; }

    // Lookups that never insert.
    bool has(const std::string& key) const { return m_values.count(key) != 0; }
    // The key's value, or fallback when the key is missing.
    int64_t get(const std::string& key, int64_t fallback = 0) const;

    bool erase(const std::string& key) { return m_values.erase(key) != 0; }
    void clear() { m_values.clear(); }
    size_t size() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }

    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }

private:
    Map m_values;
};

namespace StreamConvertor {

// True when the two texts are equal in length and bytes; a null C text equals
// nothing.
bool stringEqual(const std::string& text, const char* other);

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
