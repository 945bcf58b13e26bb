#include "netautoadaptor/simple_factory.h"

#include <map>
#include <string>

#include "infra/mutex.h"

namespace Korvex {
namespace NetAutoAdaptor {

namespace {

struct Registry {
    Ravud::CMutex lock;
    std::map<std::string, ISimpleFactory*> factories;
};

// Created on first use. Never destroyed: factories that live as function
// statics unregister during exit, possibly after a registry would be gone.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

bool ISimpleFactory::registerFactory(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    Registry& r = registry();
    Ravud::CGuard guard(r.lock);
    return r.factories.emplace(name, this).second;
}

bool ISimpleFactory::unregisterFactory(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    Registry& r = registry();
    Ravud::CGuard guard(r.lock);
    return r.factories.erase(name) > 0;
}

ISimpleFactory* ISimpleFactory::getFactory(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    Registry& r = registry();
    Ravud::CGuard guard(r.lock);
    auto it = r.factories.find(name);
    return it == r.factories.end() ? nullptr : it->second;
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex
