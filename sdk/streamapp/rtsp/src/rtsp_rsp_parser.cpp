/*
 * Reads RTSP requests on the server side into a CRtspInfo and writes the replies from it.
 * parseRequestHeaders returns an RTSP status code, and getReply takes such a code with the same
 * cseq and method to build the answer. A SETUP has to be parsed before its reply is built, because
 * the reply is looked up by cseq among the entries the parsing added. buildError and
 * buildStatusLine answer without regard to the method. All replies begin with statusStart and end
 * in toRtspText, which the request parser shares with this code.
 */
#include "streamapp_rtsp/rtsp_rsp_parser.h"

#include <cstring>
#include <new>

#include "infra/random.h"
#include "rtsp_build.h"
#include "rtsp_text.h"
#include "streamapp_rtsp/rtsp_headers.h"
#include "rtsp_log.h"

namespace Korvex {
namespace StreamApp {

// Its address marks the log lines of one parser; the helpers are called as static or free
// functions.
class CRtspRspParser::Internal : public CRtspParser {};

namespace {

struct StatusEntry {
    int code;
    const char* text;
};

// The table decides which codes can be sent: statusStart refuses a code without a text. A new
// return value of parseRequestHeaders therefore needs an entry here, or no reply can be built for
// it. The search is linear, so the order is free.
const StatusEntry kStatusTable[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate operation not allowed"},
    {460, "Only aggregate operation allowed"},
    {461, "Unsupported transport"},
    {462, "Destination unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "RTSP Version not supported"},
    {551, "Option not supported"},
};

// Request URLs longer than this are refused rather than cut.
const size_t kMaxRequestUrl = 1023;

// The request URL: from "rtsp://" in the first line up to a line end, comma
// or space. false when absent or too long.
bool requestUrl(const char* text, std::string& url) {
    // The search is confined to the first line, so a URL in a later header is not mistaken for the
    // target.
    const size_t lineLength = std::strcspn(text, "\r\n");
    const std::string line(text, lineLength);
    const char* scheme = findNoCase(line.c_str(), "rtsp://");
    // rtsps: the same requests, received through the device's TLS server.
    if (scheme == nullptr) scheme = findNoCase(line.c_str(), "rtsps://");
    if (scheme == nullptr) return false;
    const size_t n = std::strcspn(scheme, "\r\n, ");
    if (n > kMaxRequestUrl) return false;
    url.assign(scheme, n);
    return true;
}

// An open npt end ("npt=5-") reads as 0; a reply keeps it open.
bool nptEndIsOpen(const char* text) {
    const char* npt = findNoCase(text, "npt=");
    if (npt == nullptr) return false;
    const char* dash = std::strchr(npt, '-');
    // strchr runs on through the whole message and could find the dash of a later header such as
    // User-Agent, so the dash counts only if it lies before the end of the npt line.
    const size_t line = std::strcspn(npt, "\r\n");
    if (dash == nullptr || static_cast<size_t>(dash - npt) >= line) return false;
    // In "npt=5-" a line end or the end of the text follows the dash, so the range is open; in
    // "npt=5-10" a "1" follows and it is not.
    const char next = dash[1];
    return next == '\0' || next == '\r' || next == '\n' || next == ';' || next == ' ';
}

// Collects everything in a local record and changes info after the last check, so a refused SETUP
// leaves neither a record nor a reply nor a session id behind. The result is the status to send,
// and transport problems are reported before a bad URL.
int readSetupRequest(uint32_t cseq, const char* text, CRtspInfo& info, const void* object) {
    MediaRecord record;
    CStrParser scanner(text);
    if (getTransport(scanner, object, record.transport, std::string()) < 0) return 461;
    std::string url;
    if (!requestUrl(text, url)) return 503;
    const size_t track = url.find("/trackID=");
    if (track != std::string::npos) {
        int32_t index = -1;
        CRtspParser::getNumber(";,?/ ", index, url.c_str() + track + 9);
        record.trackIndex = index;
    }
    record.cseq = static_cast<int32_t>(cseq);
    const char* keyManagement = findHeader(text, "keymgmt: ");
    if (keyManagement != nullptr) {
        // MIKEY is the one key protocol accepted here. The data after the prefix is not read at
        // this point; the record just notes that the header was there. The log line passes through
        // redactText because the request can carry key data.
        if (findNoCase(keyManagement, "prot=mikey; data=") == nullptr) {
            RTSP_LOG(object, rtspLogWarn, "can't find proto value,client invalid setup request:%s\n",
                     Ravud::redactText(text).c_str());
            return 400;
        }
        record.keyManagement = true;
    }
    // The SSRC and the session id must not be guessable: without the
    // system's random source there is no session.
    uint32_t ssrc = 0;
    uint64_t sessionBits = 0;
    // Each SETUP draws an SSRC of its own, but the session bits are drawn only while the session
    // has no id. For the second track the right-hand side stops at the id check.
    if (!Ravud::Random::bytes(&ssrc, sizeof ssrc) ||
        (info.sessionId.empty() && !Ravud::Random::bytes(&sessionBits, sizeof sessionBits))) {
        RTSP_LOG(object, rtspLogWarn, "no random value for the session, setup refused\n");
        return 500;
    }
    SetupReply reply;
    reply.cseq = record.cseq;
    reply.transport = record.transport;
    // Set after the transport was copied, so the new SSRC goes into the reply while the record
    // keeps the transport as it was read.
    reply.transport.ssrc = ssrc;
    // A negative value tells statusStart to leave out the timeout. To announce one, it has to be
    // set in this entry before getReply is called.
    reply.sessionTimeout = -1;
    reply.trackIndex = record.trackIndex;
    info.mediaRecords.push_back(record);
    info.setupReplies.push_back(reply);
    if (info.sessionId.empty()) {
        // Unguessable, in the decimal shape peers know.
        appendFormat(info.sessionId, "%lld", static_cast<long long>(sessionBits >> 1));
    }
    return 200;
}

// Status line, Server and Session; false for a code outside the table.
bool statusStart(std::string& out, int status, uint32_t cseq, const CRtspInfo& info, const void* object,
                 const int32_t* timeout) {
    // All checks stand before the first append, so on false out is as the caller passed it.
    const char* reason = getRtspStatusText(status);
    if (reason == nullptr) {
        RTSP_LOG(object, rtspLogWarn, "status_code is no supported!\n");
        return false;
    }
    if (!lineSafe(info.userAgent, "server name", object) || !lineSafe(info.sessionId, "session id", object)) {
        return false;
    }
    appendFormat(out, "RTSP/1.0 %d %s\r\nCSeq: %u\r\n", status, reason, cseq);
    if (!info.userAgent.empty()) appendFormat(out, "Server:  %s\r\n", info.userAgent.c_str());
    if (!info.sessionId.empty()) {
        appendFormat(out, "Session: %s", info.sessionId.c_str());
        // SETUP alone passes a timeout, the other replies pass null. 60 gives "Session:
        // 123;timeout=60", and 0 is written too.
        if (timeout != nullptr && *timeout >= 0) appendFormat(out, ";timeout=%d", *timeout);
        out += "\r\n";
    }
    return true;
}

// Content lines and the blank line, then the body.
bool appendContent(std::string& out, const std::string& contentType, const std::string& body, const void* object) {
    // Without a body the content type is neither checked nor written, and the blank line alone
    // ends the headers.
    if (body.empty()) {
        out += "\r\n";
        return true;
    }
    if (!lineSafe(contentType, "content type", object)) return false;
    // Counts the bytes of the body without the blank line before it, which is what the peer reads
    // after the headers.
    appendFormat(out, "Content-Length: %d\r\n", static_cast<int>(body.size()));
    if (contentType.empty()) {
        out += "Content-Type: text/parameters\r\n";
    } else {
        appendFormat(out, "Content-Type: %s\r\n", contentType.c_str());
    }
    out += "\r\n";
    out += body;
    return true;
}

}  // namespace

// The text is a constant that stays valid for the whole run. Null marks a code that cannot be
// sent.
const char* getRtspStatusText(int status) {
    for (const StatusEntry& entry : kStatusTable) {
        if (entry.code == status) return entry.text;
    }
    return nullptr;
}

// A failed allocation leaves m_internal null, which the methods tolerate since they use the
// pointer for logging only.
CRtspRspParser::CRtspRspParser() : m_internal(new (std::nothrow) Internal) {}

CRtspRspParser::~CRtspRspParser() = default;

// Returns the status for the reply and not an error flag: 200 means the request was accepted. Some
// fields may already be changed when another code comes back, for PLAY for instance the headers
// and the range.
int CRtspRspParser::parseRequestHeaders(uint32_t cseq, const char* text, int method, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (text == nullptr) return 454;
    if (info == nullptr) return 500;
    // Every request of a session but OPTIONS must name it.
    if (method >= RTSP_METHOD_DESCRIBE && method <= RTSP_METHOD_GET_PARAMETER &&
        CRtspParser::checkSession(text, info->sessionId) != 0) {
        return 454;
    }
    if (method < 0 || method >= RTSP_METHOD_REPLY) return 551;

    std::string url;
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        info->optionsRequest.cseq = cseq;
        recordHeaders(text, info->optionsRequest.headers);
        return 200;
    case RTSP_METHOD_DESCRIBE: {
        // 503 stays the answer if the request line has no usable URL; the URL and cseq are then
        // left alone, though the headers are recorded all the same.
        int status = 503;
        if (requestUrl(text, url)) {
            info->url = url;
            info->describeRequest.cseq = cseq;
            status = 200;
        }
        recordHeaders(text, info->describeRequest.headers);
        return status;
    }
    case RTSP_METHOD_SETUP:
        return readSetupRequest(cseq, text, *info, object);
    case RTSP_METHOD_PLAY: {
        recordHeaders(text, info->playRequest.headers);
        CStrParser scanner(text);
        // Read before the URL is checked, and the result is not looked at, so a PLAY without a
        // Range is accepted.
        getRange(scanner, info->playRequest.range);
        if (!requestUrl(text, url)) return 404;
        info->url = url;
        getScaleSpeed(text, info->playRequest.speed, info->playRequest.mode);
        info->playRequest.cseq = cseq;
        // The reply starts out with the requested range. It is a copy, so a change to the reply's
        // range does not reach the request.
        info->playReply.range = info->playRequest.range;
        // For "npt=5-" the request's end reads 0, which could not be told from a real 0; -1 in the
        // reply marks it as open.
        if (info->playReply.range.kind == RTSP_RANGE_NPT && nptEndIsOpen(text)) info->playReply.range.npt.end = -1.0;
        // Entries left from an earlier PLAY would otherwise be sent again with this reply.
        info->playReply.rtpInfo.clear();
        return 200;
    }
    case RTSP_METHOD_PAUSE:
        info->pauseRequest.cseq = cseq;
        return 200;
    case RTSP_METHOD_TEARDOWN:
        if (!requestUrl(text, url)) return 404;
        info->url = url;
        info->teardownRequest.cseq = cseq;
        return 200;
    case RTSP_METHOD_SET_PARAMETER:
    case RTSP_METHOD_GET_PARAMETER: {
        info->parameterRequest.cseq = cseq;
        CStrParser scanner(text);
        // A request without content is accepted as well, since peers send an empty GET_PARAMETER
        // to keep a session alive.
        CRtspParser::getContent(scanner, info->parameterRequest.contentType, info->parameterRequest.body);
        recordHeaders(text, info->parameterRequest.headers);
        return 200;
    }
    default:  // ANNOUNCE, RECORD
        return 551;
    }
}

// Builds the reply from what parseRequestHeaders and the application left in info, and changes
// nothing there. Null means that no reply can be sent: the code or method is not supported, a
// value has a line break, the SETUP is unknown or the text is too long.
RtspText CRtspRspParser::getReply(int status, uint32_t cseq, int method, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (info == nullptr) return nullptr;
    if (getRtspStatusText(status) == nullptr) {
        RTSP_LOG(object, rtspLogWarn, "status_code is no supported!\n");
        return nullptr;
    }
    // ANNOUNCE gets null without a log line, RECORD and numbers out of range get null with one.
    if (method == RTSP_METHOD_ANNOUNCE) return nullptr;
    if (method < 0 || method == RTSP_METHOD_RECORD || method >= RTSP_METHOD_REPLY) {
        RTSP_LOG(object, rtspLogWarn, "get reply fail! method is unsupported!\n");
        return nullptr;
    }

    std::string text;
    const ExtraHeaderList* list = nullptr;
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
        text += "Server: Rtsp Server/3.0\r\n";
        appendOptionsClockRange(text, info->optionsReply.clockStart);
        text += "Public:";
        for (int i = 0; i <= RTSP_METHOD_GET_PARAMETER; ++i) {
            // The last name goes without a comma.
            appendFormat(text, i < RTSP_METHOD_GET_PARAMETER ? " %s," : " %s", getRtspMethodName(i));
        }
        text += "\r\n\r\n";
        list = &info->optionsReply.headers;
        break;
    case RTSP_METHOD_DESCRIBE:
        if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
        if (!lineSafe(info->url, "URL", object)) return nullptr;
        text += "x-Accept-Dynamic-Rate: 1\r\n";
        appendFormat(text, "Content-Base: %s/\r\n", info->url.c_str());
        text += "Cache-Control: must-revalidate\r\n";
        if (!appendContent(text, info->describeReply.contentType, info->describeReply.body, object)) return nullptr;
        list = &info->describeReply.headers;
        break;
    case RTSP_METHOD_SETUP: {
        const SetupReply* reply = nullptr;
        // The first entry with this cseq is taken. None is there if the SETUP was refused, so a
        // refusal has to be answered with buildError or buildStatusLine.
        for (const SetupReply& r : info->setupReplies) {
            if (static_cast<uint32_t>(r.cseq) == cseq) {
                reply = &r;
                break;
            }
        }
        if (reply == nullptr) {
            RTSP_LOG(object, rtspLogWarn, "get setup reply fail, setup request parser fail!\n");
            return nullptr;
        }
        if (!statusStart(text, status, cseq, *info, object, &reply->sessionTimeout)) return nullptr;
        if (appendTransportReply(text, reply->transport, object) < 0) return nullptr;
        // The list stays null in this case, so a SETUP reply carries no extra headers; the same
        // holds for PAUSE and TEARDOWN.
        text += "x-Dynamic-Rate: 1\r\n\r\n";
        break;
    }
    case RTSP_METHOD_PLAY:
        if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
        if (!lineSafe(info->url, "URL", object)) return nullptr;
        appendRangeReply(text, info->playReply.range);
        appendRtpInfoReply(text, info->playReply.rtpInfo, info->url);
        text += "\r\n";
        list = &info->playReply.headers;
        break;
    case RTSP_METHOD_PAUSE:
    case RTSP_METHOD_TEARDOWN:
        if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
        text += "\r\n";
        break;
    default:  // SET_PARAMETER, GET_PARAMETER
        if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
        if (!appendContent(text, info->parameterReply.contentType, info->parameterReply.body, object)) return nullptr;
        list = &info->parameterReply.headers;
        break;
    }
    // The common headers are not merged here, in contrast to buildError. The text is already
    // complete with blank line and body.
    if (!mergeLists(text, list, nullptr, object)) return nullptr;
    return toRtspText(text, object);
}

// Needs no method and no parsed request, so it can answer where getReply returns null. The code
// must still be one of the table.
RtspText CRtspRspParser::buildError(int status, uint32_t cseq, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (info == nullptr) return nullptr;
    std::string text;
    if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
    text += "\r\n";
    if (!mergeLists(text, &info->commonHeaders, nullptr, object)) return nullptr;
    return toRtspText(text, object);
}

// Like buildError but without the common headers. For 301 and 302 the caller has to put the new
// address into info->url first, as it is sent as the Location.
RtspText CRtspRspParser::buildStatusLine(int status, uint32_t cseq, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (info == nullptr) return nullptr;
    std::string text;
    if (!statusStart(text, status, cseq, *info, object, nullptr)) return nullptr;
    if (status == 301 || status == 302) {
        if (!lineSafe(info->url, "URL", object)) return nullptr;
        appendFormat(text, "Location:%s\r\n", info->url.c_str());
    }
    text += "\r\n";
    return toRtspText(text, object);
}

}  // namespace StreamApp
}  // namespace Korvex
