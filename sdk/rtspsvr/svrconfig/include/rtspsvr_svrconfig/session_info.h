// The records that the RTSP server hands to the application's callbacks:
// what a session is (RtspSessionInfo), and the request and answer a message
// callback sees and may replace. Their layout is read by application code
// built apart from the kit, so it is fixed and checked here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "infra/time.h"

namespace Korvex {
namespace StreamApp {

// One session as the callbacks see it; every byte not named is zero.
struct RtspSessionInfo {
    char clientAddr[32];   // "0.0.0.0" when none
    int32_t channel;       // 0-based, -1 none
    int32_t subtype;       // 0 main .. 4 snapshot, -1 none
    int32_t state;         // given by the caller
    void* session;         // the session, opaque
    char userAgent[1024];  // the request's User-Agent
    char streamKind[24];   // "talk", "live" or "vod"
    char url[256];         // the request URL
    char method[24];       // "OPTION", "DESCRIBE", ...
    uint8_t reserved[128];
};

static_assert(offsetof(RtspSessionInfo, clientAddr) == 0, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, channel) == 32, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, subtype) == 36, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, state) == 40, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, session) == 48, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, userAgent) == 56, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, streamKind) == 1080, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, url) == 1104, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, method) == 1360, "RtspSessionInfo layout");
static_assert(offsetof(RtspSessionInfo, reserved) == 1384, "RtspSessionInfo layout");
static_assert(sizeof(RtspSessionInfo) == 1512, "RtspSessionInfo layout");

// What the message callback receives: the request, the answer built for it
// and the session.
struct RtspMsgProcIn {
    const char* request;
    const char* response;
    const RtspSessionInfo* session;
};

// What the message callback may give back: a replacement answer in buffer
// (length bounded by capacity), an error status, or the reason "OffLine" with
// a user code for a notice to the client.
struct RtspMsgProcOut {
    char* buffer;
    int32_t capacity;
    int32_t status;
    char reason[24];
    int32_t userCode;
};

// What the pre-processing callback receives and may give back: length is
// preset to the buffer's capacity; above 0 afterwards, the buffer's first
// length bytes (up to a NUL) replace the request.
struct RtspMsgPreProcIn {
    const char* request;
    const char* response;
    int32_t flag;
};
struct RtspMsgPreProcOut {
    int32_t status;
    char* buffer;
    int32_t length;
};

// What the URL parser callback fills; its presets mean "no opinion".
struct UrlParserResult {
    int32_t urlType = 2;  // 0 live, 1 playback
    int32_t channel = -1;  // 1-based when set
    int32_t subtype = -1;
    struct {
        int32_t kind = 3;
        int32_t channel = -1;  // 1-based when set
        int32_t subtype = -1;
        Ravud::CTime startTime;
        Ravud::CTime endTime;
        int32_t flag = 0;
        char text[256] = {};
        uint8_t reserved[256] = {};
    } playback;
    uint8_t reserved[192] = {};
};

}  // namespace StreamApp
}  // namespace Korvex
