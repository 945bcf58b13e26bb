// The wire format between the device network library and a device: framed
// messages over TCP (and single messages over UDP for the search and the
// account initialisation). Shared by the library and the device simulator;
// README.md beside this library describes it.
//
// Everything here is I/O free and not shared between threads.
#ifndef KXNETSDK_KXNET_PROTOCOL_H
#define KXNETSDK_KXNET_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct sockaddr_storage;

namespace KxNet {

constexpr uint32_t kMagic = 0x4B584E31;          // "KXN1"
constexpr size_t kHeaderBytes = 16;
constexpr uint32_t kMaxPayload = 4u << 20;       // a whole key frame of a 4K picture fits
constexpr size_t kMaxFields = 256;
constexpr size_t kMaxRecordsPerReply = 1024;

// Message types. A reply carries the request's type with kReplyBit set and
// the request's id.
enum MessageType : uint16_t {
    kHello = 0x0001,        // -> NONCE, SERIAL
    kLogin = 0x0002,        // USER, DIGEST -> RESULT, device facts, LEFT_TIMES, LOCK_LEFT
    kLogout = 0x0003,
    kQueryRecords = 0x0010, // CHANNEL, TYPE, START, END, MAX -> RESULT, RECORD*
    kPtz = 0x0011,          // CHANNEL, COMMAND, P1, P2, P3, STOP
    kUserOp = 0x0012,       // OP, NAME, PASSWORD, OLD_NAME, OLD_PASSWORD
    kSubscribe = 0x0013,    // SUBSCRIBER, ENABLE, ... -> RESULT, RESTART
    kSetMode = 0x0014,      // MODE, VALUE (ints)
    kQueryState = 0x0015,   // TYPE -> RESULT, ENTRY*
    kRealPlay = 0x0020,     // CHANNEL, PLAY_TYPE -> RESULT, STREAM
    kStopStream = 0x0021,   // STREAM
    kPlayBack = 0x0022,     // CHANNEL, START, END -> RESULT, STREAM
    kPausePlay = 0x0023,    // STREAM, PAUSE
    kStartTalk = 0x0030,    // -> RESULT, STREAM
    kTalkData = 0x0031,     // STREAM, DATA (no reply)
    kSearch = 0x0040,       // UDP -> SERIAL, IP, MAC, STATE, PORT
    kInitAccount = 0x0041,  // UDP: MAC, USER, PASSWORD -> RESULT
    // Device to client, id = the stream id, no reply.
    kStreamData = 0x0100,   // DATA
    kStreamPos = 0x0101,    // TOTAL, DONE (-1: all delivered)
    kStreamEnd = 0x0102,    // RESULT: the device ended the stream
    kReplyBit = 0x8000,
};

enum FieldTag : uint16_t {
    kResult = 1,
    kNonce = 2,
    kSerial = 3,
    kUser = 4,
    kDigest = 5,
    kPassword = 6,
    kChannel = 7,
    kType = 8,
    kStart = 9,        // time record: six ints
    kEnd = 10,
    kMax = 11,
    kRecord = 12,      // nested fields: NAME, SIZE, START, END, TYPE
    kName = 13,
    kSize = 14,
    kCommand = 15,
    kP1 = 16,
    kP2 = 17,
    kP3 = 18,
    kStop = 19,
    kOp = 20,
    kOldName = 21,
    kOldPassword = 22,
    kSubscriber = 23,
    kEnable = 24,
    kRestart = 25,
    kMode = 26,
    kValue = 27,
    kEntry = 28,       // nested fields: TYPE, DEPTH, RATE
    kDepth = 29,
    kRate = 30,
    kStream = 31,
    kPlayType = 32,
    kPause = 33,
    kData = 34,
    kTotal = 35,
    kDone = 36,
    kIp = 37,
    kMac = 38,
    kState = 39,
    kPort = 40,
    kChannels = 41,
    kInPorts = 42,
    kOutPorts = 43,
    kDisks = 44,
    kDvrType = 45,
    kLeftTimes = 46,
    kLockLeft = 47,
    kHost = 48,
    kPeriod = 49,
};

// Result codes; the library reports them as its last error with the high bit
// set (callers keep the low 28 bits).
enum ResultCode : int32_t {
    kOk = 0,
    kErrPassword = 1,      // wrong user or password
    kErrUser = 2,          // no such user
    kErrBusy = 3,          // too many logins, try again
    kErrTimeout = 7,       // no answer in time
    kErrLocked = 17,       // locked after too many wrong passwords
    kErrNoLogin = 20,      // request before a login
    kErrBadRequest = 21,   // malformed or unknown request
    kErrChannel = 22,      // no such channel
    kErrNotFound = 23,     // nothing recorded there / no such stream
    kErrNotSupported = 24,
    kErrNetwork = 25,      // connection failed or lost
    kErrParam = 26,        // a bad argument on the caller's side
};

// Six ints as the library's time record holds them.
struct TimeFields {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// One field as read: tag and bytes inside the buffer the message owns.
struct Field {
    uint16_t tag = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// A list of fields: tag (u16 BE), length (u32 BE), value. Ints are 4 bytes
// big-endian, texts are raw bytes, nested records are field lists.
class CFields {
public:
    // Parses bytes (copied); false on any length that runs past the end, on
    // more than kMaxFields fields, or on nothing left for a field header.
    bool parse(const uint8_t* data, size_t size);

    bool has(uint16_t tag) const;
    // The first field with tag; false (out untouched) when missing or of the
    // wrong size.
    bool getInt(uint16_t tag, int32_t& out) const;
    bool getText(uint16_t tag, std::string& out) const;
    bool getBytes(uint16_t tag, std::vector<uint8_t>& out) const;
    bool getTime(uint16_t tag, TimeFields& out) const;
    // The value's bytes (valid while this object lives); null when missing.
    const uint8_t* view(uint16_t tag, size_t& length) const;
    // Every field with tag, parsed as a nested list; a bad one makes it false.
    bool getNested(uint16_t tag, std::vector<CFields>& out, size_t limit) const;
    size_t count() const { return m_fields.size(); }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<Field> m_fields;
};

// Builds a field list.
class CFieldWriter {
public:
    CFieldWriter& putInt(uint16_t tag, int32_t v);
    CFieldWriter& putText(uint16_t tag, const std::string& v);
    CFieldWriter& putBytes(uint16_t tag, const void* data, size_t size);
    CFieldWriter& putTime(uint16_t tag, const TimeFields& t);
    CFieldWriter& putNested(uint16_t tag, const CFieldWriter& nested);
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

struct Message {
    uint16_t type = 0;
    uint32_t id = 0;
    CFields fields;
};

// A whole message on the wire: header and payload.
std::vector<uint8_t> encodeMessage(uint16_t type, uint32_t id, const CFieldWriter& fields);

// Cuts a byte stream into messages. Feed what arrives in any pieces; next()
// gives each whole message. A bad header (magic, reserved bits, a payload
// above kMaxPayload) or a payload that is no field list puts the reader in a
// failed state for good: the connection must be closed.
class CMessageReader {
public:
    // Takes bytes; false once the reader has failed.
    bool feed(const uint8_t* data, size_t size);
    // The next whole message; false when none is complete (or failed()).
    bool next(Message& out);
    bool failed() const { return m_failed; }
    // Bytes held that make no whole message yet.
    size_t pending() const { return m_buffer.size() - m_start; }

private:
    std::vector<uint8_t> m_buffer;
    size_t m_start = 0;
    bool m_failed = false;
};

// A single message in one datagram; false when it is not exactly one.
bool decodeDatagram(const uint8_t* data, size_t size, Message& out);

// The login proof: HMAC-SHA-256 keyed with the password over the device's
// nonce and the user name, so that the password never crosses the wire.
std::vector<uint8_t> loginDigest(const std::vector<uint8_t>& nonce, const std::string& user,
                                 const std::string& password);

// Seals (and, applied again, opens) a secret for the wire: XOR with an
// HMAC-SHA-256 key stream of key over the nonce, the label and a counter.
// A new password travels sealed with the old one.
std::string sealSecret(const std::string& key, const std::vector<uint8_t>& nonce, const std::string& label,
                       const std::string& data);

// A numeric IPv4 or IPv6 address (brackets allowed) and port 0..65535 as a
// socket address; false for anything else (names are never looked up).
bool resolveNumeric(const std::string& ip, int port, sockaddr_storage& out, unsigned& length);

// Sends all of data on a stream socket (no SIGPIPE); false once the peer is
// gone.
bool sendWhole(int fd, const uint8_t* data, size_t size);

}  // namespace KxNet

#endif
