#ifndef COMPONENT_CLIENT_INTERNAL_H
#define COMPONENT_CLIENT_INTERNAL_H

#include <atomic>
#include <string>

#include "component/client.h"
#include "infra/mutex.h"
#include "infra/signal.h"
#include "infra/time.h"

namespace Korvex {
namespace Component {
namespace Detail {

// The kept fields of a ServerInfo with owned texts.
struct ServerCopy {
    std::string address, userName, password, text5, protocol, text10, text11, text12, text14,
        text18, text19, text20;
    int32_t port = 0, value13 = 0, rtspPort = 0, value17 = 0;
    uint8_t loginType = 0, flag7 = 0, transport = 0;
};

struct ClientInternal {
    std::string className;
    ServerCopy server;
    std::atomic<int> state{IClient::statusCreated};
    Ravud::CMutex loginTimeLock;
    Ravud::CTime loginTime;
    std::atomic<uint64_t> lastActive{0};
    bool madeByFactory = false;
    std::atomic<int32_t> inUse{0};
    Ravud::TSignal<IClient::StatusProc> statusProcs{8};
};

struct ClientAccess {
    static ClientInternal*& internal(IClient* client) { return client->m_internal; }
};

// The record of a client; ends the process when either is null.
ClientInternal& clientRecord(IClient* client);

// Now on the kit's monotonic clock, ms.
uint64_t clientNow();

}  // namespace Detail
}  // namespace Component
}  // namespace Korvex

#endif
