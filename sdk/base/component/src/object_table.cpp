/*
 * Keeps raw pointers to shared objects: find() hands out a match with a reference added, while
 * insert() of a new object adds none. Nothing here locks; IUnknown::release() wraps erase() in
 * enter() and leave().
 */
#include "component/object_table.h"

#include <algorithm>

namespace Korvex {
namespace Component {
namespace Detail {

IUnknown* CObjectTable::find(const key_base& key)
{
    for (IUnknown* object : m_objects) {
        if (key.same_as(object)) {
            makeInstanceForTable(object);
            return object;
        }
    }
    return nullptr;
}

void CObjectTable::insert(IUnknown* object)
{
    setObjectTable(object, this);
    makeInstanceForTable(object);
    m_objects.push_back(object);
}

void CObjectTable::erase(IUnknown* object)
{
    m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
}

}  // namespace Detail
}  // namespace Component
}  // namespace Korvex
