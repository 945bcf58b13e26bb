// STUN messages of the NAT traversal code: Binding Requests and Binding
// Success Responses, built as a list of pieces and parsed in place.
#ifndef P2P_NAT_STUN_MSG_H
#define P2P_NAT_STUN_MSG_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korvex {
namespace Nyx {

enum StunConstants : uint32_t {
    kStunHeaderSize = 20,
    kStunMagicCookie = 0x2112A442,
    kStunTransactionIdSize = 12,
    // Largest datagram built or read.
    kStunMaxDatagram = 2048,
    // Most pieces (header and attributes) of a built message.
    kStunMaxPieces = 256,
    // SOFTWARE texts must be shorter.
    kStunSoftwareLimit = 764,
};

enum StunMessageType : uint16_t {
    stunBindingRequest = 0x0001,
    stunBindingSuccess = 0x0101,
};

enum StunAttributeType : uint16_t {
    stunMappedAddress = 0x0001,
    stunResponseAddress = 0x0002,
    // The old SOURCE-ADDRESS number: the ICE checks carry the address they
    // were sent to in it.
    stunSourceAddress = 0x0004,
    stunChangedAddress = 0x0005,
    stunUsername = 0x0006,
    stunMessageIntegrity = 0x0008,
    stunErrorCode = 0x0009,
    stunUnknownAttributes = 0x000A,
    stunChannelNumber = 0x000C,
    stunLifetime = 0x000D,
    stunXorPeerAddress = 0x0012,
    stunData = 0x0013,
    stunRealm = 0x0014,
    stunNonce = 0x0015,
    stunXorRelayedAddress = 0x0016,
    stunRequestedAddressFamily = 0x0017,
    stunEvenPort = 0x0018,
    stunRequestedTransport = 0x0019,
    stunDontFragment = 0x001A,
    stunXorMappedAddress = 0x0020,
    stunReservationToken = 0x0022,
    stunConnectionId = 0x002A,
    stunSoftware = 0x8022,
    stunAlternateServer = 0x8023,
    stunFingerprint = 0x8028,
    stunIceControlled = 0x8029,
    stunIceControlling = 0x802A,
};

// Most XOR-PEER-ADDRESS occurrences kept by the parser.
const int kStunMaxPeerAddresses = 5;

class CStunMSG {
public:
    CStunMSG();
    ~CStunMSG();
    CStunMSG(const CStunMSG&) = delete;
    CStunMSG& operator=(const CStunMSG&) = delete;

    // Starts a message of the type with a new transaction id (bytes 0 to
    // 254 from the system's cryptographic generator). 0, or -1 when no id
    // could be drawn.
    int createMsg(uint16_t type);
    // Starts a Binding Success Response echoing id (12 bytes). 0 or -1.
    int createBindingResponse(const uint8_t* id);
    // Each append: 0, or -1 (nothing appended).
    int addAddress(uint16_t type, const sockaddr* address);
    int addSoftware(const char* text, size_t length);
    int addIceControlling(const uint8_t* value, size_t length);
    int addIceControlled(const uint8_t* value, size_t length);

    // The pieces of a built message in order, valid while it lives.
    bool toIOVec(const iovec** pieces, int* count) const;
    // Copies the transaction id; 0 or -1 without a header.
    int getMessageId(uint8_t* out) const;
    // The type ANDed with 0x3EEF (1 is Binding); 0 without a header.
    uint16_t getMethod() const;
    // The whole type; 0 without a header.
    uint16_t getType() const;

    // Records the attributes of a received datagram of length bytes; the
    // buffer must outlive the object's use. 0 or -1 (the table then empty).
    int parse(const uint8_t* buffer, size_t length);
    bool isParsed() const { return m_parsed; }

    // A recorded attribute's value and its length field; false when the
    // message has none. The value's bytes all lie inside the parsed buffer.
    bool getAttribute(uint16_t type, const uint8_t** value, uint16_t* length) const;
    // XOR-PEER-ADDRESS occurrences kept (at most five) and whether more came.
    int peerAddressCount() const { return m_peerCount; }
    bool getPeerAddress(int index, const uint8_t** value, uint16_t* length) const;
    bool peerAddressOverflow() const { return m_peerOverflow; }

    void clear();

private:
    int startHeader(uint16_t type, const uint8_t* id);
    int append(uint16_t type, const uint8_t* value, size_t length);
    static int slotOf(uint16_t type);

    bool m_parsed = false;
    const uint8_t* m_header = nullptr;
    // One attribute start (its type field) per recorded type.
    std::vector<const uint8_t*> m_slots;
    const uint8_t* m_peers[kStunMaxPeerAddresses] = {};
    int m_peerCount = 0;
    bool m_peerOverflow = false;
    std::vector<std::vector<uint8_t>> m_pieces;
    std::vector<iovec> m_iov;
};

// Fills out with n identifier bytes in 0 to 254 from the system's
// cryptographic generator; false (out zeroed) when it failed.
bool stunRandomId(uint8_t* out, size_t n);

// Reads a plain address value (family 1 IPv4 or 2 IPv6). false for another
// family or a value too short for its family.
bool stunReadAddress(const uint8_t* value, uint16_t length, sockaddr_storage* out);
// The same for an XOR-ed value; id is the message's transaction id.
bool stunReadXorAddress(const uint8_t* value, uint16_t length, const uint8_t* id, sockaddr_storage* out);

}  // namespace Nyx
}  // namespace Korvex

#endif
