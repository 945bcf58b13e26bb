/*
 * Receives the events of the stream source and turns its SDP into the answer to DESCRIBE.
 * onStreamEvent handles success, failure and source ready itself and passes other events to
 * on_session_stream_event. Only the first SDP is answered; answer_describe adapts it to the client
 * and stores it in m_rtsp_info, from which the reply is built. m_describe_cseq and m_url_info must
 * describe the waiting request before the event arrives.
 */
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "infra/clock.h"
#include "rtspsvr_session/describe_sdp.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

#define SESSION_DESCRIBE_LOG(level, ...)                                                               \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

enum { kEventSdpSuccess = 0, kEventSdpFailed = 1, kEventSourceReady = 12 };

// The host a client put into its URL, without brackets; empty when the URL
// names none.
std::string urlHost(const std::string& url)
{
    // For an authority of user:pw@cam:554 the part after the @ is cam:554, and the cut at the
    // colon leaves cam.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return std::string();
    }
    size_t begin = scheme + 3;
    const size_t pathAt = url.find('/', begin);
    const std::string authority = url.substr(begin, pathAt == std::string::npos ? std::string::npos : pathAt - begin);
    // The last @ is used, so an @ inside the password does not end up in the host.
    const size_t at = authority.rfind('@');
    const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    // Brackets are handled before the colon cut because an IPv6 literal contains colons itself. A
    // missing closing bracket gives an empty host.
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        return close == std::string::npos ? std::string() : hostPort.substr(1, close - 1);
    }
    return hostPort.substr(0, hostPort.find(':'));
}

bool isIpv6Literal(const std::string& host)
{
    in6_addr address;
    // Accepts only a literal address; a host name gives false even if it resolves to IPv6.
    return !host.empty() && ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

int CSvrSessionBase::onStreamEvent(int event, std::intptr_t data)
{
    if (event == kEventSdpSuccess) {
        const SdpInfo* sdp = reinterpret_cast<const SdpInfo*>(data);
        if (sdp == nullptr) {
            return 0;
        }
        {
            // The flag is tested and set under one lock, so of two success events only one
            // answers. The lock is released before the answer is made. The mark is compared later,
            // when the source reports a changed SDP.
            Ravud::CRecursiveGuard guard(m_lock);
            if (m_sdp_taken) {
                return 0;
            }
            m_sdp_taken = true;
            m_sdp_mark = sdp->kind;
        }
        answer_describe(*sdp);
        return 0;
    }
    if (event == kEventSourceReady) {
        SESSION_DESCRIBE_LOG(StreamSvr::SVR_LOG_INFO, "rtsp session:Src Ready!\n");
        on_source_ready();
        return 0;
    }
    if (event == kEventSdpFailed) {
        answerRequest(m_describe_cseq, RTSP_METHOD_DESCRIBE, 404, true);
        exit(true);
        return 0;
    }
    return on_session_stream_event(event, data);
}

void CSvrSessionBase::answer_describe(const SdpInfo& sdp)
{
    DescribeSdpContext context;
    context.talkSink = has_talk_sink();
    context.proto = m_url_info.proto;
    const std::string host = urlHost(m_rtsp_info.url);
    if (host.empty()) {
        SESSION_DESCRIBE_LOG(StreamSvr::SVR_LOG_WARN, "getIPFromUrl failed. url : %s\n", m_rtsp_info.url.c_str());
    }
    context.clientIpv6 = isIpv6Literal(host);
    context.nowMillis = Ravud::Clock::monotonicMillis();
    context.multicast = m_url_info.multicast;
    context.privateMulticast = m_url_info.privateMulticast;
    if (context.multicast) {
        // The last argument selects video with 0 and audio with 1. A group that is not found is
        // noted in the context and does not stop the answer here.
        const RtspSvrConfigPtr config = currentRtspSvrConfig();
        const int item = m_url_info.privateMulticast ? 1 : 0;
        context.videoGroupFound = config->get_multicast_cfginfo(item, context.videoGroup, this, m_url_info.channel,
                                                                m_url_info.subtype, 0) == 0;
        context.audioGroupFound = config->get_multicast_cfginfo(item, context.audioGroup, this, m_url_info.channel,
                                                                m_url_info.subtype, 1) == 0;
    }
    DescribeSdpResult result;
    if (adapt_describe_sdp(sdp.text.c_str(), context, result) != 0) {
        SESSION_DESCRIBE_LOG(StreamSvr::SVR_LOG_ERR, "parser sdp failed!sdp:%s\n", sdp.text.c_str());
        exit(true);
        return;
    }
    for (const auto& group : result.groups) {
        add_multicast_info(group.first, group.second);
    }
    m_session_sdp = result.text;
    // Must be set before answerRequest, since sendResponse builds the reply from it. The body is
    // also what a later SDP change is compared with.
    m_rtsp_info.describeReply.contentType = "application/sdp";
    m_rtsp_info.describeReply.body = result.text;
    answerRequest(m_describe_cseq, RTSP_METHOD_DESCRIBE, 200, true);
    // Ends the session only after the answer was handed over.
    if (result.closeAfterAnswer) {
        exit(true);
    }
}

}  // namespace StreamApp
}  // namespace Korvex
