/*
 * Owns one client of the P2P server, tracks its state and keeps the latest notifications. start
 * makes the client through a factory and passes this object as its listener; the client then
 * reports back through onEvent, onRequest and onResponse. Since those callbacks may come from
 * elsewhere, the state and each queue have their own lock, and calls into the client are made
 * without holding one. Destruction closes the client and waits for its final event.
 */
#include "p2p_tunnel/proxy_p2p_client.h"

#include "infra/clock.h"
#include "infra/thread.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Indexed by the state value, so the order must match the state constants, with p2pClientOnline
// last.
const char* const kStateNames[] = {
    "p2p client Init",         "p2p client Config", "p2p client OffLine", "p2p client Login",
    "p2p client Unauthorized", "p2p client Forbidden", "p2p client Online",
};

// How long destruction waits for the client of the P2P server to end.
const uint64_t kDestroyWaitMs = 60000;

IP2PClient* makeKitClient(INotify* owner)
{
    return createP2PClient(owner);
}

// Adds first and then drops the oldest, so the queue never stays above kProxyP2PNotificationsKept.
template <class Record>
void keepRecent(std::deque<Record>& queue, const Record& record)
{
    queue.push_back(record);
    if (queue.size() > kProxyP2PNotificationsKept) {
        queue.pop_front();
    }
}

}  // namespace

const char* p2pClientStateName(int state)
{
    return state >= 0 && state <= p2pClientOnline ? kStateNames[state] : "unkown state";
}

// enabled does not prevent start; it is checked in isDeviceOnline, which answers false when it is
// 0.
CProxyP2PClient::CProxyP2PClient(int enabled, Factory factory)
    : m_enabled(enabled), m_factory(factory != nullptr ? factory : makeKitClient), m_state(p2pClientInit),
      m_starting(false), m_destroyed(false)
{
}

// The client is closed when its last shared pointer goes, so copies from getClient must be
// released first or the wait below runs its full time.
CProxyP2PClient::~CProxyP2PClient()
{
    std::shared_ptr<IP2PClient> client;
    {
        Ravud::CPlainGuard guard(m_stateLock);
        // Taken out under the lock but released after it, because a client that notifies while
        // closing enters onEvent, which may need the same lock.
        client.swap(m_client);
    }
    // Only a client that was made can report its end; the time counts from
    // the close.
    const bool made = client != nullptr;
    const uint64_t start = Ravud::Clock::monotonicMillis();
    client.reset();
    if (made) {
        // onEvent(0) sets the flag. Until then the client may still call this object, so its
        // members have to stay alive.
        while (!m_destroyed.load() && Ravud::Clock::monotonicMillis() - start < kDestroyWaitMs) {
            Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(10));
        }
    }
    NYX_LOG(nyxTrace, "CProxyP2PClient::~CProxyP2PClient() this:[%p]!\n", static_cast<void*>(this));
}

// Returns false if a client exists or is being made.
bool CProxyP2PClient::start(const P2PServerInfo& server)
{
    {
        Ravud::CPlainGuard guard(m_stateLock);
        if (m_client != nullptr || m_starting) {
            return false;
        }
        // Reserves the place while the lock is released for the factory, so a second start cannot
        // make another client. It is cleared on failure too, which allows a new attempt.
        m_starting = true;
    }
    // Made outside the lock: the new client may notify at once.
    IP2PClient* made = m_factory(this);
    Ravud::CPlainGuard guard(m_stateLock);
    m_starting = false;
    if (made == nullptr) {
        NYX_LOG(nyxError, "p2p client create failed\n");
        return false;
    }
    m_server = server;
    // The client deletes itself when closed.
    m_client.reset(made, [](IP2PClient* c) { c->close(); });
    // Counts as online from here, without waiting for an event, until onEvent reports another
    // state.
    m_state = p2pClientOnline;
    return true;
}

bool CProxyP2PClient::isDeviceOnline(const std::string& deviceId, int timeoutMs)
{
    std::shared_ptr<IP2PClient> client;
    P2PServerInfo server;
    {
        Ravud::CPlainGuard guard(m_stateLock);
        if (m_enabled == 0 || m_state != p2pClientOnline || m_client == nullptr) {
            return false;
        }
        // The copies let the call run unlocked: it may take up to timeoutMs, and onEvent and the
        // getters would otherwise be blocked. The shared pointer also keeps the client alive
        // meanwhile.
        client = m_client;
        server = m_server;
    }
    return client->isDeviceOnline(server, deviceId, timeoutMs);
}

int CProxyP2PClient::getState()
{
    Ravud::CPlainGuard guard(m_stateLock);
    return m_state;
}

P2PServerInfo CProxyP2PClient::getServerInfo()
{
    Ravud::CPlainGuard guard(m_stateLock);
    return m_server;
}

std::shared_ptr<IP2PClient> CProxyP2PClient::getClient()
{
    Ravud::CPlainGuard guard(m_stateLock);
    return m_client;
}

// Type 0 is the client's end and leaves the state alone; other types set it. After type 3, for
// example, isDeviceOnline answers false until a type 1 arrives. An unknown type puts the state
// back to p2pClientInit.
void CProxyP2PClient::onEvent(unsigned type)
{
    if (type == 0) {
        NYX_LOG(nyxTrace, "p2p client event destory! this[%p]\n", static_cast<void*>(this));
        m_destroyed.store(true);
        return;
    }
    int state = p2pClientInit;
    switch (type) {
    case 1:
        state = p2pClientOnline;
        break;
    case 2:
        state = p2pClientOffLine;
        break;
    case 3:
        state = p2pClientUnauthorized;
        break;
    case 4:
        state = p2pClientForbidden;
        break;
    default:
        break;
    }
    Ravud::CPlainGuard guard(m_stateLock);
    m_state = state;
}

void CProxyP2PClient::onRequest(const P2PRequestDescription& request)
{
    Ravud::CPlainGuard guard(m_requestLock);
    keepRecent(m_requests, request);
}

void CProxyP2PClient::onResponse(const P2PResponse& response)
{
    Ravud::CPlainGuard guard(m_responseLock);
    keepRecent(m_responses, response);
}

size_t CProxyP2PClient::keptRequests()
{
    Ravud::CPlainGuard guard(m_requestLock);
    return m_requests.size();
}

size_t CProxyP2PClient::keptResponses()
{
    Ravud::CPlainGuard guard(m_responseLock);
    return m_responses.size();
}

}  // namespace Nyx
}  // namespace Korvex
