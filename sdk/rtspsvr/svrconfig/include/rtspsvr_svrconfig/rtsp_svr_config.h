// The RTSP server's one configuration record: its settings and the
// application's callbacks. The loader keeps a working copy that options and
// configuration items edit; the server publishes a copy of it for every
// session, and sessions read the published copy when they need a field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "infra/function.h"
#include "rtspsvr_config/config_items.h"
#include "rtspsvr_svrconfig/session_info.h"
#include "streamapp_records/listen_addr.h"

namespace Korvex {
namespace Stream {
class IStreamSource;
}
namespace StreamSvr {
class ITransformat;
class ILiveStreamSource;
class IVodStreamSource;
}
namespace StreamApp {

class IStreamSink;
class IAuthModule;

// Authentication types; kAuthUnset is the start value that the loader warns
// about and that no session accepts.
enum RtspAuthType { kAuthNone = 0, kAuthBasic = 1, kAuthDigest = 2, kAuthAlter = 3, kAuthUnset = 4 };

// Adaptive sending of live streams.
struct StreamSendStrategy {
    int32_t optionStrategy = 1;
    int32_t policy = 0;
    int32_t maxQueueDelay = 0;
    int32_t maxDataLength = 8192;
    int32_t threshold = 0;
    uint8_t reserved[80] = {};
};
static_assert(sizeof(StreamSendStrategy) == 100, "the option block is 100 bytes");

// Which sessions count their media flow: bit 0 talk, bit 1 live, bit 2 playback.
struct MediaFlowCalc {
    int32_t streamTypes = 0;
    int32_t reserved[3] = {};
};

// (event, data, length): session events.
typedef Ravud::TFunction<void, int, void*, int> SessionEventProc;
// (request URL, mapped URL out, capacity) -> mapped.
typedef Ravud::TFunction<bool, const char*, char*, int> UrlMapProc;
// (content) -> a new stream source, or null.
typedef Ravud::TFunction<Stream::IStreamSource*, const char*> SourceCreateProc;
// (content) -> the producer a live or playback data source wraps, or null.
typedef Ravud::TFunction<StreamSvr::ILiveStreamSource*, const char*> LiveSourceCreateProc;
typedef Ravud::TFunction<StreamSvr::IVodStreamSource*, const char*> VodSourceCreateProc;
// (content) -> a new sink of back-channel audio, or null.
typedef Ravud::TFunction<IStreamSink*, const char*> TalkSinkCreateProc;
// (source packet type, target packet type) -> a new stream converter, or null.
typedef Ravud::TFunction<StreamSvr::ITransformat*, int, int> TransformatCreateProc;
// Sees every request with its answer; non-zero keeps the answer as built.
typedef Ravud::TFunction<int, const RtspMsgProcIn*, RtspMsgProcOut*> RtspMsgProc;
// Sees every request before it is handled and may replace it.
typedef Ravud::TFunction<void, const RtspMsgPreProcIn*, RtspMsgPreProcOut*> RtspMsgPreProc;
// (result out, request text, client address, extra text) -> whether the
// request is authenticated at all.
typedef bool (*AuthHookProc)(int* result, const char* request, const char* clientAddr, const char* extra);
// (request text, chosen authentication type in/out) -> a module, or null.
typedef Ravud::TFunction<IAuthModule*, const char*, int*> AuthCreateProc;
// (request URL, mapped URL out, capacity) -> source type (0 live, 1 playback).
typedef Ravud::TFunction<int, const char*, char*, int> SrcTypeProc;
// (mapped URL, result in/out).
typedef Ravud::TFunction<void, const char*, UrlParserResult*> UrlParserProc;

// Where a multicast lookup found the group of a track.
struct MulticastCfgInfo {
    std::string multicastAddr;
    std::string localAddrType;
    int32_t port = 0;
    int32_t ttl = 0;
};

// Field order follows the record the application's options describe; option
// numbers of the loader are given where one sets the field.
struct RtspSvrConfig {
    int32_t rtpPortStart = 20000;  // loader only
    int32_t rtpPortEnd = 40000;    // loader only
    int32_t RtspSvrConfigMaxConns = -1;  // 12; negative: no limit
    int32_t m_time_zone = 13;            // time-zone index of playback ranges
    int32_t RtspSvrConfigTcpSndBufLen = 0;  // 16; 0 the system's
    int32_t RtspSvrConfigTcpRcvBufLen = 0;  // 17
    int32_t RtspSvrConfigKeepAliveSeconds = 60;  // 4; 0 counts as 60
    int32_t ipType = 1;  // 1 the plain server listens on IPv4, else 2
    bool RtspSvrConfigNeedRtcp = true;  // 15
    bool enableSvc = false;             // the main stream uses temporal layers
    int32_t RtspSvrConfigRtspAuthType = kAuthUnset;          // 1
    int32_t RtspSvrConfigRtspOverHttpAuthType = kAuthUnset;  // 2
    SessionEventProc eventProc;
    UrlMapProc RtspSvrConfigUrlMapProc;  // 6 (read only)
    SourceCreateProc vodSrcProc;         // 8
    SourceCreateProc liveSrcProc;        // 7
    TalkSinkCreateProc talkSinkProc;     // 34
    TransformatCreateProc transformatCreateProc;
    CMulticastConfig multicastConfig;
    RtspMsgProc RtspSvrConfigRtspMsgProc;        // 18
    RtspMsgPreProc RtspSvrConfigRtspMsgPreProc;  // 35
    int32_t RtspSvrConfigOnvifAuthType = kAuthUnset;  // 20
    int32_t RtspSvrConfigUdpSendStrategy = 0;         // 21: 0 none, 1 uniform
    bool RtspSvrConfigPlaybackBlock = true;           // 22
    int32_t mtu = 1460;
    int32_t RtspSvrConfigOnvifRecvInterval = -1;  // 24; used above 10
    int32_t RtspSvrConfigSubcribeRtspState = 0;   // 25: bits 1 talk, 2 live, 4 playback
    bool RtspSvrConfigChannelAuth = false;        // 26
    AuthHookProc RtspSvrConfigAuthHookProc = nullptr;  // 27
    StreamSendStrategy RtspSvrConfigStreamSendStrategy;  // 29
    int32_t sndbuf_len[1] = {0};                         // 30, scene 0
    AuthCreateProc RtspSvrConfigAuthCreateProc;          // 31
    SrcTypeProc RtspSvrConfigSrcTypeProc;                // 33
    uint8_t transportSupportMask = 255;                  // 36: transports SETUP accepts
    bool RtspSvrConfigSendKeepAliveEnable = false;       // 37
    MediaFlowCalc RtspSvrConfigMediaFlowCalc;            // 38
    int32_t udpSndBufLen = 0;                            // 39: multicast and UDP RTP send buffer
    int32_t reserved40 = 0;                              // 40
    UrlParserProc RtspSvrConfigUrlParserProc;            // 42
    int32_t RtspSvrConfigSendFrameEventProc = 0;         // 43: the flags word
    ListenAddr RtspSvrConfigListenAddr;                  // 44
    // How long a Digest challenge's nonce is accepted; then the client gets
    // a fresh one marked stale.
    int32_t digestNonceSeconds = 60;
    // What a DESCRIBE's data source is made from: live and playback streams.
    LiveSourceCreateProc liveStreamCreateProc;
    VodSourceCreateProc vodStreamCreateProc;

    RtspSvrConfig();

    // Looks a track's group up: configItem 0 the RTP groups, 1 the groups of
    // private frames over RTP. 0 found, -1 not (logged; session names the
    // object logged with).
    int get_multicast_cfginfo(int configItem, MulticastCfgInfo& result, const void* session, int channel,
                              int subtype, int track) const;
};

typedef std::shared_ptr<const RtspSvrConfig> RtspSvrConfigPtr;

// The published record: a whole copy, never changed after publication, so a
// reader keeps a consistent view for as long as it holds the pointer. Never
// null (the defaults until the first publication). Any thread; usable from
// static initialisers.
RtspSvrConfigPtr currentRtspSvrConfig();
// Publishes a copy of the record; readers that hold the previous one keep it.
void publishRtspSvrConfig(const RtspSvrConfig& record);

}  // namespace StreamApp
}  // namespace Korvex
