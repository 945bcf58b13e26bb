#ifndef COMPONENT_UNKNOWN_H
#define COMPONENT_UNKNOWN_H

#include <atomic>
#include <cstdint>

#include "infra/version.h"

namespace Korvex {
namespace Component {

namespace Detail {
class CObjectTable;
struct UnknownAccess;
}  // namespace Detail

// Base of every component object: an atomic reference count, a flag telling
// whether the object was handed out yet, and the keyed-singleton table that
// owns it (if any). Any thread may add and drop references; the last
// release destroys the object on the releasing thread.
class IUnknown {
public:
    // Deletes the object; only the last release calls it.
    virtual void destroy() = 0;
    virtual Ravud::CVersion getVersion() const = 0;
    // Marks the object handed out and adds a reference; the new count.
    virtual int addRef();
    // Drops a reference; at 0 the object leaves its table and is destroyed
    // after the table's lock was left. The new count.
    virtual int release();

protected:
    IUnknown() = default;
    // Only destroy() ends an object.
    virtual ~IUnknown() = default;
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

private:
    friend struct Detail::UnknownAccess;

    std::atomic<int32_t> m_refCount{1};
    std::atomic<int32_t> m_made{0};
    std::atomic<Detail::CObjectTable*> m_table{nullptr};
};

// Null-safe; the new count, 0 for null.
int addRefComponent(IUnknown* object);
// Clients go back to the client list, other objects to their release.
// The new count, 0 for null.
int releaseComponent(IUnknown* object);
// Drops a reference without ever destroying; the new count. Null ends the
// process (as do the next two).
int decreaseRefCount(IUnknown* object);
int getRefCount(IUnknown* object);
void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
// Hands a table's object out: the first hand-out passes the creation
// reference, later ones add one.
void makeInstanceForTable(IUnknown* object);

// Finishing steps of createComponentObject and getComponentInstance; the
// same pointer, or null with the last error 0x1003000D / 0x1003000E.
IUnknown* makeComponentObject(IUnknown* object);
IUnknown* makeComponentInstance(IUnknown* object);

}  // namespace Component
}  // namespace Korvex

#endif
