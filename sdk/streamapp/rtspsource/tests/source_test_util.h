// What the stream source tests share: a subscriber that counts what reaches
// it, and the lookup of a remote source through the component framework as
// the server side makes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "infra/error.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"
#include "testsupport/svrlog_capture.h"

namespace rtspsourcetest {

// One capture for the whole run: the toolkit log calls its hook outside its
// lock, so a capture must outlive the reactor threads' last lines. Each test
// empties it first.
inline testsupport::SvrLogCapture& sharedLog() {
    static testsupport::SvrLogCapture* capture = new testsupport::SvrLogCapture;
    return *capture;
}

class Subscriber {
public:
    int onFrame(int, Korvex::StreamSvr::CMediaFrame& frame) {
        if (frame.valid() && frame.size() > 0) {
            ++frames;
        } else {
            std::lock_guard<std::mutex> g(m_lock);
            m_errors.push_back(Korvex::Ravud::getLastError());
        }
        return 0;
    }
    Korvex::Stream::IStreamSource::Proc proc() { return Korvex::Stream::IStreamSource::Proc(&Subscriber::onFrame, this); }
    std::vector<uint32_t> errors() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_errors;
    }
    std::atomic<int> frames{0};

private:
    std::mutex m_lock;
    std::vector<uint32_t> m_errors;
};

// A device record (a remote server, so the lookup goes through its "Rtsp" client).
inline Korvex::Component::ServerInfo device(int rtspPort = 0, const char* user = "admin", const char* password = "secret") {
    Korvex::Component::ServerInfo info;
    info.address = "127.0.0.1";
    info.port = 37777;
    info.userName = user;
    info.password = password;
    info.rtspPort = rtspPort;
    return info;
}

// A live source whose "protocol" is the URL itself.
inline Korvex::Component::TComPtr<Korvex::Stream::IStreamSource> liveSource(const std::string& url) {
    return Korvex::Component::createComponentObject<Korvex::Stream::IStreamSource>(
        Korvex::Component::ClassID("Rtsp.MediaRealStream"), device(), 0, 0, url.c_str());
}

}  // namespace rtspsourcetest
