#ifndef COMPONENT_OBJECT_TABLE_H
#define COMPONENT_OBJECT_TABLE_H

#include <new>
#include <vector>

#include "component/unknown.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Component {
namespace Detail {

// A key to look an object up by.
class key_base {
public:
    virtual ~key_base() = default;
    virtual bool same_as(IUnknown* object) const = 0;
};

// One key value of objects of class T, which must offer getKey().
template <class T, class K>
class key_wrapper : public key_base {
public:
    typedef T object_type;
    explicit key_wrapper(const K& key) : m_key(key) {}
    bool same_as(IUnknown* object) const override
    {
        object_type* obj = dynamic_cast<object_type*>(object);
        if (obj == nullptr) {
            Ravud::assertionFailed("dynamic_cast<object_type*>(obj)", __PRETTY_FUNCTION__, __FILE__,
                                   __LINE__);
        }
        return obj->getKey() == m_key;
    }

private:
    const K& m_key;
};

// The objects of one keyed singleton factory. An object stays in the table
// until its last release, which takes the table's lock, so a lookup never
// finds an object on its way out. Any thread.
class CObjectTable {
public:
    // Held across calls, and only on some paths of the caller: beyond the
    // lock analysis.
    void enter() RAVUD_NO_THREAD_SAFETY_ANALYSIS { m_lock.enter(); }
    void leave() RAVUD_NO_THREAD_SAFETY_ANALYSIS { m_lock.leave(); }
    // The first object the key matches, handed out once more; null when
    // none. Call between enter and leave.
    IUnknown* find(const key_base& key);
    // Adds an object and hands it out (its creation reference passes).
    void insert(IUnknown* object);
    // Removes every occurrence of the object.
    void erase(IUnknown* object);

private:
    std::vector<IUnknown*> m_objects;
    Ravud::CMutex m_lock;
};

}  // namespace Detail

// One object of class T per key value: create returns the existing object
// with one more reference, or a new one made with new T(key). T must offer
// getKey() comparable with ==. Null when creation failed. Any thread.
template <class Tag, class T, class K>
class TSingletonFactory {
public:
    static T* create(const K& key)
    {
        Detail::CObjectTable& table = objectTable();
        table.enter();
        const Detail::key_wrapper<T, K> wrapper(key);
        IUnknown* found = table.find(wrapper);
        T* object = nullptr;
        if (found != nullptr) {
            object = dynamic_cast<T*>(found);
        } else {
            object = new (std::nothrow) T(key);
            if (object != nullptr) {
                table.insert(object);
            }
        }
        table.leave();
        return object;
    }

    // Never freed: objects may be released during exit.
    static Detail::CObjectTable& objectTable()
    {
        static Detail::CObjectTable* table = new Detail::CObjectTable;
        return *table;
    }
};

}  // namespace Component
}  // namespace Korvex

#endif
