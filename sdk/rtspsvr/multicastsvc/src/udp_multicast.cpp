#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_multicastsvc/multicast_service.h"
#include "rtspsvr_multicastsvc_private.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_transformat/kxtransformat.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_transformat/streamparsecreater.h"

namespace Korvex {
namespace StreamApp {

namespace {

// The number after "trackID=" in a media's control; fallback when there is
// none.
int udpTrackOf(const char* control, int fallback)
{
    const char* at = control != nullptr ? strstr(control, "trackID=") : nullptr;
    if (at == nullptr) {
        return fallback;
    }
    at += strlen("trackID=");
    if (*at < '0' || *at > '9') {
        return fallback;
    }
    int n = 0;
    while (*at >= '0' && *at <= '9' && n < 1000) {
        n = n * 10 + (*at++ - '0');
    }
    return n;
}

}  // namespace

CUdpMulticastChannel::CUdpMulticastChannel()
{
    renew();
}

void CUdpMulticastChannel::renew()
{
    m_session.reset();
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
    m_used = false;
}

CUdpMulticastChannel::~CUdpMulticastChannel()
{
    if (m_session) {
        const int all = -1;
        m_session->stopMedia(&all);
    }
    m_session.reset();
    m_transport.reset();
}

bool CUdpMulticastChannel::started()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_started;
}

void CUdpMulticastChannel::applyConfig(const MulticastGroupConfig& group)
{
    bool wasStarted = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (group == m_element) {
            SVR_INFO("udp multicast config is not change .\n");
            return;
        }
        m_element = group;
        wasStarted = m_started;
        m_started = false;
    }
    if (wasStarted) {
        stop();
    }
    if (group.enable) {
        start();
    }
}

int CUdpMulticastChannel::start()
{
    MulticastGroupConfig element;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        element = m_element;
    }
    // A session that streamed once is not set up a second time: the group
    // gets a fresh session and transport.
    if (m_used) {
        renew();
    }
    m_used = true;
    return multicastsvc::startLiveSession(m_session.get(), m_transport.get(), element);
}

void CUdpMulticastChannel::stop()
{
    if (m_session) {
        const int all = -1;
        m_session->stopMedia(&all);
    }
    std::vector<int> channels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        channels.swap(m_channels);
    }
    if (m_transport) {
        for (int channel : channels) {
            m_transport->removeDataChannel(channel);
        }
    }
}

int CUdpMulticastChannel::onSdpEvent(int event, std::intptr_t info)
{
    const SdpInfo* sdp = reinterpret_cast<const SdpInfo*>(info);
    if (sdp == nullptr) {
        SVR_ERR(" data is NULL!\n");
        return -1;
    }
    if (event != StreamSvr::streamEventInitSdpSuccess) {
        return 0;
    }
    SVR_ERR(" streamEventInitSdpSuccess !!!\n");
    if (m_sdp.attach(sdp->text.c_str()) != 0) {
        SVR_ERR("sdpparser attach  fail! sdp:%s\n", sdp->text.c_str());
        return -1;
    }
    if (!m_session || !m_transport) {
        return -1;
    }
    MulticastGroupConfig element;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        element = m_element;
    }
    for (int i = 0; i < m_sdp.getMediaCount(); ++i) {
        const int type = m_sdp.getMediaType(i);
        if ((type != StreamSvr::SDP_MEDIA_VIDEO && type != StreamSvr::SDP_MEDIA_AUDIO) ||
            m_sdp.getMediaDirection(i) == StreamSvr::SDP_DIR_SENDONLY) {
            continue;
        }
        StreamSvr::MediaConfigInfo config;
        config.mediaIndex = udpTrackOf(m_sdp.getMediaControl(i), i);
        config.dataDirection = StreamSvr::dataOut;
        config.rtpChannel = i;
        // Plain RTP: the transformat frames each packet for the transport,
        // which sends it as one datagram.
        config.pkttype = 2;
        config.needRtcp = false;
        config.transformatCreateProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
        if (config.mediaIndex > 7 || m_session->configMedia(config, nullptr, nullptr) < 0) {
            SVR_ERR(" m_mediaSession configMedia  fail! i:%d\n", i);
            return -1;
        }
        const int port = element.port + i;
        const int fd = multicastsvc::openGroupSocket(element, port);
        if (fd < 0) {
            return -1;
        }
        if (m_transport->addDataChannel(fd, i, element.multicastAddr.c_str(), port, true) != 0) {
            SVR_ERR("m_transportChannel->addDataChannel error! fd:%d, chn:%d, mult ip:%s, port:%d\n", fd, i,
                    element.multicastAddr.c_str(), port);
            return -1;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_channels.push_back(i);
        }
        m_transport->setChannelOption(i, 4, element.ttl);
        const int sndbuf = multicastsvc::sendBufferLength();
        if (sndbuf > 0) {
            m_transport->setChannelOption(i, 0, sndbuf);
        }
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

void CUdpMulticastChannel::onRemoteChannels(const CRemoteChannelsConfig* item)
{
    MulticastGroupConfig element;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        element = m_element;
    }
    const int entry = multicastsvc::remoteEntryOf(item, element.channel);
    if (entry < 0) {
        return;
    }
    if (item->items[entry].enable) {
        // Only logs that nothing changed: a channel a disabled remote
        // channel stopped restarts with a changed group.
        applyConfig(element);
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

CUdpMulticastService* CUdpMulticastService::instance()
{
    static CUdpMulticastService* service = new CUdpMulticastService;
    return service;
}

Ravud::CVersion CUdpMulticastService::getVersion() const
{
    return Ravud::CVersion("UdpMulticastService", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

bool CUdpMulticastService::setConfig(const CMulticastConfig* item)
{
    if (item == nullptr || item->m_udp_element_size <= 0 || item->m_udp_multicast == nullptr) {
        SVR_ERR("multCfg.m_udp_element_size is 0!\n");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (*item == m_udpMulticastInfo) {
        SVR_WARN("m_udpMulticastInfo is same as multCfg! no changed!\n");
        return false;
    }
    m_udpMulticastInfo = *item;
    for (int i = 0; i < item->m_udp_element_size; ++i) {
        std::shared_ptr<CUdpMulticastChannel>& c = m_channels[i];
        if (!c) {
            c = std::make_shared<CUdpMulticastChannel>();
        }
        c->applyConfig(item->m_udp_multicast[i]);
    }
    return true;
}

bool CUdpMulticastService::setRemoteChannels(const CRemoteChannelsConfig* item)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& c : m_channels) {
        c.second->onRemoteChannels(item);
    }
    return true;
}

std::shared_ptr<CUdpMulticastChannel> CUdpMulticastService::channel(int index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_channels.find(index);
    return it != m_channels.end() ? it->second : nullptr;
}

size_t CUdpMulticastService::channelCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_channels.size();
}

namespace {

class CUdpMulticastServiceFactory : public IMulticastService::IFactory {
public:
    CUdpMulticastServiceFactory() { registerFactory(IMulticastService::iid); }
    ~CUdpMulticastServiceFactory() override { unregisterFactory(IMulticastService::iid); }
    const char* getClassId() const override { return "UdpMulticast"; }
    IMulticastService* create() override
    {
        IMulticastService* s = CUdpMulticastService::instance();
        s->addRef();
        return s;
    }
};

}  // namespace

void initStreamAppUdpMulticastServiceComponent()
{
    static CUdpMulticastServiceFactory factory;
    (void)factory;
    StreamSvr::initStreamSvrParseCreaterComponent();
}

}  // namespace StreamApp
}  // namespace Korvex
