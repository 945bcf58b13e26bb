// The device's standing multicast streams, sent without any RTSP client: one
// channel per group of the "Multicast" configuration, each a media session
// over the server's live source and an independent transport. The TS
// service ("TsMulticast") sends one MPEG transport stream per group (video
// and AAC audio, 7 packets of 188 bytes per datagram); the UDP service
// ("UdpMulticast") sends plain RTP, media i to port + i. Both are offered as
// "IMulticastService" components and fed by the RTSP service loader.
#ifndef RTSPSVR_MULTICASTSVC_MULTICAST_SERVICE_H
#define RTSPSVR_MULTICASTSVC_MULTICAST_SERVICE_H

#include <stdint.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "infra/timer.h"
#include "rtspsvr_config/config_items.h"
#include "rtspsvr_config/multicast_service.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace StreamApp {

// The server's number of a remote channel n: n after the local video inputs
// ("DevVideoIn", else the product definition's "VideoInputChannels"), or n
// itself for the device models listed by setDirectRemoteModels. 0 when the
// device cannot say.
int mapRemoteChannel(int n);
// Models whose remote channels are numbered without the local inputs
// (comma-separated; "VRQA2716-TM9C-K" by default).
void setDirectRemoteModels(const std::string& models);

// The subtype of a stream type: "Main" 0, "Extra1".."Extra3" 1..3, else 4.
int multicastSubtype(const std::string& streamType);

class CTsMulticastService;

// One TS group: a media session whose medias (video, AAC audio) share data
// channel 0 of the transport towards the group.
class CTsMulticastChannel : public StreamSvr::IMediaEventObserver {
public:
    explicit CTsMulticastChannel(CTsMulticastService* service);
    ~CTsMulticastChannel() override;
    CTsMulticastChannel(const CTsMulticastChannel&) = delete;
    CTsMulticastChannel& operator=(const CTsMulticastChannel&) = delete;

    void applyConfig(const MulticastGroupConfig& group);
    void onRemoteChannels(const CRemoteChannelsConfig* item);
    int onSdpEvent(int event, std::intptr_t info) override;
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }

    bool started();
    MulticastGroupConfig element();

private:
    int start();
    void stop();

    std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_transport;
    std::shared_ptr<StreamSvr::CMediaSession> m_session;
    MulticastGroupConfig m_element;
    StreamSvr::CSdpParser m_sdp;
    bool m_started = false;
    std::mutex m_lock;
    CTsMulticastService* m_service;
};

class CTsMulticastService : public IMulticastService {
public:
    CTsMulticastService();
    ~CTsMulticastService() override;
    // The process-wide service (made on the first call; lives until exit).
    static CTsMulticastService* instance();

    void destroy() override {}
    Ravud::CVersion getVersion() const override;
    bool setRemoteChannels(const CRemoteChannelsConfig* item) override;
    // false for an item without TS groups; true otherwise (also when it
    // equals the one held).
    bool setConfig(const CMulticastConfig* item) override;

    // Queues a stopped channel: the release timer replaces it by a fresh one
    // that applies the current group, at least three ticks later. 0, or -1
    // for null.
    int collect(CTsMulticastChannel* channel);

    // For inspection.
    std::shared_ptr<CTsMulticastChannel> channel(int index);
    size_t channelCount();
    size_t queued();
    uint64_t replacements() const { return m_replacements; }

private:
    void onReleaseTimer(unsigned long);

    std::recursive_mutex m_channelsLock;
    std::map<int, std::shared_ptr<CTsMulticastChannel>> m_channels;
    CMulticastConfig m_tsMulticastInfo;
    struct Collected {
        CTsMulticastChannel* channel;
        uint64_t tick;
    };
    std::mutex m_queueLock;
    std::list<Collected> m_queue;
    std::atomic<uint64_t> m_tick{0};
    std::atomic<uint64_t> m_replacements{0};
    Ravud::CTimer m_releaseTimer;
};

// One RTP group: media i of the stream to port + i, each on its own data
// channel of the transport.
class CUdpMulticastChannel : public StreamSvr::IMediaEventObserver {
public:
    CUdpMulticastChannel();
    ~CUdpMulticastChannel() override;
    CUdpMulticastChannel(const CUdpMulticastChannel&) = delete;
    CUdpMulticastChannel& operator=(const CUdpMulticastChannel&) = delete;

    void applyConfig(const MulticastGroupConfig& group);
    void onRemoteChannels(const CRemoteChannelsConfig* item);
    int onSdpEvent(int event, std::intptr_t info) override;
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }

    bool started();

private:
    int start();
    void stop();
    void renew();

    std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_transport;
    std::shared_ptr<StreamSvr::CMediaSession> m_session;
    MulticastGroupConfig m_element;
    StreamSvr::CSdpParser m_sdp;
    bool m_started = false;
    bool m_used = false;
    std::vector<int> m_channels;  // data channels added
    std::mutex m_lock;
};

class CUdpMulticastService : public IMulticastService {
public:
    CUdpMulticastService() = default;
    static CUdpMulticastService* instance();

    void destroy() override {}
    Ravud::CVersion getVersion() const override;
    bool setRemoteChannels(const CRemoteChannelsConfig* item) override;
    // false for an item without UDP groups and for one equal to the held one.
    bool setConfig(const CMulticastConfig* item) override;

    std::shared_ptr<CUdpMulticastChannel> channel(int index);
    size_t channelCount();

private:
    std::mutex m_lock;
    std::map<int, std::shared_ptr<CUdpMulticastChannel>> m_channels;
    CMulticastConfig m_udpMulticastInfo;
};

// Register the factories (once per process; later calls do nothing).
void initStreamAppTsMulticastServiceComponent();
void initStreamAppUdpMulticastServiceComponent();

}  // namespace StreamApp
}  // namespace Korvex

#endif
