// The texts of the states of every tunnel state machine, for logs.
#ifndef P2P_LINK_NYX_STATE_NAMES_H
#define P2P_LINK_NYX_STATE_NAMES_H

#include <cstddef>
#include <map>
#include <string>

namespace Korvex {
namespace Nyx {

enum NyxStateMachine {
    nyxMachineProxy = 0,
    nyxMachineP2PChannel,
    nyxMachineDirectChannel,
    nyxMachineProxyChannel,
    nyxMachinePtcpChannel,
    nyxMachineP2PClient,
    nyxMachineSession,
    nyxMachineRelayChannel,
    nyxMachineLocalChannel,
    nyxMachineCount
};

// Session states (the proxy session's machine); 5 has no text.
enum SessionState {
    sessionInit = 0,
    sessionConn = 1,
    sessionConnRepeatId = 2,
    sessionConnFail = 3,
    sessionConnTimeout = 4,
    sessionConnAcked = 5,
    sessionConnSuccess = 6,
    sessionDisconnect = 7,
};

// Built once per process; read without a lock afterwards. Any thread.
class NyxStateNames {
public:
    static NyxStateNames& instance();
    // Copies the text of (machine, number) into buffer (cut to size - 1,
    // always terminated); false when the pair has no text.
    bool lookup(int machine, int number, char* buffer, size_t size) const;
    // The text, or "unkown state".
    const char* name(int machine, int number) const;

private:
    NyxStateNames();
    std::map<int, std::string> m_names[nyxMachineCount];
};

const char* proxyStateName(int state);
const char* p2pChannelStateName(int state);
const char* directChannelStateName(int state);
const char* proxyChannelStateName(int state);
const char* sessionStateName(int state);
const char* relayChannelStateName(int state);
const char* localChannelStateName(int state);

}  // namespace Nyx
}  // namespace Korvex

#endif
