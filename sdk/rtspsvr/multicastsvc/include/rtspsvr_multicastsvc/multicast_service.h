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

#include <atomic>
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

// What a group's channel holds whatever it sends: a media session over the
// server's live source and a send-only transport towards the group.
class CMulticastChannelBase : public StreamSvr::IMediaEventObserver {
public:
    ~CMulticastChannelBase() override;
    CMulticastChannelBase(const CMulticastChannelBase&) = delete;
    CMulticastChannelBase& operator=(const CMulticastChannelBase&) = delete;

    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }

    bool started();
    MulticastGroupConfig element();

protected:
    CMulticastChannelBase() = default;

    // A fresh session and transport (the old session goes first).
    void renew();
    // Stops every media of the session.
    void stopMedia();
    // Stops streaming and lets the session, then the transport, go. A
    // derived destructor calls it, so that no callback reaches a half
    // destroyed channel.
    void release();
    // Whether it was started; from now on it is not.
    bool takeStarted();
    // false when group is the one applied (logged with kind); else it is
    // applied from now on and wasStarted tells whether the channel was
    // streaming (it is not any more).
    bool replaceElement(const MulticastGroupConfig& group, const char* kind, bool* wasStarted);
    // Sets the session's transport and the live data source of the group
    // applied; the data source's result.
    int startLive();
    // Opens the group's socket on port and makes it the transport's data
    // channel with the group's TTL and the server's send buffer; false when
    // that fails (logged).
    bool addGroupChannel(const MulticastGroupConfig& element, int channel, int port);
    // Plays every media and starts streaming; started from now on.
    void startStreaming();

    std::shared_ptr<StreamSvr::CTransportChannelIndepent> m_transport;
    std::shared_ptr<StreamSvr::CMediaSession> m_session;
    MulticastGroupConfig m_element;
    StreamSvr::CSdpParser m_sdp;
    bool m_started = false;
    std::mutex m_lock;
};

// A service of group channels: channel i follows group i of the
// configuration's list for the channel's kind.
template <class Channel>
class CMulticastServiceBase : public IMulticastService {
public:
    bool setRemoteChannels(const CRemoteChannelsConfig* item) override;
    // false for an item without groups of the kind; for one equal to the
    // held one, what the service was built to answer.
    bool setConfig(const CMulticastConfig* item) override;

    // For inspection.
    std::shared_ptr<Channel> channel(int index);
    size_t channelCount();

protected:
    // The configuration's list of groups for the channel kind.
    struct GroupList {
        MulticastGroupConfig* CMulticastConfig::*groups;
        int32_t CMulticastConfig::*size;
        const char* name;  // for the log
    };
    CMulticastServiceBase(GroupList list, bool sameIsApplied) : m_list(list), m_sameIsApplied(sameIsApplied) {}
    ~CMulticastServiceBase() override = default;

    virtual std::shared_ptr<Channel> makeChannel() = 0;
    // Group i of the held configuration, or null.
    const MulticastGroupConfig* heldGroup(int i) const;

    // Recursive: a channel's replacement is made while the channels are held.
    std::recursive_mutex m_channelsLock;
    std::map<int, std::shared_ptr<Channel>> m_channels;
    CMulticastConfig m_held;

private:
    const GroupList m_list;
    const bool m_sameIsApplied;
};

class CTsMulticastService;

// One TS group: a media session whose medias (video, AAC audio) share data
// channel 0 of the transport towards the group.
class CTsMulticastChannel : public CMulticastChannelBase {
public:
    explicit CTsMulticastChannel(CTsMulticastService* service);
    ~CTsMulticastChannel() override;

    void applyConfig(const MulticastGroupConfig& group);
    void onRemoteChannels(const CRemoteChannelsConfig* item);
    int onSdpEvent(int event, std::intptr_t info) override;

private:
    int start();
    void stop();

    CTsMulticastService* m_service;
};

class CTsMulticastService : public CMulticastServiceBase<CTsMulticastChannel> {
public:
    // true also for an item equal to the one held.
    CTsMulticastService();
    ~CTsMulticastService() override;
    // The process-wide service (made on the first call; lives until exit).
    static CTsMulticastService* instance();

    void destroy() override {}
    Ravud::CVersion getVersion() const override;

    // Queues a stopped channel: the release timer replaces it by a fresh one
    // that applies the current group, at least three ticks later. 0, or -1
    // for null.
    int collect(CTsMulticastChannel* channel);

    // For inspection.
    size_t queued();
    uint64_t replacements() const { return m_replacements; }

private:
    std::shared_ptr<CTsMulticastChannel> makeChannel() override;
    void onReleaseTimer(unsigned long);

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
class CUdpMulticastChannel : public CMulticastChannelBase {
public:
    CUdpMulticastChannel();
    ~CUdpMulticastChannel() override;

    void applyConfig(const MulticastGroupConfig& group);
    void onRemoteChannels(const CRemoteChannelsConfig* item);
    int onSdpEvent(int event, std::intptr_t info) override;

private:
    int start();
    void stop();

    bool m_used = false;
    std::vector<int> m_channels;  // data channels added
};

class CUdpMulticastService : public CMulticastServiceBase<CUdpMulticastChannel> {
public:
    // false for an item equal to the one held.
    CUdpMulticastService();
    static CUdpMulticastService* instance();

    void destroy() override {}
    Ravud::CVersion getVersion() const override;

private:
    std::shared_ptr<CUdpMulticastChannel> makeChannel() override;
};

extern template class CMulticastServiceBase<CTsMulticastChannel>;
extern template class CMulticastServiceBase<CUdpMulticastChannel>;

// Register the factories (once per process; later calls do nothing).
void initStreamAppTsMulticastServiceComponent();
void initStreamAppUdpMulticastServiceComponent();

}  // namespace StreamApp
}  // namespace Korvex

#endif
