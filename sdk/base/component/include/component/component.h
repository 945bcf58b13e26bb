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

namespace Detail {
// The interface's factory for the class and server; client receives the
// client reached on the way (a reference).
template <class I>
typename I::IFactory* interfaceFactory(const ClassID& classId, const ServerInfo& server,
                                       IClient*& client)
{
    return dynamic_cast<typename I::IFactory*>(getComponentFactory(I::iid, classId, server, client));
}
}  // namespace Detail

// A new object from the factory's create(args...).
template <class I, class... A>
TComPtr<I> createComponentObject(const ClassID& classId, const ServerInfo& server, A&&... args)
{
    IClient* client = nullptr;
    typename I::IFactory* factory = Detail::interfaceFactory<I>(classId, server, client);
    I* object = factory != nullptr ? factory->create(std::forward<A>(args)...) : nullptr;
    if (factory != nullptr) {
        makeComponentObject(object);
    }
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
    typename I::IFactory* factory = Detail::interfaceFactory<I>(classId, server, client);
    I* object = factory != nullptr ? factory->instance(std::forward<A>(args)...) : nullptr;
    if (factory != nullptr) {
        makeComponentInstance(object);
    }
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
