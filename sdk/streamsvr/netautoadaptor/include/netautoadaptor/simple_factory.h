// Objects of the adaptive sending that are made by name: each has a factory
// that registers itself under its name in one process-wide registry. Users
// look the name up, cast to the factory class they expect and create.
#ifndef NETAUTOADAPTOR_SIMPLE_FACTORY_H
#define NETAUTOADAPTOR_SIMPLE_FACTORY_H

namespace Korvex {
namespace NetAutoAdaptor {

// Concrete factories add their create operation. A factory registers in its
// constructor and unregisters in its destructor; the registry does not own
// it. Factories live until process exit, so a pointer returned by
// getFactory stays valid. Any thread.
class ISimpleFactory {
public:
    virtual ~ISimpleFactory() {}

    // false when the name is taken (the earlier factory stays).
    bool registerFactory(const char* name);
    // Removes the entry for name, whichever factory it points to; true when
    // one was removed.
    bool unregisterFactory(const char* name);
    // The registered factory, or null.
    static ISimpleFactory* getFactory(const char* name);
};

// The factory registered under name when it is of class F, else null.
template <class F>
F* getFactoryAs(const char* name)
{
    return dynamic_cast<F*>(ISimpleFactory::getFactory(name));
}

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
