// The quick multicast sender: RTP of one live stream of the device to a list
// of destinations (multicast groups or unicast hosts) that the embedding
// application adds, changes and removes at run time, without RTSP. Each
// destination and media is a connection with its own UDP socket and its own
// UDP stream sender, set up from a one-media SDP made from the stream's
// "Encode" configuration. Offered as "StreamApp.UdpMediaSender" (class
// "Local") once initStreamAppQuickMulticastComponent ran.
#ifndef RTSPSVR_QUICKMULTICAST_QUICK_MULTICAST_H
#define RTSPSVR_QUICKMULTICAST_QUICK_MULTICAST_H

#include <stdint.h>

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/component.h"
#include "memory/packet.h"
#include "streamapp_rtspsource/stream_source.h"

namespace Korvex {
namespace VarEdovuradi {
class CSockDgram;
}
namespace StreamApp {

class CUdpStreamSender;
class CStreamSource;

// Media type codes of the sender's operations.
enum { kQuickMediaAudio = 0, kQuickMediaVideo = 1, kQuickMediaBoth = 2 };

// One destination as the caller passes it (76 bytes; copied).
struct UdpAddrInfo {
    char ip[64];         // NUL-terminated address text
    uint32_t port;
    uint8_t ttl;         // for multicast destinations
    uint8_t reserved[3];
    int32_t mediaType;   // 0, 1 or 2
};
static_assert(sizeof(UdpAddrInfo) == 76, "UdpAddrInfo is 76 bytes");

class IUdpMediaSender : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamApp.UdpMediaSender";
    class IFactory : public Component::IFactoryUnknown {
    public:
        // The sender of (channel from 0, stream: 0 main, n extra n, two
        // more ints that only tell instances apart).
        virtual IUdpMediaSender* create(int channel, int stream, int a, int b) = 0;
    };

    // Each default sets the last error 0x10030010 and answers false (0).
    virtual bool start(int type);
    virtual bool stop(int type);
    virtual int addAddress(const UdpAddrInfo* list, int count, int ignored);
    virtual int removeAddress(const UdpAddrInfo* list, int count, int ignored);
    virtual int modifyAddress(const UdpAddrInfo* newInfo, const UdpAddrInfo* oldInfo);
    virtual int clean(int type);
    virtual int getState();
};

class CQuickMulticast : public IUdpMediaSender {
public:
    // What a test may see of one connection.
    struct ConnView {
        std::string ip;
        int port = 0;
        int mediaType = 0;
        int trackId = -1;
        int fd = -1;          // -1 while no local port is bound
        const void* sender = nullptr;
    };

    CQuickMulticast(int channel, int stream, int a, int b);
    ~CQuickMulticast() override;

    // Lives as long as its factory: destroy does nothing.
    void destroy() override {}
    Ravud::CVersion getVersion() const override;

    // type: 0 audio, 1 video, 2 both. true always.
    bool start(int type) override;
    bool stop(int type) override;
    // 1, or -1 for a null list or a count below 1.
    int addAddress(const UdpAddrInfo* list, int count, int ignored) override;
    int removeAddress(const UdpAddrInfo* list, int count, int ignored) override;
    // 1 changed, 0 old not found, -1 nothing to change.
    int modifyAddress(const UdpAddrInfo* newInfo, const UdpAddrInfo* oldInfo) override;
    int clean(int type) override;
    // 3 audio and video, 2 audio, 1 video, -1 none.
    int getState() override;

    std::vector<ConnView> connections();
    // The SDP a connection of the media type gets.
    std::string sdpOf(int mediaType);

    // Local ports tried for each connection's socket, first to last.
    static void setLocalPortRange(int first, int last);
    // Verbose lines on or off (the "QuickMulticastDebug" switch).
    static void setVerbose(bool on);

private:
    struct Conn;

    bool getAvInfo();
    bool readFormat(const Json::Value& encode);
    void buildSdpParts();
    bool onEncodeConfig(const Json::Value& encode, int& result);
    int onFrameProc(int mediaIndex, StreamSvr::CMediaFrame& media);
    void onLocalStream(const Memory::CPacket& frame);
    void prevSendLocked();
    bool guessLocalPort(Conn& conn);
    void addLocked(const UdpAddrInfo* list, int count);
    void cleanOneConn(size_t index, const char* why);
    int removeAllOf(const char* ip, uint32_t port);

    int m_key[4];
    std::mutex m_streamLock;  // subscribing and unsubscribing
    std::atomic<bool> m_audio_enable{false};
    std::atomic<bool> m_video_enable{false};
    Component::TComPtr<Stream::IStreamSource> m_local_stream;
    bool m_observing = false;

    std::mutex m_avLock;  // the encoding facts and the SDP parts
    int m_audioEncodeType = 0;
    int m_audioSampleRate = 0;
    int m_videoKind = 0;
    int m_frameRate = 0;
    std::string m_sdpHead = "v=0\r\n";
    std::string m_videoPart;
    std::string m_audioPart;

    // Taken before m_avLock where both are held.
    std::recursive_mutex m_listLock;
    std::vector<std::unique_ptr<Conn>> m_conns;

    std::mutex m_joinLock;  // frames come on the stream's thread
    std::unique_ptr<CStreamSource> m_joiner;
};

// Sets the factory up and registers it; once per process (later calls do
// nothing).
void initStreamAppQuickMulticastComponent();

}  // namespace StreamApp
}  // namespace Korvex

#endif
