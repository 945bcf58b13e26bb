#ifndef COMPONENT_COMPONENT_H
#define COMPONENT_COMPONENT_H

#include <utility>

#include "component/client.h"
#include "component/com_ptr.h"
#include "component/errors.h"
#include "component/factory.h"
#include "component/object_table.h"
#include "component/server_info.h"
#include "component/unknown.h"

namespace Korvex {
namespace Component {

// An interface I names its id in I::iid and its factory in I::IFactory.
// Failures give a TComPtr without object and leave the reason in the last
// error; a client reached on the way stays in the pointer and is released
// with it. Any thread.

// A new object from the factory's create(args...).
template <class I, class... A>
TComPtr<I> createComponentObject(const ClassID& classId, const ServerInfo& server, A&&... args)
{
    IClient* client = nullptr;
    typename I::IFactory* factory =
        dynamic_cast<typename I::IFactory*>(getComponentFactory(I::iid, classId, server, client));
    if (factory == nullptr) {
        return TComPtr<I>(nullptr, client);
    }
    I* object = factory->create(std::forward<A>(args)...);
    makeComponentObject(object);
    return TComPtr<I>(object, client);
}

template <class I>
TComPtr<I> createComponentObject()
{
    return createComponentObject<I>(ClassID(), defaultServerInfo());
}

// A shared object from the factory's instance(args...).
template <class I, class... A>
TComPtr<I> getComponentInstance(const ClassID& classId, const ServerInfo& server, A&&... args)
{
    IClient* client = nullptr;
    typename I::IFactory* factory =
        dynamic_cast<typename I::IFactory*>(getComponentFactory(I::iid, classId, server, client));
    if (factory == nullptr) {
        return TComPtr<I>(nullptr, client);
    }
    I* object = factory->instance(std::forward<A>(args)...);
    makeComponentInstance(object);
    return TComPtr<I>(object, client);
}

template <class I>
TComPtr<I> getComponentInstance()
{
    return getComponentInstance<I>(ClassID(), defaultServerInfo());
}

}  // namespace Component
}  // namespace Korvex

#endif
