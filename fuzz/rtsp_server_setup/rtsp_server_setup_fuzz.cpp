// The input is a source description, a NUL byte, then what a client sends.
// The session runs its real DESCRIBE and SETUP handlers over a source that
// reports that description and readiness at once. No crash, no hang, no
// socket or channel left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../separator_feed.h"
#include "../svr_quiet_log.h"
#include "../svr_session_fuzz.h"
#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_mediasession/stream_source.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Accepts every call and never delivers a frame or an event itself; the events come from the
// session's describe handler below.
class QuietSource : public StreamSvr::ILiveStreamSource {
public:
    int init(const StreamSvr::StreamEventProc&) override { return 0; }
    int start(const StreamSvr::StreamFrameProc&) override { return 0; }
    void stop() override {}
    int getPacketType() override { return 2; }
    // Frees the object made with new in makeSource, so the source must not be touched after this
    // call.
    void destroy() override { delete this; }
};

StreamSvr::ILiveStreamSource* makeSource(const char*) { return new QuietSource(); }

class FuzzSession : public CountingSvrSession {
public:
    explicit FuzzSession(const std::string& sdp) { m_source_sdp.set(sdp.c_str(), 1); }
    ~FuzzSession() override {
        // Has to happen in this destructor: once its body ends, m_source_sdp and the overrides
        // below are gone, and a late request would no longer find them.
        stop_requests();
        release_media();
    }

protected:
    // The source answers at once, as a running one does for a late user.
    int deal_describe_request(uint32_t cseq) override {
        // The base handler goes first, and the events follow only if it returned 0. They arrive
        // inside this same call: the description first, then readiness. The description is passed
        // as a bare address, which holds because m_source_sdp is a member of the session.
        const int result = CSvrSessionBase::deal_describe_request(cseq);
        if (result == 0) {
            onStreamEvent(0, reinterpret_cast<std::intptr_t>(&m_source_sdp));
            onStreamEvent(12, 0);
        }
        return result;
    }
    // Reports success without building a transport for the track.
    int update_transport(int) override { return 0; }
    int deal_play_request(uint32_t cseq) override { return refuse(cseq, RTSP_METHOD_PLAY); }
    int deal_pause_request(uint32_t cseq) override { return refuse(cseq, RTSP_METHOD_PAUSE); }
    int deal_teardown_request(uint32_t cseq) override { return refuse(cseq, RTSP_METHOD_TEARDOWN); }
    int deal_setparameter_request(uint32_t cseq) override { return refuse(cseq, RTSP_METHOD_SET_PARAMETER); }

private:
    // Despite its name this answers 200, so each of the four requests still gets a reply while the
    // base handlers for them stay out of the run.
    int refuse(uint32_t cseq, int method) {
        answerRequest(cseq, method, 200, true);
        return 0;
    }
    SdpInfo m_source_sdp;
};

bool mapUrl(const char* url, char* out, int capacity) {
    std::strncpy(out, url, static_cast<size_t>(capacity));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) std::abort();
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    config.RtspSvrConfigUrlMapProc = UrlMapProc(&mapUrl);
    config.liveStreamCreateProc = LiveSourceCreateProc(&makeSource);
    // Comes before the loop, which takes references to entries 0 and 1 of both lists.
    config.multicastConfig.resizeRtp(2);
    const char* types[] = {"Main", "Extra1"};
    for (int i = 0; i < 2; ++i) {
        for (MulticastGroupConfig* g : {&config.multicastConfig.m_rtp_multicast[i],
                                        &config.multicastConfig.m_rtp_multicast_audio[i]}) {
            g->enable = true;
            g->channel = 0;
            g->streamType = types[i];
            g->localAddrType = "IPV4";
            g->multicastAddr = "239.7.7.7";
            // Main gets port 47000 and Extra1 47004, the same in both lists.
            g->port = 47000 + 4 * i;
            g->ttl = 1;
        }
    }
    publishRtspSvrConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only the first NUL divides the input; later ones belong to the requests. With 5 bytes and
    // the NUL at index 2, the description has 2 bytes and the requests have 5 - 3 = 2.
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    if (split == nullptr) return 0;
    const std::string sdp(reinterpret_cast<const char*>(data), static_cast<size_t>(split - data));
    const uint8_t* requests = split + 1;
    const size_t length = size - static_cast<size_t>(requests - data);
    {
        FuzzSession session(sdp);
        StreamSvr::CRtspSeparator separator;
        int messages = 0;
        // Both numbers come from the length alone, so the same input is cut the same way on a
        // replay. 300 bytes give 300 and 1 + 38 = 39.
        FeedSeparator(
            separator, requests, length, static_cast<uint32_t>(length), 1 + static_cast<uint32_t>(length % 131),
            [](size_t) {},
            [&](StreamSvr::SeparatorItem* items, int count, int) {
                for (int i = 0; i < count; ++i) {
                    // Channel -1 marks a message; interleaved packets are neither counted nor
                    // passed on.
                    if (items[i].channel != -1) continue;
                    ++messages;
                    session.recv_request(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                                         static_cast<int>(items[i].frame.size()));
                }
            });
        if (session.sent.load() > messages + 1) std::abort();
    }
    // Checked after the block, because the session's destructor is what releases its media.
    CRtspMulticastService* service = CRtspMulticastService::instance();
    if (service->channelCount() != 0 || service->retiredCount() != 0) std::abort();
    return 0;
}
