// What the URL parser takes out of an rtsp:// address of the maker's devices:
// live or recording, channel and sub-stream, time span, token or file name,
// and the expansion flags of the query string. A plain record.
#pragma once

#include <cstdint>
#include <string>

#include "infra/time.h"

namespace Korvex {
namespace StreamApp {

enum RtspUrlKind {
    RTSP_URL_KEY_FILE = 0,
    RTSP_URL_KEY_TOKEN = 1,
    RTSP_URL_KEY_TIME_SPAN = 2,
};

enum RtspUrlType {
    RTSP_URL_LIVE = 0,
    RTSP_URL_VOD = 1,
    RTSP_URL_UNKNOWN = 2,
};

enum RtspUrlProto {
    RTSP_URL_PROTO_NONE = 0,
    RTSP_URL_PROTO_ONVIF = 1,
    RTSP_URL_PROTO_PRIVATE = 2,
    RTSP_URL_PROTO_TS_OVER_RTP = 3,
};

struct RtspUrlKeyInfo {
    int32_t kind = RTSP_URL_KEY_FILE;
    int32_t channel = 0;
    int32_t subtype = 0;
    Ravud::CTime startTime;
    Ravud::CTime endTime;
    int32_t countFlag = 0;  // 1 for "Count=1"
    char token[256] = {};
    std::string fileName;
};

struct RtspUrlInfo {
    static const int kContentSize = 512;

    char content[kContentSize] = {};         // the URL after the host and its "/"
    char workingContent[kContentSize] = {};  // the content without the expansion flags
    RtspUrlKeyInfo keyInfo;
    char fileName[256] = {};
    int32_t proto = RTSP_URL_PROTO_NONE;
    uint8_t multicast = 0;  // 1 for unicast=false
    int32_t urlType = RTSP_URL_UNKNOWN;
    int32_t liveChannel = -1;
    int32_t liveSubtype = -1;
    uint8_t kxpacket = 0;
    uint8_t parsed = 0;
};

}  // namespace StreamApp
}  // namespace Korvex
