#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "rtspsvr_multicastsvc/multicast_service.h"
#include "rtspsvr_multicastsvc_private.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_transformat/kxtransformat.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/streamparsecreater.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The number after "trackID=" in a media's control; -1 when there is none.
int trackNumberOf(const char* control)
{
    const char* at = control != nullptr ? strstr(control, "trackID=") : nullptr;
    if (at == nullptr) {
        return -1;
    }
    at += strlen("trackID=");
    if (*at < '0' || *at > '9') {
        return -1;
    }
    long n = 0;
    while (*at >= '0' && *at <= '9' && n < 1000) {
        n = n * 10 + (*at++ - '0');
    }
    return static_cast<int>(n);
}

bool isAacName(const char* name)
{
    return strcasecmp(name, "MP4A-LATM") == 0 || strcasecmp(name, "MPEG4-GENERIC") == 0;
}

}  // namespace

// ---------------------------------------------------------------- channel

CTsMulticastChannel::CTsMulticastChannel(CTsMulticastService* service) : m_service(service)
{
    m_transport.reset(StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly),
                      [](StreamSvr::CTransportChannelIndepent* t) {
                          if (t != nullptr) t->destroy();
                      });
    m_session.reset(StreamSvr::CMediaSession::create(this), [](StreamSvr::CMediaSession* s) {
        if (s != nullptr) StreamSvr::CMediaSession::destroy(s);
    });
    if (!m_session) {
        SVR_ERR("media session create failed! \n");
    }
    if (m_transport) {
        int size = 188;
        m_transport->setOption("PKTSIZE", &size, sizeof(size));
        int header = 0;
        m_transport->setOption("PKTHDR", &header, sizeof(header));
        int mtu = 1460;
        m_transport->setOption("MTU", &mtu, sizeof(mtu));
    }
}

CTsMulticastChannel::~CTsMulticastChannel()
{
    SVR_INFO("~CTsMulticastChannel\n");
    // A channel released while it streams (its service ends) stops first,
    // so that its data source is let go.
    if (m_session) {
        const int all = -1;
        m_session->stopMedia(&all);
    }
    // The session sends through the transport: it goes first.
    m_session.reset();
    m_transport.reset();
}

bool CTsMulticastChannel::started()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

MulticastGroupConfig CTsMulticastChannel::element()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_element;
}

void CTsMulticastChannel::applyConfig(const MulticastGroupConfig& group)
{
    bool wasStarted = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (group == m_element) {
            SVR_INFO("ts multicast config is not change .\n");
            return;
        }
        m_element = group;
        wasStarted = m_started;
        m_started = false;
    }
    if (wasStarted) {
        // The release timer's fresh channel applies the new group.
        stop();
        return;
    }
    if (group.enable) {
        start();
    }
}

int CTsMulticastChannel::start()
{
    MulticastGroupConfig element;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        element = m_element;
    }
    const int result = multicastsvc::startLiveSession(m_session.get(), m_transport.get(), element);
    if (result < 0) {
        stop();
    }
    return result;
}

void CTsMulticastChannel::stop()
{
    if (m_session) {
        const int all = -1;
        m_session->stopMedia(&all);
    }
    if (m_transport) {
        m_transport->removeDataChannel(0);
    }
    if (m_service != nullptr) {
        m_service->collect(this);
    }
}

int CTsMulticastChannel::onSdpEvent(int event, std::intptr_t info)
{
    if (event == StreamSvr::streamEventInitSdpChange || event == StreamSvr::streamEventInitSdpChanging) {
        SVR_WARN(" %s!!!\n", event == StreamSvr::streamEventInitSdpChange ? "streamEventInitSdpChange"
                                                                           : "streamEventInitSdpChanging");
        bool wasStarted = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            wasStarted = m_started;
            m_started = false;
        }
        if (wasStarted) {
            stop();
        }
        return 0;
    }
    if (event != StreamSvr::streamEventInitSdpSuccess) {
        return 0;
    }
    const SdpInfo* sdp = reinterpret_cast<const SdpInfo*>(info);
    if (sdp == nullptr) {
        SVR_ERR(" data is NULL!\n");
        return -1;
    }
    SVR_INFO(" streamEventInitSdpSuccess !!!\n");
    SVR_DEBUG("ts multicast sdp:\n%s\n", sdp->text.c_str());
    MulticastGroupConfig element;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        element = m_element;
    }
    if (m_sdp.attach(sdp->text.c_str()) != 0) {
        SVR_ERR("sdpparser attach  fail! sdp:%s\n", sdp->text.c_str());
        return -1;
    }
    if (!m_session || !m_transport) {
        return -1;
    }
    bool haveChannel = false;
    for (int i = 0; i < m_sdp.getMediaCount(); ++i) {
        const int type = m_sdp.getMediaType(i);
        char name[32] = {0};
        m_sdp.getEncodeName(i, name, sizeof(name));
        if (type != StreamSvr::SDP_MEDIA_VIDEO && !(type == StreamSvr::SDP_MEDIA_AUDIO && isAacName(name))) {
            continue;
        }
        if (m_sdp.getMediaDirection(i) == StreamSvr::SDP_DIR_SENDONLY) {
            continue;
        }
        const int track = trackNumberOf(m_sdp.getMediaControl(i));
        if (track < 0 || track > 7) {
            SVR_ERR("index: %d trackID not find, sdp: %s \n", i, sdp->text.c_str());
            continue;
        }
        StreamSvr::MediaConfigInfo config;
        config.mediaIndex = track;
        config.dataDirection = StreamSvr::dataOut;
        config.rtpChannel = 0;
        config.pkttype = 7;
        config.packetSize = 188;
        config.transformatCreateProc =
            StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
        if (m_session->configMedia(config, nullptr, nullptr) < 0) {
            SVR_ERR(" m_mediaSession configMedia  fail! i:%d\n", i);
            continue;
        }
        if (haveChannel) {
            continue;
        }
        // Every media goes into the one transport stream of data channel 0.
        const int port = element.port + i;
        const int fd = multicastsvc::openGroupSocket(element, port);
        if (fd < 0) {
            return -1;
        }
        if (m_transport->addDataChannel(fd, 0, element.multicastAddr.c_str(), port, true) != 0) {
            SVR_ERR("m_transportChannel->addDataChannel error! fd:%d, chn:%d, mult ip:%s, port:%d\n", fd, 0,
                    element.multicastAddr.c_str(), port);
            return -1;
        }
        haveChannel = true;
        const int sndbuf = multicastsvc::sendBufferLength();
        if (sndbuf > 0) {
            m_transport->setChannelOption(0, 0, sndbuf);
        }
        m_transport->setChannelOption(0, 4, element.ttl);
    }
    StreamSvr::MediaPlayRequest request;
    request.mediaIndex = -1;
    StreamSvr::MediaPlayInfo response;
    m_session->playMedia(request, &response);
    m_session->startStreaming(StreamSvr::SessionFrameProc());
    std::lock_guard<std::mutex> guard(m_lock);
    m_started = true;
    return 0;
}

void CTsMulticastChannel::onRemoteChannels(const CRemoteChannelsConfig* item)
{
    int channel = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        channel = m_element.channel;
    }
    const int entry = multicastsvc::remoteEntryOf(item, channel);
    if (entry < 0 || item->items[entry].enable) {
        return;
    }
    bool wasStarted = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        wasStarted = m_started;
        m_started = false;
    }
    if (wasStarted) {
        stop();
    }
}

// ---------------------------------------------------------------- service

CTsMulticastService::CTsMulticastService() : m_releaseTimer("tsMulticastRelease")
{
    m_releaseTimer.Start(Ravud::CTimer::Proc(&CTsMulticastService::onReleaseTimer, this), 10, 1000, 0, 60000);
}

CTsMulticastService::~CTsMulticastService()
{
    m_releaseTimer.Stop();
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    m_channels.clear();
}

CTsMulticastService* CTsMulticastService::instance()
{
    static CTsMulticastService* service = new CTsMulticastService;
    return service;
}

Ravud::CVersion CTsMulticastService::getVersion() const
{
    return Ravud::CVersion("TsMulticastService", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

bool CTsMulticastService::setConfig(const CMulticastConfig* item)
{
    if (item == nullptr || item->m_ts_element_size <= 0 || item->m_ts_multicast == nullptr) {
        SVR_ERR("multCfg.m_ts_element_size is 0!\n");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    if (*item == m_tsMulticastInfo) {
        SVR_WARN("m_tsMulticastInfo is same as multCfg! no changed!\n");
        return true;
    }
    m_tsMulticastInfo = *item;
    for (int i = 0; i < item->m_ts_element_size; ++i) {
        std::shared_ptr<CTsMulticastChannel>& c = m_channels[i];
        if (!c) {
            c = std::make_shared<CTsMulticastChannel>(this);
        }
        c->applyConfig(item->m_ts_multicast[i]);
    }
    return true;
}

bool CTsMulticastService::setRemoteChannels(const CRemoteChannelsConfig* item)
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    for (auto& c : m_channels) {
        c.second->onRemoteChannels(item);
    }
    return true;
}

int CTsMulticastService::collect(CTsMulticastChannel* channel)
{
    if (channel == nullptr) {
        SVR_ERR("collect session[%p] to queue\n", static_cast<void*>(channel));
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    for (const Collected& c : m_queue) {
        if (c.channel == channel) {
            return 0;  // already waiting for its replacement
        }
    }
    m_queue.push_back(Collected{channel, m_tick.load()});
    SVR_INFO("CTsMulticastService::collect, session=%p\n", static_cast<void*>(channel));
    return 0;
}

void CTsMulticastService::onReleaseTimer(unsigned long)
{
    for (;;) {
        Collected entry{nullptr, 0};
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_queue.empty() || m_tick.load() - m_queue.front().tick < 3) {
                break;
            }
            entry = m_queue.front();
            m_queue.pop_front();
        }
        std::shared_ptr<CTsMulticastChannel> old;
        std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
        for (auto& c : m_channels) {
            if (c.second.get() != entry.channel) {
                continue;
            }
            old = std::move(c.second);
            c.second = std::make_shared<CTsMulticastChannel>(this);
            if (c.first < m_tsMulticastInfo.m_ts_element_size) {
                c.second->applyConfig(m_tsMulticastInfo.m_ts_multicast[c.first]);
            }
            ++m_replacements;
            break;
        }
        old.reset();
    }
    ++m_tick;
}

std::shared_ptr<CTsMulticastChannel> CTsMulticastService::channel(int index)
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    auto it = m_channels.find(index);
    return it != m_channels.end() ? it->second : nullptr;
}

size_t CTsMulticastService::channelCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    return m_channels.size();
}

size_t CTsMulticastService::queued()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_queue.size();
}

namespace {

class CTsMulticastServiceFactory : public IMulticastService::IFactory {
public:
    CTsMulticastServiceFactory() { registerFactory(IMulticastService::iid); }
    ~CTsMulticastServiceFactory() override { unregisterFactory(IMulticastService::iid); }
    const char* getClassId() const override { return "TsMulticast"; }
    IMulticastService* create() override
    {
        IMulticastService* s = CTsMulticastService::instance();
        s->addRef();
        return s;
    }
};

}  // namespace

void initStreamAppTsMulticastServiceComponent()
{
    static CTsMulticastServiceFactory factory;
    (void)factory;
    // The channels' transport streams are made by the inner transformats.
    StreamSvr::initStreamSvrParseCreaterComponent();
}

}  // namespace StreamApp
}  // namespace Korvex
