/*
 * Builds outgoing STUN messages and reads incoming ones through one class, CStunMSG. A built
 * message is a list of byte pieces, the header first and then one piece for each attribute, which
 * toIOVec exposes for a gathered send. A parsed message stays in the caller's buffer, and the
 * object keeps only pointers into it. m_parsed tells the two modes apart: append and toIOVec
 * refuse a parsed message, getAttribute refuses a built one. A create call must succeed before
 * attributes are added. The free functions at the end turn address values into socket addresses.
 */
#include "p2p_nat/stun_msg.h"

#include <arpa/inet.h>

#include <cstring>

#include "infra/print_log.h"
#include "infra/random.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// The types the parser records, one slot each (XOR-PEER-ADDRESS aside).
const uint16_t kRecorded[] = {
    stunMappedAddress, stunResponseAddress, stunSourceAddress, stunChangedAddress,
    stunUsername, stunMessageIntegrity, stunErrorCode, stunUnknownAttributes,
    stunChannelNumber, stunLifetime, stunData, stunRealm,
    stunNonce, stunXorRelayedAddress, stunRequestedAddressFamily, stunEvenPort,
    stunRequestedTransport, stunDontFragment, stunXorMappedAddress, stunReservationToken,
    stunConnectionId, stunSoftware, stunAlternateServer, stunFingerprint,
    stunIceControlled, stunIceControlling,
};
const int kRecordedCount = sizeof(kRecorded) / sizeof(kRecorded[0]);

// Network order is assembled byte by byte, so the pointer needs no alignment and the host's byte
// order does not matter.
uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of four, the STUN attribute boundary: 5 gives 8, while 0 and 8 stay as
// they are.
size_t padded(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Returns from the function that uses it. Setting m_parsed after clear leaves an empty parsed
// message, which append and toIOVec still refuse.
#define STUN_PARSE_FAIL()                                                      \
    do {                                                                       \
        Ravud::logDebug("tracepoint: %s, %d.\n", __FILE__, __LINE__);          \
        clear();                                                               \
        m_parsed = true;                                                       \
        return -1;                                                             \
    } while (0)

}  // namespace

bool stunRandomId(uint8_t* out, size_t n)
{
    if (!Ravud::Random::bytes(out, n)) {
        return false;
    }
    // 0xFF is outside the identifiers' range: drawn again.
    for (size_t i = 0; i < n; ++i) {
        // A redrawn byte can be 0xFF again, hence a loop and not a single retry. If the generator
        // fails here the whole buffer is zeroed, so no half-filtered identifier is left behind.
        while (out[i] == 0xFF) {
            if (!Ravud::Random::bytes(&out[i], 1)) {
                std::memset(out, 0, n);
                return false;
            }
        }
    }
    return true;
}

// Slot i belongs to kRecorded[i]. clear empties the slots without resizing, so the size set here
// must follow the table.
CStunMSG::CStunMSG() : m_slots(kRecordedCount, nullptr) {}

CStunMSG::~CStunMSG() = default;

int CStunMSG::slotOf(uint16_t type)
{
    for (int i = 0; i < kRecordedCount; ++i) {
        if (kRecorded[i] == type) {
            return i;
        }
    }
    return -1;
}

// Leaves m_parsed alone, so each caller sets it. Pointers handed out earlier by toIOVec end here,
// because the pieces they refer to are freed.
void CStunMSG::clear()
{
    m_header = nullptr;
    std::fill(m_slots.begin(), m_slots.end(), nullptr);
    std::fill(m_peers, m_peers + kStunMaxPeerAddresses, nullptr);
    m_peerCount = 0;
    m_peerOverflow = false;
    m_pieces.clear();
    m_iov.clear();
}

// A null id asks for a random one. The length field stays zero from the vector's fill until append
// raises it. If no identifier can be drawn, m_pieces stays empty and later add calls fail.
int CStunMSG::startHeader(uint16_t type, const uint8_t* id)
{
    clear();
    m_parsed = false;
    std::vector<uint8_t> header(kStunHeaderSize, 0);
    write16(&header[0], type);
    const uint32_t cookie = htonl(kStunMagicCookie);
    std::memcpy(&header[4], &cookie, 4);
    if (id != nullptr) {
        std::memcpy(&header[8], id, kStunTransactionIdSize);
    } else if (!stunRandomId(&header[8], kStunTransactionIdSize)) {
        NYX_LOG(nyxError, "<TURN>create msg fail!!\n");
        return -1;
    }
    m_pieces.push_back(std::move(header));
    // Taken after the move into the list. Should the list regrow later, its inner vectors are
    // moved and keep their buffers, so this pointer holds.
    m_header = m_pieces.front().data();
    return 0;
}

int CStunMSG::createMsg(uint16_t type)
{
    return startHeader(type, nullptr);
}

int CStunMSG::createBindingResponse(const uint8_t* id)
{
    // Refused here because startHeader would take null as a wish for a random identifier, and a
    // response has to repeat that of its request.
    if (id == nullptr) {
        NYX_LOG(nyxError, "<TURN>create msg fail!!\n");
        return -1;
    }
    return startHeader(stunBindingSuccess, id);
}

// Every check comes before the first change, so a refused attribute leaves the message as it was.
// A 5-byte value takes 12 bytes: 4 of type and length, 5 of value, 3 of zero padding.
int CStunMSG::append(uint16_t type, const uint8_t* value, size_t length)
{
    if (m_parsed || m_pieces.empty() || m_pieces.size() >= kStunMaxPieces) {
        return -1;
    }
    const size_t size = 4 + padded(length);
    uint8_t* header = m_pieces.front().data();
    // The header's length field is the running sum of the attributes. It leaves out the header
    // itself, which is why the datagram limit is tested with kStunHeaderSize added.
    const size_t total = read16(&header[2]) + size;
    if (total + kStunHeaderSize > kStunMaxDatagram) {
        return -1;
    }
    std::vector<uint8_t> piece(size, 0);
    write16(&piece[0], type);
    // The length without padding goes on the wire; a reader rounds it up itself to find the next
    // attribute.
    write16(&piece[2], static_cast<uint16_t>(length));
    if (length > 0) {
        std::memcpy(&piece[4], value, length);
    }
    m_pieces.push_back(std::move(piece));
    write16(&header[2], static_cast<uint16_t>(total));
    return 0;
}

int CStunMSG::addAddress(uint16_t type, const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) {
        return -1;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    // A zero byte, then family 1 for IPv4. Port and address follow uncoverted, since sockaddr_in
    // already holds them in network order.
    uint8_t value[8] = {0, 1};
    std::memcpy(&value[2], &in->sin_port, 2);
    std::memcpy(&value[4], &in->sin_addr, 4);
    return append(type, value, sizeof(value));
}

int CStunMSG::addSoftware(const char* text, size_t length)
{
    if (length >= kStunSoftwareLimit || (text == nullptr && length > 0)) {
        return -1;
    }
    return append(stunSoftware, reinterpret_cast<const uint8_t*>(text), length);
}

int CStunMSG::addIceControlling(const uint8_t* value, size_t length)
{
    if (value == nullptr || length != 8) {
        return -1;
    }
    return append(stunIceControlling, value, length);
}

int CStunMSG::addIceControlled(const uint8_t* value, size_t length)
{
    if (value == nullptr || length != 8) {
        return -1;
    }
    return append(stunIceControlled, value, length);
}

// The array lives in m_iov and its entries point into m_pieces, so both are good only until this
// object is next changed or asked again. Despite the const, m_iov is rewritten on each call.
bool CStunMSG::toIOVec(const iovec** pieces, int* count) const
{
    if (m_parsed || m_pieces.empty()) {
        NYX_LOG(nyxError, "<TURN>to iovec error! can't find msg header!\n");
        return false;
    }
    std::vector<iovec>& iov = const_cast<std::vector<iovec>&>(m_iov);
    iov.clear();
    for (const std::vector<uint8_t>& p : m_pieces) {
        iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
    }
    *pieces = iov.data();
    *count = static_cast<int>(iov.size());
    return true;
}

int CStunMSG::getMessageId(uint8_t* out) const
{
    if (m_header == nullptr) {
        NYX_LOG(nyxError, "CStunMSG::getMessageId msg is NULL!\n");
        return -1;
    }
    std::memcpy(out, m_header + 8, kStunTransactionIdSize);
    return 0;
}

uint16_t CStunMSG::getType() const
{
    return m_header == nullptr ? 0 : read16(m_header);
}

uint16_t CStunMSG::getMethod() const
{
    // Clears the two class bits, 0x0100 and 0x0010, so a request 0x0001 and its success response
    // 0x0101 both give 0x0001.
    return static_cast<uint16_t>(getType() & 0x3EEF);
}

// The buffer must outlive every read through this object. Only a bad header returns -1; an
// attribute that does not fit ends the walk, and those found before it remain usable.
int CStunMSG::parse(const uint8_t* buffer, size_t length)
{
    clear();
    m_parsed = true;
    if (buffer == nullptr || length < kStunHeaderSize) {
        STUN_PARSE_FAIL();
    }
    const size_t total = read16(buffer + 2);
    // Bytes after the declared length are tolerated and not read. With 24 bytes received, a length
    // field of 4 passes and 8 fails.
    if (length < total + kStunHeaderSize || total % 4 != 0) {
        STUN_PARSE_FAIL();
    }
    m_header = buffer;
    size_t offset = kStunHeaderSize;
    size_t left = total;
    bool integritySeen = false;
    while (left >= 4) {
        if (m_slots[slotOf(stunFingerprint)] != nullptr) {
            break;
        }
        const uint8_t* attr = buffer + offset;
        const uint16_t type = read16(attr);
        // Attributes placed after MESSAGE-INTEGRITY are not covered by it, so only a FINGERPRINT
        // is still accepted there.
        if (integritySeen && type != stunFingerprint) {
            break;
        }
        const size_t size = 4 + padded(read16(attr + 2));
        // Tested before the pointer is stored, so a recorded value lies wholly inside the message.
        // With 12 bytes left, a length of 9 needs 16 and stops the walk.
        if (size > left) {
            break;
        }
        if (type == stunXorPeerAddress) {
            if (m_peerCount < kStunMaxPeerAddresses) {
                m_peers[m_peerCount++] = attr;
            } else {
                m_peerOverflow = true;
            }
        } else {
            const int slot = slotOf(type);
            if (slot >= 0) {
                m_slots[slot] = attr;
            }
            if (type == stunMessageIntegrity) {
                integritySeen = true;
            }
        }
        offset += size;
        left -= size;
    }
    return 0;
}

bool CStunMSG::getAttribute(uint16_t type, const uint8_t** value, uint16_t* length) const
{
    const int slot = slotOf(type);
    if (!m_parsed || slot < 0 || m_slots[slot] == nullptr) {
        return false;
    }
    *value = m_slots[slot] + 4;
    *length = read16(m_slots[slot] + 2);
    return true;
}

bool CStunMSG::getPeerAddress(int index, const uint8_t** value, uint16_t* length) const
{
    // No look at m_parsed is needed: a built message has a peer count of zero, so each index is
    // refused.
    if (index < 0 || index >= m_peerCount) {
        return false;
    }
    *value = m_peers[index] + 4;
    *length = read16(m_peers[index] + 2);
    return true;
}

bool stunReadAddress(const uint8_t* value, uint16_t length, sockaddr_storage* out)
{
    // Zeroed first, so a refused value leaves family 0 and not the remains of an earlier address.
    std::memset(out, 0, sizeof(*out));
    if (length < 4) {
        return false;
    }
    if (value[1] == 1 && length >= 8) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, value + 2, 2);
        std::memcpy(&in->sin_addr, value + 4, 4);
        return true;
    }
    if (value[1] == 2 && length >= 20) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, value + 2, 2);
        std::memcpy(&in6->sin6_addr, value + 4, 16);
        return true;
    }
    return false;
}

// The mask is the magic cookie followed by the 12-byte transaction id, so id must be valid even
// for IPv4, which uses the cookie alone. Port 3478 is 0x0D96; XORed with the cookie's first bytes
// 0x2112 it travels as 0x2C84.
bool stunReadXorAddress(const uint8_t* value, uint16_t length, const uint8_t* id, sockaddr_storage* out)
{
    if (!stunReadAddress(value, length, out)) {
        return false;
    }
    uint8_t mask[16];
    const uint32_t cookie = htonl(kStunMagicCookie);
    std::memcpy(mask, &cookie, 4);
    std::memcpy(mask + 4, id, kStunTransactionIdSize);
    if (out->ss_family == AF_INET) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(out);
        uint8_t* port = reinterpret_cast<uint8_t*>(&in->sin_port);
        uint8_t* addr = reinterpret_cast<uint8_t*>(&in->sin_addr);
        for (int i = 0; i < 2; ++i) port[i] ^= mask[i];
        for (int i = 0; i < 4; ++i) addr[i] ^= mask[i];
    } else {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(out);
        uint8_t* port = reinterpret_cast<uint8_t*>(&in6->sin6_port);
        uint8_t* addr = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
        for (int i = 0; i < 2; ++i) port[i] ^= mask[i];
        for (int i = 0; i < 16; ++i) addr[i] ^= mask[i];
    }
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
