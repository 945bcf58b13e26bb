// The context of one RTSP conversation: what requests are built from and
// what replies leave behind. Client and server sessions each own one; it has
// no lock of its own (one session thread at a time).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "streamapp_records/sdp_info.h"
#include "streamapp_rtsp/rtsp_range.h"
#include "streamapp_rtsp/rtsp_transport.h"

namespace Korvex {
namespace StreamApp {

// Merge modes of extra headers.
enum ExtraHeaderMode {
    EXTRA_HEADER_APPEND = 'a',
    EXTRA_HEADER_NEW_LINE = 'l',
    EXTRA_HEADER_PREPEND = 'p',
    EXTRA_HEADER_REPLACE = 'r',
    EXTRA_HEADER_RECORDED = ' ',
};

struct ExtraHeader {
    std::string name;  // without the colon
    std::string value;
    char mode;
};

typedef std::list<ExtraHeader> ExtraHeaderList;

// Adds an entry; -1 (nothing added) for an empty name, or a name or value
// holding CR, LF or (in the name) a colon, which would forge header lines.
int addExtraHeader(ExtraHeaderList& list, const std::string& name, const std::string& value,
                   char mode = EXTRA_HEADER_REPLACE);

struct MediaRecord {
    int32_t cseq = 0;
    int32_t trackIndex = -1;
    std::string control;
    std::string mode = "play";
    TransportInfo transport = {};
    ExtraHeaderList headers;
    // The SETUP request carried MIKEY key management (server side).
    bool keyManagement = false;
};

struct SetupReply {
    int32_t cseq = 0;
    TransportInfo transport = {};
    int32_t sessionTimeout = 0;  // -1: the reply names none
    int32_t trackIndex = -1;
    ExtraHeaderList headers;
};

class CRtspInfo {
public:
    CRtspInfo();

    // Back to the start values; header lists, content types, bodies, URL
    // overrides, the session time-out and the parameter CSeq are kept.
    void reset();
    // Erases every media record of the track, keeping the others in order.
    void removeMediaRecords(int32_t trackIndex);

    std::string userAgent;  // on the server: its name
    std::string url;
    std::string sessionId;
    ExtraHeaderList commonHeaders;
    uint32_t sessionTimeout;

    struct {
        uint32_t cseq;
        ExtraHeaderList headers;
    } optionsRequest;
    struct {
        int32_t publicCount;
        int32_t publicMethods[10];
        ClockTime clockStart;
        ExtraHeaderList headers;
    } optionsReply;

    struct {
        uint32_t cseq;
        std::string contentType;
        std::string body;
        ExtraHeaderList headers;
    } announceRequest;
    struct {
        ExtraHeaderList headers;
    } announceReply;

    struct {
        uint32_t cseq;
        ExtraHeaderList headers;
    } describeRequest;
    struct {
        std::string contentType;
        std::string body;
        std::vector<std::string> media;  // filled by the session from the description
        ExtraHeaderList headers;
    } describeReply;

    std::vector<MediaRecord> mediaRecords;
    std::vector<SetupReply> setupReplies;

    struct {
        uint32_t cseq;
        uint8_t mode;  // 0 Speed header, else Scale header
        double speed;
        RangeInfo range;
        std::string urlOverride;
        ExtraHeaderList headers;
    } playRequest;
    struct {
        RangeInfo range;
        std::vector<RtpInfoEntry> rtpInfo;
        ExtraHeaderList headers;
    } playReply;

    struct {
        uint32_t cseq;
        RangeInfo range;
        std::string urlOverride;
        ExtraHeaderList headers;
    } recordRequest;
    struct {
        ExtraHeaderList headers;
    } recordReply;

    struct {
        uint32_t cseq;
        ExtraHeaderList headers;
    } pauseRequest;

    struct {
        uint32_t cseq;
        std::string urlOverride;
        ExtraHeaderList headers;
    } teardownRequest;

    // SET_PARAMETER and GET_PARAMETER.
    struct {
        uint32_t cseq;
        std::string contentType;
        std::string body;
        ExtraHeaderList headers;
    } parameterRequest;
    struct {
        std::string contentType;
        std::string body;
        ExtraHeaderList headers;
    } parameterReply;

    int32_t lastMethod;  // 10: none
    int32_t nextMediaIndex;
    uint32_t nextCSeq;
};

}  // namespace StreamApp
}  // namespace Korvex
