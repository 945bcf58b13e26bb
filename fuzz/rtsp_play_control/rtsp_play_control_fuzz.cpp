// The first byte chooses the session (live or playback, packet type, back
// channel, zone, subscriptions); the next two a stream and a media event to
// deliver after the requests; the rest is what the client sends, cut into
// messages as the connection's separator cuts them. No crash, no hang,
// never more answers than requests beyond one notice, the end procedure at
// most once, and a clock range handed to the media stays a calendar time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../separator_feed.h"
#include "../svr_quiet_log.h"
#include "../svr_session_fuzz.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_source/talk_sink.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_mediasession/media_session.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Media Server\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

class Observer : public StreamSvr::IMediaEventObserver {
public:
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return 0; }
};

bool calendarTime(const StreamSvr::ClockTime& t) {
    if (t.year == 0) return true;
    return t.year >= 1970 && t.year <= 2038 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60;
}

class FakeMedia : public StreamSvr::CMediaSession {
public:
    FakeMedia() : CMediaSession(&m_observer) {}
    int playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response) override {
        if (request.rangeKind == StreamSvr::rangeClock &&
            (!calendarTime(request.clockStart) || !calendarTime(request.clockEnd))) {
            std::abort();
        }
        if (request.mediaIndex < -1 || request.mediaIndex > 1) std::abort();
        response->rangeKind = request.rangeKind;
        response->nptStart = request.nptStart;
        response->nptEnd = request.nptEnd;
        response->clockStart = request.clockStart;
        response->clockEnd = request.clockEnd;
        for (int i = 0; i < 8; ++i) response->tracks[i].trackId = i < 2 ? i : -1;
        return 0;
    }
    int pauseMedia() override { return 0; }
    int stopMedia(const int* index) override {
        if (index == nullptr || *index < 0 || *index > 1) std::abort();
        return 0;
    }
    int attachDataProc(int, const StreamSvr::CDataSink::DataProc&) override { return 0; }
    int startStreaming(const StreamSvr::SessionFrameProc&) override { return 0; }

private:
    Observer m_observer;
};

class Sink : public IStreamSink {
public:
    int start(const StreamSvr::StreamFrameProc&) override { return 0; }
    int put(int, StreamSvr::CMediaFrame&) override { return 0; }
    void destroy() override {}
};

class FuzzSession : public CountingSvrSession {
public:
    FuzzSession(FakeMedia* media, uint8_t choice, Sink* sink) {
        m_media_session = media;
        m_url_info.urlType = choice & 1;
        static const int kPacketTypes[] = {-1, 1, 2, 5};
        m_packet_type = kPacketTypes[(choice >> 1) & 3];
        if (choice & 8) {
            m_talk_sink = sink;
            m_back_channel = true;
        }
        m_url_info.content = "cam/realmonitor?channel=1&subtype=0";
    }
    ~FuzzSession() override {
        stop_requests();
        // The media and sink belong to the harness; the base would release them.
        m_media_session = nullptr;
        m_talk_sink = nullptr;
    }
    void exit(bool exception) override {
        if (ends.fetch_add(1) == 0) end_session(exception);
    }
    void destroy_session() override {
        if (++destroyed > 1) std::abort();
    }
    int setAlgorithm(int) override { return 0; }
    int set_buffer_strategy(int strategy) override {
        if (strategy < 0 || strategy > 2) std::abort();
        return -1;
    }
    std::atomic<int> ends{0};
    std::atomic<int> destroyed{0};

protected:
    int deal_describe_request(uint32_t cseq) override {
        m_rtsp_info.describeReply.contentType = "application/sdp";
        m_rtsp_info.describeReply.body = kSdp;
        answerRequest(cseq, RTSP_METHOD_DESCRIBE, 200, true);
        return 0;
    }
    int deal_setup_request(uint32_t cseq) override {
        // A fixed id, so that inputs can name the session.
        m_rtsp_info.sessionId = "12345678";
        answerRequest(cseq, RTSP_METHOD_SETUP, 200, true);
        return 0;
    }
};

void onEvent(int, void* data, int length) {
    if (data == nullptr || length <= 0) std::abort();
}

int onMessage(const RtspMsgProcIn* in, RtspMsgProcOut*) {
    if (in->request == nullptr || in->response == nullptr || in->session == nullptr) std::abort();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t choice = data[0];
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    config.m_time_zone = (choice >> 4) * 3;  // 0..45: beyond the table too
    config.RtspSvrConfigSubcribeRtspState = choice >> 5;
    config.RtspSvrConfigSendKeepAliveEnable = choice & 16;
    config.eventProc = SessionEventProc(&onEvent);
    config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&onMessage);
    publishRtspSvrConfig(config);
    const int streamEvent = data[1] % 16;
    const int mediaEvent = data[2] % 18;
    data += 3;
    size -= 3;
    FakeMedia media;
    Sink sink;
    {
        FuzzSession session(&media, choice, &sink);
        StreamSvr::CRtspSeparator separator;
        int messages = 0;
        FeedSeparator(
            separator, data, size, static_cast<uint32_t>(size), 1 + static_cast<uint32_t>(size % 257),
            [](size_t) {},
            [&](StreamSvr::SeparatorItem* items, int count, int) {
                for (int i = 0; i < count; ++i) {
                    if (items[i].channel != -1) continue;
                    ++messages;
                    session.recv_request(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                                         static_cast<int>(items[i].frame.size()));
                }
            });
        session.stop_requests();
        // The source's own description changed or ended, as the payload says.
        SdpInfo sdp;
        const std::string tail(reinterpret_cast<const char*>(data), size < 200 ? size : 200);
        sdp.set(tail.c_str(), static_cast<int32_t>(size));
        if (streamEvent >= 2) session.onStreamEvent(streamEvent, (choice & 4) ? reinterpret_cast<std::intptr_t>(&sdp) : 0);
        StreamSvr::MediaEventRecord record = {static_cast<int32_t>(size), 0, nullptr, nullptr};
        session.onMediaEvent(mediaEvent, (choice & 2) ? &record : nullptr);
        session.on_alive_timer();
        // A notice and a keep-alive request beyond one answer per request.
        if (session.sent.load() > messages + 3) std::abort();
    }
    return 0;
}
