// An element that knows its place in an array of pointers, so that it can be
// removed in constant time: the last element takes its place. The tag lets
// one object sit in one array per tag.
#ifndef NETAUTOADAPTOR_ARRAY_ITEM_H
#define NETAUTOADAPTOR_ARRAY_ITEM_H

#include <cstddef>
#include <vector>

namespace Korvex {
namespace NetAutoAdaptor {

template <int Tag>
class CArrayItem {
public:
    virtual ~CArrayItem() {}
    int arrayIndex() const { return m_arrayIndex; }

    // Appends item; its index becomes the length before the append.
    template <class T>
    static void append(std::vector<T*>& array, T* item)
    {
        static_cast<CArrayItem<Tag>*>(item)->m_arrayIndex = static_cast<int>(array.size());
        array.push_back(item);
    }

    // Removes the element at index (nothing for an index outside the array);
    // the removed element, or null.
    template <class T>
    static T* remove(std::vector<T*>& array, int index)
    {
        if (index < 0 || index >= static_cast<int>(array.size())) {
            return nullptr;
        }
        T* removed = array[static_cast<std::size_t>(index)];
        static_cast<CArrayItem<Tag>*>(removed)->m_arrayIndex = -1;
        T* last = array.back();
        array[static_cast<std::size_t>(index)] = last;
        if (last != removed) {
            static_cast<CArrayItem<Tag>*>(last)->m_arrayIndex = index;
        }
        array.pop_back();
        return removed;
    }

    // The same, deleting the removed element.
    template <class T>
    static void removeAndDelete(std::vector<T*>& array, int index)
    {
        delete remove(array, index);
    }

private:
    int m_arrayIndex = -1;
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
