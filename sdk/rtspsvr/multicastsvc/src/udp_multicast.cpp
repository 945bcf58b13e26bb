/*
 * Sends each group as plain RTP, with a data channel and port for every media. In contrast to the
 * TS channel, a UDP channel restarts itself: applyConfig stops the old stream and calls start,
 * which renews session and transport if they were used before. Streaming begins in onSdpEvent,
 * which records the data channels it adds in m_channels so that stop can remove them. That list is
 * shared under m_lock, which is not held during transport calls.
 */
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

CUdpMulticastChannel::CUdpMulticastChannel()
{
    renew();
}

CUdpMulticastChannel::~CUdpMulticastChannel()
{
    release();
}

// The new group is already stored when stop runs; stop works from m_channels and the transport, so
// it still removes the old stream's channels. A disabled group ends there.
void CUdpMulticastChannel::applyConfig(const MulticastGroupConfig& group)
{
    bool wasStarted = false;
    if (!replaceElement(group, "udp", &wasStarted)) {
        return;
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
    // A session that streamed once is not set up a second time: the group
    // gets a fresh session and transport.
    if (m_used) {
        renew();
    }
    // Set before the attempt, so a start that fails also gets a fresh session next time.
    m_used = true;
    return startLive();
}

void CUdpMulticastChannel::stop()
{
    stopMedia();
    std::vector<int> channels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taking the whole list under the lock means each channel is removed once; a second stop
        // finds it empty.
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
    // Tested before the event, so here any event without data returns -1; the TS channel tests it
    // only for the success event.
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
    // A copy, so that all media of this setup use the same address and base port.
    const MulticastGroupConfig group = element();
    for (int i = 0; i < m_sdp.getMediaCount(); ++i) {
        const int type = m_sdp.getMediaType(i);
        // Audio passes whatever its encoding, since each media has its own RTP stream.
        if ((type != StreamSvr::SDP_MEDIA_VIDEO && type != StreamSvr::SDP_MEDIA_AUDIO) ||
            m_sdp.getMediaDirection(i) == StreamSvr::SDP_DIR_SENDONLY) {
            continue;
        }
        StreamSvr::MediaConfigInfo config;
        // Without a track number the media's position in the SDP stands in for it.
        config.mediaIndex = multicastsvc::trackNumberOf(m_sdp.getMediaControl(i), i);
        config.dataDirection = StreamSvr::dataOut;
        config.rtpChannel = i;
        // Plain RTP: the transformat frames each packet for the transport,
        // which sends it as one datagram.
        config.pkttype = 2;
        config.needRtcp = false;
        config.transformatCreateProc = StreamSvr::TransformatCreateProc(&TransformatFactory::createTransformat);
        // A media that cannot be configured ends the whole setup here, where the TS channel would
        // skip it.
        if (config.mediaIndex > 7 || m_session->configMedia(config, nullptr, nullptr) < 0) {
            SVR_ERR(" m_mediaSession configMedia  fail! i:%d\n", i);
            return -1;
        }
        // Data channel and port both follow the SDP position: with port 20000, media 0 goes to
        // 20000 and media 1 to 20001. A skipped media leaves its port unused.
        if (!addGroupChannel(group, i, group.port + i)) {
            return -1;
        }
        // The guard must end with each pass: startStreaming locks m_lock again, and the mutex is
        // not recursive.
        std::lock_guard<std::mutex> guard(m_lock);
        m_channels.push_back(i);
    }
    startStreaming();
    return 0;
}

void CUdpMulticastChannel::onRemoteChannels(const CRemoteChannelsConfig* item)
{
    const MulticastGroupConfig group = element();
    const int entry = multicastsvc::remoteEntryOf(item, group.channel);
    // Also the way out for a null item, which the lines below would dereference.
    if (entry < 0) {
        return;
    }
    if (item->items[entry].enable) {
        // Only logs that nothing changed: a channel a disabled remote
        // channel stopped restarts with a changed group.
        applyConfig(group);
        return;
    }
    // Only a streaming channel is stopped; its group stays stored.
    if (takeStarted()) {
        stop();
    }
}

// ---------------------------------------------------------------- service

CUdpMulticastService::CUdpMulticastService()
    : CMulticastServiceBase({&CMulticastConfig::m_udp_multicast, &CMulticastConfig::m_udp_element_size, "udp"}, false)
{
}

CUdpMulticastService* CUdpMulticastService::instance()
{
    static CUdpMulticastService* service = new CUdpMulticastService;
    return service;
}

Ravud::CVersion CUdpMulticastService::getVersion() const
{
    return Ravud::CVersion("UdpMulticastService", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

std::shared_ptr<CUdpMulticastChannel> CUdpMulticastService::makeChannel()
{
    // Needs no service pointer, as a UDP channel is not queued for replacement.
    return std::make_shared<CUdpMulticastChannel>();
}

void initStreamAppUdpMulticastServiceComponent()
{
    // One registration per process, however often this is called.
    static multicastsvc::CServiceFactory<CUdpMulticastService> factory("UdpMulticast");
    (void)factory;
    StreamSvr::initStreamSvrParseCreaterComponent();
}

}  // namespace StreamApp
}  // namespace Korvex
