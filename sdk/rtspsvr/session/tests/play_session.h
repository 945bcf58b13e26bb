// A server session with the real play, pause, teardown and parameter
// handlers over a recording media session, on a scripted transport. Its
// DESCRIBE answers a two-track description and its SETUP only records the
// track (the test's way to reach the set-up state); exit runs the end
// procedure once, as a connection's session does.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_source/talk_sink.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr_mediasession/media_session.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace playtest {

// What the session did, in order, across its callbacks.
class Trace {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }
    // Returns a copy, so a test can compare it while other threads go on adding lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// One trace for the whole process: a test that compares lines has to clear what earlier tests
// left.
inline Trace& trace() {
    static Trace t;
    return t;
}

// Stands in for the observer the media session's constructor takes, and ignores its events.
class NoObserver : public StreamSvr::IMediaEventObserver {
public:
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return 0; }
};

inline NoObserver* noObserver() {
    static NoObserver observer;
    return &observer;
}

// Records what the session asks of its media and answers with results the test sets beforehand. No
// frames ever flow from it.
class FakeMedia : public StreamSvr::CMediaSession {
public:
    FakeMedia() : CMediaSession(noObserver()) {
        // 0 is a real track id in kSdp, so the entries start at -1 and match no track until the
        // test fills them.
        for (int i = 0; i < 8; ++i) answer.tracks[i].trackId = -1;
    }
    int playMedia(const StreamSvr::MediaPlayRequest& request, StreamSvr::MediaPlayInfo* response) override {
        std::lock_guard<std::mutex> guard(lock);
        // Recorded before the result is decided, so a play that fails still shows up in asked. On
        // failure the response is not written.
        asked.push_back(request);
        if (playResult < 0) return -1;
        *response = answer;
        return 0;
    }
    int pauseMedia() override {
        ++pauses;
        return pauseResult;
    }
    int stopMedia(const int* mediaIndex) override {
        std::lock_guard<std::mutex> guard(lock);
        // A call with a null index is recorded as -1, which keeps it apart from a stop of index 0.
        stopped.push_back(mediaIndex != nullptr ? *mediaIndex : -1);
        return 0;
    }
    int attachDataProc(int dstPacketType, const StreamSvr::CDataSink::DataProc& proc) override {
        std::lock_guard<std::mutex> guard(lock);
        // Only the packet type is kept; the callback is dropped, so nothing is delivered through
        // it.
        attached.push_back(dstPacketType);
        return attachResult;
    }
    int startStreaming(const StreamSvr::SessionFrameProc&) override {
        ++streams;
        return 0;
    }

    // Guards the three vectors below. pauseResult is read without it, so set it before the session
    // can pause.
    std::mutex lock;
    std::vector<StreamSvr::MediaPlayRequest> asked;
    std::vector<int> stopped;
    std::vector<int> attached;
    StreamSvr::MediaPlayInfo answer;
    int playResult = 0;
    int pauseResult = 0;
    int attachResult = 0;
    std::atomic<int> pauses{0};
    std::atomic<int> streams{0};
};

// Counts the frames put into it and drops them. destroy does nothing, so the test keeps ownership.
class FakeSink : public IStreamSink {
public:
    int start(const StreamSvr::StreamFrameProc&) override { return 0; }
    int put(int, StreamSvr::CMediaFrame&) override { return ++puts, 0; }
    int getRecvIndex() override { return 3; }
    void destroy() override {}
    std::atomic<int> puts{0};
};

// Two tracks, H264 video as trackID 0 and PCMA audio as trackID 1.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Media Server\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

class PlaySession : public CSvrSessionBase {
public:
    explicit PlaySession(FakeMedia* media) { m_media_session = media; }
    ~PlaySession() override {
        // Must run here, while this class's overrides are still in place: once the base destructor
        // runs, virtual calls no longer reach them. It also comes before the pointers that
        // handlers use are cleared.
        stop_requests();
        // The test owns its media and sink; the base would release them.
        m_media_session = nullptr;
        m_talk_sink = nullptr;
    }

    int send_msg(const char* text, int length) override {
        const std::string message(text, static_cast<size_t>(length));
        // Traces just the first line of the message, such as the status line of an answer; a text
        // with no '\r' is traced whole.
        trace().add("send " + message.substr(0, message.find('\r')));
        {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back(message);
        }
        // Counted after the message is stored, so a test woken by waitSent finds it in sent.
        sentCount.add();
        return length;
    }
    void exit(bool exception) override {
        ++exits;
        // exits counts every call, but the exchange lets only the first caller run end_session,
        // even when two threads arrive together.
        if (!ended.exchange(true)) end_session(exception);
    }
    void destroy_session() override {
        trace().add("destroy");
        ++destroyed;
    }
    int setAlgorithm(int algorithm) override {
        // Stored without the lock, unlike strategies, so read it only when no handler can be
        // running.
        algorithms.push_back(algorithm);
        return 0;
    }
    int handle_transportStrategy() override { return strategyFailure; }
    int set_buffer_strategy(int strategy) override {
        std::lock_guard<std::mutex> guard(lock);
        strategies.push_back(strategy);
        return strategyResult;
    }

    std::string last() {
        std::lock_guard<std::mutex> guard(lock);
        // Empty when nothing has been sent yet, so a test can call it at any time.
        return sent.empty() ? std::string() : sent.back();
    }
    size_t sentSize() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    }
    std::vector<std::string> sentCopy() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    bool waitSent(int n) { return sentCount.waitFor(n); }

    // The test hooks: what SETUP and the address mapping would have chosen.
    void setUrlType(int type) { m_url_info.urlType = type; }
    void setPacketType(int type) { m_packet_type = type; }
    void setContent(const std::string& content) { m_url_info.content = content; }
    void setTalkSink(IStreamSink* sink) { m_talk_sink = sink; }
    void setBackChannel(bool on) { m_back_channel = on; }
    void setAdapter(StreamSvr::IMediaAdapter* adapter) { m_media_adapter = adapter; }
    // The result is ignored: an address that does not parse is not reported to the test.
    void setPeer(const char* ip, uint16_t port) { (void)m_peer_addr.SetAddr(ip, port); }
    void setChannel(int channel, int subtype) {
        m_url_info.channel = channel;
        m_url_info.subtype = subtype;
    }
    bool disconnectOnEncodeChange() const { return m_disconnect_on_encode_change; }
    // Counts the tracks recorded by the request parse, since SETUP here adds none itself.
    size_t setupTracks() const { return m_rtsp_info.mediaRecords.size(); }
    int offlineReason() const { return m_offline_reason; }

    // Guards sent and strategies; the accessors copy under it, so tests should prefer them to the
    // vectors.
    std::mutex lock;
    std::vector<std::string> sent;
    testsupport::Counter sentCount;
    std::atomic<int> exits{0};
    std::atomic<bool> ended{false};
    std::atomic<int> destroyed{0};
    std::vector<int> algorithms;
    std::vector<int> strategies;
    int strategyResult = 0;
    int strategyFailure = 0;  // what the transport strategy answers PLAY
    // What DESCRIBE answers.
    std::string sdp = kSdp;

protected:
    int deal_describe_request(uint32_t cseq) override {
        // The type and body are put in place before answerRequest sends the reply.
        m_rtsp_info.describeReply.contentType = "application/sdp";
        m_rtsp_info.describeReply.body = sdp;
        answerRequest(cseq, RTSP_METHOD_DESCRIBE, 200, true);
        return 0;
    }
    int deal_setup_request(uint32_t cseq) override {
        // The parse recorded the track; nothing is set up for real.
        answerRequest(cseq, RTSP_METHOD_SETUP, 200, true);
        return 0;
    }
};

}  // namespace playtest
}  // namespace StreamApp
}  // namespace Korvex
