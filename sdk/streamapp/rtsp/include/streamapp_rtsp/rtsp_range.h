// Playback position and rate: Range, Scale, Speed and RTP-Info headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_scanner.h"

namespace Korvex {
namespace StreamApp {

enum RtspRangeKind {
    RTSP_RANGE_NPT = 0,
    RTSP_RANGE_CLOCK = 1,
    RTSP_RANGE_BYTE = 2,
    RTSP_RANGE_NONE = 5,
};

struct ClockTime {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t hundredths;
};

// Byte start with all bits set means no Range; this end means an open end.
const int64_t kRangeByteOpenEnd = INT64_MAX;

struct RangeInfo {
    int32_t kind;
    union {
        struct {
            double start;
            double end;
        } npt;
        struct {
            ClockTime start;
            ClockTime end;
        } clock;
        struct {
            int64_t start;
            int64_t end;
        } byte;
    };

    // The given kind with npt start and end.
    void setNpt(int32_t rangeKind, double start, double end);
};

struct RtpInfoEntry {
    int32_t track;  // -1 when no media matched
    uint32_t rtptime;
    uint16_t seq;
};

struct MediaRecord;

// Reads the Range header from the scanner's position. -1 when absent (the
// record then holds kind 5, npt 0 to -1).
int getRange(CStrParser& scanner, RangeInfo& range);
// 0 when a start and, after a '-', an end were read.
int getClockRange(const char* text, ClockTime& start, ClockTime& end);
// Returns the index after the token it read.
int getClockTime(const char* text, const char* delimiters, ClockTime& time);
// One entry per RTP-Info item; the track is that of the first media record
// whose control text occurs in the item. -1 without the header.
int getRtpInfo(CStrParser& scanner, const std::vector<MediaRecord>& media, std::vector<RtpInfoEntry>& entries);

// Writers of the request and reply forms.
void appendScaleSpeedRequest(std::string& out, double speed, uint8_t mode);
void appendRangeRequest(std::string& out, const RangeInfo& range);
void appendRangeReply(std::string& out, const RangeInfo& range);
void appendOptionsClockRange(std::string& out, const ClockTime& start);
void appendRtpInfoReply(std::string& out, const std::vector<RtpInfoEntry>& entries, const std::string& url);

// Scale, Speed, Rate-Control and Frames of a PLAY request, for the server.
void getScaleSpeed(const char* text, double& speed, uint8_t& mode);

}  // namespace StreamApp
}  // namespace Korvex
