/*
 * Counts the references of components and destroys an object when its last one goes. The made flag
 * tells whether the count from creation has an owner yet: the first make call only sets the flag,
 * later ones add 1. Objects in a table are counted by its find and insert instead, and
 * releaseComponent() sends clients to ClientFactory.
 */
#include "component/unknown.h"

#include "component/client.h"
#include "component/errors.h"
#include "component/object_table.h"
#include "infra/error.h"
#include "infra/print_log.h"
#include "unknown_access.h"

namespace Korvex {
namespace Component {

using Detail::UnknownAccess;

int IUnknown::addRef()
{
    // Marks the object as owned, so a later make call adds a reference instead of taking over the
    // first.
    m_made.exchange(1);
    return m_refCount.fetch_add(1) + 1;
}

int IUnknown::release()
{
    // The table's lock keeps a find from handing out an object whose count
    // is on its way to 0.
    Detail::CObjectTable* table = m_table.load();
    if (table != nullptr) {
        table->enter();
    }
    const int count = m_refCount.fetch_sub(1) - 1;
    if (table != nullptr) {
        if (count == 0) {
            table->erase(this);
        }
        table->leave();
    }
    if (count == 0) {
        // Comes after leave(), so this call doesn't hold the table's lock while the object ends.
        destroy();
    }
    return count;
}

int addRefComponent(IUnknown* object)
{
    return object != nullptr ? object->addRef() : 0;
}

int releaseComponent(IUnknown* object)
{
    if (object == nullptr) {
        return 0;
    }
    if (IClient* client = dynamic_cast<IClient*>(object)) {
        return ClientFactory::releaseClientObject(client);
    }
    return object->release();
}

// Only lowers the count; at 0 the caller must end the object itself, as CClientInstanceList does
// after logout().
int decreaseRefCount(IUnknown* object)
{
    RAVUD_ASSERT(object);
    return UnknownAccess::count(object).fetch_sub(1) - 1;
}

int getRefCount(IUnknown* object)
{
    return object != nullptr ? UnknownAccess::count(object).load() : 0;
}

void setObjectTable(IUnknown* object, Detail::CObjectTable* table)
{
    RAVUD_ASSERT(object);
    UnknownAccess::table(object).store(table);
}

void makeInstanceForTable(IUnknown* object)
{
    RAVUD_ASSERT(object);
    // For a new object the exchange returns 0 and the count stays; on the next call it returns 1
    // and a count of 1 becomes 2.
    if (UnknownAccess::made(object).exchange(1) == 1) {
        UnknownAccess::count(object).fetch_add(1);
    }
}

IUnknown* makeComponentObject(IUnknown* object)
{
    if (object == nullptr) {
        Ravud::setLastError(errCreateObjectFailed);
        return nullptr;
    }
    if (UnknownAccess::table(object).load() == nullptr) {
        UnknownAccess::made(object).store(1);
    }
    return object;
}

IUnknown* makeComponentInstance(IUnknown* object)
{
    if (object == nullptr) {
        Ravud::setLastError(errGetInstanceFailed);
        return nullptr;
    }
    // A table's objects were counted by its find or insert already.
    if (UnknownAccess::table(object).load() == nullptr &&
        UnknownAccess::made(object).exchange(1) == 1) {
        UnknownAccess::count(object).fetch_add(1);
    }
    return object;
}

}  // namespace Component
}  // namespace Korvex
