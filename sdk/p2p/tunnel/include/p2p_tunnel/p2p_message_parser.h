// The address values in the bodies of P2P server messages: the two ends'
// local, port-mapped and public addresses, an 8-byte identity, and a relay
// agent's address and token; read into records and written back.
//
// An address list is one or more address texts separated by ',', then ':'
// and one decimal port for all of them ("192.168.1.2,10.0.0.5:37777"). An
// identity is eight hexadecimal numbers without leading zeros separated by
// single spaces ("1a 2b 3c 4d 5e 6f 70 81").
#ifndef P2P_TUNNEL_P2P_MESSAGE_PARSER_H
#define P2P_TUNNEL_P2P_MESSAGE_PARSER_H

#include <cstdint>
#include <set>
#include <string>

#include "p2p_client/p2p_message.h"

namespace Korvex {
namespace Nyx {

const int kPeerAddrMax = 16;
const int kPeerAddrTextMax = 128;

struct P2PPeerAddrEntry {
    char addr[kPeerAddrTextMax + 1];
    int port;  // 1..65535
};

// Filled from one message; all of it zero before parsing.
struct P2PPeerAddrInfo {
    uint8_t identify[8];
    // Local addresses first, then port-mapped, then public ones.
    P2PPeerAddrEntry entries[kPeerAddrMax];
    int count;
};

struct RelayAgentAddr {
    std::string host;
    std::string token;
    int port = 0;  // 1..65535 once read; 0 when none was
};

// Stateless readers and writers of the body values.
class CP2PMessageParser {
public:
    // Appends the addresses of one list value (at most maxItems of its texts,
    // and none once the record holds 16). false for an empty value, one
    // without ':', a port that is not a decimal number in 1..65535, or an
    // address text longer than 128 characters (the entries added before stay).
    static bool string2Addr(const std::string& value, P2PPeerAddrInfo& record, int maxItems);
    // Clears the record, then reads "LocalAddr" (at most 12 texts),
    // "PortMapAddr" (2), the required "PubAddr" (2) and "Identify". false when
    // a present list fails or "PubAddr" is missing or empty.
    static bool parsePeerAddr(const P2PKeys& keys, P2PPeerAddrInfo& record);
    // Up to 8 hexadecimal numbers separated by white space; the low 8 bits of
    // the i-th become byte i. Stops at the first text that is no hexadecimal
    // number.
    static void string2Identify(const std::string& value, P2PPeerAddrInfo& record);
    // "host:port": without ':' nothing changes. Otherwise the host is the text
    // before the first ':' and the port the decimal number after it, 0 when
    // there is none or it lies outside 1..65535. true when the port is valid.
    static bool string2AgentAddr(const std::string& value, RelayAgentAddr& agent);
    static void string2Token(const std::string& value, RelayAgentAddr& agent);

    // "Identify", "LocalAddr" (the first maxItems texts of localAddrs in the
    // set's order, then ':' and the port of entry 0) and, when the record
    // holds more than one entry, "PubAddr" from entry 1.
    static bool localAddr2Message(const P2PPeerAddrInfo& record, const std::set<std::string>& localAddrs,
                                  P2PKeys& keys, int maxItems);
    // "Identify" from source, "PubAddr" = addr:port.
    static bool pubAddr2Message(const P2PPeerAddrInfo& source, const std::string& addr, int port, P2PKeys& keys);
    // "agentAddr" = host:port.
    static bool agentAddr2Message(const std::string& host, int port, P2PKeys& keys);

    // The identity as written in a message: lower-case hexadecimal without
    // padding, separated by single spaces.
    static std::string identify2String(const uint8_t identify[8]);
};

}  // namespace Nyx
}  // namespace Korvex

#endif
