#ifndef COMPONENT_FACTORY_H
#define COMPONENT_FACTORY_H

#include "component/server_info.h"

namespace Korvex {
namespace Component {

class IClient;

// Names an implementation in the registry. Text before the first '.' names
// the client class that reaches a remote implementation.
struct ClassID {
    const char* name;
    ClassID(const char* text = "Local") : name(text) {}
};

// Base of every factory. A factory registers itself (normally from its
// constructor, at its library's initialisation) under an interface id and
// its class id, and unregisters from its destructor. Each interface adds a
// nested IFactory with either create(...) (new objects) or instance(...)
// (shared objects).
class IFactoryUnknown {
public:
    virtual ~IFactoryUnknown() = default;
    // The class id of the implementation this factory makes; constant text.
    virtual const char* getClassId() const = 0;

    // registry[iid][class id] = this, replacing an earlier entry. Always
    // true. Any thread.
    bool registerFactory(const char* iid);
    // Leaves a null entry behind: later lookups find the class but no
    // factory. Always true. Any thread.
    bool unregisterFactory(const char* iid);
};

// The factory registered for iid and classId; null with the last error
// 0x10030000 (no such interface) or 0x10030001 (no such class), or null
// without a new code for an unregistered entry. A server other than the
// default object first goes through a logged-in client, which is handed
// to the caller in client (a reference the caller must release; null for
// local lookups). Any thread.
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId,
                                     const ServerInfo& server, IClient*& client);

}  // namespace Component
}  // namespace Korvex

#endif
