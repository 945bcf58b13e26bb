#ifndef COMPONENT_CLIENT_H
#define COMPONENT_CLIENT_H

#include <cstdint>
#include <list>

#include "component/com_ptr.h"
#include "component/factory.h"
#include "component/server_info.h"
#include "component/unknown.h"
#include "infra/function.h"
#include "infra/recursive_mutex.h"
#include "infra/timer.h"

namespace Korvex {
namespace Component {

namespace Detail {
struct ClientInternal;
struct ClientAccess;
}  // namespace Detail

// A client object that logs in to a server on behalf of components living
// there. Clients are listed process-wide and shared by every lookup for the
// same class prefix and server; an idle client that never logged in is
// swept away after 300000 ms.
class IClient : public IUnknown {
public:
    enum Status { statusCreated = 0, statusLogined = 1, statusBroken = 2 };
    // (user pointer, class id, the client, status, detail)
    typedef Ravud::TFunction5<void, void*, const ClassID&, const TComPtr<IClient>&, Status, int>
        StatusProc;

    static constexpr const char* iid = "Client";

    // The factory a client class registers under "Client" and its class id.
    class IFactory : public IFactoryUnknown {
    public:
        // A client for the server; null when none can be made.
        virtual IClient* create(const ServerInfo& server) = 0;
        // The listed client of this factory's class with that id; no
        // reference is added (getComponentInstance adds it). Any thread.
        IClient* instance(int id);
    };

    // true when the connection to the server is broken.
    virtual bool checkBroken() = 0;
    virtual bool login() = 0;
    virtual void logout() = 0;
    // Writes the client's id; true.
    virtual bool getClientId(int& id) = 0;
    // Room for operations of particular client classes; the default sets
    // the last error 0x10030010 and returns false.
    virtual bool extendedOperation(int operation, void* argument);
    // Attaches at the first free of 8 slots; false when full or attached.
    virtual bool attachStatusProc(const StatusProc& proc);
    // Detaches without waiting; false when it was not attached.
    virtual bool detachStatusProc(const StatusProc& proc);

    // Fills every kept field (texts point into the client's record, valid
    // while the client lives; value8 is left as it was). True.
    bool getServerInfo(ServerInfo& info);

protected:
    IClient() = default;
    // Frees the record.
    ~IClient() override;

private:
    friend struct Detail::ClientAccess;
    Detail::ClientInternal* m_internal = nullptr;
};

// Record helpers; each ends the process when client or its record is null.
bool clientLogin(IClient* client);
// true (state broken) when checkBroken reports it.
bool clientUpdateBroken(IClient* client);
bool clientIsCreated(IClient* client);
bool clientIsLogined(IClient* client);
bool clientIsBroken(IClient* client);
bool clientIsSameAs(IClient* client, const ClassID& classId, int id);
// Same class prefix and equal compared server fields.
bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& server);
// Never logged in, made by a lookup, and inactive for more than 300000 ms.
bool clientIsIdle(IClient* client);
// Marks the client in use; the previous mark.
int clientGetAndMarkUsing(IClient* client);
// Creates the record (once per client).
void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& server,
                          bool madeByFactory);

// The calling thread's current client id (0 when none was set).
int getCurrentClient();

// The process-wide list of client instances with its idle sweep, a timer
// "ClientCheck" every 60 ms. Every operation takes the list's lock; logout
// and destroy run after it was left.
class CClientInstanceList {
public:
    static CClientInstanceList* instance();

    // No reference is added by the two finds.
    IClient* findClientInstance(const ClassID& classId, int id);
    IClient* findLiveClientInstance(const ClassID& classId, const ServerInfo& server);
    // The first client for the server in any state, with one more reference.
    IClient* getAndMakeClientInstance(const ClassID& classId, const ServerInfo& server);
    void insertClientInstance(IClient* client);
    // Drops a reference; the last one unlists, logs out and destroys.
    int releaseClientInstance(IClient* client);
    // The sweep: unlists idle clients held by at most the list, logs them
    // out and destroys those whose count reaches 0.
    void removeIdleClientInstance(unsigned long param = 0);

private:
    CClientInstanceList();
    ~CClientInstanceList() = delete;
    static void shutdown();
    // The first listed client that matches; call under the lock.
    template <class Match>
    IClient* findFirst(const Match& match);

    Ravud::CRecursiveMutex m_lock;
    std::list<IClient*> m_clients;
    Ravud::CTimer m_timer;
};

// One per registered client factory; what getComponentFactory hands out for
// "Client". Never freed before the process ends.
class IClientFactoryWrap : public IClient::IFactory {
public:
    explicit IClientFactoryWrap(IClient::IFactory* wrapped) : m_wrapped(wrapped) {}
    const char* getClassId() const override { return m_wrapped->getClassId(); }
    // A listed client made by this wrapper, in use, count 1 (a live one of
    // a remote class for the same server is shared instead).
    IClient* create(const ServerInfo& server) override;
    // A listed client for a lookup: count 2, not in use yet.
    IClient* createForLookup(const ServerInfo& server);

private:
    IClient* make(const ServerInfo& server, bool madeByFactory);
    IClient::IFactory* m_wrapped;
};

IClientFactoryWrap* wrapClientFactory(IClient::IFactory* factory);

// The listed client for the class prefix and server, with one more
// reference; null when none.
IClient* getClientInstance(const ClassID& classId, const ServerInfo& server);
// A new client through the "Client" factory of the class prefix; null with
// the last error 0x10030002 (no factory) or 0x10030003 (no client).
IClient* createClientInstance(const ClassID& classId, const ServerInfo& server);

class ClientFactory {
public:
    // Drops one reference through the client list.
    static int releaseClientObject(IClient* client);
};

}  // namespace Component
}  // namespace Korvex

#endif
