// The option stores of the tunnel: CProxyClientConfig for the client's link
// attempts and channels, CProxyServerConfig for the device side of a channel
// (sessions opened by a received SYN). Options are read by number; both
// stores hold fixed defaults.
#ifndef P2P_TUNNEL_PROXY_CONFIG_H
#define P2P_TUNNEL_PROXY_CONFIG_H

#include <cstdint>

#include "infra/plain_mutex.h"

namespace Korvex {
namespace Nyx {

// Client option numbers (11 and 13..16 do not exist).
enum ProxyClientOption {
    proxyOptDirectP2P = 0,          // flag: handed to the direct P2P attempts
    proxyOptSessionMtu = 1,         // session payload bytes per message
    proxyOptUnused2 = 2,            // flag, read by nothing
    proxyOptRelayEnabled = 3,       // flag: relay attempt for new ports
    proxyOptPtcpFirst = 4,          // first value for a new PTCP connection
    proxyOptUnused5 = 5,
    proxyOptPtcpSecond = 6,         // second value for a new PTCP connection
    proxyOptPtcpThird = 7,          // third value for a new PTCP connection
    proxyOptUnused8 = 8,
    proxyOptLanEnabled = 9,         // flag: LAN attempt for new ports
    proxyOptLinkSwitch = 10,        // flag: link switch and local P2P on a channel
    proxyOptDirectP2PExtra = 12,    // flag: handed to the direct P2P attempts
    proxyOptRelayRecvBuffer = 17,   // TCP relay channel receive buffer
    proxyOptRelaySendQueue = 18,    // TCP relay channel send queue
};

// Options by number under one lock, with the defaults and the numbers that
// exist given by a table.
class CNyxOptionStore {
public:
    // One option: 0 does not exist, 1 flag (read as 0 or 1), 2 integer.
    struct Option {
        int kind;
        int32_t value;
    };
    static const int kOptionCount = 19;

    CNyxOptionStore(const CNyxOptionStore&) = delete;
    CNyxOptionStore& operator=(const CNyxOptionStore&) = delete;

    // The option's value (flags 0 or 1); -1 with a log line for an option
    // that does not exist. Any thread.
    int getConfig(unsigned option);

protected:
    explicit CNyxOptionStore(const Option (&table)[kOptionCount]);
    ~CNyxOptionStore() = default;

private:
    const Option* m_table;
    Ravud::CPlainMutex m_lock;
    int32_t m_values[kOptionCount] RAVUD_GUARDED_BY(m_lock);
};

class CProxyClientConfig : public CNyxOptionStore {
public:
    CProxyClientConfig();
};

// Device-side options: flags 0, 2, 9, 11, 12; integers 1 (session MTU),
// 4, 5 (receive buffer of the socket to a SYN's target), 6, 7, 8 (its send
// buffer), 17, 18.
class CProxyServerConfig : public CNyxOptionStore {
public:
    CProxyServerConfig();
};

}  // namespace Nyx
}  // namespace Korvex

#endif
