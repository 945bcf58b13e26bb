/*
 * Drives one RTSP server session from the first message received to its destruction. recv_request
 * checks and frames the message, counts the session once against the connection limit, starts or
 * resets the alive timer and hands requests to the state machine. handle_request lets the
 * application rewrite the text, parses the headers into m_rtsp_info, checks authorization and
 * picks a handler. Handlers send nothing themselves: they report a status through answerRequest,
 * and sendResponse later builds the text from m_rtsp_info and sends it. The timer callback runs
 * beside all this, so m_alive_lock and the atomic time stamp keep it apart from requests and
 * teardown.
 */
#include "rtspsvr_session/svr_session_base.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "infra/clock.h"
#include "infra/function.h"
#include "request_line.h"
#include "rtspsvr_names/server_names.h"
#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamapp_session/session_alive_timer.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// Uses the this pointer, so it works in member functions only and not in the free helpers below.
#define SESSION_BASE_LOG(level, ...)                                                                   \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)
#define SB_INFO StreamSvr::SVR_LOG_INFO
#define SB_WARN StreamSvr::SVR_LOG_WARN
#define SB_ERR StreamSvr::SVR_LOG_ERR

namespace {

// The count of counted sessions and its lock live from first use to process
// exit, so a session destroyed late still finds them.
std::mutex& countLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// Read and changed only while countLock() is held.
int g_session_count = 0;

// Names of the methods in the records the callbacks see.
const char* sessionMethodName(int method)
{
    // OPTIONS is reported without its final S. A method not listed gives null, which
    // get_rtspsession_state turns into a failure, so no record goes out for it.
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        return "OPTION";
    case RTSP_METHOD_DESCRIBE:
        return "DESCRIBE";
    case RTSP_METHOD_SETUP:
        return "SETUP";
    case RTSP_METHOD_PLAY:
        return "PLAY";
    case RTSP_METHOD_PAUSE:
        return "PAUSE";
    case RTSP_METHOD_TEARDOWN:
        return "TEARDOWN";
    case RTSP_METHOD_SET_PARAMETER:
        return "SET_PARAMETER";
    case RTSP_METHOD_GET_PARAMETER:
        return "GET_PARAMETER";
    default:
        return nullptr;
    }
}

// Cuts the text to size - 1 characters and always ends it: a field of 8 bytes takes at most 7
// characters. The size must be at least 1, because size - 1 would wrap for 0, and src must not be
// null.
void copyText(char* dst, size_t size, const char* src)
{
    const size_t n = ::strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

CSvrSessionBase::CSvrSessionBase() : m_machine(new CServerStateMachine(this))
{
    // Each track starts with its own pair of channel ids, even for RTP and odd for RTCP: track 0
    // has 0 and 1, track 1 has 2 and 3.
    for (int i = 0; i < kMaxTracks; ++i) {
        m_media_entries[i].rtpChannelId = 2 * i;
        m_media_entries[i].rtcpChannelId = 2 * i + 1;
    }
}

CSvrSessionBase::~CSvrSessionBase()
{
    // Requests and timer ticks are stopped before the media is taken down, so that neither can
    // work on media that is half gone.
    stop_requests();
    finish_media();
    m_machine->Close();
    if (m_alive_timer != nullptr) {
        m_alive_timer->Close();
    }
    // UDP ports a SETUP took and no transport took over.
    for (MediaTransportEntry& entry : m_media_entries) {
        // Zero stands for no socket. The entry is set back to zero after closing, so a descriptor
        // is not closed a second time.
        if (entry.serverRtpSock > 0) {
            ::close(entry.serverRtpSock);
        }
        if (entry.serverRtcpSock > 0) {
            ::close(entry.serverRtcpSock);
        }
        entry.serverRtpSock = 0;
        entry.serverRtcpSock = 0;
    }
    if (m_auth_module != nullptr) {
        m_auth_module->destroy();
        m_auth_module = nullptr;
    }
    // Takes back exactly what recv_request added. A session that never got a well-formed message
    // was never counted and must not lower the count.
    if (m_counted) {
        int count = 0;
        {
            // The lock covers only the change; the new value is kept in a local so that the log
            // call runs without the lock.
            std::lock_guard<std::mutex> guard(countLock());
            count = --g_session_count;
        }
        SESSION_BASE_LOG(SB_INFO, "~CSvrSessionBase, m_session_count=%d \n", count);
    }
}

// Ends both sources of work, the state machine first and then the timer. The timer is stopped
// before m_alive_lock is taken, because holding the lock could deadlock if stop() waits for a tick
// that needs it.
void CSvrSessionBase::stop_requests()
{
    m_machine->waitDone();
    if (m_alive_timer != nullptr) {
        m_alive_timer->stop();
    }
    // on_alive_timer holds this lock for its whole run, so getting it here means that no other
    // thread is inside a tick. A tick that comes later sees the flag and returns. The mutex is
    // recursive, so a tick that gets here on its own thread does not block itself.
    std::lock_guard<std::recursive_mutex> guard(m_alive_lock);
    m_alive_stopped = true;
}

int CSvrSessionBase::session_count()
{
    std::lock_guard<std::mutex> guard(countLock());
    return g_session_count;
}

int CSvrSessionBase::rtsp_state() const
{
    return m_machine->state();
}

// Two thirds of the time-out in whole seconds, so that a check falls before the time-out expires:
// 60 gives 40, 10 gives 6.
int CSvrSessionBase::keep_alive_period() const
{
    // At least one second: a one-second time-out would give a zero period.
    return std::max(1, 2 * m_keep_alive_seconds / 3);
}

// Returns -1 for a message that cannot be used, an overloaded server or a timer that does not
// start, and 0 for a message that is ignored. For a request the result is that of the state
// machine.
int CSvrSessionBase::recv_request(const char* message, int length)
{
    if (message == nullptr || length < 0) {
        SESSION_BASE_LOG(SB_ERR, "rtsp parser preParser failed!ret: %d\n", RTSP_PREPARSE_MALFORMED);
        return -1;
    }
    // The copy ends at the first zero byte or at length, whichever comes first, so a buffer
    // without a terminator is not read past its end.
    const std::string text(message, ::strnlen(message, static_cast<size_t>(length)));
    SESSION_BASE_LOG(SB_INFO, "recv req:%s\n", text.c_str());
    RtspMessageHead head = {};
    int framed = static_cast<int>(text.size());
    const int kind = m_rsp_parser.preParse(text.c_str(), framed, head);
    if (kind == RTSP_PREPARSE_INCOMPLETE || kind == RTSP_PREPARSE_MALFORMED) {
        SESSION_BASE_LOG(SB_ERR, "rtsp parser preParser failed!ret: %d\n", kind);
        return -1;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    // A session counts from its first well-formed message and not from its construction, so a
    // silent connection takes no place in the limit.
    if (!m_counted) {
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(countLock());
            count = ++g_session_count;
        }
        m_counted = true;
        SESSION_BASE_LOG(SB_INFO, "CSvrSessionBase, m_session_count=%d \n", count);
        // A negative limit means no limit. With a limit of 2 the third session makes the count 3
        // and is refused. It stays in the count until its destructor runs.
        const int maxConns = config->RtspSvrConfigMaxConns;
        if (maxConns >= 0 && count > maxConns) {
            SESSION_BASE_LOG(SB_ERR, "invalid connet: %d overload the device maxConns :%d\n", count, maxConns);
            return refuseOverload(text.c_str(), framed, head);
        }
    }
    // The timer is made on the first accepted message, after the overload check, so a refused
    // session gets none. A configured time-out of 0 means 60 seconds. Later messages only restart
    // the current period, unless the timer was stopped.
    if (m_alive_timer == nullptr) {
        m_alive_timer = CSessionAliveTimer::create(0);
        m_keep_alive_seconds =
            config->RtspSvrConfigKeepAliveSeconds != 0 ? config->RtspSvrConfigKeepAliveSeconds : 60;
        if (m_alive_timer == nullptr ||
            m_alive_timer->start(keep_alive_period(),
                                 CSessionAliveTimer::Procedure(&CSvrSessionBase::on_alive_timer, this)) != 0) {
            SESSION_BASE_LOG(SB_ERR, "start alive timer failed\n");
            return -1;
        }
    } else if (m_alive_timer->runState() != CSessionAliveTimer::runStopped) {
        m_alive_timer->setTickCount(0);
    }
    // Stamped before the kind is looked at, so a client's reply to a keep-alive request also
    // counts as a sign of life even though it is otherwise ignored.
    m_request_ts.store(Ravud::Clock::monotonicMillis());
    if (kind == RTSP_PREPARSE_REPLY) {
        SESSION_BASE_LOG(SB_INFO, " rtsp server do not support response cmd!\n");
        return 0;
    }
    if (kind != RTSP_PREPARSE_REQUEST) {
        return 0;
    }
    return m_machine->onRequest(head.method, head.cseq, text);
}

// Sends the 503 directly and not through the state machine, so the message callbacks do not see
// it. Returns -1 whether or not the answer could be built or sent.
int CSvrSessionBase::refuseOverload(const char* message, int length, const RtspMessageHead& head)
{
    RtspText answer = m_rsp_parser.buildError(503, head.cseq, &m_rtsp_info);
    if (answer) {
        send_msg(answer.get(), static_cast<int>(std::strlen(answer.get())));
    }
    return -1;
}

int CSvrSessionBase::handleRequest(uint32_t cseq, int status, int method, const std::string& text)
{
    return handle_request(cseq, status, method, text);
}

void CSvrSessionBase::responseSent(uint32_t cseq, int method, int status)
{
    sendResponse(cseq, method, status);
}

// Handlers end here: the state machine learns the status first, and the text is built only when
// responseSent is called. Whatever the reply needs from m_rtsp_info must be filled in before this
// call.
void CSvrSessionBase::answerRequest(uint32_t cseq, int method, int status, bool close)
{
    m_machine->onResponseSent(cseq, method, status, close);
}

int CSvrSessionBase::handle_request(uint32_t cseq, int status, int method, const std::string& text)
{
    std::string request = text;
    // Fetched once, so the test for the callback and the call to it use the same configuration.
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (!config->RtspSvrConfigRtspMsgPreProc.empty()) {
        // Without memory for the buffer the callback is skipped and the request goes on unchanged.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCallbackBufferSize + 1]());
        if (buffer) {
            RtspMsgPreProcIn in = {request.c_str(), "", 0};
            RtspMsgPreProcOut out = {status, buffer.get(), kCallbackBufferSize};
            config->RtspSvrConfigRtspMsgPreProc(&in, &out);
            // A length of 0 or less keeps the original request, while the status is taken over in
            // both cases. If the callback reports 50 but a zero byte follows after 10 characters,
            // the request becomes those 10.
            if (out.length > 0) {
                // Never past what the callback says it wrote nor past the
                // buffer, whether or not it ended the text.
                const size_t bound = std::min<size_t>(static_cast<size_t>(out.length), kCallbackBufferSize);
                request.assign(buffer.get(), ::strnlen(buffer.get(), bound));
            }
            status = out.status;
        }
    }
    // Kept after this call returns: sendResponse passes it to the application,
    // get_rtspsession_state reads the user agent from it and buildNotice may take the URL from it.
    m_request_in_hand = request;
    // 455 means that the method does not fit the present state, and it is kept without parsing the
    // headers. Any other status is replaced by the parser's result.
    if (status != 455) {
        status = m_rsp_parser.parseRequestHeaders(cseq, request.c_str(), method, &m_rtsp_info);
    }
    if (status == 200) {
        // A negative result stops the request before any handler runs, and 0 is returned.
        if (authorize_request(method, cseq, request) < 0) {
            return 0;
        }
        // OPTIONS and GET_PARAMETER need no work beyond a plain 200. The others have handlers of
        // their own.
        switch (method) {
        case RTSP_METHOD_OPTIONS:
        case RTSP_METHOD_GET_PARAMETER:
            answerRequest(cseq, method, 200, true);
            return 0;
        case RTSP_METHOD_DESCRIBE:
            return deal_describe_request(cseq);
        case RTSP_METHOD_SETUP:
            return deal_setup_request(cseq);
        case RTSP_METHOD_PLAY:
            return deal_play_request(cseq);
        case RTSP_METHOD_PAUSE:
            return deal_pause_request(cseq);
        case RTSP_METHOD_TEARDOWN:
            return deal_teardown_request(cseq);
        case RTSP_METHOD_SET_PARAMETER:
            return deal_setparameter_request(cseq);
        default:
            SESSION_BASE_LOG(SB_ERR, "unknow request!\n");
            exit(true);
            return -1;
        }
    }
    SESSION_BASE_LOG(SB_ERR, "invalid request:%d in rtsp state:%d\n", method, rtsp_state());
    // The answer goes out ahead of exit, so the client can still learn why it was turned away. A
    // request that came in with 455 takes this path with that status.
    answerRequest(cseq, method, status, true);
    exit(true);
    return -1;
}

// Builds the answer, lets the application change it and then sends it. If nothing could be built,
// the application is not told and the send counts as failed.
void CSvrSessionBase::sendResponse(uint32_t cseq, int method, int status)
{
    RtspText built;
    if (status == 200) {
        built = m_rsp_parser.getReply(status, cseq, method, &m_rtsp_info);
    } else {
        // The error answer carries the extra headers (a challenge, say).
        built = m_rsp_parser.buildError(status, cseq, &m_rtsp_info);
        SESSION_BASE_LOG(SB_ERR, "request is invalid, status code=%d\n", status);
    }
    std::string answer;
    if (built) {
        answer = built.get();
        // Must come before the send, because the callback can replace the answer in place.
        notify_rtsp_msg(m_request_in_hand.c_str(), answer, method, cseq);
    }
    const int sent = answer.empty() ? -1 : send_msg(answer.data(), static_cast<int>(answer.size()));
    if (sent < 0) {
        SESSION_BASE_LOG(SB_ERR, "send response to client fail!rsp=%p, response=%p\n",
                         static_cast<const void*>(built.get()), static_cast<const void*>(answer.c_str()));
    }
    // Streaming starts only after the PLAY answer was sent without an error, so the client gets
    // the reply ahead of the media.
    if (status == 200 && method == RTSP_METHOD_PLAY && sent >= 0 && !start_streaming()) {
        SESSION_BASE_LOG(SB_ERR, "sendResponse media_session is NULL\n");
    }
    SESSION_BASE_LOG(SB_INFO, "send response[%p]:%s\n", static_cast<const void*>(this), answer.c_str());
}

void CSvrSessionBase::notify_rtsp_msg(const std::string& request, std::string& answer, int method, uint32_t cseq)
{
    notify_rtsp_msg(request.c_str(), answer, method, cseq);
}

// Tells the application about a request and its answer, and lets it replace the answer. On any
// failure along the way the answer stays as it was.
void CSvrSessionBase::notify_rtsp_msg(const char* request, std::string& answer, int method, uint32_t cseq)
{
    // The TEARDOWN told when a session ends has no answer.
    if (request == nullptr || (answer.empty() && method != RTSP_METHOD_TEARDOWN)) {
        SESSION_BASE_LOG(SB_ERR, "notify rtsp msg to upper failed, req or rsp is null. \n");
        return;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (config->RtspSvrConfigRtspMsgProc.empty()) {
        return;
    }
    // 2 marks every method but TEARDOWN. A TEARDOWN gives 1 when the request text is empty and 0
    // otherwise, so the literal text end_session passes gives 0.
    int state = 2;
    if (method == RTSP_METHOD_TEARDOWN) {
        state = *request == '\0' ? 1 : 0;
    }
    std::unique_ptr<RtspSessionInfo> info(new (std::nothrow) RtspSessionInfo);
    if (!info || get_rtspsession_state(state, *info, method) < 0) {
        SESSION_BASE_LOG(SB_ERR, "get_rtspsession_state failed. \n");
        return;
    }
    // One byte beyond the capacity stays zero, so the buffer always ends.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCallbackBufferSize + 1]());
    if (!buffer) {
        SESSION_BASE_LOG(SB_ERR, "new memory for outMsg.rtspRspmsg failed\n");
        return;
    }
    SESSION_BASE_LOG(SB_INFO, "notify_rtsp_msg, state:%d, req=%p, rsp=%p \n", state,
                     static_cast<const void*>(request), static_cast<const void*>(answer.c_str()));
    RtspMsgProcIn in = {request, answer.c_str(), info.get()};
    RtspMsgProcOut out = {};
    out.buffer = buffer.get();
    out.capacity = kCallbackBufferSize;
    // A non-zero result leaves the answer alone. Otherwise the first of these that applies wins:
    // text in the buffer, a status, an offline reason.
    if (config->RtspSvrConfigRtspMsgProc(&in, &out) != 0) {
        return;
    }
    const size_t replaced = ::strnlen(buffer.get(), kCallbackBufferSize);
    if (replaced > 0) {
        answer.assign(buffer.get(), replaced);
        return;
    }
    // With an empty buffer and a status of 403, for example, the answer becomes a 403 error under
    // the same CSeq.
    if (out.status != 0) {
        RtspText error = m_rsp_parser.buildError(out.status, cseq, &m_rtsp_info);
        if (error) {
            answer = error.get();
        }
        return;
    }
    // The notice goes to sessions whose packet type allows it: the literal
    // rule holds the type the session has, 0 until SETUP chose one.
    if ((m_packet_type == -1 || m_packet_type == 1 || m_packet_type == 5) &&
        std::strncmp(out.reason, "OffLine", sizeof(out.reason)) == 0) {
        buildNotice(out.userCode, answer);
    }
}

// Replaces the answer with a GET_PARAMETER request whose body names the user code, so 7 gives
// OffLine:UserCode:7. The longest int needs 29 bytes with the terminator and fits the buffer. The
// sequence number comes from the counter that send_keep_alive also uses.
void CSvrSessionBase::buildNotice(int userCode, std::string& answer)
{
    char body[48];
    std::snprintf(body, sizeof(body), "OffLine:UserCode:%d", userCode);
    CRtspInfo notice;
    notice.url = m_rtsp_info.url.empty() ? requestLineUrl(m_request_in_hand) : m_rtsp_info.url;
    notice.sessionId = m_rtsp_info.sessionId;
    notice.parameterRequest.contentType = "text/parameters";
    notice.parameterRequest.body = body;
    CRtspReqParser builder;
    RtspText text = builder.getRequest(RTSP_METHOD_GET_PARAMETER, ++m_keep_alive_cseq, &notice);
    if (text) {
        answer = text.get();
    }
}

// Fills the record that both the message callback and the event callback receive. Returns -1 only
// for a method without a name; other gaps leave a field empty or at a default.
int CSvrSessionBase::get_rtspsession_state(int state, RtspSessionInfo& info, int method)
{
    // The callers allocate the record without initialising it, so every field must get a defined
    // value here.
    std::memset(&info, 0, sizeof(info));
    const char* methodName = sessionMethodName(method);
    if (methodName == nullptr) {
        SESSION_BASE_LOG(SB_ERR, "unsupport method:%d \n", method);
        return -1;
    }
    if (!m_peer_addr.IsValid() || m_peer_addr.GetIpStr(info.clientAddr, sizeof(info.clientAddr)) == nullptr) {
        copyText(info.clientAddr, sizeof(info.clientAddr), "0.0.0.0");
    }
    info.channel = m_url_info.channel;
    info.subtype = m_url_info.subtype;
    info.state = state;
    // A plain pointer that does not keep the session alive.
    info.session = this;
    CStrParser scanner(m_request_in_hand.c_str());
    if (CRtspParser::getHeaderValue(scanner, "User-Agent:", info.userAgent, sizeof(info.userAgent)) < 0) {
        info.userAgent[0] = '\0';
    }
    // The back channel is tested first and wins over the URL type. An unknown type leaves the kind
    // empty, and subscriptionBit then gives 0 for it, so no request event is sent.
    if (m_back_channel) {
        copyText(info.streamKind, sizeof(info.streamKind), "talk");
    } else if (m_url_info.urlType == 0) {
        copyText(info.streamKind, sizeof(info.streamKind), "live");
    } else if (m_url_info.urlType == 1) {
        copyText(info.streamKind, sizeof(info.streamKind), "vod");
    } else {
        SESSION_BASE_LOG(SB_WARN, "unsupport urltype:%d \n", m_url_info.urlType);
    }
    copyText(info.url, sizeof(info.url), m_rtsp_info.url.c_str());
    copyText(info.method, sizeof(info.method), methodName);
    return 0;
}

// Without the comparison the unsigned difference would wrap: a stamp of 5000 against a now of 4990
// would give a huge idle time and end a session that is active.
uint64_t CSvrSessionBase::idle_millis(uint64_t nowMillis) const
{
    const uint64_t last = m_request_ts.load();
    // Another thread may stamp activity after now was read.
    return last >= nowMillis ? 0 : nowMillis - last;
}

// With a time-out of 60 the check at 40 seconds of silence finds 40000 ms and only sends a
// keep-alive. If nothing comes in, the next one finds about 80000 ms, which is over 60000, and
// ends the session.
void CSvrSessionBase::on_alive_timer()
{
    std::lock_guard<std::recursive_mutex> guard(m_alive_lock);
    if (m_alive_stopped) {
        return;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    const uint64_t idle = idle_millis(now);
    if (idle > static_cast<uint64_t>(m_keep_alive_seconds) * 1000u) {
        SESSION_BASE_LOG(SB_ERR, "now :%llu\n", static_cast<unsigned long long>(now));
        SESSION_BASE_LOG(SB_ERR, "m_keep_alive_info.request_ts :%llu\n",
                         static_cast<unsigned long long>(m_request_ts.load()));
        SESSION_BASE_LOG(SB_ERR, "wait_rsp_timeout!time interval is %llu\n", static_cast<unsigned long long>(idle));
        exit(true);
        return;
    }
    // Allows the next media packet to count as activity again; onMediaEvent clears the flag.
    m_keep_alive_tick = true;
    send_keep_alive();
}

// Besides the new stamp the tick count goes back to zero, so the next check is a full period away.
void CSvrSessionBase::mark_activity()
{
    m_request_ts.store(Ravud::Clock::monotonicMillis());
    if (m_alive_timer != nullptr && m_alive_timer->runState() != CSessionAliveTimer::runStopped) {
        m_alive_timer->setTickCount(0);
    }
}

void CSvrSessionBase::stop_alive_timer()
{
    if (m_alive_timer != nullptr && m_alive_timer->runState() != CSessionAliveTimer::runStopped) {
        m_alive_timer->stop();
    }
}

}  // namespace StreamApp
}  // namespace Korvex
