/*
 * Turns the C strings and int ports of the public interface into the types CProxyClientImpl
 * expects and forwards the calls. Null device ids are refused here, as are local ports outside 1
 * to 65535 when deleting or querying. Only addPortSync has a sequence of its own: it maps the
 * port, then polls its state while the impl's event thread makes the link.
 */
#include "p2p_tunnelclient/proxy_client.h"

#include "infra/clock.h"
#include "infra/thread.h"
#include <cstring>
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kSyncPollMs = 100;

// Constructing a std::string from a null pointer is undefined, so null is turned into the empty
// string first.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

CProxyClient::CProxyClient(const char* serverAddr, int serverPort, const char* authKey,
                           const ProxyEventCallback& callback, const char* clientName)
    : CProxyClient(serverAddr, serverPort, authKey, callback, clientName, CProxyClientImpl::Hooks())
{
}

CProxyClient::CProxyClient(const char* serverAddr, int serverPort, const char* authKey,
                           const ProxyEventCallback& callback, const char* clientName,
                           const CProxyClientImpl::Hooks& hooks)
    : m_impl(new CProxyClientImpl(text(serverAddr), static_cast<uint16_t>(serverPort), text(authKey), callback,
                                  text(clientName), hooks))
{
    NYX_LOG(nyxTrace, "version information: major[%u]minor[%u]revision[%u]type[%s]\r\n", kProxyClientVersionMajor,
            kProxyClientVersionMinor, kProxyClientVersionRevision, "Beta");
}

CProxyClient::~CProxyClient() { m_impl.reset(); }

bool CProxyClient::addPort(const char* deviceId, int remotePort, uint16_t* localPort, int flag)
{
    if (deviceId == nullptr) {
        NYX_LOG(nyxError, "invalid uuid\n");
        return false;
    }
    const std::string id(deviceId);
    return m_impl->addPort(&id, "127.0.0.1", static_cast<uint16_t>(remotePort), localPort, flag);
}

bool CProxyClient::addPortSync(const char* deviceId, int remotePort, uint16_t* localPort, unsigned timeoutMs, int flag)
{
    const uint64_t start = Ravud::Clock::monotonicMillis();
    if (!addPort(deviceId, remotePort, localPort, flag)) {
        return false;
    }
    for (;;) {
        // *localPort is read only after addPort succeeded: it then holds the bound port, and a
        // null pointer has already been refused.
        const int state = m_impl->queryChannelState(*localPort, nullptr);
        if (state == portLinked) {
            return true;
        }
        // Unknown means the mapping is gone, for example because all links failed or another
        // thread deleted the port.
        if (state == portUnknown) {
            return false;
        }
        // Checked once per poll, so the wait can overrun: with timeoutMs 250 and polls at 0, 100,
        // 200 and 300 ms, the one at 300 returns false.
        if (timeoutMs != 0 && Ravud::Clock::monotonicMillis() > start + timeoutMs) {
            NYX_LOG(nyxWarn, "addPortSync timeout\n");
            return false;
        }
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(kSyncPollMs));
    }
}

bool CProxyClient::deletePort(int localPort)
{
    // The range test comes before the cast to 16 bits, where 65537 would turn into port 1. Ports
    // that are still linking count as known, so they can be deleted too.
    if (localPort <= 0 || localPort > 65535 || queryPortState(localPort, nullptr) == portUnknown) {
        NYX_LOG(nyxError, "can't find channel/link:[%d]\n", localPort);
        return false;
    }
    m_impl->release(static_cast<uint16_t>(localPort));
    return true;
}

int CProxyClient::queryPortState(int localPort, LinkInfo* info)
{
    if (localPort <= 0 || localPort > 65535) {
        if (info != nullptr) {
            std::memset(info, 0, sizeof(*info));
        }
        return portUnknown;
    }
    return m_impl->queryPortState(static_cast<uint16_t>(localPort), info);
}

int CProxyClient::getState(const char* deviceId)
{
    if (deviceId == nullptr) {
        NYX_LOG(nyxError, "invalid uuid\n");
        return 2;
    }
    return m_impl->getState(deviceId);
}

void CProxyClient::setLogLevel(int level) { setNyxLogLevel(level); }

void CProxyClient::regP2PTraversalInfoHandler(const TraversalInfoHandler& handler)
{
    m_impl->regTraversalInfoHandler(handler);
    NYX_LOG(nyxTrace, "Register P2P Traversal Info Handler, this:[%p]\n", static_cast<void*>(m_impl.get()));
}

}  // namespace Nyx
}  // namespace Korvex
