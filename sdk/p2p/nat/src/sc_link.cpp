/*
 * Builds connectivity-check messages, sends them as datagrams and reads addresses out of received
 * STUN messages. The check senders go through sendCheck, which completes a message before
 * sendMessage and sendMessageTo flatten it, invert it if asked and send it. Checks need the socket
 * and the local id set first, and responses also need the transaction id. The address readers use
 * none of that state, so the STUN client can call dealMappedAddress with its own socket.
 */
#include "p2p_nat/sc_link.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

// Flips each bit in place, so 0x01 becomes 0xFE. A second pass restores the data, which lets the
// same routine serve sending and receiving.
void stunInvert(uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<uint8_t>(~data[i]);
    }
}

void CSCLink::setSocket(int fd)
{
    m_socket = std::make_shared<Socket>(fd, false);
    m_socket->setConnected(true);
}

void CSCLink::setLocalId(const uint8_t* id)
{
    std::memcpy(m_localId, id, sizeof(m_localId));
}

void CSCLink::setTransactionId(const uint8_t* id)
{
    std::memcpy(m_transactionId, id, sizeof(m_transactionId));
}

int CSCLink::fd() const
{
    return m_socket ? m_socket->fd() : -1;
}

int CSCLink::sendMessage(const iovec* pieces, int count, const Address& to, int invert)
{
    if (!m_socket) {
        return -1;
    }
    return sendMessageTo(*m_socket, pieces, count, to, invert);
}

int CSCLink::sendMessageTo(Socket& socket, const iovec* pieces, int count, const Address& to, int invert)
{
    uint8_t datagram[kStunMaxDatagram];
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        // used never exceeds the buffer size, so the subtraction cannot wrap. With 20 bytes free,
        // a 20-byte piece fits and a 21-byte one fails the whole send.
        if (pieces[i].iov_len > sizeof(datagram) - used) {
            return -1;
        }
        std::memcpy(datagram + used, pieces[i].iov_base, pieces[i].iov_len);
        used += pieces[i].iov_len;
    }
    if (invert == 1) {
        stunInvert(datagram, used);
    }
    return socket.sendTo(datagram, used, to);
}

// The XOR attribute is tried only when the plain one is absent, so a malformed plain address fails
// outright. result is written after the last check and keeps its old content on -1.
int CSCLink::dealMappedAddress(const CStunMSG& msg, StunBindingResult& result, const Socket& socket)
{
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    sockaddr_storage addr;
    if (msg.getAttribute(stunMappedAddress, &value, &length)) {
        if (!stunReadAddress(value, length, &addr)) {
            return -1;
        }
    } else if (msg.getAttribute(stunXorMappedAddress, &value, &length)) {
        uint8_t id[kStunTransactionIdSize];
        if (msg.getMessageId(id) != 0 || !stunReadXorAddress(value, length, id, &addr)) {
            return -1;
        }
    } else {
        return -1;
    }
    if (addr.ss_family != AF_INET) {
        NYX_LOG(nyxError, "CStunClient::dealMappedAddress inet_ntop error!\n");
        return -1;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
        NYX_LOG(nyxError, "CStunClient::dealMappedAddress inet_ntop error!\n");
        return -1;
    }
    std::snprintf(result.ip, sizeof(result.ip), "%s", text);
    result.port = ntohs(in->sin_port);
    result.fd = socket.fd();
    return 0;
}

// sendCheck puts the address it sends to in this attribute, so the receiver of such a check learns
// its own address as the peer reaches it.
int CSCLink::getLocalAddr(const CStunMSG& msg, Address& out)
{
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    sockaddr_storage addr;
    if (!msg.getAttribute(stunSourceAddress, &value, &length) || !stunReadAddress(value, length, &addr)) {
        return -1;
    }
    if (addr.ss_family != AF_INET) {
        NYX_LOG(nyxError, "CStunClient::getLocalAddr inet_ntop error!\n");
        return -1;
    }
    out.assign(reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in));
    return 0;
}

// A request takes the controlling role; a response reuses the stored transaction id and takes the
// controlled one. The send comes last in the condition, so a message that could not be completed
// is not sent.
int CSCLink::sendCheck(bool request, bool withAddress, const Address& remote, int invert, const char* failText)
{
    CStunMSG msg;
    const iovec* pieces = nullptr;
    int count = 0;
    const int made = request ? msg.createMsg(stunBindingRequest) : msg.createBindingResponse(m_transactionId);
    const int marked = request ? msg.addIceControlling(m_localId, 8) : msg.addIceControlled(m_localId, 8);
    if (made != 0 || marked != 0 || (withAddress && msg.addAddress(stunSourceAddress, remote.sockAddr()) != 0) ||
        !msg.toIOVec(&pieces, &count) || sendMessage(pieces, count, remote, invert) < 0) {
        NYX_LOG(nyxError, "%s", failText);
        return -1;
    }
    return 0;
}

int CSCLink::sendContrRequest(const Address& remote, int invert)
{
    return sendCheck(true, true, remote, invert, "<ICE>CSCLink::sendContrRequest: send error!\n");
}

int CSCLink::sendContrAddrResponse(const Address& remote, int invert)
{
    return sendCheck(false, true, remote, invert, "<ICE>CSCLink::sendContrAddrResponse: send error!\n");
}

int CSCLink::sendContrResponse(const Address& remote, int invert)
{
    return sendCheck(false, false, remote, invert, "<ICE>CSCLink::sendContrResponse: send error!\n");
}

}  // namespace Nyx
}  // namespace Korvex
