/*
 * Builds, measures and reads the messages of a tunnel channel, cuts a received byte stream into
 * them, and passes outgoing ones to a channel's sendData. Every builder starts from newMessage,
 * which writes the common header, and adds its body only to a valid packet; a refusal travels on
 * as an empty packet, which sendMessage turns into false. nyxMessageLength serves both receive
 * paths: checkNyxPacket demands an exact match, while the splitter finds message ends with it. On
 * a stream the order is writePosition, commit, parse; parse may move the buffered bytes, so the
 * write position must be fetched again afterwards.
 */
#include "p2p_tunnel/nyx_message.h"

#include <arpa/inet.h>

#include <cstring>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Indexed by NyxAckCode, so the order here must match that enum. The fifth byte is the terminator
// for use as text; only four letters go on the wire.
const char kAckCodes[3][5] = {"CONN", "SINV", "DISC"};

void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t getBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t getBe32(const uint8_t* p)
{
    // Each byte is widened before the shift: a plain uint8_t would become a signed int, and a
    // first byte of 0x80 or more would not fit after << 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A zeroed message of the given total length with its header written.
Memory::CPacket newMessage(int type, uint32_t sessionId, uint16_t payloadLength, size_t total)
{
    Memory::CPacket packet(total, 0);
    // The size is checked too, because the memset here and the builders' body writes rely on
    // exactly total bytes.
    if (!packet.valid() || packet.size() != total) {
        NYX_LOG(nyxError, "no packet for a nyx message of %zu bytes\n", total);
        return Memory::CPacket();
    }
    uint8_t* p = packet.getBuffer();
    // Clearing everything keeps the bytes nobody writes at zero: byte 1, bytes 8..11 and, in a
    // SYN, bytes 12..13.
    std::memset(p, 0, total);
    // Version in the high nibble, type in the low one: version 1 with type 2 (ACK) gives 0x12.
    p[0] = static_cast<uint8_t>((kNyxVersion << 4) | (type & 0x0F));
    putBe16(p + 2, payloadLength);
    putBe32(p + 4, sessionId);
    return packet;
}

Memory::CPacket tokenMessage(int type, const NyxResumeToken& token)
{
    Memory::CPacket packet = newMessage(type, 0, 0, kNyxHeaderSize + 4);
    if (packet.valid()) {
        std::memcpy(packet.getBuffer() + kNyxHeaderSize, token.bytes, 4);
    }
    return packet;
}

}  // namespace

// Version and type are returned unchecked, and header stays untouched when the result is false.
bool readNyxHeader(const uint8_t* data, size_t size, NyxMessageHeader& header)
{
    if (data == nullptr || size < kNyxHeaderSize) {
        return false;
    }
    header.version = static_cast<uint8_t>(data[0] >> 4);
    header.type = static_cast<uint8_t>(data[0] & 0x0F);
    header.payloadLength = getBe16(data + 2);
    header.sessionId = getBe32(data + 4);
    return true;
}

int nyxMessageLength(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < kNyxHeaderSize) {
        return -1;
    }
    // Only types 0 and 5 use this field; the other types have a fixed length whatever it holds.
    // Bytes 05 00 mean 1280, so a data message is 1292 bytes long.
    const int payload = getBe16(data + 2);
    switch (data[0] & 0x0F) {
    case nyxTypeData:
        return 12 + payload;
    case nyxTypeReserved5:
        return 20 + payload;
    case nyxTypeSyn:
    case nyxTypeReserved6:
        return 20;
    case nyxTypeAck:
    case nyxTypePauseAck:
    case nyxTypeResume:
    case nyxTypeResumeAck:
        return 16;
    case nyxTypeKeepAlive:
    case nyxTypeClose:
    case nyxTypePause:
    case nyxTypeResumeSuccess:
        return 12;
    default:
        return -1;
    }
}

Memory::CPacket makeNyxData(uint32_t sessionId, const void* payload, size_t length)
{
    // The length field has 16 bits, so a longer payload would be cut by the cast below. A null
    // payload is accepted with length 0 and gives a bare header.
    if (length > kNyxMaxPayload || (payload == nullptr && length != 0)) {
        NYX_LOG(nyxError, "nyx data payload of %zu bytes refused\n", length);
        return Memory::CPacket();
    }
    Memory::CPacket packet = newMessage(nyxTypeData, sessionId, static_cast<uint16_t>(length), kNyxHeaderSize + length);
    if (packet.valid() && length != 0) {
        std::memcpy(packet.getBuffer() + kNyxHeaderSize, payload, length);
    }
    return packet;
}

Memory::CPacket makeNyxSyn(uint32_t sessionId, const char* address, uint16_t port)
{
    in_addr target;
    // Only a dotted IPv4 text names a target; anything else would turn into
    // some other address on the device's side.
    if (address == nullptr || inet_pton(AF_INET, address, &target) != 1) {
        NYX_LOG(nyxError, "syn target [%s] is no IPv4 address\n", address != nullptr ? address : "");
        return Memory::CPacket();
    }
    Memory::CPacket packet = newMessage(nyxTypeSyn, sessionId, 0, 20);
    if (packet.valid()) {
        uint8_t* p = packet.getBuffer();
        // The port fills bytes 14..15 and the address 16..19, the places readNyxSyn reads.
        putBe16(p + 14, port);
        std::memcpy(p + 16, &target.s_addr, 4);  // already in network order
    }
    return packet;
}

Memory::CPacket makeNyxAck(uint32_t sessionId, int code)
{
    const char* text = nyxAckCodeText(code);
    if (text == nullptr) {
        NYX_LOG(nyxError, "nyx ack code [%d] refused\n", code);
        return Memory::CPacket();
    }
    Memory::CPacket packet = newMessage(nyxTypeAck, sessionId, 0, 16);
    if (packet.valid()) {
        std::memcpy(packet.getBuffer() + kNyxHeaderSize, text, 4);
    }
    return packet;
}

Memory::CPacket makeNyxKeepAlive()
{
    return newMessage(nyxTypeKeepAlive, 0, 0, kNyxHeaderSize);
}

Memory::CPacket makeNyxClose()
{
    return newMessage(nyxTypeClose, 0, 0, kNyxHeaderSize);
}

Memory::CPacket makeNyxPause()
{
    return newMessage(nyxTypePause, 0, 0, kNyxHeaderSize);
}

Memory::CPacket makeNyxPauseAck(const NyxResumeToken& token)
{
    return tokenMessage(nyxTypePauseAck, token);
}

Memory::CPacket makeNyxResume(const NyxResumeToken& token)
{
    return tokenMessage(nyxTypeResume, token);
}

Memory::CPacket makeNyxResumeAck(const NyxResumeToken& token)
{
    return tokenMessage(nyxTypeResumeAck, token);
}

Memory::CPacket makeNyxResumeSuccess()
{
    return newMessage(nyxTypeResumeSuccess, 0, 0, kNyxHeaderSize);
}

const char* nyxAckCodeText(int code)
{
    return code >= 0 && code < 3 ? kAckCodes[code] : nullptr;
}

int readNyxAckCode(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 16) {
        return nyxAckDisc;
    }
    for (int code = 0; code < 3; ++code) {
        if (std::memcmp(data + kNyxHeaderSize, kAckCodes[code], 4) == 0) {
            return code;
        }
    }
    return nyxAckDisc;
}

bool readNyxToken(const uint8_t* data, size_t size, NyxResumeToken& token)
{
    if (data == nullptr || size < 16) {
        return false;
    }
    std::memcpy(token.bytes, data + kNyxHeaderSize, 4);
    return true;
}

bool readNyxSyn(const uint8_t* data, size_t size, NyxSynTarget& target)
{
    if (data == nullptr || size < 20) {
        return false;
    }
    in_addr address;
    // Copied bytewise because the message may lie at any alignment; the address stays in network
    // order, as inet_ntop expects.
    std::memcpy(&address.s_addr, data + 16, 4);
    if (inet_ntop(AF_INET, &address, target.address, sizeof(target.address)) == nullptr) {
        return false;
    }
    target.port = getBe16(data + 14);
    return true;
}

bool checkNyxPacket(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < kNyxHeaderSize) {
        NYX_LOG(nyxWarn, "unkown message packet! size:%d, dropping\n", static_cast<int>(size));
        return false;
    }
    const int expected = nyxMessageLength(data, size);
    if (expected < 0 || static_cast<size_t>(expected) != size) {
        NYX_LOG(nyxWarn,
                "CProxyChannel::onNyxPacket: recv error packet! packet.size()[%d] != [%d]packetLength message "
                "type[%d]!\n",
                static_cast<int>(size), expected, data[0] & 0x0F);
        return false;
    }
    return true;
}

bool isNyxSessionData(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < kNyxHeaderSize) {
        NYX_LOG(nyxWarn, "unkown message packet! size:%d, dropping\n", static_cast<int>(size));
        return false;
    }
    const int type = data[0] & 0x0F;
    return type == nyxTypeData || type == nyxTypeReserved5;
}

// With room for at least one header, parse can always get far enough to judge a message.
CNyxStreamSplitter::CNyxStreamSplitter(uint32_t bufferSize)
    : m_buffer(bufferSize < kNyxHeaderSize ? kNyxHeaderSize : bufferSize), m_read(0), m_write(0)
{
}

uint8_t* CNyxStreamSplitter::writePosition()
{
    return m_buffer.data() + m_write;
}

uint32_t CNyxStreamSplitter::writeRoom() const
{
    return bufferSize() - m_write;
}

bool CNyxStreamSplitter::commit(uint32_t n)
{
    // Comparing with the room left, instead of adding first, keeps a huge n from wrapping m_write.
    if (n > writeRoom()) {
        return false;
    }
    m_write += n;
    return true;
}

bool CNyxStreamSplitter::parse(const Handler& handler)
{
    const uint32_t size = bufferSize();
    bool waitsForRoom = false;
    while (m_write - m_read >= kNyxHeaderSize) {
        const uint8_t* message = m_buffer.data() + m_read;
        const unsigned version = message[0] >> 4;
        if (version != kNyxVersion) {
            NYX_LOG(nyxError, "Invalid nyx message, wrong version[%u]\n", version);
            return false;
        }
        const int type = message[0] & 0x0F;
        // Types above 4 are turned away before their length is looked up, since nyxMessageLength
        // knows types up to 11. The 12 header bytes present are enough to compute the length.
        const int length = type <= nyxTypeClose ? nyxMessageLength(message, kNyxHeaderSize) : -1;
        // A message larger than the whole buffer could never become complete. Returning here
        // leaves m_read on the bad message, so a later parse fails at the same place.
        if (length < 0 || static_cast<uint32_t>(length) > size) {
            NYX_LOG(nyxError, "Invalid nyx message\n");
            return false;
        }
        if (m_write - m_read < static_cast<uint32_t>(length)) {
            // The rest of a message that would run past the end of the buffer
            // could never arrive: make room in front of it.
            waitsForRoom = m_read + static_cast<uint32_t>(length) > size;
            break;
        }
        // m_read advances only after the handler accepts, so a kept message holds back those
        // behind it and order is preserved.
        if (!handler(message, static_cast<uint32_t>(length))) {
            break;
        }
        m_read += static_cast<uint32_t>(length);
    }
    // An empty buffer is rewound without moving bytes, which gives back the full room.
    if (m_read == m_write) {
        m_read = 0;
        m_write = 0;
    }
    // Moving only once over half the buffer has been consumed avoids a copy on every call; a
    // message that cannot fit behind m_read forces it earlier.
    if (m_read > size / 2 || (waitsForRoom && m_read > 0)) {
        compact();
    }
    return true;
}

void CNyxStreamSplitter::compact()
{
    const uint32_t rest = m_write - m_read;
    // memmove, because source and destination overlap when more than m_read bytes remain.
    std::memmove(m_buffer.data(), m_buffer.data() + m_read, rest);
    m_read = 0;
    m_write = rest;
}

bool CNyxMessageWriter::sendMessage(const Memory::CPacket& packet)
{
    // The validity test comes first, so sendData never gets the empty packet of a refused build.
    if (!packet.valid() || sendData(packet) <= 0) {
        NYX_LOG(nyxError, "call sendData failed.\r\n");
        return false;
    }
    return true;
}

bool CNyxMessageWriter::sendSyn(uint32_t sessionId, const char* address, uint16_t port)
{
    // A null address is logged as empty text and then refused by makeNyxSyn, so the caller gets
    // false.
    NYX_LOG(nyxTrace, "connect remote [%s:%u] sessoin[%u].\r\n", address != nullptr ? address : "",
            static_cast<unsigned>(port), sessionId);
    return sendMessage(makeNyxSyn(sessionId, address, port));
}

bool CNyxMessageWriter::sendAck(uint32_t sessionId, int code)
{
    return sendMessage(makeNyxAck(sessionId, code));
}

bool CNyxMessageWriter::sendKeepAlive()
{
    return sendMessage(makeNyxKeepAlive());
}

bool CNyxMessageWriter::sendPause()
{
    return sendMessage(makeNyxPause());
}

// The token is copied without byte-order conversion, so the bytes readNyxToken took from a
// pause-ack go back unchanged.
bool CNyxMessageWriter::sendResume(const NyxResumeToken& token)
{
    return sendMessage(makeNyxResume(token));
}

bool CNyxMessageWriter::sendResumeSuccess()
{
    return sendMessage(makeNyxResumeSuccess());
}

}  // namespace Nyx
}  // namespace Korvex
