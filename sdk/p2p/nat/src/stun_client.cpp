/*
 * Asks a STUN server which address it sees for a socket and reports the outcome to a handler.
 * After setConfig, sendBindingRequest starts a binding that step drives to its end, called from a
 * loop in the caller's thread or from the event driver's tick. Replies are read by step itself or
 * fed in through onDatagram. These paths share the state, the result and the list of sent ids
 * under m_lock, and step alone calls the handler, after releasing the lock.
 */
#include "p2p_nat/stun_client.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "infra/clock.h"
#include "infra/thread.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_reactor/nat_event_driver.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kMaxTimeoutMs = 10000;
const char kSoftware[] = "korvexstunclient";
// Datagrams looked at per tick: the socket may carry other traffic.
const int kReadsPerTick = 64;

class CStunClientFactory : public IStunClient::IFactory {
public:
    CStunClientFactory() { registerFactory(IStunClient::iid); }
    ~CStunClientFactory() override { unregisterFactory(IStunClient::iid); }
    const char* getClassId() const override { return "Local"; }
    IStunClient* create() override { return new (std::nothrow) CStunClient; }
};

}  // namespace

// The static is built on the first call and registers itself in its constructor, so repeated calls
// register once.
void registerStunClientFactory()
{
    static CStunClientFactory factory;
}

CStunClient::CStunClient() : m_driver(CNATEventDriver::create())
{
    std::snprintf(m_result.ip, sizeof(m_result.ip), "0.0.0.0");
}

// Waits for a running binding to end, retaking the lock each round so that step can move the state
// on. When a handler destroys the client, step has already set the state to idle and the loop ends
// at once.
CStunClient::~CStunClient()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_state < stunBinding || m_state > stunSucceeded) {
                break;
            }
        }
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(10));
    }
    m_driver->detach(CNATEventDriver::TickProc(&CStunClient::heartbeat, this));
    m_driver->stop();
    NYX_LOG(nyxInfo, "CStunClient::~CStunClient()[%p] !!!\n", static_cast<void*>(this));
}

void CStunClient::destroy()
{
    delete this;
}

Ravud::CVersion CStunClient::getVersion() const
{
    return Ravud::CVersion("StunClient", 1, 1, 1, "$Version$", "Dec  4 2017");
}

int CStunClient::state()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

// Refused while a binding runs, because step uses the socket, server and timeout set here. They
// outlast a binding, so another can start without a new call.
bool CStunClient::setConfig(const StunClientConfig* config)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state >= stunBinding && m_state <= stunSucceeded) {
        NYX_LOG(nyxError, "StunClient is on binding!\n");
        return false;
    }
    if (config == nullptr || config->fd == 0) {
        NYX_LOG(nyxError, "CStunClient::setConfig fd is error!\n");
        return false;
    }
    m_socket = std::make_shared<Socket>(config->fd, false);
    m_socket->setConnected(true);
    m_config = *config;
    m_config.serverIp[sizeof(m_config.serverIp) - 1] = '\0';
    if (m_config.timeoutMs > kMaxTimeoutMs) {
        m_config.timeoutMs = kMaxTimeoutMs;
    }
    m_server = Address(m_config.serverIp, static_cast<uint16_t>(m_config.serverPort));
    m_link.setSocket(config->fd);
    m_state = stunConfigured;
    return true;
}

// In synchronous mode the return value is the outcome, and the handler has already run. In
// asynchronous mode true only means that ticking has started.
bool CStunClient::sendBindingRequest()
{
    bool async = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state >= stunBinding && m_state <= stunSucceeded) {
            NYX_LOG(nyxWarn, "StunClient is on binding!\n");
            return false;
        }
        if (m_config.handler.empty()) {
            NYX_LOG(nyxError, "CStunClient::sendBindingRequest NOT set Handler!\n");
            return false;
        }
        // Set before the driver can tick, since step takes a state other than stunBinding as
        // finished and would go idle without sending.
        m_state = stunBinding;
        m_lastSend = 0;
        m_start = Ravud::Clock::monotonicMillis();
        m_sent.clear();
        async = m_config.async;
    }
    if (!async) {
        return runBinding();
    }
    m_driver->attach(CNATEventDriver::TickProc(&CStunClient::heartbeat, this));
    if (!m_driver->start()) {
        m_driver->detach(CNATEventDriver::TickProc(&CStunClient::heartbeat, this));
        std::lock_guard<std::mutex> guard(m_lock);
        m_state = stunIdle;
        return false;
    }
    return true;
}

bool CStunClient::runBinding()
{
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        socket = m_socket;
    }
    // Only locals after the last step: its handler may have destroyed this
    // client. Between steps the wait ends early when an answer comes, so a
    // binding takes a round trip, not a tick.
    bool succeeded = false;
    while (step(Ravud::Clock::monotonicMillis(), &succeeded)) {
        // An outcome is reported at once, not a tick later.
        if (state() == stunBinding) {
            socket->waitMillis(1, Ravud::Clock::realWaitMillis(10));
        }
    }
    return succeeded;
}

bool CStunClient::heartbeat(uint64_t now)
{
    return step(now, nullptr);
}

bool CStunClient::step(uint64_t now, bool* succeeded)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_state == stunBinding) {
        // This tick still reads after the deadline, so an answer already waiting can turn the
        // timeout into a success.
        if (now - m_start > static_cast<uint64_t>(m_config.timeoutMs)) {
            m_state = stunTimedOut;
        }
        // The first request leaves at once, however young the clock is.
        if (m_sent.empty() || now - m_lastSend > static_cast<uint64_t>(m_config.timeoutMs / 10)) {
            // With a timeout of 5000 ms, a request goes out on the first tick and again whenever
            // more than 500 ms have passed since the last.
            m_lastSend = now;
            sendMessage();
        }
        recvMessage();
        return true;
    }
    const int was = m_state;
    // Idle before the report: the handler may start the next binding or
    // destroy this client, so nothing of it is touched afterwards.
    m_state = stunIdle;
    if (was != stunSucceeded && was != stunSendFailed && was != stunTimedOut) {
        guard.unlock();
        NYX_LOG(nyxInfo, "CStunClient::~leave()[%p] !!!\n", static_cast<void*>(this));
        return false;
    }
    if (was != stunSucceeded) {
        m_result.fd = m_socket ? m_socket->fd() : -1;
        std::snprintf(m_result.ip, sizeof(m_result.ip), "0.0.0.0");
    }
    // Copied under the lock, because the handler gets a pointer to the result and may destroy the
    // client that owns m_result.
    const StunBindingResult result = m_result;
    const StunBindingHandler handler = m_config.handler;
    void* const userData = m_config.userData;
    guard.unlock();
    NYX_LOG(nyxInfo, "CStunClient::~leave()[%p] !!!\n", static_cast<void*>(this));
    if (succeeded != nullptr) {
        *succeeded = was == stunSucceeded;
    }
    handler(was == stunSucceeded, &result, userData);
    return false;
}

// Runs with m_lock held by step. A failed send ends the binding even if earlier requests are still
// unanswered.
void CStunClient::sendMessage()
{
    CStunMSG msg;
    const iovec* pieces = nullptr;
    int count = 0;
    std::array<uint8_t, kStunTransactionIdSize> id{};
    if (msg.createMsg(stunBindingRequest) != 0 || msg.addSoftware(kSoftware, sizeof(kSoftware) - 1) != 0 ||
        !msg.toIOVec(&pieces, &count) || msg.getMessageId(id.data()) != 0 ||
        m_link.sendMessageTo(*m_socket, pieces, count, m_server, m_config.invert) < 0) {
        NYX_LOG(nyxError, "CStunClient::sendBindingRequest: send error!\n");
        m_state = stunSendFailed;
        return;
    }
    m_sent.push_back(id);
}

// Stops when a read yields nothing, a reply to us is found or the tick's limit is reached;
// unrelated datagrams are skipped.
void CStunClient::recvMessage()
{
    uint8_t buffer[kStunMaxDatagram];
    for (int i = 0; i < kReadsPerTick; ++i) {
        Address from;
        const int n = m_socket->recvFrom(buffer, sizeof(buffer), from, 0);
        if (n <= 0 || dealDatagram(buffer, static_cast<size_t>(n), from)) {
            return;
        }
    }
}

// For a caller that reads the socket itself. True means the datagram answered one of our requests;
// the outcome reaches the handler through the next step. With inversion on, data can be changed
// even when this returns false.
bool CStunClient::onDatagram(uint8_t* data, size_t length, const Address& from)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_socket && dealDatagram(data, length, from);
}

bool CStunClient::dealDatagram(uint8_t* data, size_t length, const Address& from)
{
    if (m_config.invert == 1) {
        stunInvert(data, length);
    }
    CStunMSG msg;
    return msg.parse(data, length) == 0 && dealMessage(msg, from);
}

bool CStunClient::dealMessage(const CStunMSG& msg, const Address& from)
{
    if (msg.getType() != stunBindingSuccess || !from.sameAs(m_server)) {
        return false;
    }
    std::array<uint8_t, kStunTransactionIdSize> id{};
    msg.getMessageId(id.data());
    bool ours = false;
    // All ids of this binding count, so a reply to the first request is still accepted after a
    // second has gone out.
    for (const auto& sent : m_sent) {
        ours = ours || sent == id;
    }
    if (!ours) {
        return false;
    }
    // A reply to us without a usable address is consumed but leaves the state alone, so a running
    // binding goes on until a later reply or the timeout.
    if (CSCLink::dealMappedAddress(msg, m_result, *m_socket) != 0) {
        return true;
    }
    // A late answer does not overturn a send failure, and a duplicate arriving after the binding
    // has ended leaves the idle state as it is.
    if (m_state == stunBinding || m_state == stunTimedOut) {
        m_state = stunSucceeded;
    }
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
