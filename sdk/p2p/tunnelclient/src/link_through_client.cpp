/*
 * Runs the link attempts of one mapped port and collects their outcomes. The constructor starts
 * the attempts and marks them as running. The link thread then calls drive() in each pass, the
 * attempts report through the on*Result callbacks into m_result, and getResult() hands out a copy;
 * m_resultLock guards that record. The handle shares the impl with the process-wide thread and
 * takes it off again in its destructor. The thread drives a copy of its list, so an impl can
 * outlive its handle until the current pass ends.
 */
#include "p2p_tunnelclient/link_through_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_link/link_local.h"
#include "p2p_link/link_relay.h"
#include "p2p_link/multi_stun_client.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

LinkThroughStunConfig makeLinkThroughStunConfig(const std::string& server, int port)
{
    LinkThroughStunConfig config;
    // Clearing the whole record sets flag, pad and reserved, which nothing below writes, and
    // supplies the NULs after the server text.
    std::memset(&config, 0, sizeof(config));
    // A name of 200 characters is cut to its first 127 plus the NUL, so the field cannot overflow
    // and is a terminated string in every case.
    std::snprintf(config.server, sizeof(config.server), "%s", server.c_str());
    config.port = port != 0 ? port : kLinkThroughStunDefaultPort;
    config.timeoutMs = kLinkThroughStunTimeoutMs;
    return config;
}

// Without startAttempts the three pointers stay null and the active flags false, so drive() finds
// nothing to do. The callbacks are bound to this raw pointer, so no attempt may outlive the
// object. The process's prober is touched only when useValueT is set.
CLinkThroughClientImpl::CLinkThroughClientImpl(const std::shared_ptr<CProxyP2PClient>& p2pClient,
                                               const P2PServerInfo& server, const Options& options,
                                               const std::string& deviceId, uint16_t localPort, int flag,
                                               bool useValueT, bool startAttempts)
    : m_p2pClient(p2pClient), m_server(server), m_options(options), m_localPort(localPort),
      m_valueT(useValueT ? CMultiStunClient::instance()->getValueT() : kNatValueUnknown)
{
    if (!startAttempts) {
        return;
    }
    m_p2pAttempt.reset(new CP2PLinkThroughClient(
        m_p2pClient, deviceId, LinkResultCallback(&CLinkThroughClientImpl::onP2PResult, this),
        PeerVersionCallback(&CLinkThroughClientImpl::onPeerVersion, this), options.option0 ? 1 : 0,
        options.option12 ? 1 : 0, flag, localPort));
    const LinkThroughStunConfig start = makeLinkThroughStunConfig(m_server.address, m_server.port);
    StunClientConfig stun = {};
    // The length is that of the target field, so stun.serverIp must not be larger than the 128
    // bytes of start.server.
    std::memcpy(stun.serverIp, start.server, sizeof(stun.serverIp));
    stun.serverPort = start.port;
    stun.timeoutMs = start.timeoutMs;
    m_p2pAttempt->setLocalValueT(m_valueT);
    m_p2pAttempt->setLocalNatInfo(stun);
    // The active flags are written without a lock because the handle registers this object with
    // the link thread only after the constructor has returned.
    m_p2pActive = true;
    {
        std::lock_guard<std::mutex> guard(m_resultLock);
        m_result.p2pState = linkAttemptRunning;
    }
    // With the option off, relayState stays "not started", which decideLink treats like a failed
    // attempt; the same goes for LAN below.
    if (options.relayEnabled) {
        m_relayAttempt.reset(new CP2PLinkThroughRelay(
            deviceId, m_server, LinkResultCallback(&CLinkThroughClientImpl::onRelayResult, this), flag, localPort));
        m_relayActive = true;
        std::lock_guard<std::mutex> guard(m_resultLock);
        m_result.relayState = linkAttemptRunning;
    }
    if (options.localEnabled) {
        m_localAttempt.reset(new CP2PLinkThroughLocal(
            deviceId, LinkResultCallback(&CLinkThroughClientImpl::onLocalResult, this), flag, localPort));
        m_localActive = true;
        std::lock_guard<std::mutex> guard(m_resultLock);
        m_result.localState = linkAttemptRunning;
    }
}

// Members are destroyed in reverse order of declaration, so without these resets m_result and
// m_resultLock would be gone while the attempts still existed.
CLinkThroughClientImpl::~CLinkThroughClientImpl()
{
    // The attempts go before the record their callbacks write.
    m_localAttempt.reset();
    m_relayAttempt.reset();
    m_p2pAttempt.reset();
}

// The copy is made in one step under the lock, so each state in it matches its link; results that
// arrive later do not change it.
LinkThroughResult CLinkThroughClientImpl::getResult()
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    return m_result;
}

// A false argument leaves that state as it was. The active flags are not touched, so drive() still
// ignores scripted attempts.
void CLinkThroughClientImpl::setRunning(bool p2p, bool relay, bool local)
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    if (p2p) m_result.p2pState = linkAttemptRunning;
    if (relay) m_result.relayState = linkAttemptRunning;
    if (local) m_result.localState = linkAttemptRunning;
}

bool CLinkThroughClientImpl::drive()
{
    // Only the link thread gets here, so the active flags need no lock.
    if (m_p2pActive && m_p2pAttempt) {
        m_p2pAttempt->heartbeat();
    }
    if (m_relayActive && m_relayAttempt) {
        m_relayAttempt->heartbeat();
    }
    if (m_localActive && m_localAttempt) {
        m_localAttempt->heartbeat();
    }
    {
        // Taken only after the heartbeats: a callback fired from inside one locks m_resultLock
        // itself, and one thread must not lock a std::mutex twice.
        std::lock_guard<std::mutex> guard(m_resultLock);
        // An active flag only goes from true to false here. With relay reported as 3 and P2P still
        // at 1, the relay attempt is destroyed below while P2P stays, and the function returns
        // true.
        m_p2pActive = m_p2pActive && m_result.p2pState == linkAttemptRunning;
        m_relayActive = m_relayActive && m_result.relayState == linkAttemptRunning;
        m_localActive = m_localActive && m_result.localState == linkAttemptRunning;
    }
    // An attempt that ended goes at once: its request channel reads the link
    // socket, which from now on belongs to the channel carrying the port.
    // The peer's version still reaches a relay attempt that runs.
    if (!m_relayActive) {
        m_relayAttempt.reset();
    }
    if (!m_localActive) {
        m_localAttempt.reset();
    }
    if (!m_p2pActive) {
        m_p2pAttempt.reset();
    }
    // False makes threadProc take this object off its list, so it gets no further pass.
    return m_p2pActive || m_relayActive || m_localActive;
}

// State and link are written under one lock, so a reader cannot pair a success with the link of an
// earlier report. The link type is not used.
void CLinkThroughClientImpl::onP2PResult(int state, const LinkAttemptInfo& info, int)
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    m_result.p2pState = state;
    m_result.p2pLink = info;
}

void CLinkThroughClientImpl::onRelayResult(int state, const LinkAttemptInfo& info, int)
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    m_result.relayState = state;
    m_result.relayLink = info;
}

void CLinkThroughClientImpl::onLocalResult(int state, const LinkAttemptInfo& info, int)
{
    std::lock_guard<std::mutex> guard(m_resultLock);
    m_result.localState = state;
    m_result.localLink = info;
}

// Until a version arrives, peerSupportsLinkSwitch keeps its default of true, so an early relay
// channel is allowed. With relay disabled the flag does not matter, because decideLink reads it
// only after a relay success.
void CLinkThroughClientImpl::onPeerVersion(const std::string& version)
{
    if (!m_options.relayEnabled) {
        return;
    }
    if (m_relayAttempt) {
        m_relayAttempt->setPeerVersion(version);
    }
    const bool supports = isPeerSupportLinkSwitchAndLocalP2P(version);
    std::lock_guard<std::mutex> guard(m_resultLock);
    m_result.peerSupportsLinkSwitch = supports;
}

namespace {

CLinkThroughClientImpl::Options optionsFrom(const std::shared_ptr<CProxyClientConfig>& config)
{
    CLinkThroughClientImpl::Options o;
    o.relayEnabled = config->getConfig(3) != 0;
    o.option0 = config->getConfig(0) != 0;
    o.localEnabled = config->getConfig(9) != 0;
    o.option10 = config->getConfig(10) != 0;
    o.option12 = config->getConfig(12) != 0;
    return o;
}

}  // namespace

CLinkThroughClient::CLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& p2pClient, const P2PServerInfo& server,
                                       const std::shared_ptr<CProxyClientConfig>& config, const std::string& deviceId,
                                       uint16_t localPort, int flag, bool useValueT)
    : m_deviceId(deviceId),
      m_impl(std::make_shared<CLinkThroughClientImpl>(p2pClient, server, optionsFrom(config), deviceId, localPort,
                                                      flag, useValueT, true))
{
    // The impl must be complete before add(), since the link thread may call drive() on it at
    // once. A null thread means the process is exiting.
    if (CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance()) {
        thread->add(m_impl);
    }
}

// Takes the options directly instead of from config. makeChannel uses this form with relay and LAN
// off, local port 0 and value T from the prober.
CLinkThroughClient::CLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& p2pClient, const P2PServerInfo& server,
                                       bool relayEnabled, bool option0, bool localEnabled, bool option10,
                                       bool option12, const std::string& deviceId, uint16_t localPort, int flag,
                                       bool useValueT)
    : m_deviceId(deviceId)
{
    CLinkThroughClientImpl::Options o;
    o.relayEnabled = relayEnabled;
    o.option0 = option0;
    o.localEnabled = localEnabled;
    o.option10 = option10;
    o.option12 = option12;
    m_impl = std::make_shared<CLinkThroughClientImpl>(p2pClient, server, o, deviceId, localPort, flag, useValueT, true);
    if (CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance()) {
        thread->add(m_impl);
    }
}

// The null P2P client is never used because startAttempts is false. All states begin as "not
// started", for which decideLink answers wait.
CLinkThroughClient::CLinkThroughClient(const std::string& deviceId, uint16_t localPort)
    : m_deviceId(deviceId),
      m_impl(std::make_shared<CLinkThroughClientImpl>(nullptr, P2PServerInfo(), CLinkThroughClientImpl::Options(),
                                                      deviceId, localPort, 0, false, false))
{
}

// remove() finds nothing if the impl was never added or its attempts have already ended. If a pass
// still holds a copy, the impl is destroyed on the link thread when that pass ends.
CLinkThroughClient::~CLinkThroughClient()
{
    if (CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance()) {
        thread->remove(m_impl.get());
    }
}

namespace {

std::mutex g_threadLock;
CLinkThroughSingleThread* g_thread = nullptr;
// Once set it stays set, so a handle used late in the exit cannot start a second thread.
bool g_exited = false;

void stopLinkThread()
{
    CLinkThroughSingleThread* thread = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_threadLock);
        thread = g_thread;
        g_thread = nullptr;
        g_exited = true;
    }
    if (thread != nullptr) {
        // Joined outside g_threadLock, so other threads that call instance() meanwhile get null at
        // once instead of waiting for the link thread to stop.
        thread->DestroyThread();
        NYX_LOG(nyxWarn, "Stop CLinkThroughSingleThread\n");
        // What it still holds goes with it (attempts of clients never destroyed).
        delete thread;
    }
}

}  // namespace

CLinkThroughSingleThread::CLinkThroughSingleThread() : Ravud::CThread("link through client thread") {}

CLinkThroughSingleThread* CLinkThroughSingleThread::instance()
{
    std::lock_guard<std::mutex> guard(g_threadLock);
    if (g_thread == nullptr && !g_exited) {
        // The attempts draw from the crypto library's generator on this
        // thread. Touching it first puts the library's exit handler before
        // ours, so ours (run first) ends the thread while the library can
        // still free that thread's state.
        unsigned char warm = 0;
        (void)Ravud::Random::bytes(&warm, sizeof(warm));
        g_thread = new CLinkThroughSingleThread();
        if (!g_thread->CreateThread()) {
            NYX_LOG(nyxError, "CLinkThroughSingleThread start failed\n");
        }
        if (std::atexit(&stopLinkThread) != 0) {
            NYX_LOG(nyxError, "CLinkThroughSingleThread atexit failed\n");
        }
    }
    return g_thread;
}

void CLinkThroughSingleThread::add(const std::shared_ptr<CLinkThroughClientImpl>& impl)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_list.push_back(impl);
}

// Called by the handle's destructor and by the link thread itself, so the second call may find
// nothing. Both callers still hold a reference of their own, so erasing here never runs the impl's
// destructor under m_lock.
void CLinkThroughSingleThread::remove(const CLinkThroughClientImpl* impl)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_list.erase(std::remove_if(m_list.begin(), m_list.end(),
                                [impl](const std::shared_ptr<CLinkThroughClientImpl>& p) { return p.get() == impl; }),
                 m_list.end());
}

size_t CLinkThroughSingleThread::registered()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_list.size();
}

void CLinkThroughSingleThread::threadProc()
{
    while (looping()) {
        std::vector<std::shared_ptr<CLinkThroughClientImpl>> pass;
        {
            // With the copy, drive() runs without m_lock and ports can come and go during a pass.
            // One added now waits for the next pass; one removed now may still be driven once
            // more.
            std::lock_guard<std::mutex> guard(m_lock);
            pass = m_list;
        }
        for (const std::shared_ptr<CLinkThroughClientImpl>& impl : pass) {
            if (!impl->drive()) {
                remove(impl.get());
            }
        }
        // The last reference may be this pass's copy: the attempts then end here.
        pass.clear();
        // The wait starts after the pass, so the real period is the wait plus the time the
        // heartbeats took.
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(10));
    }
}

}  // namespace Nyx
}  // namespace Korvex
