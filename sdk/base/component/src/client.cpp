/*
 * Keeps a record beside every client made through a wrapped client factory and uses it to share,
 * compare and age clients. A lookup goes from createClientInstance to the wrapper of the class
 * prefix, whose make creates the client, gives it its record, settles its references and lists it.
 * References come back through releaseClient, which hands them to the process-wide list. The
 * record must be created before any record helper or status proc call touches the client. Besides
 * the records, the state shared here is one creation lock, one map of wrappers and a client id per
 * thread.
 */
#include "component/client.h"

#include <atomic>
#include <cstring>
#include <map>

#include "client_internal.h"
#include "component/errors.h"
#include "infra/clock.h"
#include "infra/error.h"
#include "infra/mutex.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Component {

using Detail::ClientAccess;
using Detail::ClientInternal;

namespace {

const uint64_t kIdleMs = 300000;

// 0 until the thread first uses a client; -1 after one that could not tell its id.
thread_local int t_currentClient = 0;

const char* text(const char* s)
{
    return s != nullptr ? s : "";
}

// A null text equals an empty one, because the record keeps null as "".
bool same(const std::string& kept, const char* given)
{
    return kept == text(given);
}

// The class id's text before its first '.'.
std::string classPrefix(const ClassID& classId)
{
    const char* name = text(classId.name);
    const char* dot = std::strchr(name, '.');
    return dot != nullptr ? std::string(name, dot) : std::string(name);
}

}  // namespace

namespace Detail {

ClientInternal& clientRecord(IClient* client)
{
    RAVUD_ASSERT(client != NULL && ClientAccess::internal(client) != NULL);
    return *ClientAccess::internal(client);
}

uint64_t clientNow()
{
    return Ravud::Clock::monotonicMillis();
}

}  // namespace Detail

const ServerInfo& defaultServerInfo()
{
    // One object for the whole process: its address, not its content, is what marks a request as
    // local.
    static const ServerInfo info;
    return info;
}

IClient::~IClient()
{
    // Still null for a client that never got a record; delete accepts that.
    delete m_internal;
}

bool IClient::extendedOperation(int operation, void* argument)
{
    Ravud::setLastError(errNotSupported);
    return false;
}

bool IClient::attachStatusProc(const StatusProc& proc)
{
    RAVUD_ASSERT(m_internal);
    return m_internal->statusProcs.attach(proc, 0) > 0;
}

bool IClient::detachStatusProc(const StatusProc& proc)
{
    RAVUD_ASSERT(m_internal);
    return m_internal->statusProcs.detach(proc, false) >= 0;
}

bool IClient::getServerInfo(ServerInfo& info)
{
    RAVUD_ASSERT(m_internal);
    const Detail::ServerCopy& s = m_internal->server;
    // An empty user name is only logged; the fields are filled all the same.
    if (s.userName.empty()) {
        Ravud::logWarn(RAVUD_WHERE_FMT "userName of client is a null string!\n",
                       RAVUD_WHERE_ARGS(this));
    }
    info.address = s.address.c_str();
    info.port = s.port;
    info.userName = s.userName.c_str();
    info.password = s.password.c_str();
    info.text5 = s.text5.c_str();
    info.loginType = s.loginType;
    info.flag7 = s.flag7;
    info.protocol = s.protocol.c_str();
    info.text10 = s.text10.c_str();
    info.text11 = s.text11.c_str();
    info.text12 = s.text12.c_str();
    info.value13 = s.value13;
    info.text14 = s.text14.c_str();
    info.transport = s.transport;
    info.rtspPort = s.rtspPort;
    info.value17 = s.value17;
    info.text18 = s.text18.c_str();
    info.text19 = s.text19.c_str();
    info.text20 = s.text20.c_str();
    return true;
}

IClient* IClient::IFactory::instance(int id)
{
    return CClientInstanceList::instance()->findClientInstance(ClassID(getClassId()), id);
}

// Copies every text, since the caller's pointers need not outlive the call, and attaches the
// record only once it is filled. value8 is dropped here, which is why getServerInfo cannot return
// it.
void clientCreateInternal(IClient* client, const ClassID& classId, const ServerInfo& server,
                          bool madeByFactory)
{
    RAVUD_ASSERT(client != NULL && ClientAccess::internal(client) == NULL);
    ClientInternal* record = new ClientInternal;
    record->className = text(classId.name);
    Detail::ServerCopy& s = record->server;
    s.address = text(server.address);
    s.port = server.port;
    s.userName = text(server.userName);
    s.password = text(server.password);
    s.text5 = text(server.text5);
    s.loginType = server.loginType;
    s.flag7 = server.flag7;
    s.protocol = text(server.protocol);
    s.text10 = text(server.text10);
    s.text11 = text(server.text11);
    s.text12 = text(server.text12);
    s.value13 = server.value13;
    s.text14 = text(server.text14);
    s.transport = server.transport;
    s.rtspPort = server.rtspPort;
    s.value17 = server.value17;
    s.text18 = text(server.text18);
    s.text19 = text(server.text19);
    s.text20 = text(server.text20);
    record->madeByFactory = madeByFactory;
    record->lastActive.store(Detail::clientNow());
    ClientAccess::internal(client) = record;
}

bool clientLogin(IClient* client)
{
    ClientInternal& record = Detail::clientRecord(client);
    // Stamped before the attempt, so a failed login also restarts the idle period.
    record.lastActive.store(Detail::clientNow());
    if (!client->login()) {
        return false;
    }
    {
        Ravud::CGuard guard(record.loginTimeLock);
        record.loginTime = Ravud::CTime::getCurrentTime();
    }
    // Set after the login time, so whoever sees the logged-in state finds the time already
    // written. A failed login leaves the state as it was.
    record.state.store(IClient::statusLogined);
    return true;
}

// Only ever moves the state to broken: a false result does not restore an earlier state, which
// takes a successful clientLogin. Each check also counts as activity.
bool clientUpdateBroken(IClient* client)
{
    ClientInternal& record = Detail::clientRecord(client);
    record.lastActive.store(Detail::clientNow());
    if (client->checkBroken()) {
        record.state.store(IClient::statusBroken);
        return true;
    }
    return false;
}

bool clientIsCreated(IClient* client)
{
    return Detail::clientRecord(client).state.load() == IClient::statusCreated;
}

bool clientIsLogined(IClient* client)
{
    return Detail::clientRecord(client).state.load() == IClient::statusLogined;
}

bool clientIsBroken(IClient* client)
{
    return Detail::clientRecord(client).state.load() == IClient::statusBroken;
}

// Compares the whole class id, not its prefix as the server overload does. A client that cannot
// tell its id counts as -1.
bool clientIsSameAs(IClient* client, const ClassID& classId, int id)
{
    ClientInternal& record = Detail::clientRecord(client);
    int clientId = -1;
    if (!client->getClientId(clientId)) {
        clientId = -1;
    }
    return record.className == text(classId.name) && clientId == id;
}

// Ports are compared as given: rtspPort 0 and 554 make two different servers, although 0 means
// 554.
bool clientIsSameAs(IClient* client, const ClassID& classId, const ServerInfo& server)
{
    const Detail::ServerCopy& s = Detail::clientRecord(client).server;
    // The whole class name must be the prefix: "Rt" must not reuse an "Rtsp" client.
    return Detail::clientRecord(client).className == classPrefix(classId) &&
           same(s.address, server.address) && s.port == server.port &&
           same(s.userName, server.userName) && same(s.password, server.password) &&
           same(s.text5, server.text5) && s.loginType == server.loginType &&
           s.flag7 == server.flag7 && same(s.protocol, server.protocol) &&
           same(s.text10, server.text10) && same(s.text11, server.text11) &&
           s.value13 == server.value13 && same(s.text14, server.text14) &&
           s.transport == server.transport && s.rtspPort == server.rtspPort &&
           same(s.text18, server.text18) && same(s.text19, server.text19);
}

bool clientIsIdle(IClient* client)
{
    ClientInternal& record = Detail::clientRecord(client);
    const uint64_t now = Detail::clientNow();
    const uint64_t last = record.lastActive.load();
    // The strict now > last guards the unsigned subtraction: another thread may stamp the record
    // after now was read, and 1000 - 1005 would wrap to a huge age. With last 1000, the client is
    // not yet idle at 301000 but is at 301001.
    return record.state.load() == IClient::statusCreated && !record.madeByFactory &&
           now > last && now - last > kIdleMs;
}

int clientGetAndMarkUsing(IClient* client)
{
    // Reads and sets in one step, so two threads cannot both see the client as unmarked.
    return Detail::clientRecord(client).inUse.exchange(1);
}

void setCurrentClient(IClient* client)
{
    if (client == nullptr) {
        return;
    }
    int id = -1;
    if (!client->getClientId(id)) {
        id = -1;
    }
    t_currentClient = id;
}

int getCurrentClient()
{
    return t_currentClient;
}

void addRefClient(IClient* client)
{
    if (client != nullptr) {
        client->addRef();
    }
}

// Goes through the list instead of calling release directly, because the last reference must also
// unlist the client and log it out.
void releaseClient(IClient* client)
{
    if (client != nullptr) {
        ClientFactory::releaseClientObject(client);
    }
}

int ClientFactory::releaseClientObject(IClient* client)
{
    RAVUD_ASSERT(client != NULL);
    return CClientInstanceList::instance()->releaseClientInstance(client);
}

IClient* getClientInstance(const ClassID& classId, const ServerInfo& server)
{
    return CClientInstanceList::instance()->getAndMakeClientInstance(classId, server);
}

IClient* createClientInstance(const ClassID& classId, const ServerInfo& server)
{
    // ClassID stores only the pointer, so the prefix needs a named string that lives through the
    // lookup.
    const std::string prefix = classPrefix(classId);
    IClient* none = nullptr;
    // Passing the default server object keeps this lookup local; another server would need a
    // client itself, and so lead back here.
    IClientFactoryWrap* wrapper = dynamic_cast<IClientFactoryWrap*>(
        getComponentFactory(IClient::iid, ClassID(prefix.c_str()), defaultServerInfo(), none));
    if (wrapper == nullptr) {
        // Replaces whatever code the factory lookup left behind.
        Ravud::setLastError(errClientNotFound);
        return nullptr;
    }
    IClient* client = wrapper->createForLookup(server);
    if (client == nullptr) {
        Ravud::setLastError(errClientNotExist);
    }
    return client;
}

namespace {

// One lock for all wrappers, held from the search for a live client to the listing of a new one,
// so two threads asking for the same server do not both create one. Recursive, so a wrapped
// factory may create another client on the same thread. Never freed, so it remains usable during
// exit.
Ravud::CRecursiveMutex& clientCreationLock()
{
    static Ravud::CRecursiveMutex* lock = new Ravud::CRecursiveMutex;
    return *lock;
}

}  // namespace

IClient* IClientFactoryWrap::make(const ServerInfo& server, bool madeByFactory)
{
    Ravud::CRecursiveGuard guard(clientCreationLock());
    CClientInstanceList* list = CClientInstanceList::instance();
    const ClassID classId(getClassId());
    // "Local" clients are not shared: each call makes a new one.
    const bool remote = std::strcmp(text(classId.name), "Local") != 0;
    if (remote) {
        if (IClient* live = list->findLiveClientInstance(classId, server)) {
            live->addRef();
            return live;
        }
    }
    IClient* client = m_wrapped->create(server);
    if (client == nullptr) {
        return nullptr;
    }
    clientCreateInternal(client, classId, server, madeByFactory);
    // A factory-made client keeps its creation reference only, count 1, and createComponentObject
    // does its finishing step. A client for a lookup is finished here and leaves with count 2.
    if (madeByFactory) {
        clientGetAndMarkUsing(client);
    } else {
        // One reference for the caller, one taken over by its first lookup.
        makeComponentObject(client);
        addRefComponent(client);
    }
    // Only reported; the new client is listed all the same.
    if (remote && list->findLiveClientInstance(classId, server) != nullptr) {
        Ravud::logError(RAVUD_WHERE_FMT
                        "remote client instance %p has been in CClientInstanceList already.\n",
                        RAVUD_WHERE_ARGS(this), static_cast<void*>(client));
    }
    // Comes after the record and the references are in place, since other threads can find the
    // client from here on and the record helpers end the process on a client without a record.
    list->insertClientInstance(client);
    setCurrentClient(client);
    return client;
}

IClient* IClientFactoryWrap::create(const ServerInfo& server)
{
    return make(server, true);
}

IClient* IClientFactoryWrap::createForLookup(const ServerInfo& server)
{
    return make(server, false);
}

// Wrappers are keyed by the factory's address, so repeated calls give the same wrapper. It keeps
// the bare pointer, so the factory must outlive every use of it.
IClientFactoryWrap* wrapClientFactory(IClient::IFactory* factory)
{
    static Ravud::CMutex* lock = new Ravud::CMutex;
    static std::map<IClient::IFactory*, IClientFactoryWrap*>* wrappers =
        new std::map<IClient::IFactory*, IClientFactoryWrap*>;
    if (factory == nullptr) {
        return nullptr;
    }
    Ravud::CGuard guard(*lock);
    // A reference to the map's slot, which is created null for a new factory; assigning to it
    // below stores the wrapper.
    IClientFactoryWrap*& wrapper = (*wrappers)[factory];
    if (wrapper == nullptr) {
        wrapper = new IClientFactoryWrap(factory);
    }
    return wrapper;
}

}  // namespace Component
}  // namespace Korvex
