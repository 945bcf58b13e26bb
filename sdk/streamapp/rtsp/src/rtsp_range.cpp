/*
 * Reads and writes the RTSP headers that steer playback: Range, RTP-Info, Scale and Speed. The get
 * functions search through a scanner and the read functions search the text itself; both pass the
 * header value to a shared helper, so the two ways parse alike. Results are cleared before the
 * search, so a missing header leaves an empty result next to the -1. The append functions go the
 * other way and add finished lines to a message, or nothing when the value is at its default or
 * unset.
 */
#include "streamapp_rtsp/rtsp_range.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "rtsp_text.h"
#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {

namespace {

const int kHeaderValueSize = 4096;
const int kFormValueSize = 1024;

// The value after key in value (at most kFormValueSize - 1 characters) when
// it is not empty.
bool formValue(const char* value, const char* key, char* out) {
    const char* hit = findNoCase(value, key);
    if (hit == nullptr) return false;
    hit += std::strlen(key);
    const size_t n = std::strcspn(hit, "\r\n");
    if (n == 0) return false;
    // A longer value is cut to fit the buffer with its terminating NUL.
    const size_t kept = n < static_cast<size_t>(kFormValueSize - 1) ? n : static_cast<size_t>(kFormValueSize - 1);
    std::memcpy(out, hit, kept);
    out[kept] = '\0';
    return true;
}

void appendClock(std::string& out, const ClockTime& t) {
    appendFormat(out, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    // Hundredths appear only when above zero: 5 March 2024, 07:08:09 with 5 hundredths becomes
    // 20240305T070809.05Z.
    if (t.hundredths > 0) appendFormat(out, ".%02d", t.hundredths);
    out += "Z";
}

bool hasDate(const ClockTime& t) { return t.year > 0 && t.month > 0 && t.day > 0; }

// The decimal digits right after key anywhere in item; 0 when none.
uint64_t numberAfter(const char* item, const char* key) {
    const char* hit = std::strstr(item, key);
    if (hit == nullptr) return 0;
    uint64_t value = 0;
    for (const char* p = hit + std::strlen(key); *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Clamping after each digit keeps value at 32 bits, so the next multiplication by ten
        // cannot overflow the 64-bit type.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return value;
}

}  // namespace

void RangeInfo::setNpt(int32_t rangeKind, double start, double end) {
    // The whole object is cleared first, so nothing of an earlier clock or byte range stays
    // behind; kind and npt must be set after this.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    kind = rangeKind;
    npt.start = start;
    npt.end = end;
}

namespace {

// The first form found decides the kind, in the order npt, clock, byte; with none of them the kind
// set by the caller stays. An open end reads as 0: "npt=10-" gives start 10 and end 0, because
// getNumberPair zeroes both numbers and an empty second token changes nothing.
int rangeFromValue(const char* value, RangeInfo& range) {
    char form[kFormValueSize];
    if (formValue(value, "npt=", form)) {
        range.kind = RTSP_RANGE_NPT;
        CRtspParser::getNumberPair(form, range.npt.start, range.npt.end);
    } else if (formValue(value, "clock=", form)) {
        range.kind = RTSP_RANGE_CLOCK;
        getClockRange(form, range.clock.start, range.clock.end);
    } else if (formValue(value, "byte=", form)) {
        range.kind = RTSP_RANGE_BYTE;
        CRtspParser::getNumberPair(form, range.byte.start, range.byte.end);
    }
    return 0;
}

}  // namespace

int getRange(CStrParser& scanner, RangeInfo& range) {
    // Set before the lookup, so a message without a Range header leaves kind at RTSP_RANGE_NONE.
    range.setNpt(RTSP_RANGE_NONE, 0.0, -1.0);
    char value[kHeaderValueSize];
    if (CRtspParser::getHeaderValue(scanner, "Range:", value, sizeof value) < 0) return -1;
    return rangeFromValue(value, range);
}

int readRange(const char* text, RangeInfo& range) {
    range.setNpt(RTSP_RANGE_NONE, 0.0, -1.0);
    char value[kHeaderValueSize];
    if (headerValue(text, "Range:", value, sizeof value) < 0) return -1;
    return rangeFromValue(value, range);
}

// Reads "start-end". In "20240305T070809Z-" the start takes 16 characters, getClockTime returns
// 17, and the character before that index is the dash; the end then has no digits and stays all
// zero, which hasDate takes as no date.
int getClockRange(const char* text, ClockTime& start, ClockTime& end) {
    std::memset(&start, 0, sizeof start);
    std::memset(&end, 0, sizeof end);
    if (text == nullptr) return -1;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    const int next = getClockTime(text, "-", start);
    // The test for next <= 0 comes first, as next - 1 would otherwise lie before the text.
    if (next <= 0 || text[next - 1] != '-') return -1;
    getClockTime(text + next, ";,:\r\n", end);
    return 0;
}

// Returns the index from which the caller reads on, counted over the full token even when only 31
// characters of it are kept.
int getClockTime(const char* text, const char* delimiters, ClockTime& time) {
    std::memset(&time, 0, sizeof time);
    if (text == nullptr) return 0;
    size_t p = 0;
    while (text[p] != '\0' && (text[p] < '0' || text[p] > '9')) ++p;
    // Without a digit nothing is read; the index stays on the text.
    if (text[p] == '\0') return static_cast<int>(p);
    const size_t n = std::strcspn(text + p, delimiters);
    char token[32];
    const size_t kept = n < sizeof token - 1 ? n : sizeof token - 1;
    std::memcpy(token, text + p, kept);
    token[kept] = '\0';
    // Date, T and time take 8 + 1 + 6 = 15 characters; a shorter token leaves time all zero.
    if (kept >= 15) {
        std::sscanf(token, "%04d%02d%02dT%02d%02d%02d", &time.year, &time.month, &time.day, &time.hour,
                    &time.minute, &time.second);
        // The fraction starts at index 15, right behind the seconds: ".25" gives 25 hundredths.
        if (kept > 15 && token[15] == '.') std::sscanf(token + 15, ".%02d", &time.hundredths);
    }
    // Past the delimiter when there is one, else at the end of the text.
    return static_cast<int>(p + n + (text[p + n] != '\0' ? 1 : 0));
}

namespace {

// One entry per comma-separated item, in the order of the header. With a record whose control is
// "trackID=1", the item "url=trackID=1;seq=100;rtptime=9000" gives that record's trackIndex, 100
// and 9000.
void rtpInfoFromValue(const char* value, const std::vector<MediaRecord>& media, std::vector<RtpInfoEntry>& entries) {
    const char* p = value;
    while (*p != '\0') {
        const size_t n = std::strcspn(p, ",\r\n");
        char item[kFormValueSize];
        const size_t kept = n < sizeof item - 1 ? n : sizeof item - 1;
        std::memcpy(item, p, kept);
        item[kept] = '\0';
        p += n;
        // Steps over the separator but not over the final NUL, which has to end the loop.
        if (*p != '\0') ++p;
        if (item[std::strspn(item, " \t")] == '\0') continue;

        // An item that matches no record is still added, with track -1 and both numbers 0, so
        // entries keep the positions of the items.
        RtpInfoEntry entry = {-1, 0, 0};
        for (const MediaRecord& record : media) {
            // An empty control is passed over because strstr finds an empty string in any item.
            // The first record that matches wins.
            if (!record.control.empty() && std::strstr(item, record.control.c_str()) != nullptr) {
                entry.track = record.trackIndex;
                // The cast keeps the low 16 bits of a larger number.
                entry.seq = static_cast<uint16_t>(numberAfter(item, "seq="));
                entry.rtptime = static_cast<uint32_t>(numberAfter(item, "rtptime="));
                break;
            }
        }
        entries.push_back(entry);
    }
}

}  // namespace

int getRtpInfo(CStrParser& scanner, const std::vector<MediaRecord>& media, std::vector<RtpInfoEntry>& entries) {
    entries.clear();
    char value[kHeaderValueSize];
    if (CRtspParser::getHeaderValue(scanner, "RTP-Info:", value, sizeof value) < 0) return -1;
    rtpInfoFromValue(value, media, entries);
    return 0;
}

int readRtpInfo(const char* text, const std::vector<MediaRecord>& media, std::vector<RtpInfoEntry>& entries) {
    entries.clear();
    char value[kHeaderValueSize];
    if (headerValue(text, "RTP-Info:", value, sizeof value) < 0) return -1;
    rtpInfoFromValue(value, media, entries);
    return 0;
}

void appendScaleSpeedRequest(std::string& out, double speed, uint8_t mode) {
    // Normal speed without mode is the default and needs no header.
    if (speed == 1.0 && mode == 0) return;
    out += mode != 0 ? "Scale: " : "Speed: ";
    // Speed 0 stands for "full", the value getScaleSpeed gives for "Speed: full".
    if (speed == 0.0) {
        out += "full\r\n";
    } else {
        appendFormat(out, "%.3f\r\n", speed);
    }
}

// A range that is unset or has no usable start adds no line. An npt end of 0 or below counts as
// open, which covers both the -1 of setNpt and the 0 read from "npt=10-".
void appendRangeRequest(std::string& out, const RangeInfo& range) {
    if (range.kind == RTSP_RANGE_NPT && range.npt.start >= 0.0) {
        appendFormat(out, "Range: npt=%.6f-", range.npt.start);
        if (range.npt.end > 0.0) appendFormat(out, "%.6f", range.npt.end);
        out += "\r\n";
    } else if (range.kind == RTSP_RANGE_CLOCK && hasDate(range.clock.start)) {
        out += "Range: clock=";
        appendClock(out, range.clock.start);
        out += "-";
        if (hasDate(range.clock.end)) appendClock(out, range.clock.end);
        out += "\r\n";
    } else if (range.kind == RTSP_RANGE_BYTE && range.byte.start != -1) {
        appendFormat(out, "Range: byte=%llu-", static_cast<unsigned long long>(range.byte.start));
        if (range.byte.end != kRangeByteOpenEnd) {
            appendFormat(out, "%llu", static_cast<unsigned long long>(range.byte.end));
        }
        out += "\r\n";
    }
}

// Tests npt against exactly -1 and clock by the year alone, unlike the request; byte ranges have
// the same form in both directions.
void appendRangeReply(std::string& out, const RangeInfo& range) {
    if (range.kind == RTSP_RANGE_NPT && range.npt.start != -1.0) {
        appendFormat(out, "Range: npt=%f-", range.npt.start);
        if (range.npt.end != -1.0) appendFormat(out, "%f", range.npt.end);
        out += "\r\n";
    } else if (range.kind == RTSP_RANGE_CLOCK && range.clock.start.year != 0) {
        out += "Range: clock=";
        appendClock(out, range.clock.start);
        out += "-";
        if (range.clock.end.year != 0) appendClock(out, range.clock.end);
        out += "\r\n";
    } else if (range.kind == RTSP_RANGE_BYTE) {
        appendRangeRequest(out, range);
    }
}

void appendOptionsClockRange(std::string& out, const ClockTime& start) {
    if (!hasDate(start)) return;
    out += "Range: clock=";
    appendClock(out, start);
    out += "-\r\n";
}

// Entries with a track name it as trackID, such as "url=trackID=1;seq=100;rtptime=9000"; a
// negative track falls back to the given url. Commas join the entries on one line.
void appendRtpInfoReply(std::string& out, const std::vector<RtpInfoEntry>& entries, const std::string& url) {
    if (entries.empty()) return;
    out += "RTP-Info: ";
    for (size_t i = 0; i < entries.size(); ++i) {
        const RtpInfoEntry& e = entries[i];
        if (i > 0) out += ",";
        if (e.track >= 0) {
            appendFormat(out, "url=trackID=%d;seq=%u;rtptime=%u", e.track, static_cast<unsigned>(e.seq), e.rtptime);
        } else {
            appendFormat(out, "url=%s;seq=%u;rtptime=%u", url.c_str(), static_cast<unsigned>(e.seq), e.rtptime);
        }
    }
    out += "\r\n";
}

// Speed is taken before Scale, and mode becomes 1 for a Scale header or for "Frames: intra".
void getScaleSpeed(const char* text, double& speed, uint8_t& mode) {
    mode = 0;
    CStrParser scanner(text != nullptr ? text : "");
    char value[256];
    // The leading CR LF ties the match to the start of a line, so the word inside another header's
    // value does not count.
    const int speedLength = CRtspParser::getHeaderValue(scanner, "\r\nSpeed: ", value, sizeof value);
    if (speedLength <= 0) {
        // An empty Speed line has moved the scanner behind itself, so the search for Scale starts
        // over.
        scanner.Reset();
        if (CRtspParser::getHeaderValue(scanner, "\r\nScale: ", value, sizeof value) < 0) {
            speed = findHeader(scanner.GetText(), "Rate-Control: no") != nullptr ? 16.0 : 1.0;
        } else {
            // Preset because getNumber leaves its output alone when the value is empty.
            speed = 1.0;
            CRtspParser::getNumber("\r\n", speed, value);
            mode = 1;
        }
    } else if (::strcasecmp(value, "full") == 0) {
        speed = 0.0;
    } else if (std::strpbrk(value, "0123456789") == nullptr) {
        // getNumber would turn a value without digits into -1, so normal speed is set here
        // instead.
        speed = 1.0;
    } else {
        CRtspParser::getNumber("\r\n", speed, value);
    }
    if (findHeader(scanner.GetText(), "Frames: intra") != nullptr) mode = 1;
}

}  // namespace StreamApp
}  // namespace Korvex
