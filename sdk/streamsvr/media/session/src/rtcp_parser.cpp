/*
 * Builds outgoing RTCP compound packets and walks through incoming ones. The setters store report
 * data and SDES items under m_lock, and buildSR, buildRR and buildBye hold the same lock while the
 * write helpers lay one packet after another into the caller's buffer. A compound opens with a
 * report, followed by an SDES chunk or a BYE. The length argument goes in as the room available
 * and comes out as the bytes used. parseData works on its arguments alone.
 */
#include "streamsvr_mediasession/rtcp_parser.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "infra/byte_writer.h"
#include "infra/clock.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define RTCP_LOG(level, ...)                                                                           \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

struct Zone {
    const char* name;
    int offset;
};

// The position in this table is the index that setTimeZone takes, so reordering rows changes the
// meaning of indexes already in use. Offsets are seconds east of GMT: index 13 is GMT+08:00 with
// 28800.
const Zone kZones[CRtcpParser::kTimeZoneCount] = {
    {"GMT+00:00", 0},      {"GMT+01:00", 3600},   {"GMT+02:00", 7200},   {"GMT+03:00", 10800},
    {"GMT+03:30", 12600},  {"GMT+04:00", 14400},  {"GMT+04:30", 16200},  {"GMT+05:00", 18000},
    {"GMT+05:30", 19800},  {"GMT+05:45", 20700},  {"GMT+06:00", 21600},  {"GMT+06:30", 23400},
    {"GMT+07:00", 25200},  {"GMT+08:00", 28800},  {"GMT+09:00", 32400},  {"GMT+09:30", 34200},
    {"GMT+10:00", 36000},  {"GMT+11:00", 39600},  {"GMT+12:00", 43200},  {"GMT+13:00", 46800},
    {"GMT-01:00", -3600},  {"GMT-02:00", -7200},  {"GMT-03:00", -10800}, {"GMT-03:30", -12600},
    {"GMT-04:00", -14400}, {"GMT-05:00", -18000}, {"GMT-06:00", -21600}, {"GMT-07:00", -25200},
    {"GMT-08:00", -28800}, {"GMT-09:00", -32400}, {"GMT-10:00", -36000}, {"GMT-11:00", -39600},
    {"GMT-12:00", -43200},
};

const int kSrSize = 28;
const int kRrSize = 32;
const int kSdesMin = 12;
const int kByeMin = 8;
// Milliseconds from the NTP epoch of 1900 to the Unix epoch of 1970.
const uint64_t kNtpEpochOffsetMillis = 2208988800000ull;

// 32.32 fixed point from milliseconds.
uint64_t ntpFromMillis(uint64_t millis)
{
    const uint64_t seconds = millis / 1000;
    // The remainder is below 1000, so the shift by 32 stays within 64 bits. For 1500 ms the result
    // is 1 second and a fraction of 0x80000000, one half.
    const uint64_t fraction = ((millis % 1000) << 32) / 1000;
    return (seconds << 32) + fraction;
}

std::mutex g_overrideLock;
// Kept apart from the name so that an empty override still counts as one; addCname then falls back
// to kDefaultCname.
bool g_overridden = false;
std::string g_overrideName;

std::string hostName()
{
    {
        std::lock_guard<std::mutex> guard(g_overrideLock);
        if (g_overridden) {
            return g_overrideName;
        }
    }
    // The zeroed array and the size reduced by one keep the name terminated even if gethostname
    // cuts it short.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        name[0] = '\0';
    }
    return name;
}

}  // namespace

// Parsers read the name in addCname, so an override reaches those constructed or reset while it
// lives. There is one shared slot, and the destructor clears it without bringing back an earlier
// name.
CRtcpHostNameOverride::CRtcpHostNameOverride(const char* name)
{
    std::lock_guard<std::mutex> guard(g_overrideLock);
    g_overridden = true;
    g_overrideName = name != nullptr ? name : "";
}

CRtcpHostNameOverride::~CRtcpHostNameOverride()
{
    std::lock_guard<std::mutex> guard(g_overrideLock);
    g_overridden = false;
    g_overrideName.clear();
}

CRtcpParser::CRtcpParser(uint32_t ssrc) : m_ssrc(ssrc), m_chunkSsrc(ssrc)
{
    addCname();
}

CRtcpParser::~CRtcpParser() = default;

void CRtcpParser::addCname()
{
    const std::string name = hostName();
    const std::string cname = name.empty() ? kDefaultCname : name;
    addSdesItem(kSdesCname, static_cast<int>(cname.size()), cname.c_str());
}

void CRtcpParser::resetReport()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_receiver = RtcpReceiverBlock();
        m_sender = RtcpSenderBlock();
        m_items.clear();
        m_chunkSsrc = m_ssrc;
    }
    // addSdesItem takes m_lock itself and std::mutex is not recursive, so this call must stay
    // outside the block above.
    addCname();
}

void CRtcpParser::setSenderInfo(const RtcpSenderBlock* info)
{
    if (info == nullptr) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_sender = *info;
}

void CRtcpParser::setReceiverInfo(const RtcpReceiverBlock* info)
{
    if (info == nullptr) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_receiver = *info;
}

// Copies length bytes of text, which needs no terminator, and cuts them to 255 because an SDES
// item stores its length in one byte. Null text or a length of zero or less gives -1.
int CRtcpParser::addSdesItem(uint8_t type, int length, const char* text)
{
    if (text == nullptr || length <= 0) {
        return -1;
    }
    SdesItem item;
    item.type = type;
    item.text.assign(text, static_cast<size_t>(length > UCHAR_MAX ? UCHAR_MAX : length));
    std::lock_guard<std::mutex> guard(m_lock);
    // The first item of an empty list fixes the SSRC under which writeSdes sends the chunk.
    if (m_items.empty()) {
        m_chunkSsrc = m_ssrc;
    }
    m_items.push_back(item);
    return 0;
}

uint64_t CRtcpParser::ntpTime(int64_t wallMicros, int timeZone)
{
    const int offset = timeZoneOffset(timeZone);
    // The zone offset is taken off before the move to the NTP epoch: index 13 subtracts 28800000
    // ms.
    const int64_t millis = wallMicros / 1000 - static_cast<int64_t>(offset) * 1000;
    return ntpFromMillis(static_cast<uint64_t>(millis) + kNtpEpochOffsetMillis);
}

int CRtcpParser::writeSenderReport(uint8_t* p)
{
    p[0] = 0x80;
    p[1] = kTypeSR;
    // RTCP counts the length in 32-bit words minus one, so 28 bytes are written as 6.
    Ravud::putBe16(p + 2, kSrSize / 4 - 1);
    Ravud::putBe32(p + 4, m_ssrc);
    // Wall time, read once: receivers line tracks up by it.
    const uint64_t ntp = ntpTime(Ravud::Clock::wallMicros(), m_timeZone);
    Ravud::putBe32(p + 8, static_cast<uint32_t>(ntp >> 32));
    Ravud::putBe32(p + 12, static_cast<uint32_t>(ntp));
    Ravud::putBe32(p + 16, m_sender.rtpTimestamp);
    Ravud::putBe32(p + 20, m_sender.packetCount);
    Ravud::putBe32(p + 24, m_sender.octetCount);
    return kSrSize;
}

int CRtcpParser::writeReceiverReport(uint8_t* p)
{
    // Clearing first leaves the bytes from 20 on, which nothing below sets, at zero.
    std::memset(p, 0, kRrSize);
    p[0] = 0x81;
    p[1] = kTypeRR;
    Ravud::putBe16(p + 2, kRrSize / 4 - 1);
    Ravud::putBe32(p + 4, m_ssrc);
    Ravud::putBe32(p + 8, m_receiver.sourceSsrc);
    // This 32-bit write also covers the fraction byte, so p[12] has to be set after it. A loss of
    // 5 with a fraction of 64 gives the hex bytes 40 00 00 05.
    Ravud::putBe32(p + 12, static_cast<uint32_t>(m_receiver.cumulativeLost) & 0xffffff);
    p[12] = static_cast<uint8_t>(m_receiver.fractionLost);
    Ravud::putBe32(p + 16, m_receiver.extendedHighestSequence);
    return kRrSize;
}

// Packs items in the order they were added and stops at the first one that does not fit. A text of
// 5 characters makes a 7-byte item ending at 15, and one zero brings the packet to 16 bytes. An
// empty list gives 12 bytes, which is kSdesMin.
int CRtcpParser::writeSdes(uint8_t* p, int room)
{
    if (room < kSdesMin) {
        return -1;
    }
    p[0] = 0x81;
    p[1] = kTypeSDES;
    Ravud::putBe32(p + 4, m_chunkSsrc);
    int at = 8;
    for (const SdesItem& item : m_items) {
        const int size = 2 + static_cast<int>(item.text.size());
        // The item, the terminating zero and the padding after them must fit.
        const int end = (at + size + 1 + 3) & ~3;
        if (end > room) {
            break;
        }
        p[at] = item.type;
        p[at + 1] = static_cast<uint8_t>(item.text.size());
        std::memcpy(p + at + 2, item.text.data(), item.text.size());
        at += size;
    }
    // At least one zero must end the item list, so when at is already a multiple of 4, four zeros
    // follow.
    const int end = (at + 1 + 3) & ~3;
    std::memset(p + at, 0, static_cast<size_t>(end - at));
    Ravud::putBe16(p + 2, static_cast<uint32_t>(end / 4 - 1));
    return end;
}

// A reason that is empty, longer than 255 bytes or too big for the room is left out whole, and the
// plain 8-byte BYE is still written. A reason of 5 characters takes 16 bytes: 8 fixed, 1 for the
// length, 5 of text and 2 zeros.
int CRtcpParser::writeBye(uint8_t* p, int room, const char* reason, int reasonLength)
{
    if (room < kByeMin) {
        return -1;
    }
    p[0] = 0x81;
    p[1] = kTypeBYE;
    Ravud::putBe32(p + 4, m_ssrc);
    int end = 8;
    if (reason != nullptr && reasonLength > 0 && reasonLength <= UCHAR_MAX) {
        const int withReason = (8 + 1 + reasonLength + 3) & ~3;
        if (withReason <= room) {
            p[8] = static_cast<uint8_t>(reasonLength);
            std::memcpy(p + 9, reason, static_cast<size_t>(reasonLength));
            std::memset(p + 9 + reasonLength, 0, static_cast<size_t>(withReason - 9 - reasonLength));
            end = withReason;
        }
    }
    Ravud::putBe16(p + 2, static_cast<uint32_t>(end / 4 - 1));
    return end;
}

// Returns null when the room is too small, and changes length only on success. With 32 to 39 bytes
// the report is already in the buffer when writeSdes refuses.
uint8_t* CRtcpParser::buildSR(uint8_t* buffer, int& length)
{
    if (buffer == nullptr || length < kSrSize + 4) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const int sr = writeSenderReport(buffer);
    const int sdes = writeSdes(buffer + sr, length - sr);
    if (sdes < 0) {
        return nullptr;
    }
    length = sr + sdes;
    return buffer;
}

uint8_t* CRtcpParser::buildRR(uint8_t* buffer, int& length)
{
    if (buffer == nullptr || length < kRrSize + 4) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const int rr = writeReceiverReport(buffer);
    const int sdes = writeSdes(buffer + rr, length - rr);
    if (sdes < 0) {
        return nullptr;
    }
    length = rr + sdes;
    return buffer;
}

uint8_t* CRtcpParser::buildBye(uint8_t* buffer, int& length, const char* reason, int reasonLength)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The packet count decides which report leads the compound. It is shared state, so the lock is
    // taken before the arguments are checked.
    const bool sent = m_sender.packetCount != 0;
    if (buffer == nullptr || length < (sent ? kSrSize : kRrSize) + 4) {
        return nullptr;
    }
    const int report = sent ? writeSenderReport(buffer) : writeReceiverReport(buffer);
    const int bye = writeBye(buffer + report, length - report, reason, reasonLength);
    if (bye < 0) {
        return nullptr;
    }
    length = report + bye;
    return buffer;
}

// Returns how many packets were accepted before the end, a BYE or the first bad header, so an
// error shows only as a lower count. In strict mode the first packet must be a report. A 28-byte
// SR followed by a 12-byte SDES gives 2.
int CRtcpParser::parseData(const uint8_t* data, int length, bool& bye, bool strict)
{
    bye = false;
    if (data == nullptr || length < 4) {
        return 0;
    }
    int count = 0;
    int offset = 0;
    // A header needs 4 bytes; a shorter tail is not a packet.
    while (offset + 4 <= length) {
        const uint8_t* p = data + offset;
        const int version = p[0] >> 6;
        const int padding = (p[0] >> 5) & 1;
        const int type = p[1];
        if (version != 2 || padding != 0 || type < kTypeSR) {
            SVR_WARN("%s invalid rtcp packet, checkout rtcp header failed! \n",
                     "Korvex::StreamSvr::CRtcpParser::parseData");
            SVR_WARN("rtcp_hdr_t : count:%02x, p:%02x, version:%02x, pt:%02x\n", p[0] & 0x1f, padding, version, type);
            return count;
        }
        if (strict && count == 0 && type != kTypeSR && type != kTypeRR) {
            SVR_WARN("%s invalid compound rule!\n", "Korvex::StreamSvr::CRtcpParser::parseData");
            return count;
        }
        // The field holds words minus one, so size is at least 4 and the loop advances even when
        // the field is 0.
        const int size = ((p[2] << 8 | p[3]) + 1) * 4;
        if (offset + size > length) {
            SVR_WARN("%s rtcp packet length error, expect:%d, actual:%d!\n",
                     "Korvex::StreamSvr::CRtcpParser::parseData", offset + size, length);
            return count;
        }
        ++count;
        offset += size;
        if (type == kTypeBYE) {
            bye = true;
            break;
        }
    }
    return count;
}

int CRtcpParser::setTimeZone(int index)
{
    if (index < 0 || index >= kTimeZoneCount) {
        RTCP_LOG(SVR_LOG_WARN, "invalid parameter timezone:%d !\n", index);
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_timeZone = index;
    return 0;
}

const char* CRtcpParser::timeZoneName(int index)
{
    return index >= 0 && index < kTimeZoneCount ? kZones[index].name : nullptr;
}

// An index out of range falls back to the default zone, whereas timeZoneName answers it with null.
int CRtcpParser::timeZoneOffset(int index)
{
    return index >= 0 && index < kTimeZoneCount ? kZones[index].offset : kZones[kDefaultTimeZone].offset;
}

}  // namespace StreamSvr
}  // namespace Korvex
