// RTCP of one track (RFC 3550): builds the compounds a media session sends
// (SR or RR followed by SDES, or by BYE at the end of a stream) and checks
// received compounds. Everything on the wire is big-endian.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Korvex {
namespace StreamSvr {

struct RtcpReceiverBlock {
    uint32_t sourceSsrc = 0;
    int fractionLost = 0;    // low byte used
    int cumulativeLost = 0;  // low 24 bits used
    uint32_t extendedHighestSequence = 0;
};

struct RtcpSenderBlock {
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    uint32_t rtpTimestamp = 0;
};

// One parser per track. Building may run on the session timer's thread and
// on a data source's thread at once (a BYE at the end of a stream): the
// report blocks and the SDES list are guarded. Parsing keeps no state.
class CRtcpParser {
public:
    enum { kSdesCname = 1, kDefaultTimeZone = 13, kTimeZoneCount = 33 };
    enum { kTypeSR = 200, kTypeRR = 201, kTypeSDES = 202, kTypeBYE = 203 };
    static constexpr const char* kDefaultCname = "KXDevice";

    explicit CRtcpParser(uint32_t ssrc);
    ~CRtcpParser();
    CRtcpParser(const CRtcpParser&) = delete;
    CRtcpParser& operator=(const CRtcpParser&) = delete;

    // Zeroes both blocks and starts the SDES list over with the CNAME.
    void resetReport();
    // Copy the record in; null changes nothing.
    void setSenderInfo(const RtcpSenderBlock* info);
    void setReceiverInfo(const RtcpReceiverBlock* info);

    // Compounds into buffer (length in: its size; out: the compound's size).
    // Null when the buffer is null or too small (SR 32, RR 36 bytes at least,
    // and the SDES must fit).
    uint8_t* buildSR(uint8_t* buffer, int& length);
    uint8_t* buildRR(uint8_t* buffer, int& length);
    // SR when packets were sent, else RR; then a BYE with the reason.
    uint8_t* buildBye(uint8_t* buffer, int& length, const char* reason, int reasonLength);

    // The number of valid packets at the start of a compound; bye tells
    // whether a BYE was reached (nothing after it is read). strict: the first
    // packet must be an SR or an RR.
    static int parseData(const uint8_t* data, int length, bool& bye, bool strict);

    // 0..32 into the zone table; -1 (warning) otherwise.
    int setTimeZone(int index);
    int timeZone() const { return m_timeZone; }
    // Zone table: name and offset in seconds; null name outside 0..32.
    static const char* timeZoneName(int index);
    static int timeZoneOffset(int index);

    // Appends an SDES item; -1 for a null text or a length of 0. The length
    // goes in one byte (texts longer than 255 are cut).
    int addSdesItem(uint8_t type, int length, const char* text);

    // The SR's NTP time for a wall-clock reading (microseconds since 1970)
    // under a zone index: seconds in the upper word, fraction in the lower.
    static uint64_t ntpTime(int64_t wallMicros, int timeZone);

private:
    struct SdesItem {
        uint8_t type;
        std::string text;
    };

    void addCname();
    int writeSenderReport(uint8_t* out);
    int writeReceiverReport(uint8_t* out);
    int writeSdes(uint8_t* out, int room);
    int writeBye(uint8_t* out, int room, const char* reason, int reasonLength);

    std::mutex m_lock;
    uint32_t m_ssrc;
    RtcpReceiverBlock m_receiver;
    RtcpSenderBlock m_sender;
    uint32_t m_chunkSsrc;
    std::vector<SdesItem> m_items;
    int m_timeZone = kDefaultTimeZone;
};

// While an instance lives, parsers made or reset take this text as the host
// name for their CNAME (an empty one stands for a machine without a name).
// For tests; one at a time.
class CRtcpHostNameOverride {
public:
    explicit CRtcpHostNameOverride(const char* name);
    ~CRtcpHostNameOverride();
    CRtcpHostNameOverride(const CRtcpHostNameOverride&) = delete;
    CRtcpHostNameOverride& operator=(const CRtcpHostNameOverride&) = delete;
};

}  // namespace StreamSvr
}  // namespace Korvex
