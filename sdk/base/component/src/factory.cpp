/*
 * Maps pairs of interface id and class id to factories and, for lookups on a remote server, first
 * provides a logged-in client. Factories enter and leave the registry themselves, through
 * registerFactory() and unregisterFactory(). getComponentFactory() gets the client before it takes
 * the registry lock, makes it current and passes it out with a reference for the caller. When a
 * lookup fails after the client step, dropLookupClient() gives the references back.
 */
#include "component/factory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "component/client.h"
#include "component/errors.h"
#include "infra/error.h"
#include "infra/print_log.h"
#include "infra/recursive_mutex.h"
#include "infra/thread_id.h"

namespace Korvex {
namespace Component {

namespace {

// interface id -> class id -> factory; a null factory is a known class
// whose factory has gone.
struct Registry {
    Ravud::CRecursiveMutex lock;
    std::map<std::string, std::map<std::string, IFactoryUnknown*>> factories;
};

// Never freed: factories unregister from exit-time destructors.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

const char* orEmpty(const char* s)
{
    return s != nullptr ? s : "";
}

bool isClientInterface(const char* iid)
{
    return std::strcmp(orEmpty(iid), IClient::iid) == 0;
}

#define COMPONENT_WHERE_FMT "[%s:%d] tid:%d, "
#define COMPONENT_WHERE_ARGS __FILE__, __LINE__, Ravud::getCurrentThreadId()

// A logged-in client for a remote lookup, with one reference for the
// caller; null (logged) when none can be had.
IClient* clientForLookup(const char* iid, const ClassID& classId, const ServerInfo& server)
{
    IClient* client = getClientInstance(classId, server);
    if (client == nullptr) {
        client = createClientInstance(classId, server);
        if (client == nullptr) {
            Ravud::logError(COMPONENT_WHERE_FMT
                            "iid (%s) could not been got because clientInstance could not be "
                            "created.\n",
                            COMPONENT_WHERE_ARGS, orEmpty(iid));
            return nullptr;
        }
        // A failed login gives back only the lookup's reference. The creation's other one keeps
        // the client listed, where the sweep can remove it later.
        if (!clientLogin(client)) {
            releaseComponent(client);
            Ravud::logDebug(COMPONENT_WHERE_FMT
                            "iid=%s could not been generated because log failed.\n",
                            COMPONENT_WHERE_ARGS, orEmpty(iid));
            return nullptr;
        }
        return client;
    }
    const char* failure = nullptr;
    // Never logged in, or known to be broken: one login decides. A client that counts as logged in
    // is first asked whether its connection still holds, so a live one costs no second login.
    if (clientIsCreated(client) || clientIsBroken(client)) {
        if (!clientLogin(client)) {
            failure = "iid=%s could not been got because log failed.\n";
        }
    } else if (clientIsLogined(client)) {
        if (clientUpdateBroken(client) && !clientLogin(client)) {
            failure = "iid=%s could not been got because re-log failed.\n";
        }
    } else {
        Ravud::logError(COMPONENT_WHERE_FMT
                        "Ravud.getComponentFactory(): client state is unknown!\n",
                        COMPONENT_WHERE_ARGS);
        releaseComponent(client);
        return nullptr;
    }
    if (failure != nullptr) {
        releaseComponent(client);
        // Both failure texts hold exactly one %s, which orEmpty(iid) fills after the file, line
        // and thread id of the prefix; a new text must keep to that.
        const std::string line = std::string(COMPONENT_WHERE_FMT) + failure;
        Ravud::logDebug(line.c_str(), COMPONENT_WHERE_ARGS, orEmpty(iid));
        return nullptr;
    }
    return client;
}

// Gives back the client of a lookup that failed after the client step. A
// client never handed out yet also loses the reference its first lookup
// would have taken over; otherwise a logged-in client would stay listed
// (and connected) with nobody to release it.
void dropLookupClient(IClient* client)
{
    if (client == nullptr) {
        return;
    }
    // A client just created holds 2 references: the mark returns 0, the first release leaves 1 and
    // the one below ends it at 0. For a client already in use only the lookup's own reference goes
    // back.
    if (clientGetAndMarkUsing(client) == 0) {
        ClientFactory::releaseClientObject(client);
    }
    releaseComponent(client);
}

}  // namespace

void registerComponentErrors()
{
    // Each registerFactory() call comes here, so one flag shared by them all keeps the texts from
    // being registered again.
    static std::once_flag once;
    static const Ravud::ErrorText kTexts[] = {
        {errInterfaceNotFound, "Component error: interface not found!"},
        {errClassNotFound, "Component error: class not found!"},
        {errClientNotFound, "Component error: client not found!"},
        {errClientNotExist, "Component error: client not exist!"},
        {errNotLogin, "Component error: not login yet!"},
        {errTryingLogin, "Component error: tring login!"},
        {errUserNameInvalid, "Component error: user's name not valid!"},
        {errPasswordInvalid, "Component error: password not valid!"},
        {errPeerBlocked, "Component error: peer has been blocked!"},
        {errPeerInBlacklist, "Component error: peer in blacklist!"},
        {errUserNameUsed, "Component error: user's name has been used!"},
        {errTooManyConnections, "Component error: too many connections!"},
        {errNoAuthority, "Component error: no authority!"},
        {errCreateObjectFailed, "Component error: creating object failed!"},
        {errGetInstanceFailed, "Component error: getting instance failed!"},
        {errLoginChallenge, "Component error: login challenge!"},
        {errUserOrPasswordInvalid, "Component error: User or password not valid!"},
    };
    Ravud::registerErrorTexts(once, kTexts);
}

// Call it from the concrete factory's constructor: getClassId() is virtual and doesn't reach the
// concrete class any earlier. A second factory for the same pair replaces the first. The registry
// keeps the bare pointer, so the factory must unregister before it ends.
bool IFactoryUnknown::registerFactory(const char* iid)
{
    registerComponentErrors();
    Registry& r = registry();
    Ravud::CRecursiveGuard guard(r.lock);
    r.factories[orEmpty(iid)][orEmpty(getClassId())] = this;
    return true;
}

bool IFactoryUnknown::unregisterFactory(const char* iid)
{
    Registry& r = registry();
    Ravud::CRecursiveGuard guard(r.lock);
    // The entry is set to null, not erased, so a later lookup still passes both searches and
    // returns null without errClassNotFound.
    r.factories[orEmpty(iid)][orEmpty(getClassId())] = nullptr;
    return true;
}

IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& classId,
                                     const ServerInfo& server, IClient*& client)
{
    client = nullptr;
    IClient* found = nullptr;
    // The default server is recognised by its address, so an equal copy of it counts as remote.
    // Lookups of the client interface skip this step, as they would need a client to get a client.
    if (!isClientInterface(iid) && &server != &defaultServerInfo()) {
        found = clientForLookup(iid, classId, server);
        if (found == nullptr) {
            return nullptr;
        }
    }
    Registry& r = registry();
    Ravud::CRecursiveGuard guard(r.lock);
    const auto byInterface = r.factories.find(orEmpty(iid));
    if (byInterface == r.factories.end()) {
        dropLookupClient(found);
        Ravud::setLastError(errInterfaceNotFound);
        return nullptr;
    }
    const auto byClass = byInterface->second.find(orEmpty(classId.name));
    if (byClass == byInterface->second.end()) {
        dropLookupClient(found);
        Ravud::setLastError(errClassNotFound);
        return nullptr;
    }
    // Must happen before the caller runs the factory, whose create() may ask getCurrentClient()
    // for whom it works.
    if (found != nullptr) {
        setCurrentClient(found);
        client = found;
    }
    IFactoryUnknown* factory = byClass->second;
    if (isClientInterface(iid)) {
        // The cast gives null for a null entry as well as for a factory of another type, so both
        // end in a null result.
        IClient::IFactory* clientFactory = dynamic_cast<IClient::IFactory*>(factory);
        return clientFactory != nullptr ? wrapClientFactory(clientFactory) : nullptr;
    }
    // The first successful lookup of a client takes over its creation's
    // second reference.
    if (found != nullptr && clientGetAndMarkUsing(found) == 0) {
        ClientFactory::releaseClientObject(found);
    }
    return factory;
}

}  // namespace Component
}  // namespace Korvex
