#include "streamapp_rtspsource/rtsp_stream_source.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>

#include "component/object_table.h"
#include "infra/clock.h"
#include "infra/error.h"
#include "infra/redact.h"
#include "streamapp_urltemplate/rtsp_url_template.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

namespace {

// How long a source being destroyed waits for a frame callback to return.
constexpr uint64_t kCallbackWaitMillis = 5000;

template <class Flag>
void waitForCallbacks(const Flag& inCallback)
{
    const uint64_t begin = Ravud::Clock::monotonicMillis();
    while (inCallback.load() > 0 && Ravud::Clock::monotonicMillis() - begin < kCallbackWaitMillis) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The date-time of UTC seconds.
bool timeOf(double seconds, Ravud::CTime& time)
{
    if (seconds <= 0) {
        return false;
    }
    time = Ravud::CTime(static_cast<uint64_t>(seconds));
    return true;
}

// Frames of a source being destroyed from inside its own callback: the
// destructor must not wait for itself.
thread_local int t_inSourceCallback = 0;

bool isFrame(StreamSvr::CMediaFrame& frame) { return frame.valid() && frame.size() > 0; }

// How long each subscriber took over its last frame: a slow consumer holds
// up every other one of a shared live stream.
void printSubscribers(const Ravud::TSignal<Stream::IStreamSource::Proc>& subscribers)
{
    for (const auto& call : subscribers.callTimes()) {
        const uint64_t micros = call.micros < static_cast<uint64_t>(INT_MAX) ? call.micros : INT_MAX;
        SVR_INFO("subscriber %8d us, %p, %s\n", static_cast<int>(micros), call.proc.object(),
                 call.proc.typeName() != nullptr ? call.proc.typeName() : "");
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Live stream

CRtspRealStream::CRtspRealStream(const RtspStreamKey& key)
    : m_client(
          CRtspClient::create(&CRtspRealStream::onFrame, this, RtspFrameProc::kindMember, "CRtspRealStream")),
      m_key(key)
{
}

CRtspRealStream::~CRtspRealStream()
{
    SVR_INFO("CRtspRealStream destroy \n");
    if (m_client != nullptr) {
        m_client->Close();
    }
    if (t_inSourceCallback == 0) {
        waitForCallbacks(m_inCallback);
    }
}

Ravud::CVersion CRtspRealStream::getVersion() const
{
    return Ravud::CVersion("Rtsp.MediaRealStream", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

int CRtspRealStream::status() { return m_status.load(); }

bool CRtspRealStream::start(const Proc& proc)
{
    SVR_INFO("rtsp real stream start, status=%d \n", m_status.load());
    printSubscribers(m_subscribers);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_status.load() == kFailed) {
        return false;
    }
    SVR_INFO("CRtspRealStream::start\n");
    if (m_subscribers.isAttached(proc)) {
        return true;
    }
    const int count = m_subscribers.attach(proc);
    SVR_INFO("CRtspRealStream::start ret=%d \n", count);
    if (count != 1) {
        return count > 0;
    }
    std::string url = m_key.url;
    if (m_multicast) {
        url += "&unicast=false";
        if (m_privatePacket) {
            url += "&kxpacket=true";
        }
    }
    SVR_INFO("CRtspRealStream::start,url=%s, transport_type=%s\n", Ravud::redactUrl(url).c_str(),
             m_transport.c_str());
    if (m_client == nullptr) {
        m_subscribers.detach(proc);
        SVR_ERR("rtsp client start: failured!!!\n");
        return false;
    }
    m_client->setRecvBuffers(m_udpRecvBuffer, m_tcpRecvBuffer);
    m_status = kRunning;
    if (!m_client->start(url.c_str(), m_key.user.c_str(), m_key.password.c_str(), m_transport.c_str())) {
        m_subscribers.detach(proc);
        SVR_ERR("rtsp client start: failured!!!\n");
        return false;
    }
    SVR_INFO("CRtspRealStream::start finish, state=%d \n", m_status.load());
    return true;
}

bool CRtspRealStream::stop(const Proc& proc)
{
    SVR_INFO("CRtspRealStream::stop  \n");
    std::lock_guard<std::mutex> lock(m_lock);
    const int count = m_subscribers.detach(proc);
    SVR_INFO("CRtspRealStream::stop ret=%d \n", count);
    printSubscribers(m_subscribers);
    if (count != 0) {
        return count > 0;
    }
    SVR_INFO("stop_session \n");
    if (m_client != nullptr) {
        m_client->stop_session();
    }
    m_status = kStopped;
    SVR_INFO("CRtspRealStream::stop finish, state=%d \n", m_status.load());
    return true;
}

int CRtspRealStream::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    ++m_inCallback;
    ++t_inSourceCallback;
    if (isFrame(frame)) {
        m_lastFrameTime = frame.getTime();
        frame.getPacket().setEncodeType(0);
    } else if (m_status.load() != kStopped) {
        m_status = kFailed;
        SVR_WARN("Null frame \n");
    }
    m_subscribers.emit(mediaIndex, frame);
    --t_inSourceCallback;
    --m_inCallback;
    return 0;
}

bool CRtspRealStream::getCurrentTime(Ravud::CTime& time) { return timeOf(m_lastFrameTime.load(), time); }

bool CRtspRealStream::getSpeed(float& speed)
{
    speed = 1.0f;
    return true;
}

bool CRtspRealStream::getLastError(int& error)
{
    if (m_client == nullptr) {
        SVR_ERR("m_rtsp_client is null! \n");
        return false;
    }
    error = m_client->reportedError();
    return true;
}

bool CRtspRealStream::forceIFrame()
{
    if (m_client == nullptr) {
        SVR_ERR("m_rtsp_client is null! \n");
        return false;
    }
    return m_client->forceIFrame();
}

bool CRtspRealStream::setConfig(const Stream::StreamSourceConfig& config)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto text = config.texts.find("TransType");
    if (text != config.texts.end()) {
        m_transport = text->second;
    }
    text = config.texts.find("UserAgent");
    if (text != config.texts.end() && !text->second.empty() && m_client != nullptr) {
        m_client->setUserAgent(text->second.c_str());
    }
    auto flag = config.flags.find("Multicast");
    if (flag != config.flags.end()) {
        m_multicast = flag->second;
    }
    flag = config.flags.find("KXPacket");
    if (flag != config.flags.end()) {
        m_privatePacket = flag->second;
    }
    if (m_multicast && m_transport == "RtpOverRtsp") {
        SVR_ERR("tcp transtype do not support multicast! \n");
        return false;
    }
    if (m_multicast && m_transport == "RtpOverUdp") {
        m_transport = "MultiCast";
    }
    auto number = config.numbers.find("SockRecvBufSize");
    if (number != config.numbers.end()) {
        m_udpRecvBuffer = static_cast<int>(number->second);
        if (m_udpRecvBuffer > 0 && m_udpRecvBuffer < 8192) {
            SVR_WARN("Maybe the m_udp_buf_size(%d) is too low, please confirm !!!\n", m_udpRecvBuffer);
        }
    }
    number = config.numbers.find("TcpSockRecvBufSize");
    if (number != config.numbers.end()) {
        m_tcpRecvBuffer = static_cast<int>(number->second);
        if (m_tcpRecvBuffer > 0 && m_tcpRecvBuffer < 8192) {
            SVR_WARN("Maybe the tcp sock buf(%d) too low, please confirm !\n", m_tcpRecvBuffer);
        }
    }
    number = config.numbers.find("setBufferStrategy");
    if (number != config.numbers.end()) {
        if (m_client == nullptr) {
            SVR_ERR("no rtsp client\n");
            return false;
        }
        const int32_t value = static_cast<int32_t>(number->second);
        m_client->setOption(10, &value);
    }
    number = config.numbers.find("SetClientPacketType");
    if (number != config.numbers.end()) {
        if (m_client == nullptr) {
            SVR_ERR("no rtsp client\n");
            return false;
        }
        const int32_t value = static_cast<int32_t>(number->second);
        m_client->setOption(7, &value);
        SVR_INFO("setconfig packetType %d \n", value);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Recording

CRtspFileStream::CRtspFileStream(const std::string& url, const std::string& user, const std::string& password)
    : m_client(
          CRtspClient::create(&CRtspFileStream::onFrame, this, RtspFrameProc::kindMember, "CRtspFileStream")),
      m_url(url),
      m_user(user),
      m_password(password)
{
}

CRtspFileStream::~CRtspFileStream()
{
    if (m_client != nullptr) {
        m_client->Close();
    }
    if (t_inSourceCallback == 0) {
        waitForCallbacks(m_inCallback);
    }
}

Ravud::CVersion CRtspFileStream::getVersion() const
{
    return Ravud::CVersion("Rtsp.MediaFileStream", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

bool CRtspFileStream::start(const Proc& proc)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_status == kFailed) {
        return false;
    }
    const int count = m_subscribers.attach(proc);
    if (count == 1) {
        if (m_client == nullptr) {
            SVR_ERR("%s:%d rtsp client start: failured!!!\n", __FILE__, __LINE__);
            m_status = kFailed;
            return false;
        }
        m_client->setRecvBuffers(0, m_tcpRecvBuffer);
        if (!m_client->start(m_url.c_str(), m_user.c_str(), m_password.c_str(), "RtpOverRtsp")) {
            SVR_ERR("%s:%d rtsp client start: failured!!!\n", __FILE__, __LINE__);
            m_status = kFailed;
            // A subscriber of a stream that never started receives nothing.
            m_subscribers.detach(proc);
            return false;
        }
    }
    return count > 0;
}

bool CRtspFileStream::stop(const Proc& proc)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const int count = m_subscribers.detach(proc);
    if (count != 0) {
        return count > 0;
    }
    m_status = kReady;
    SVR_INFO("stop_session \n");
    if (m_client != nullptr) {
        m_client->stop_session();
    }
    return true;
}

bool CRtspFileStream::pause()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_client == nullptr || !m_client->pause()) {
        SVR_ERR("%s:%d rtsp client pause: failured!!!\n", __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool CRtspFileStream::play()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_client == nullptr || !m_client->resume()) {
        SVR_ERR("%s:%d rtsp client play: failured!!!\n", __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool CRtspFileStream::setSpeed(float speed)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_client != nullptr && m_client->setSpeed(speed);
}

bool CRtspFileStream::seekByPos(int64_t position, int flag)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (flag != 0 || m_client == nullptr) {
        return false;
    }
    return m_client->seekByPos(position);
}

bool CRtspFileStream::seekByTime(const Ravud::CTime& time)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ClockTime start{};
    start.year = time.year;
    start.month = time.month;
    start.day = time.day;
    start.hour = time.hour;
    start.minute = time.minute;
    start.second = time.second;
    if (m_client == nullptr || !m_client->seekByTime(start)) {
        SVR_ERR("%s:%d rtsp client seekByTime: failured!!!\n", __FILE__, __LINE__);
        return false;
    }
    m_lastFrameTime = static_cast<double>(time.makeTime());
    return true;
}

bool CRtspFileStream::stepFrame()
{
    SVR_ERR("%s:%d rtsp client stepFrame: failured!!!\n", __FILE__, __LINE__);
    return false;
}

bool CRtspFileStream::getCurrentTime(Ravud::CTime& time) { return timeOf(m_lastFrameTime.load(), time); }

bool CRtspFileStream::getSpeed(float& speed)
{
    speed = m_client != nullptr ? m_client->speed() : 1.0f;
    return true;
}

bool CRtspFileStream::getLastError(int& error)
{
    if (m_client == nullptr) {
        return false;
    }
    error = m_client->reportedError();
    return true;
}

bool CRtspFileStream::setConfig(const Stream::StreamSourceConfig& config)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto number = config.numbers.find("TcpSockRecvBufSize");
    if (number != config.numbers.end()) {
        m_tcpRecvBuffer = static_cast<int>(number->second);
        if (m_tcpRecvBuffer > 0 && m_tcpRecvBuffer < 8192) {
            SVR_WARN("Maybe the tcp sock buf(%d) too low for vod !\n", m_tcpRecvBuffer);
        }
    }
    return true;
}

bool CRtspFileStream::seek(float seconds, int flag)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (flag != 0 || m_client == nullptr || !m_client->seek(seconds)) {
        SVR_ERR("%s:%d rtsp client seek: failured!!!\n", __FILE__, __LINE__);
        return false;
    }
    return true;
}

int CRtspFileStream::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    ++m_inCallback;
    ++t_inSourceCallback;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (isFrame(frame)) {
            m_lastFrameTime = frame.getTime();
        } else {
            m_status = kFailed;
        }
    }
    m_subscribers.emit(mediaIndex, frame);
    --t_inSourceCallback;
    --m_inCallback;
    return 0;
}

// ---------------------------------------------------------------------------
// Component client and factories

namespace {

std::atomic<int> g_nextClientId{1};

class CRtspComponentClientFactory : public Component::IClient::IFactory {
public:
    const char* getClassId() const override { return "Rtsp"; }
    Component::IClient* create(const Component::ServerInfo& server) override
    {
        SVR_DEBUG("create client component, si.ip=%s, port=%d\n", server.address != nullptr ? server.address : "",
                  server.port);
        return new (std::nothrow) CRtspComponentClient;
    }
};

CRtspComponentClientFactory& clientFactory()
{
    static CRtspComponentClientFactory* factory = new CRtspComponentClientFactory;
    return *factory;
}

struct RealStreamTag {};

// The device of the calling thread's current client, with a reference.
class DeviceInfo {
public:
    explicit DeviceInfo(const char* who) : m_who(who)
    {
        m_client = clientFactory().instance(Component::getCurrentClient());
        if (m_client == nullptr) {
            SVR_ERR("%s: get rtsp component client failed!!! errer(0x%X)\n", who, Ravud::getLastError());
            return;
        }
        Component::addRefComponent(m_client);
        if (!m_client->getServerInfo(m_server)) {
            SVR_ERR("%s: get server info failed!!! errer(0x%X)\n", who, Ravud::getLastError());
            release();
        }
    }
    ~DeviceInfo() { release(); }
    bool ok() const { return m_client != nullptr; }
    const Component::ServerInfo& server() const { return m_server; }
    std::string user() const { return m_server.userName != nullptr ? m_server.userName : ""; }
    std::string password() const { return m_server.password != nullptr ? m_server.password : ""; }
    bool checkUrl(const std::string& url) const
    {
        if (url.empty()) {
            SVR_ERR("%s: get rtsp url failed!!! errer(0x%X)\n", m_who, Ravud::getLastError());
            return false;
        }
        return true;
    }

private:
    void release()
    {
        if (m_client != nullptr) {
            Component::releaseComponent(m_client);
            m_client = nullptr;
        }
    }
    const char* m_who;
    Component::IClient* m_client = nullptr;
    Component::ServerInfo m_server;
};

class CRtspRealStreamFactory : public Stream::IStreamSource::IFactory {
public:
    const char* getClassId() const override { return "Rtsp.MediaRealStream"; }
    Stream::IStreamSource* create(int channel, int stream, const char* protocol) override
    {
        DeviceInfo device("CRtspRealStreamFactory");
        if (!device.ok()) {
            return nullptr;
        }
        const std::string url = getRtspUrl(device.server(), protocol, channel, stream);
        SVR_INFO("CRtspRealStreamFactory::instance, channe=%d, stream=%d, url is:%s\n", channel, stream,
                 Ravud::redactUrl(url).c_str());
        if (!device.checkUrl(url)) {
            return nullptr;
        }
        const RtspStreamKey key{url, device.user(), device.password()};
        return Component::TSingletonFactory<RealStreamTag, CRtspRealStream, RtspStreamKey>::create(key);
    }
    using Stream::IStreamSource::IFactory::create;
};

class CRtspFileStreamFactory : public Stream::IStreamSource::IFactory {
public:
    const char* getClassId() const override { return "Rtsp.MediaFileStream"; }
    Stream::IStreamSource* create(const Stream::StreamSourceConfig& properties, const char* protocol) override
    {
        DeviceInfo device("CRtspFileStreamFactory");
        if (!device.ok()) {
            return nullptr;
        }
        auto textOf = [&](const char* name) {
            auto found = properties.texts.find(name);
            return found != properties.texts.end() ? found->second : std::string();
        };
        auto channel = properties.numbers.find("Channel");
        const std::string startTime = textOf("StartTime");
        const std::string endTime = textOf("EndTime");
        const std::string streamName = textOf("VideoStream");
        const std::string url =
            getPlaybackRtspUrl(startTime.c_str(), protocol, endTime.c_str(), device.server(),
                               channel != properties.numbers.end() ? static_cast<int>(channel->second) : 0,
                               getStreamIndex(streamName.c_str()));
        if (!device.checkUrl(url)) {
            return nullptr;
        }
        return new (std::nothrow) CRtspFileStream(url, device.user(), device.password());
    }
    Stream::IStreamSource* create(const char* path, const char* protocol) override
    {
        DeviceInfo device("CRtspFileStreamFactory");
        if (!device.ok()) {
            return nullptr;
        }
        const std::string url = getGenericRtspUrl(path, protocol, device.server());
        if (!device.checkUrl(url)) {
            return nullptr;
        }
        return new (std::nothrow) CRtspFileStream(url, device.user(), device.password());
    }
    using Stream::IStreamSource::IFactory::create;
};

// A factory that unregisters itself at process exit.
template <class Factory>
struct Registered {
    Factory* factory;
    const char* iid;
    Registered(Factory* f, const char* i) : factory(f), iid(i) { factory->registerFactory(iid); }
    ~Registered() { factory->unregisterFactory(iid); }
};

}  // namespace

CRtspComponentClient::CRtspComponentClient() : m_id(g_nextClientId.fetch_add(1)) {}

Ravud::CVersion CRtspComponentClient::getVersion() const
{
    return Ravud::CVersion("CRtspComponentClient", 1, 0, 0, "$Rev$", "Sep 13 2017");
}

void initStreamAppRtspStreamSourceComponent()
{
    SVR_INFO("[StreamAppComponent] initStreamAppRtspStreamSourceComponent \n");
    static std::once_flag once;
    std::call_once(once, [] {
        static Registered<CRtspComponentClientFactory> client(&clientFactory(), Component::IClient::iid);
        static CRtspRealStreamFactory realFactory;
        static Registered<CRtspRealStreamFactory> real(&realFactory, Stream::IStreamSource::iid);
        SVR_DEBUG("register %s factory\n", Stream::IStreamSource::iid);
        static CRtspFileStreamFactory fileFactory;
        static Registered<CRtspFileStreamFactory> file(&fileFactory, Stream::IStreamSource::iid);
    });
}

}  // namespace StreamApp
}  // namespace Korvex
