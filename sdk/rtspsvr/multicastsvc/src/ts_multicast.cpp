/*
 * Sends each group as one MPEG transport stream and swaps a stopped channel for a new one.
 * applyConfig starts an enabled group; once the source reports its SDP, onSdpEvent configures the
 * video and AAC media, opens the socket and starts streaming. A channel is not restarted in place:
 * stop queues it with collect, and a few runs later onReleaseTimer puts a fresh channel in its map
 * slot and applies the held group. Since collect may run under m_channelsLock, m_queueLock is the
 * inner lock and is never held while m_channelsLock is being taken.
 */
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

bool isAacName(const char* name)
{
    return strcasecmp(name, "MP4A-LATM") == 0 || strcasecmp(name, "MPEG4-GENERIC") == 0;
}

}  // namespace

// ---------------------------------------------------------------- channel

CTsMulticastChannel::CTsMulticastChannel(CTsMulticastService* service) : m_service(service)
{
    // Creates the transport, so it comes before the options. A TS channel calls it only here; a
    // new session comes with a new channel.
    renew();
    if (m_transport) {
        int size = 188;
        m_transport->setOption("PKTSIZE", &size, sizeof(size));
        int header = 0;
        m_transport->setOption("PKTHDR", &header, sizeof(header));
        // Seven packets of 188 bytes make 1316 and fit; an eighth would make 1504.
        int mtu = 1460;
        m_transport->setOption("MTU", &mtu, sizeof(mtu));
    }
}

CTsMulticastChannel::~CTsMulticastChannel()
{
    SVR_INFO("~CTsMulticastChannel\n");
    release();
}

// A running channel only stops here, an idle one starts at once if the group is enabled, and an
// unchanged group does nothing.
void CTsMulticastChannel::applyConfig(const MulticastGroupConfig& group)
{
    bool wasStarted = false;
    if (!replaceElement(group, "ts", &wasStarted)) {
        return;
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

// A result of 0 or more means the source was accepted, not that the group streams: m_started is
// set later, from onSdpEvent. On failure stop queues the channel, so a fresh one tries the held
// group again.
int CTsMulticastChannel::start()
{
    const int result = startLive();
    if (result < 0) {
        stop();
    }
    return result;
}

void CTsMulticastChannel::stop()
{
    stopMedia();
    if (m_transport) {
        // Channel 0 is the only data channel a TS channel adds.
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
        // A change reported before streaming began finds the flag false and leaves the setup
        // alone.
        if (takeStarted()) {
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
    // One copy serves the whole setup, so a group replaced meanwhile cannot mix two addresses or
    // ports.
    const MulticastGroupConfig group = element();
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
        // Of the audio encodings only the two AAC names pass; other audio and other media types
        // are left out of the stream.
        if (type != StreamSvr::SDP_MEDIA_VIDEO && !(type == StreamSvr::SDP_MEDIA_AUDIO && isAacName(name))) {
            continue;
        }
        if (m_sdp.getMediaDirection(i) == StreamSvr::SDP_DIR_SENDONLY) {
            continue;
        }
        // The fallback of -1 makes a media without a track number fail the range test; such a
        // media is skipped and the rest go on.
        const int track = multicastsvc::trackNumberOf(m_sdp.getMediaControl(i), -1);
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
        // Only the first configured media opens the socket; later ones share it.
        if (haveChannel) {
            continue;
        }
        // Every media goes into the one transport stream of data channel 0.
        if (!addGroupChannel(group, 0, group.port + i)) {
            return -1;
        }
        haveChannel = true;
    }
    startStreaming();
    return 0;
}

void CTsMulticastChannel::onRemoteChannels(const CRemoteChannelsConfig* item)
{
    const int entry = multicastsvc::remoteEntryOf(item, element().channel);
    // The negative test comes first, as it also covers a null item. An enabled entry needs no
    // action.
    if (entry < 0 || item->items[entry].enable) {
        return;
    }
    if (takeStarted()) {
        stop();
    }
}

// ---------------------------------------------------------------- service

CTsMulticastService::CTsMulticastService()
    : CMulticastServiceBase({&CMulticastConfig::m_ts_multicast, &CMulticastConfig::m_ts_element_size, "ts"}, true),
      m_releaseTimer("tsMulticastRelease")
{
    m_releaseTimer.Start(Ravud::CTimer::Proc(&CTsMulticastService::onReleaseTimer, this), 10, 1000, 0, 60000);
}

CTsMulticastService::~CTsMulticastService()
{
    // Stopped before the map is cleared, so that no later run puts new channels into it. The
    // channels' destructors call release, not stop, and so queue nothing.
    m_releaseTimer.Stop();
    std::lock_guard<std::recursive_mutex> guard(m_channelsLock);
    m_channels.clear();
}

CTsMulticastService* CTsMulticastService::instance()
{
    // Made on first use and not deleted, so it outlives the static factory that hands it out.
    static CTsMulticastService* service = new CTsMulticastService;
    return service;
}

Ravud::CVersion CTsMulticastService::getVersion() const
{
    return Ravud::CVersion("TsMulticastService", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017");
}

std::shared_ptr<CTsMulticastChannel> CTsMulticastService::makeChannel()
{
    return std::make_shared<CTsMulticastChannel>(this);
}

// Keeps the bare pointer only to compare it with the map's channels; it is not dereferenced. A
// channel stopped twice keeps its first entry and tick.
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
            // Entries are queued in tick order, so a young front ends the run. One stamped at tick
            // 5 stays while runs see 5, 6 and 7 and is replaced by the run that sees 8.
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
            c.second = makeChannel();
            // A slot past the end of the held item has no group, and its new channel stays idle.
            // If the start fails, the new channel is queued with the current tick, so this loop
            // ends instead of retrying at once.
            if (const MulticastGroupConfig* group = heldGroup(c.first)) {
                c.second->applyConfig(*group);
            }
            ++m_replacements;
            break;
        }
        // Destroys the stopped channel unless someone still holds a pointer from channel().
        old.reset();
    }
    ++m_tick;
}

size_t CTsMulticastService::queued()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_queue.size();
}

void initStreamAppTsMulticastServiceComponent()
{
    // Being static, it registers on the first call only and stays registered until the process
    // ends.
    static multicastsvc::CServiceFactory<CTsMulticastService> factory("TsMulticast");
    (void)factory;
    // The channels' transport streams are made by the inner transformats.
    StreamSvr::initStreamSvrParseCreaterComponent();
}

}  // namespace StreamApp
}  // namespace Korvex
