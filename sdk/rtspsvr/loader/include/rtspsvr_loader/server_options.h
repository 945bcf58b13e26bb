// The RTSP server's configuration as the service loader keeps it: the
// working copy of the configuration record, edited by the application's
// numbered options (setConfig, getConfig) and by the configuration items the
// supplier delivers, the values the loader holds beside it (start channel,
// the two encryption parameter blocks and their observers), and the hand-over
// of the record to the running server. The loader owns one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "infra/function.h"
#include "infra/signal.h"
#include "rtspsvr_config/config_items.h"
#include "rtspsvr_loader/session_event_handler.h"
#include "rtspsvr_loader/url_filter.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"

namespace Korvex {
namespace StreamApp {

class CConfigSupplier;

// Option ids of setConfig and getConfig.
enum RtspSvrConfigOption {
    RtspSvrConfigRtspAuthType = 1,
    RtspSvrConfigRtspOverHttpAuthType = 2,
    RtspSvrConfigKeepAliveSeconds = 4,
    RtspSvrConfigUrlMapProc = 6,
    RtspSvrConfigLiveSrcProc = 7,
    RtspSvrConfigVodSrcProc = 8,
    RtspSvrConfigOnvifPlaybackSdpProc = 11,
    RtspSvrConfigMaxConns = 12,
    RtspSvrConfigStartChannel = 13,
    RtspSvrConfigRBNKEncrypt = 14,
    RtspSvrConfigNeedRtcp = 15,
    RtspSvrConfigTcpSndBufLen = 16,
    RtspSvrConfigTcpRcvBufLen = 17,
    RtspSvrConfigRtspMsgProc = 18,
    RtspSvrConfigExtUrlMapProc = 19,
    RtspSvrConfigOnvifAuthType = 20,
    RtspSvrConfigUdpSendStrategy = 21,
    RtspSvrConfigPlaybackBlock = 22,
    RtspSvrConfigSendFrameEvent = 23,
    RtspSvrConfigOnvifRecvInterval = 24,
    RtspSvrConfigSubcribeRtspState = 25,
    RtspSvrConfigChannelAuth = 26,
    RtspSvrConfigAuthHookProc = 27,
    RtspSvrConfigStreamSendStrategy = 29,
    RtspSvrConfigSndBufLen = 30,
    RtspSvrConfigAuthCreateProc = 31,
    RtspSvrConfigFlag32 = 32,
    RtspSvrConfigSrcTypeProc = 33,
    RtspSvrConfigTalkSinkProc = 34,
    RtspSvrConfigRtspMsgPreProc = 35,
    RtspSvrConfigReserved36 = 36,
    RtspSvrConfigSendKeepAliveEnable = 37,
    RtspSvrConfigMediaFlowCalc = 38,
    RtspSvrConfigMulticastSndBufLen = 39,
    RtspSvrConfigReserved40 = 40,
    RtspSvrConfigTJMEncrypt = 41,
    RtspSvrConfigUrlParserProc = 42,
    RtspSvrConfigSendFrameEventProc = 43,
    RtspSvrConfigListenAddr = 44,
};

// Key material of the stream encryption (option 14).
struct RbnkEncryptInfo {
    int32_t Level = 3;
    int32_t Alg = 3;
    int32_t keyType = 3;
    uint8_t psk[1024] = {};
    int32_t psklen = 0;
    bool dataUnvarnished = false;
    uint8_t pad[3] = {};
};
static_assert(sizeof(RbnkEncryptInfo) == 1044, "the option block is 1044 bytes");

// The second encryption block (option 41).
struct TjmEncryptInfo {
    int32_t enctype = 0;
    int32_t mediatype = 0;
    uint16_t offset = 0;
    uint8_t pad[2] = {};
    uint32_t encLen = 0;
    uint8_t encKey[256] = {};
    int32_t keyLen = 0;
};
static_assert(sizeof(TjmEncryptInfo) == 276, "the option block is 276 bytes");

// Option 30.
struct SndBufLenOption {
    int32_t scene;
    int32_t length;
};

// Option 43.
struct SendFrameEventOption {
    int32_t flags;
    CSessionEventHandler::FrameEventProc proc;
};

// Option 11: passed as the pointer itself.
typedef int (*OnvifPlaybackSdpProc)(const char* content, char* sdp, int capacity);

class CRtspServerOptions {
public:
    typedef Ravud::TFunction<void, const RbnkEncryptInfo*> RbnkObserver;
    typedef Ravud::TFunction<void, const TjmEncryptInfo*> TjmObserver;
    // Gives the running server the record (the session manager's setConfig).
    typedef Ravud::TFunction<void, const RtspSvrConfig&> HandOverProc;
    // Restarts the plain server on a port; 0 or -1.
    typedef Ravud::TFunction<int, int> RestartProc;

    CRtspServerOptions();
    ~CRtspServerOptions();
    CRtspServerOptions(const CRtspServerOptions&) = delete;
    CRtspServerOptions& operator=(const CRtspServerOptions&) = delete;

    // 0, or -1 (logged) for a null block, an unsupported id or a refused value.
    int setConfig(int option, const void* value);
    int getConfig(int option, void* value);

    // Observers of the RBNK block: the signal's attach result, -1 for null.
    int attachEncryptObserver(const RbnkObserver* proc);
    int detachEncryptObserver(const RbnkObserver* proc);
    int attachTjmObserver(const TjmObserver* proc);
    int detachTjmObserver(const TjmObserver* proc);

    // Once: registers for and reads the configuration items (with a
    // supplier), then installs the default callbacks; 0 or -1.
    int initConfig(CConfigSupplier* supplier);
    // A configuration item; 0, or -1 when a port change could not be made.
    int onConfigChanged(const std::string& name, const ConfigItemsPtr& item);

    // The server the record goes to: hand-over while running, with the IP
    // type of its listen address. An empty proc: no server.
    void setRunningServer(const HandOverProc& handOver, int ipType);
    void setRestartProc(const RestartProc& restart);

    // The default URL map: the application's external map first, then the
    // URL filter.
    bool mapUrl(const char* reqUrl, char* result, int size);
    // The default session event callback.
    void onSessionEvent(int event, void* data, int length);

    RtspSvrConfig record();
    int startChannel();
    int rtspPort();
    // The mirrored "RTSP" item's enable flag.
    bool rtspEnabled();
    CUrlFilter& urlFilter() { return m_urlFilter; }
    CSessionEventHandler& eventHandler() { return m_eventHandler; }

private:
    int setLocked(int option, const void* value, bool& handOver, int& emit);
    int getLocked(int option, void* value);
    void handOver();
    int onRtspItem(const ConfigItemsPtr& item);

    std::mutex m_lock;
    RtspSvrConfig m_record;
    int m_startChannel = 0;
    OnvifPlaybackSdpProc m_onvifPlaybackSdp = nullptr;
    UrlMapProc m_extUrlMap;
    bool m_flag32 = false;
    RbnkEncryptInfo m_rbnk;
    TjmEncryptInfo m_tjm;
    Ravud::TSignal<RbnkObserver> m_rbnkSignal{256};
    Ravud::TSignal<TjmObserver> m_tjmSignal{256};
    CUrlFilter m_urlFilter;
    CSessionEventHandler m_eventHandler;
    HandOverProc m_handOver;
    int m_ipType = 1;
    RestartProc m_restart;
    bool m_inited = false;
    CRtspConfig m_rtspMirror;
    CEncodeConfig m_encode;
    CMulticastConfig m_multicast;
    CRemoteChannelsConfig m_remoteChannels;
    std::shared_ptr<CNetAutoAdaptorConfig> m_netAutoAdaptor;
    int m_timeZone = 13;
};

}  // namespace StreamApp
}  // namespace Korvex
