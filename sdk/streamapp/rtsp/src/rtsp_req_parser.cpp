/*
 * Builds the text of RTSP requests from a CRtspInfo and reads the replies back into the same
 * object. getRequest stores the cseq with the data of the method it builds for, and parseResponse
 * takes most values from a reply only if its cseq equals the stored one, so a second request of a
 * method displaces the first. SETUP goes through mediaRecords one medium per call, with
 * nextMediaIndex as the cursor. lastMethod, set when a request is finished, later decides whether
 * a reply may change the URL, so a DESCRIBE reply has to be parsed before the next request is
 * built.
 */
#include "streamapp_rtsp/rtsp_req_parser.h"

#include <cstring>
#include <new>
#include <utility>

#include "rtsp_build.h"
#include "rtsp_text.h"
#include "streamapp_rtsp/rtsp_headers.h"
#include "rtsp_log.h"

namespace Korvex {
namespace StreamApp {

// Within these methods the object serves as an address that marks the log lines; nothing is called
// through it.
class CRtspReqParser::Internal : public CRtspParser {};

namespace {

// Header values that replies may bring into the context.
const int kReplyValueSize = 1024;

// An empty content adds neither header lines nor body. The body is returned apart from the headers
// because getRequest still has to put other lines and the blank line between them. A 10-byte
// content with an empty type gives "Content-Length: 10" and the default text/parameters.
void appendBody(std::string& headers, std::string& body, const std::string& contentType, const std::string& content) {
    if (content.empty()) return;
    appendFormat(headers, "Content-Length: %d\r\n", static_cast<int>(content.size()));
    if (contentType.empty()) {
        headers += "Content-Type: text/parameters\r\n";
    } else {
        appendFormat(headers, "Content-Type: %s\r\n", contentType.c_str());
    }
    body = content;
}

std::string setupUrl(const MediaRecord& record, const std::string& url) {
    if (findNoCase(record.control.c_str(), "rtsp://") != nullptr) return record.control;
    std::string out = url;
    if (record.trackIndex >= 0) {
        if (out.empty() || out.back() != '/') out += '/';
        out += record.control;
    }
    return out;
}

// A header value of the reply (from its start) that fits the context's
// limits; false when absent or too long.
bool replyValue(const char* text, const char* name, std::string& out, const void* object) {
    char value[kReplyValueSize];
    const int n = headerValue(text, name, value, sizeof value);
    if (n < 0) return false;
    // With a length of 1024 there is no room left for the terminator, so the buffer cannot hold
    // the whole value. The longest value accepted is 1023 characters; out stays as it was
    // otherwise.
    if (n >= kReplyValueSize) {
        RTSP_LOG(object, rtspLogWarn, "%s value of %d characters ignored\n", name, n);
        return false;
    }
    out = value;
    return true;
}

// The status of a DESCRIBE or SETUP reply, with the URL changes it brings: 0,
// or -1 for a start line without a status and for redirects.
int checkReplyStart(const char* text, CRtspInfo& info, const void* object) {
    int status = 0;
    if (readStatusCode(text, status) < 0) return -1;
    // The method comes from the last request built, not from the reply. A SETUP reply passes
    // through here too and must not have its text searched for a new base.
    if (info.lastMethod == RTSP_METHOD_DESCRIBE) {
        std::string base;
        if (replyValue(text, "Content-Base: ", base, object)) {
            if (base.find("rtsp://") != std::string::npos) {
                info.url = base;
            } else {
                const size_t scheme = info.url.find("rtsp://");
                const size_t slash = scheme == std::string::npos ? std::string::npos : info.url.find('/', scheme + 7);
                if (slash != std::string::npos) {
                    info.url = info.url.substr(0, slash) + (base.compare(0, 1, "/") == 0 ? "" : "/") + base;
                }
            }
        }
        // The text before the first "m=" holds the session part of the description, so a control
        // found there stands for the whole presentation and not for one track. It is read after
        // Content-Base and therefore wins over it.
        const char* media = findNoCase(text, "m=");
        if (media != nullptr && media - text < kReplyValueSize - 1) {
            const std::string before(text, static_cast<size_t>(media - text));
            const size_t control = before.find("a=control:");
            if (control != std::string::npos) {
                const size_t start = control + std::strlen("a=control:");
                // When no line end follows, the count becomes a huge number and substr stops at
                // the end of the string, so the last line needs no special case.
                const std::string value = before.substr(start, before.find_first_of("\r\n", start) - start);
                // Relative controls and "*" have no scheme and leave the URL as Content-Base made
                // it.
                if (value.size() < static_cast<size_t>(kReplyValueSize) && value.find("rtsp://") != std::string::npos) {
                    info.url = value;
                }
            }
        }
    }
    // This comes last so that Location wins over the other sources. The -1 makes the callers drop
    // the rest of the reply, while the new address stays in info.url for the next request.
    if (status == 301 || status == 302) {
        std::string location;
        if (replyValue(text, "Location:", location, object) && !location.empty()) info.url = location;
        return -1;
    }
    return 0;
}

// Ties the reply to its medium by the cseq that getRequest stored in the record. The record keeps
// it signed, hence the cast back: 4294967295 is stored as -1 and still matches. An unknown cseq
// returns 0 and changes nothing.
int parseSetupReply(uint32_t cseq, const char* text, CRtspInfo& info, const void* object) {
    MediaRecord* record = nullptr;
    for (MediaRecord& r : info.mediaRecords) {
        if (static_cast<uint32_t>(r.cseq) == cseq) {
            record = &r;
            break;
        }
    }
    if (record == nullptr) return 0;
    // A redirect ends with 0 as well, so the result alone does not prove that a setup reply was
    // stored.
    if (checkReplyStart(text, info, object) < 0) return 0;

    CStrParser scanner(text);
    TransportInfo transport;
    if (getTransport(scanner, object, transport, info.url) < 0) return -1;
    // The server may choose another pair than the one asked for, and its choice is taken over into
    // the record. For multicast the record keeps its own pair.
    if (transport.lowerTransport != RTSP_TRANSPORT_MULTICAST &&
        (transport.clientFirst != record->transport.clientFirst ||
         transport.clientSecond != record->transport.clientSecond)) {
        RTSP_LOG(object, rtspLogWarn, "cli_rtp_channel or cli_rtcp_channel is not same as expected!\n");
        record->transport.clientFirst = transport.clientFirst;
        record->transport.clientSecond = transport.clientSecond;
    }
    SetupReply reply;
    reply.cseq = static_cast<int32_t>(cseq);
    reply.transport = transport;
    // The timeout the server announces is kept once for the session, in info.sessionTimeout, and
    // not per medium.
    reply.sessionTimeout = 0;
    reply.trackIndex = record->trackIndex;
    // One answer per medium: room for all of them at the first.
    if (info.setupReplies.capacity() < info.mediaRecords.size()) info.setupReplies.reserve(info.mediaRecords.size());
    info.setupReplies.push_back(std::move(reply));

    // The first reply that brings an id fixes it for the session, and getRequest then sends it
    // with the following requests. Later SETUP replies change neither the id nor the timeout.
    if (info.sessionId.empty()) {
        // The id is the Session value's first token; timeout= is looked for
        // in the whole value, or in the whole reply when it has no Session.
        char value[CRtspParser::kSessionSize];
        const char* searched = text;
        if (headerValue(text, "Session:", value, sizeof value) >= 0) {
            char session[CRtspParser::kSessionSize];
            // The id is cut out of a copy because the timeout is still to be searched in the uncut
            // value. "12345;timeout=60" gives the id "12345"; cutting value itself would lose the
            // 60.
            std::memcpy(session, value, std::strlen(value) + 1);
            session[std::strcspn(session, " ;:,\r\n")] = '\0';
            info.sessionId = session;
            searched = value;
        }
        uint32_t timeout = 0;
        const char* at = findNoCase(searched, "timeout=");
        // The 8 skips the characters of "timeout=".
        if (at != nullptr) CRtspParser::getNumber(";,\r\n", timeout, at + 8);
        info.sessionTimeout = at != nullptr ? timeout : 0;
    }
    return 0;
}

}  // namespace

// Gives the caller a buffer of kRtspTextSize bytes, whatever the length of the text. A text that
// does not fit is refused and not cut, since a message without its end could not be parsed by the
// peer. Null also stands for a failed allocation.
RtspText toRtspText(const std::string& text, const void* object) {
    if (text.size() > static_cast<size_t>(kRtspTextSize - 1)) {
        RTSP_LOG(object, rtspLogError, "message of %zu characters refused, the limit is %d\n", text.size(),
                 kRtspTextSize - 1);
        return nullptr;
    }
    // Only the text and its ends are written: clearing the whole buffer cost
    // more than building the message.
    RtspText out(new (std::nothrow) char[kRtspTextSize]);
    if (out) {
        std::memcpy(out.get(), text.data(), text.size());
        out[text.size()] = '\0';
        // For a text of the greatest length this is the same byte as the terminator above.
        out[kRtspTextSize - 1] = '\0';
    }
    return out;
}

// The callers pass a finished message, blank line and body included, and the lists are merged into
// it in the order given. A null list is skipped. The limit is the longest text toRtspText accepts.
// On false the callers drop the text, so it need not be restored.
bool mergeLists(std::string& text, const ExtraHeaderList* first, const ExtraHeaderList* second, const void* object) {
    const size_t limit = static_cast<size_t>(kRtspTextSize - 1);
    if (first != nullptr && buildMessage(*first, text, object, limit) < 0) return false;
    if (second != nullptr && buildMessage(*second, text, object, limit) < 0) return false;
    return true;
}

// Guards values that are written into a line of their own. With a line break inside, "abc\r\nX: 1"
// would end its header early and the rest would be read as a further header.
bool lineSafe(const std::string& value, const char* what, const void* object) {
    if (!hasLineBreak(value)) return true;
    RTSP_LOG(object, rtspLogError, "message refused, line break in the %s\n", what);
    return false;
}

// If the allocation fails the parser still works, because the methods merely pass the address on
// to the log.
CRtspReqParser::CRtspReqParser() : m_internal(new (std::nothrow) Internal) {}

// Defaulted below the definition of Internal, so that the destruction of m_internal sees a
// complete type.
CRtspReqParser::~CRtspReqParser() = default;

// Each case stores the cseq, collects its own header lines and picks its list of extra headers;
// the common part then checks, joins and copies. On null the cseq may already be replaced, but
// nextMediaIndex and lastMethod still describe the last request that succeeded.
RtspText CRtspReqParser::getRequest(int method, uint32_t cseq, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (info == nullptr) {
        RTSP_LOG(object, rtspLogWarn, "RtspInfo is null \n");
        return nullptr;
    }
    // This check lets the default case below stand for the two parameter methods alone. A method
    // number added to the range needs its own case.
    if (method < 0 || method > RTSP_METHOD_GET_PARAMETER) {
        RTSP_LOG(object, rtspLogWarn, "get request fail! method is unsupported!\n");
        return nullptr;
    }

    // A copy, so that an override or a track's control changes the request line and leaves the
    // session URL alone.
    std::string url = info->url;
    std::string own;   // the method's own header lines
    std::string body;
    const ExtraHeaderList* ownList = nullptr;
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        info->optionsRequest.cseq = cseq;
        ownList = &info->optionsRequest.headers;
        break;
    case RTSP_METHOD_DESCRIBE:
        info->describeRequest.cseq = cseq;
        own = "Accept: application/sdp\r\n";
        ownList = &info->describeRequest.headers;
        break;
    case RTSP_METHOD_ANNOUNCE:
        info->announceRequest.cseq = cseq;
        // The type goes into a header line and is checked; the body follows the blank line and may
        // contain line breaks.
        if (!lineSafe(info->announceRequest.contentType, "content type", object)) return nullptr;
        appendBody(own, body, info->announceRequest.contentType, info->announceRequest.body);
        ownList = &info->announceRequest.headers;
        break;
    case RTSP_METHOD_SETUP: {
        if (info->mediaRecords.empty()) return nullptr;
        if (info->nextMediaIndex < 0 || static_cast<size_t>(info->nextMediaIndex) >= info->mediaRecords.size()) {
            RTSP_LOG(object, rtspLogWarn, "get setup request fail! every media is set up already (%d)\n",
                     info->nextMediaIndex);
            return nullptr;
        }
        MediaRecord& record = info->mediaRecords[static_cast<size_t>(info->nextMediaIndex)];
        // parseSetupReply finds the medium by this number.
        record.cseq = static_cast<int32_t>(cseq);
        url = setupUrl(record, info->url);
        if (!lineSafe(record.mode, "mode", object)) return nullptr;
        if (appendTransportRequest(own, record.transport, record.mode) < 0) {
            RTSP_LOG(object, rtspLogWarn, "get setup request fail! proto is unsupported!\n");
            return nullptr;
        }
        ownList = &record.headers;
        break;
    }
    case RTSP_METHOD_PLAY:
        info->playRequest.cseq = cseq;
        if (!info->playRequest.urlOverride.empty()) url = info->playRequest.urlOverride;
        appendScaleSpeedRequest(own, info->playRequest.speed, info->playRequest.mode);
        appendRangeRequest(own, info->playRequest.range);
        ownList = &info->playRequest.headers;
        break;
    case RTSP_METHOD_RECORD:
        info->recordRequest.cseq = cseq;
        if (!info->recordRequest.urlOverride.empty()) url = info->recordRequest.urlOverride;
        appendRangeRequest(own, info->recordRequest.range);
        ownList = &info->playRequest.headers;
        break;
    case RTSP_METHOD_PAUSE:
        info->pauseRequest.cseq = cseq;
        ownList = &info->pauseRequest.headers;
        break;
    case RTSP_METHOD_TEARDOWN:
        info->teardownRequest.cseq = cseq;
        if (!info->teardownRequest.urlOverride.empty()) url = info->teardownRequest.urlOverride;
        ownList = &info->teardownRequest.headers;
        break;
    default:  // SET_PARAMETER, GET_PARAMETER
        info->parameterRequest.cseq = cseq;
        if (!lineSafe(info->parameterRequest.contentType, "content type", object)) return nullptr;
        appendBody(own, body, info->parameterRequest.contentType, info->parameterRequest.body);
        ownList = &info->parameterRequest.headers;
        break;
    }
    // Checked after the switch because the URL may by now come from an override or from a control
    // value of the peer's description.
    if (!lineSafe(url, "request URL", object) || !lineSafe(info->userAgent, "User-Agent", object) ||
        !lineSafe(info->sessionId, "session id", object)) {
        return nullptr;
    }

    std::string text;
    appendFormat(text, "%s %s RTSP/1.0\r\nCSeq: %u\r\n", getRtspMethodName(method), url.c_str(), cseq);
    if (!info->userAgent.empty()) appendFormat(text, "User-Agent: %s\r\n", info->userAgent.c_str());
    if (!info->sessionId.empty()) appendFormat(text, "Session: %s\r\n", info->sessionId.c_str());
    // The method's own lines must come before the blank line that ends the headers, and the body
    // directly after it.
    text += own;
    text += "\r\n";
    text += body;
    if (!mergeLists(text, ownList, &info->commonHeaders, object)) return nullptr;
    RtspText out = toRtspText(text, object);
    if (!out) return nullptr;
    // Moved on only after success, so a failed SETUP is tried again for the same medium. With two
    // media the third call finds index 2 and returns null.
    if (method == RTSP_METHOD_SETUP) ++info->nextMediaIndex;
    info->lastMethod = method;
    return out;
}

// Returns -1 for null arguments, an unknown method, an OPTIONS reply without Public, unreadable
// DESCRIBE content or a SETUP reply without usable transport. A foreign cseq is no error: for
// OPTIONS, DESCRIBE, PLAY and the parameter methods the values are skipped and the listed headers
// still recorded.
int CRtspReqParser::parseResponse(int method, uint32_t cseq, const char* text, CRtspInfo* info) {
    const void* object = m_internal.get();
    if (text == nullptr || info == nullptr) {
        RTSP_LOG(object, rtspLogWarn, "RtspInfo is null !\n");
        return -1;
    }
    switch (method) {
    case RTSP_METHOD_OPTIONS: {
        if (cseq == info->optionsRequest.cseq) {
            const char* publicHeader = findHeader(text, "Public:");
            if (publicHeader == nullptr) {
                RTSP_LOG(object, rtspLogWarn, "parse option reply fail! no public info!\n");
                return -1;
            }
            // Methods are read from the Public line only, case ignored: a
            // lower-case copy of it searched for the lower-case names.
            static const char* const kLowerNames[] = {"options", "describe", "announce", "setup",
                                                      "play",    "record",   "pause",    "teardown",
                                                      "set_parameter", "get_parameter"};
            std::string publicLine(publicHeader, std::strcspn(publicHeader, "\r\n"));
            for (char& c : publicLine) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            int count = 0;
            // The index doubles as the method number, so kLowerNames must keep the order of the
            // enum. "Public: OPTIONS, PLAY" stores 0 and 4 and a count of 2; entries behind the
            // count have no meaning.
            for (int i = 0; i <= RTSP_METHOD_GET_PARAMETER; ++i) {
                if (std::strstr(publicLine.c_str(), kLowerNames[i]) != nullptr) {
                    info->optionsReply.publicMethods[count++] = i;
                }
            }
            info->optionsReply.publicCount = count;
            const char* clock = findHeader(text, "Range: clock=");
            // The 13 skips "Range: clock=". The dash is among the end characters, so the start of
            // the range is read and its end ignored.
            if (clock != nullptr) getClockTime(clock + 13, "-\r\n", info->optionsReply.clockStart);
        }
        recordHeaders(text, info->optionsReply.headers);
        return 0;
    }
    case RTSP_METHOD_DESCRIBE:
        if (cseq == info->describeRequest.cseq) {
            // A redirect leaves describeReply untouched; its effect is the new info->url.
            if (checkReplyStart(text, *info, object) < 0) return 0;
            if (readContent(text, info->describeReply.contentType, info->describeReply.body) < 0) {
                return -1;
            }
        }
        recordHeaders(text, info->describeReply.headers);
        return 0;
    case RTSP_METHOD_ANNOUNCE:
        recordHeaders(text, info->announceReply.headers);
        return 0;
    case RTSP_METHOD_RECORD:
        recordHeaders(text, info->recordReply.headers);
        return 0;
    case RTSP_METHOD_SETUP:
        return parseSetupReply(cseq, text, *info, object);
    case RTSP_METHOD_PLAY:
        if (cseq == info->playRequest.cseq) {
            readRange(text, info->playReply.range);
            readRtpInfo(text, info->mediaRecords, info->playReply.rtpInfo);
        }
        recordHeaders(text, info->playReply.headers);
        return 0;
    // Nothing from these replies is kept.
    case RTSP_METHOD_PAUSE:
    case RTSP_METHOD_TEARDOWN:
        return 0;
    case RTSP_METHOD_SET_PARAMETER:
    case RTSP_METHOD_GET_PARAMETER:
        if (cseq == info->parameterRequest.cseq) {
            // Unlike DESCRIBE, a failed read does not change the result, as a parameter reply may
            // come without a body.
            readContent(text, info->parameterReply.contentType, info->parameterReply.body);
        }
        recordHeaders(text, info->parameterReply.headers);
        return 0;
    default:
        RTSP_LOG(object, rtspLogError, "unsupport method: %d\n", method);
        return -1;
    }
}

}  // namespace StreamApp
}  // namespace Korvex
