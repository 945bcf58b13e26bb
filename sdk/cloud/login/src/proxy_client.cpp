/*
 * Waits for a proxy port to link, and creates proxy clients through a replaceable factory. Two
 * factories are kept under one mutex: makeProxyClient prefers the one from setProxyClientFactory
 * and falls back to the default.
 */
#include "login/proxy_client.h"

#include <mutex>

#include "infra/clock.h"
#include "infra/thread.h"
#include "sdklog/sdk_log.h"

namespace Korvex {
namespace QZCommon {

namespace {

std::mutex& factoryLock()
{
    static std::mutex lock;
    return lock;
}

ProxyClientFactory& factory()
{
    static ProxyClientFactory f;
    return f;
}

ProxyClientFactory& defaultFactory()
{
    static ProxyClientFactory f;
    return f;
}

}  // namespace

// Adds the port, then polls its state. localPort must not be null, and a waitMs of zero or less
// sets no time limit. The state is read before the clock, so a link found on the last pass still
// counts: with 100 ms sleeps and waitMs 250, the fourth check, near 300 ms, is the last.
bool IProxyClient::addPortSync(const std::string& deviceId, uint16_t remotePort, uint16_t* localPort, int waitMs,
                               int flag)
{
    if (!addPort(deviceId, remotePort, localPort, flag)) return false;
    const uint64_t start = Ravud::Clock::monotonicMillis();
    for (;;) {
        const int state = queryPortState(*localPort, nullptr);
        if (state == kLinked) return true;
        if (state == kNoPort) return false;
        if (waitMs > 0 && Ravud::Clock::monotonicMillis() - start >= static_cast<uint64_t>(waitMs)) {
            log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_WARN, "LoginManager", "addPortSync timeout\n");
            return false;
        }
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(100));
    }
}

void setProxyClientFactory(ProxyClientFactory f)
{
    std::lock_guard<std::mutex> lock(factoryLock());
    factory() = std::move(f);
}

void setDefaultProxyClientFactory(ProxyClientFactory f)
{
    std::lock_guard<std::mutex> lock(factoryLock());
    defaultFactory() = std::move(f);
}

std::unique_ptr<IProxyClient> makeProxyClient(const std::string& server, uint16_t port, const std::string& key,
                                              const std::string& clientName)
{
    ProxyClientFactory f;
    {
        std::lock_guard<std::mutex> lock(factoryLock());
        // An empty factory counts as unset, so setting one restores the default. The copy lets the
        // call below run without the lock.
        f = factory() ? factory() : defaultFactory();
    }
    if (!f) return nullptr;
    return f(server, port, key, clientName);
}

}  // namespace QZCommon
}  // namespace Korvex
