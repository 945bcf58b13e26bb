// Remote streams pulled over RTSP: "Rtsp.MediaRealStream" (live, shared by
// every caller asking for the same device stream) and "Rtsp.MediaFileStream"
// (a recording, one per caller), each through a CRtspClient. The device is a
// component client of class "Rtsp", whose server information gives the URL.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "component/client.h"
#include "infra/signal.h"
#include "streamapp_rtspsource/rtsp_client.h"
#include "streamapp_rtspsource/stream_source.h"

namespace Korvex {
namespace StreamApp {

struct RtspStreamKey {
    std::string url;
    std::string user;
    std::string password;
    bool operator==(const RtspStreamKey& other) const
    {
        return url == other.url && user == other.user && password == other.password;
    }
};

class CRtspRealStream : public Stream::IStreamSource {
public:
    enum { kRunning = 0, kFailed = 1, kStopped = 3 };

    explicit CRtspRealStream(const RtspStreamKey& key);
    const RtspStreamKey& getKey() const { return m_key; }

    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override;
    bool start(const Proc& proc) override;
    bool stop(const Proc& proc) override;
    bool pause() override { return false; }
    bool play() override { return false; }
    bool setSpeed(float) override { return false; }
    bool seekByPos(int64_t, int) override { return false; }
    bool seekByTime(const Ravud::CTime&) override { return false; }
    bool stepFrame() override { return false; }
    bool getCurrentTime(Ravud::CTime& time) override;
    bool getSpeed(float& speed) override;
    bool getLastError(int& error) override;
    bool setConfig(const Stream::StreamSourceConfig& config) override;
    bool forceIFrame() override;

    int status();
    const std::string& transport() const { return m_transport; }
    // Null when it could not be made.
    CRtspClient* client() const { return m_client; }

private:
    ~CRtspRealStream() override;
    int onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);

    Ravud::TSignal<Proc> m_subscribers;
    CRtspClient* m_client;
    const RtspStreamKey m_key;
    std::string m_transport = "RtpOverRtsp";
    bool m_multicast = false;
    bool m_privatePacket = false;
    int m_udpRecvBuffer = 0;
    int m_tcpRecvBuffer = 0;
    std::atomic<double> m_lastFrameTime{0.0};
    std::atomic<int> m_status{kRunning};
    std::atomic<int> m_inCallback{0};
    std::mutex m_lock;
};

class CRtspFileStream : public Stream::IStreamSource {
public:
    enum { kReady = 0, kFailed = 1 };

    CRtspFileStream(const std::string& url, const std::string& user, const std::string& password);

    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override;
    bool start(const Proc& proc) override;
    bool stop(const Proc& proc) override;
    bool pause() override;
    bool play() override;
    bool setSpeed(float speed) override;
    bool seekByPos(int64_t position, int flag) override;
    bool seekByTime(const Ravud::CTime& time) override;
    bool stepFrame() override;
    bool getCurrentTime(Ravud::CTime& time) override;
    bool getSpeed(float& speed) override;
    bool getLastError(int& error) override;
    bool setConfig(const Stream::StreamSourceConfig& config) override;
    bool seek(float seconds, int flag) override;

    const std::string& url() const { return m_url; }

private:
    ~CRtspFileStream() override;
    int onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);

    Ravud::TSignal<Proc> m_subscribers;
    CRtspClient* m_client;
    const std::string m_url;
    const std::string m_user;
    const std::string m_password;
    int m_tcpRecvBuffer = 0;
    std::atomic<double> m_lastFrameTime{0.0};
    int m_status = kReady;
    std::atomic<int> m_inCallback{0};
    std::recursive_mutex m_lock;
};

class CRtspComponentClient : public Component::IClient {
public:
    CRtspComponentClient();
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override;
    bool checkBroken() override { return false; }
    bool login() override { return true; }
    void logout() override {}
    bool getClientId(int& id) override
    {
        id = m_id;
        return true;
    }

private:
    ~CRtspComponentClient() override = default;
    const int m_id;
};

// Registers the client factory under "Client" and the two stream factories
// under "StreamSource", each once per process; they unregister at exit.
// Any thread.
void initStreamAppRtspStreamSourceComponent();

}  // namespace StreamApp
}  // namespace Korvex
