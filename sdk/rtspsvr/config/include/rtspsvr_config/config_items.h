// The value records that carry one named configuration to the server's
// objects. They travel as shared pointers of IConfigItems with the
// configuration's name; a receiver recovers the class with dynamic_cast,
// ignores other classes and copies what it keeps.
#ifndef RTSPSVR_CONFIG_CONFIG_ITEMS_H
#define RTSPSVR_CONFIG_CONFIG_ITEMS_H

#include <stdint.h>

#include <memory>
#include <string>

namespace Korvex {
namespace StreamApp {

class IConfigItems {
public:
    virtual ~IConfigItems() = default;
};
typedef std::shared_ptr<IConfigItems> ConfigItemsPtr;

// "RTSP"
struct CRtspConfig : IConfigItems {
    bool enable = false;
    int32_t port = 0;
    int32_t rtpStartPort = 0;
    int32_t rtpEndPort = 0;
    int32_t maxConnections = 0;
};

// "Qos"
struct CQosConfig : IConfigItems {
    int32_t liveVideo = 0;
};

// "NTP"
struct CNtpConfig : IConfigItems {
    int32_t timeZone = 0;
};

// One stream of one channel sent to one group.
struct MulticastGroupConfig {
    bool enable = false;
    int32_t channel = 0;
    std::string streamType;
    std::string localAddrType;
    std::string localAddr;
    std::string multicastAddr;
    int32_t port = 0;
    int32_t ttl = 0;

    bool operator==(const MulticastGroupConfig& o) const;
    bool operator!=(const MulticastGroupConfig& o) const { return !(*this == o); }
};

// "Multicast", "MultiRTPAV" and "MultiRTPKX". The RTP audio array always has
// as many entries as the RTP array (entry i is the audio of stream i). An
// array whose count is 0 is null.
struct CMulticastConfig : IConfigItems {
    MulticastGroupConfig* m_rtp_multicast = nullptr;
    MulticastGroupConfig* m_ts_multicast = nullptr;
    MulticastGroupConfig* m_udp_multicast = nullptr;
    MulticastGroupConfig* m_rtp_multicast_audio = nullptr;
    MulticastGroupConfig* m_kx_multicast = nullptr;
    int32_t m_rtp_element_size = 0;
    int32_t m_ts_element_size = 0;
    int32_t m_udp_element_size = 0;
    int32_t m_rtp_audio_element_size = 0;
    int32_t m_kx_element_size = 0;

    CMulticastConfig() = default;
    CMulticastConfig(const CMulticastConfig& o);
    CMulticastConfig& operator=(const CMulticastConfig& o);
    ~CMulticastConfig() override;
    // Logs the first difference (array and index) as an error.
    bool operator==(const CMulticastConfig& o) const;
    bool operator!=(const CMulticastConfig& o) const { return !(*this == o); }

    // Replaces the RTP and RTP audio arrays by n empty groups (null for 0).
    void resizeRtp(int32_t n);
    void resizeTs(int32_t n);
    void resizeUdp(int32_t n);
    void resizeKx(int32_t n);

private:
    void clear();
};

struct RemoteChannelItem {
    bool enable = false;
    std::string device;
    int32_t channel = 0;
    bool operator==(const RemoteChannelItem& o) const
    {
        return enable == o.enable && device == o.device && channel == o.channel;
    }
};

// "RemoteChannel": item i describes remote channel i.
struct CRemoteChannelsConfig : IConfigItems {
    RemoteChannelItem* items = nullptr;
    int32_t count = 0;

    CRemoteChannelsConfig() = default;
    explicit CRemoteChannelsConfig(int32_t n);
    CRemoteChannelsConfig(const CRemoteChannelsConfig& o);
    // Keeps its own array when o is equal.
    CRemoteChannelsConfig& operator=(const CRemoteChannelsConfig& o);
    ~CRemoteChannelsConfig() override;
    bool operator==(const CRemoteChannelsConfig& o) const;
};

struct RemoteDeviceItem {
    std::string id;
    std::string userName;
    std::string password;
    std::string address;
    int32_t port = 0;
    std::string protocolType;
    std::string serviceType;  // "AUTO", "TCP" or "UDP"
    std::string mainStreamUrl;
    std::string extraStreamUrl;
};

// "RemoteDevice"
struct CRemoteDevicesConfig : IConfigItems {
    RemoteDeviceItem* items = nullptr;
    int32_t count = 0;

    CRemoteDevicesConfig() = default;
    explicit CRemoteDevicesConfig(int32_t n);
    CRemoteDevicesConfig(const CRemoteDevicesConfig& o);
    CRemoteDevicesConfig& operator=(const CRemoteDevicesConfig& o);
    ~CRemoteDevicesConfig() override;
};

// "Encode", one item per video channel. Slots: 0 main, 1..extraStreamCount
// the extra streams, the next the snapshot, 5 the talk stream (with four
// extra streams the snapshot and talk share slot 5; talk is written last).
struct CEncodeConfig : IConfigItems {
    enum { kSlots = 7, kTalkSlot = 5, kMaxAudioChannels = 5, kMaxExtraStreams = 5 };
    struct StreamEnable {
        bool audioEnable = false;
        bool videoEnable = false;
    };
    struct AudioChannels {
        int32_t count = -1;
        int32_t channels[kMaxAudioChannels] = {-1, -1, -1, -1, -1};
    };
    int32_t channel = 0;
    int32_t extraStreamCount = 0;
    bool svc = false;
    StreamEnable streamEnable[kSlots];
    AudioChannels audioChannels[kSlots];
};

// "NetAutoAdaptEncode": per channel [0] main stream, [1..3] extra streams.
struct CNetAutoAdaptorConfig : IConfigItems {
    struct Entry {
        bool adapt[4] = {false, false, false, false};
    };
    int32_t count = 0;
    Entry* entries = nullptr;

    CNetAutoAdaptorConfig() = default;
    explicit CNetAutoAdaptorConfig(int32_t n);
    CNetAutoAdaptorConfig(const CNetAutoAdaptorConfig& o);
    CNetAutoAdaptorConfig& operator=(const CNetAutoAdaptorConfig& o);
    ~CNetAutoAdaptorConfig() override;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
