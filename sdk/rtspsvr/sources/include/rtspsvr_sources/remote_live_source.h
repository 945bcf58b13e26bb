// One stream of a channel this device relays from another device (a camera
// attached to a recorder): the remote device's stream component, its private
// frames, the SDP learnt from the first of them, then every frame to the
// session with its media index, through the request's stream modifier when
// it has one. Follows the channel's and the device's configuration while it
// runs: a changed device address or a disabled channel ends the stream
// (event 1), a lost stream after the SDP gives event 4.
#ifndef RTSPSVR_SOURCES_REMOTE_LIVE_SOURCE_H
#define RTSPSVR_SOURCES_REMOTE_LIVE_SOURCE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "component/com_ptr.h"
#include "rtspsvr_config/config_items.h"
#include "rtspsvr_source/stream_source.h"
#include "streamapp_modifier/stream_modifier.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr_mediasession/stream_source.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {

class CConfigSupplier;

class CRemoteLiveStreamSource : public StreamSvr::ILiveStreamSource,
                                public CStreamSource,
                                public VarEdovuradi::CNetHandler {
public:
    enum { kUnsetIndex = -1987, kNoAudioIndex = 8 };
    // The messages the source posts itself to start and stop its stream off
    // the caller's thread.
    enum { kMsgStop = 4103, kMsgStart = 4104 };

    // channel from 1 (the index into "RemoteChannel" plus one); null (logged)
    // for a channel below 1 or a null id. The reactor pool must be built.
    static CRemoteLiveStreamSource* create(int channel, const char* srcId, int subtype);
    int SetChannelNo(int channelNo);

    int init(const StreamSvr::StreamEventProc& proc) override;
    int start(const StreamSvr::StreamFrameProc& proc) override;
    void stop() override;
    int setIFrame() override;
    int getPacketType() override { return 0; }
    void getSsrc(int ssrc[8], int* count) override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    void destroy() override;

    int state();
    // Sources made and not yet deleted (the reactor deletes them after
    // destroy): what a caller waits on before it takes the device away.
    static int instances();

    // The remote facts as the configuration gave them (tests).
    std::string classId();
    std::string provider();

    int handle_message(int fromId, int msg, int attach) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

private:
    CRemoteLiveStreamSource(int channel, const char* srcId, int subtype);
    ~CRemoteLiveStreamSource() override;
    static std::atomic<int>& liveSources();

    int getStreamSource();
    // A copy of the remote facts, taken under their lock.
    struct RemoteFacts {
        std::string address, userName, password, protocolType, protocolText, urlRule, serviceType, classId,
            provider;
        int port = 0;
        int remoteChannel = 0;
        int remoteStream = 0;
    };
    int getServerInfo(RemoteFacts& facts);
    int onRemoteConfig(const std::string& name, const ConfigItemsPtr& item);
    int handle_frame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    void relayFrame(StreamSvr::CMediaFrame& frame);
    int initSdp(const Memory::CPacket& frame);
    void sendEvent(int event, bool withSdp);
    void startStream();
    void stopStream();

    const int m_channel;
    const int m_subtype;
    int m_channelNo;
    const std::string m_srcId;

    Component::TComPtr<Stream::IStreamSource> m_stream;
    CConfigSupplier* m_supplier = nullptr;

    // The remote facts, written by the configuration deliveries.
    std::mutex m_factsLock;
    bool m_enable = false;
    int m_remoteChannel = 0;
    int m_remoteStream = 0;
    std::string m_address;
    int m_port = 0;
    std::string m_userName;
    std::string m_password;
    std::string m_protocolType;
    std::string m_provider;
    std::string m_classId;
    std::string m_serviceType;
    std::string m_deviceId;
    std::string m_urlRule;

    // Frame thread only.
    int m_videoWait = 60;
    int m_audioWait = 30;
    int m_videoFrames = 0;
    int m_audioFrames = 0;
    bool m_keyFrameSeen = false;

    std::atomic<int> m_audioIndex{kNoAudioIndex};
    std::atomic<int> m_videoIndex{kUnsetIndex};
    std::atomic<int> m_assistIndex{kUnsetIndex};
    std::atomic<int> m_videoEnable{0};
    std::atomic<int> m_assistEnable{0};

    // Guards the state and the SDP text between the frame thread, the
    // configuration thread and the session.
    std::mutex m_stateLock;
    std::string m_sdpText;
    bool m_h264Flag = false;

    // A session's procs are called outside the lock; the session goes once
    // destroy returns, so destroy waits for the calls in progress.
    class CallScope;
    std::mutex m_procLock;
    std::condition_variable m_callsDone;
    int m_calls = 0;
    bool m_started = false;
    StreamSvr::StreamFrameProc m_frame;
    StreamSvr::StreamEventProc m_event;
    std::atomic<bool> m_stopped{true};
    std::atomic<bool> m_streamStopped{false};

    Component::TComPtr<IStreamModifier> m_modifier;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
