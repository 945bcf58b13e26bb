// The STUN client link: sends built STUN messages from one socket and reads
// the addresses of received ones. Shared by the STUN client and the ICE
// agent.
#ifndef P2P_NAT_SC_LINK_H
#define P2P_NAT_SC_LINK_H

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "p2p_nat/stun_msg.h"
#include "p2p_natsock/address.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

// Outcome of a binding, handed to the STUN client's handler.
struct StunBindingResult {
    // Mapped address as dotted text; "0.0.0.0" on failure.
    char ip[128];
    // Mapped port; on failure it keeps its previous value.
    int port;
    // The socket that was bound.
    int fd;
};

class CSCLink {
public:
    CSCLink() = default;
    // Wraps fd in a socket that never closes it.
    void setSocket(int fd);
    void setLocalId(const uint8_t* id);
    void setTransactionId(const uint8_t* id);
    const uint8_t* localId() const { return m_localId; }
    int fd() const;

    // Gathers the pieces into one datagram (complemented when invert is 1)
    // and sends it to to. Bytes sent, 0 (would block) or -1 (error, or more
    // than 2048 bytes).
    int sendMessage(const iovec* pieces, int count, const Address& to, int invert);
    int sendMessageTo(Socket& socket, const iovec* pieces, int count, const Address& to, int invert);

    // Reads the mapped address (MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS when
    // the server sent only that) into result with socket's descriptor. 0 or
    // -1 (missing, bad family, or not IPv4).
    static int dealMappedAddress(const CStunMSG& msg, StunBindingResult& result, const Socket& socket);
    // Reads the address attribute 0x0004 into out. 0 or -1.
    static int getLocalAddr(const CStunMSG& msg, Address& out);

    // The three check messages of the ICE exchange, sent to remote: a
    // Binding Request with ICE-CONTROLLING and the target address; its
    // answer with the request's id, ICE-CONTROLLED and the address seen;
    // and the final answer with the stored id and ICE-CONTROLLED. 0 or -1.
    int sendContrRequest(const Address& remote, int invert);
    int sendContrAddrResponse(const Address& remote, int invert);
    int sendContrResponse(const Address& remote, int invert);

private:
    int sendCheck(bool request, bool withAddress, const Address& remote, int invert, const char* failText);

    uint8_t m_transactionId[kStunTransactionIdSize] = {};
    uint8_t m_localId[8] = {};
    std::shared_ptr<Socket> m_socket;
};

// Complements every byte (the optional inversion of the check traffic;
// obfuscation only).
void stunInvert(uint8_t* data, size_t length);

}  // namespace Nyx
}  // namespace Korvex

#endif
