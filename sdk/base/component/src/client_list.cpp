/*
 * Keeps the process-wide list of client objects and decides when a client leaves it. Lookups walk
 * raw pointers under one recursive lock. Until exit a client leaves either when a release takes
 * its count to 0 or when the timer's sweep finds it idle with at most one reference. Both paths
 * unlist it under the lock but call logout() and destroy() after dropping it, so that these don't
 * hold up lookups.
 */
#include <atomic>
#include <cstdlib>
#include <vector>

#include "client_internal.h"
#include "component/client.h"
#include "infra/mutex.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Component {

namespace {

std::atomic<CClientInstanceList*> g_list{nullptr};

}  // namespace

// The list lives until the process ends (clients held by objects that end
// at exit still come back to it); at exit its sweep stops and it forgets
// its clients without releasing them.
CClientInstanceList* CClientInstanceList::instance()
{
    CClientInstanceList* list = g_list.load(std::memory_order_acquire);
    if (list != nullptr) {
        return list;
    }
    static Ravud::CMutex* lock = new Ravud::CMutex;
    Ravud::CGuard guard(*lock);
    list = g_list.load(std::memory_order_acquire);
    if (list == nullptr) {
        list = new CClientInstanceList;
        // Published before atexit is called, because shutdown() uses g_list without a null check.
        // The release store pairs with the acquire loads, so a thread that sees the pointer also
        // sees the built list.
        g_list.store(list, std::memory_order_release);
        if (std::atexit(&CClientInstanceList::shutdown) != 0) {
            Ravud::logInfo("%s:%s atexit failed, line : %d\n", __FILE__,
                           "Korvex::Component::CClientInstanceList::instance", __LINE__);
        }
    }
    return list;
}

void CClientInstanceList::shutdown()
{
    CClientInstanceList* list = g_list.load(std::memory_order_acquire);
    // Stopped before the lock is taken: the sweep needs m_lock too, so waiting for a running sweep
    // with it held could never end.
    list->m_timer.Stop();
    Ravud::CRecursiveGuard guard(list->m_lock);
    list->m_clients.clear();
}

template <class Match>
IClient* CClientInstanceList::findFirst(const Match& match)
{
    for (IClient* client : m_clients) {
        if (match(client)) {
            return client;
        }
    }
    return nullptr;
}

CClientInstanceList::CClientInstanceList() : m_timer("ClientCheck")
{
    m_timer.Start(Ravud::CTimer::Proc(&CClientInstanceList::removeIdleClientInstance, this), 0, 60,
                  0, 60000);
}

// The pointer comes back without a new reference.
IClient* CClientInstanceList::findClientInstance(const ClassID& classId, int id)
{
    Ravud::CRecursiveGuard guard(m_lock);
    return findFirst([&](IClient* c) { return clientIsSameAs(c, classId, id); });
}

IClient* CClientInstanceList::findLiveClientInstance(const ClassID& classId,
                                                     const ServerInfo& server)
{
    Ravud::CRecursiveGuard guard(m_lock);
    return findFirst([&](IClient* c) { return !clientIsBroken(c) && clientIsSameAs(c, classId, server); });
}

// A broken client is returned too, so that the caller can log it in again. The reference is added
// under the same lock as the search; otherwise a release on another thread could destroy the
// client in between.
IClient* CClientInstanceList::getAndMakeClientInstance(const ClassID& classId,
                                                       const ServerInfo& server)
{
    Ravud::CRecursiveGuard guard(m_lock);
    IClient* client = findFirst([&](IClient* c) { return clientIsSameAs(c, classId, server); });
    if (client != nullptr) {
        makeComponentInstance(client);
    }
    return client;
}

void CClientInstanceList::insertClientInstance(IClient* client)
{
    Ravud::CRecursiveGuard guard(m_lock);
    m_clients.push_back(client);
}

int CClientInstanceList::releaseClientInstance(IClient* client)
{
    RAVUD_ASSERT(client != NULL);
    int count = 0;
    {
        Ravud::CRecursiveGuard guard(m_lock);
        count = decreaseRefCount(client);
        if (count == 0) {
            // The client may be off the list already, after shutdown() or a sweep; the loop then
            // finds no match and the client is still destroyed below.
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
                if (*it == client) {
                    m_clients.erase(it);
                    break;
                }
            }
        }
    }
    if (count == 0) {
        client->logout();
        client->destroy();
    }
    return count;
}

void CClientInstanceList::removeIdleClientInstance(unsigned long param)
{
    std::vector<IClient*> idle;
    {
        Ravud::CRecursiveGuard guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (clientIsIdle(*it) && getRefCount(*it) <= 1) {
                idle.push_back(*it);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IClient* client : idle) {
        // Normally this goes from 1 to 0. If a reference was added after the lock was dropped, the
        // client lives on unlisted until its holder releases it.
        if (decreaseRefCount(client) == 0) {
            client->logout();
            client->destroy();
        }
    }
}

}  // namespace Component
}  // namespace Korvex
