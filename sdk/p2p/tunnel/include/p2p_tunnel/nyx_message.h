// Nyx messages: the framing of every tunnel channel. A channel multiplexes
// the sessions (proxied local TCP connections) of one mapped port and carries
// their data, their opening and closing, keep-alives and the pause/resume
// exchange of a link switch.
//
// Wire layout, all integers big-endian:
//
//    0       1       2       3       4 .. 7        8 .. 11
//   +-------+-------+---------------+-------------+----------+
//   |ver|typ|   0   | payload length|  session id |    0     |  body ...
//   +-------+-------+---------------+-------------+----------+
//
// The payload length counts only the payload of a data message; the session
// id is 0 in channel-level messages.
#ifndef P2P_TUNNEL_NYX_MESSAGE_H
#define P2P_TUNNEL_NYX_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memory/packet.h"

namespace Korvex {
namespace Nyx {

enum NyxMessageType {
    nyxTypeData = 0,            // 12 + payload
    nyxTypeSyn = 1,             // 20: target port and IPv4 address
    nyxTypeAck = 2,             // 16: four-letter result code
    nyxTypeKeepAlive = 3,       // 12
    nyxTypeClose = 4,           // 12: the peer closes the whole channel
    nyxTypeReserved5 = 5,       // 20 + payload; never sent
    nyxTypeReserved6 = 6,       // 20; never sent
    nyxTypePause = 7,           // 12
    nyxTypePauseAck = 8,        // 16: resume token
    nyxTypeResume = 9,          // 16: the token of the last pause-ack
    nyxTypeResumeAck = 10,      // 16
    nyxTypeResumeSuccess = 11,  // 12
};

// Index of an ACK's result code (the argument of the ACK writer).
enum NyxAckCode {
    nyxAckConn = 0,  // "CONN": the device reached the session's target
    nyxAckSinv = 1,  // "SINV": the session id is taken on the device's side
    nyxAckDisc = 2,  // "DISC": the session is over
};

const uint32_t kNyxHeaderSize = 12;
const uint8_t kNyxVersion = 1;
// Payload bytes per data message unless a session is given another MTU.
const uint32_t kNyxDefaultMtu = 1280;
const uint32_t kNyxMaxPayload = 0xFFFF;

struct NyxMessageHeader {
    uint8_t version;         // high nibble of byte 0
    uint8_t type;            // low nibble of byte 0
    uint16_t payloadLength;  // bytes 2..3
    uint32_t sessionId;      // bytes 4..7
};

// Four opaque bytes that a pause-ack hands out and a resume gives back.
struct NyxResumeToken {
    uint8_t bytes[4];
};

// Where a SYN asks the device to connect.
struct NyxSynTarget {
    char address[16];  // dotted IPv4 text
    uint16_t port;
};

// The header of a message of at least 12 bytes; false when shorter.
bool readNyxHeader(const uint8_t* data, size_t size, NyxMessageHeader& header);

// The whole length of a message from its first 12 bytes, by type: data
// 12 + payload, reserved type 5 20 + payload, SYN and type 6 20, ACK,
// pause-ack, resume and resume-ack 16, the others 12. -1 for types 12..15 and
// for fewer than 12 bytes.
int nyxMessageLength(const uint8_t* data, size_t size);

// Builders of whole messages. Each gives an empty packet when an argument
// is refused (logged) or the packet storage refuses.
Memory::CPacket makeNyxData(uint32_t sessionId, const void* payload, size_t length);
// address must be dotted IPv4 text.
Memory::CPacket makeNyxSyn(uint32_t sessionId, const char* address, uint16_t port);
// code: NyxAckCode.
Memory::CPacket makeNyxAck(uint32_t sessionId, int code);
Memory::CPacket makeNyxKeepAlive();
Memory::CPacket makeNyxClose();
Memory::CPacket makeNyxPause();
Memory::CPacket makeNyxPauseAck(const NyxResumeToken& token);
Memory::CPacket makeNyxResume(const NyxResumeToken& token);
Memory::CPacket makeNyxResumeAck(const NyxResumeToken& token);
Memory::CPacket makeNyxResumeSuccess();

// The four letters of an ACK code index; null outside 0..2.
const char* nyxAckCodeText(int code);
// The code of a received ACK: "CONN", "SINV", and DISC for "DISC" and for
// any other four bytes or a message shorter than 16 bytes.
int readNyxAckCode(const uint8_t* data, size_t size);
// The token of a pause-ack (bytes 12..15); false when shorter than 16.
bool readNyxToken(const uint8_t* data, size_t size, NyxResumeToken& token);
// The target of a SYN; false when shorter than 20.
bool readNyxSyn(const uint8_t* data, size_t size, NyxSynTarget& target);

// A message-preserving channel (PTCP) receives one message per packet: true
// when the packet holds at least a header and exactly the length its type
// gives. Logs every refusal. The version nibble is not looked at.
bool checkNyxPacket(const uint8_t* data, size_t size);
// true for a packet of at least 12 bytes of type 0 or 5; a shorter packet is
// logged and is no session data.
bool isNyxSessionData(const uint8_t* data, size_t size);

// Splits a received byte stream (TCP relay) into messages. It owns a buffer
// of a fixed size: the receiver writes at writePosition() (at most
// writeRoom() bytes) and counts them with commit(); parse() hands every
// complete message to the handler. Only version 1 and types 0..4 are valid
// on a stream. Not thread-safe; one receiving thread.
class CNyxStreamSplitter {
public:
    // Gets one complete message (valid during the call). true: consumed;
    // false: keep it, it is offered again at the next parse().
    typedef std::function<bool(const uint8_t* message, uint32_t length)> Handler;

    // bufferSize 0 is taken as the smallest useful size, one header.
    explicit CNyxStreamSplitter(uint32_t bufferSize);

    uint8_t* writePosition();
    uint32_t writeRoom() const;
    // Counts n bytes written at writePosition(); false when n > writeRoom().
    bool commit(uint32_t n);
    // Hands out complete messages in order until one is incomplete or kept.
    // false on a stream error (wrong version, a type above 4, a message
    // longer than the buffer): logged, nothing consumed from there, and the
    // stream is unusable from that message on.
    bool parse(const Handler& handler);

    uint32_t bufferSize() const { return static_cast<uint32_t>(m_buffer.size()); }
    uint32_t readOffset() const { return m_read; }
    uint32_t writeOffset() const { return m_write; }
    uint32_t buffered() const { return m_write - m_read; }

private:
    void compact();

    std::vector<uint8_t> m_buffer;
    uint32_t m_read;
    uint32_t m_write;
};

// The message writers every channel shares: each builds its message, hands it
// to the channel's sendData and answers whether the channel took it; a
// refusal logs "call sendData failed.".
class CNyxMessageWriter {
public:
    virtual ~CNyxMessageWriter() {}

    // Sends one whole message on the channel: the bytes taken, 0 or less when
    // refused.
    virtual int sendData(const Memory::CPacket& packet) = 0;

    bool sendSyn(uint32_t sessionId, const char* address, uint16_t port);
    bool sendAck(uint32_t sessionId, int code);
    virtual bool sendKeepAlive();
    bool sendPause();
    virtual bool sendResume(const NyxResumeToken& token);
    bool sendResumeSuccess();

protected:
    bool sendMessage(const Memory::CPacket& packet);
};

}  // namespace Nyx
}  // namespace Korvex

#endif
