// One stream (main, extra or talk) of one of the device's own video channels:
// the device's encoders for the stream, their pieces joined into frames, the
// SDP learnt from the first frames, then every frame to the session with its
// media index, through the request's stream modifier when it has one. Follows
// the channel's encode configuration while it runs.
#ifndef RTSPSVR_SOURCES_LOCAL_LIVE_SOURCE_H
#define RTSPSVR_SOURCES_LOCAL_LIVE_SOURCE_H

#include <json/value.h>

#include <atomic>
#include <string>

#include "component/com_ptr.h"
#include "devicecomponents/device_components.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "rtspsvr_source/stream_source.h"
#include "streamapp_modifier/stream_modifier.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

class CLocalLiveStreamSource : public StreamSvr::ILiveStreamSource, public CStreamSource {
public:
    // Media index not given yet.
    enum { kUnsetIndex = -1987 };
    // The talk stream's number.
    enum { kTalkStream = 5 };

    // channel from 1; null (logged) for a channel below 1 or a null id.
    static CLocalLiveStreamSource* create(int channel, const char* srcId, int subtype);
    // The device channel (from 1) every component call uses; -1 below 1.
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

private:
    struct AudioEntry {
        bool present = false;
        int channel = -1;  // configured audio input
    };
    enum { kMaxAudioEntries = 5 };

    CLocalLiveStreamSource(int channel, const char* srcId, int subtype);
    ~CLocalLiveStreamSource() override;

    int init_local_encoder();
    int get_config(const Json::Value& config) RAVUD_REQUIRES(m_configMutex);
    int createAudioEncoders();
    void configureAudioFacts();
    void stop_all_encoder();

    // The encoders' callbacks: the frame work, and the source deleted at the
    // end when it was destroyed from inside it.
    void on_video_proc(int channel, Memory::CPacket& piece);
    void on_audio_proc(int channel, Memory::CPacket& piece);
    void video_frame(int channel, Memory::CPacket& piece);
    void audio_frame(int channel, Memory::CPacket& piece);
    void onEncodeConfig(int channel, const Json::Value& config);
    void onModifierNotify(int flag, int unused);

    // The state work of a whole frame; false when it is not handed on.
    bool advance(const Memory::CPacket& frame, bool audio);
    int initSdp(const Memory::CPacket& frame) RAVUD_REQUIRES(m_sdpMutex);
    void sendEvent(int event, const std::string* sdp);
    void deliver(int mediaIndex, const Memory::CPacket& frame);

    const int m_channel;
    const int m_subtype;
    int m_channelNo = -1;
    const std::string m_srcId;

    Component::TComPtr<Media::IEncode> m_encode;
    Component::TComPtr<Media::IDevVideoEnc> m_videoEnc;
    Component::TComPtr<Media::IDevAudioEnc> m_audioEnc[2];
    AudioEntry m_audioEntries[kMaxAudioEntries];
    int m_audioCount = 0;
    int m_audioChannelBase = 0;
    bool m_audioMix = false;

    std::atomic<int> m_videoIndex{kUnsetIndex};
    std::atomic<int> m_audioIndex[2];
    std::atomic<int> m_assistIndex{kUnsetIndex};
    std::atomic<int> m_metadataIndex{kUnsetIndex};
    std::atomic<int> m_assistEnable{0};
    std::atomic<int> m_metadataEnable{0};
    std::atomic<bool> m_videoEnable{false};
    std::atomic<bool> m_audioEnable{false};
    // Set by start: pictures wait for the key frame it asked for (one being
    // encoded at that moment may still be a P frame, which no client can
    // decode first).
    std::atomic<bool> m_waitKeyFrame{false};

    Ravud::CMutex m_configMutex;
    Json::Value m_encodeCfg RAVUD_GUARDED_BY(m_configMutex);

    // Serialises the SDP and the state between the encoder threads.
    Ravud::CMutex m_sdpMutex;
    std::string m_sdpText RAVUD_GUARDED_BY(m_sdpMutex);
    bool m_h264Flag RAVUD_GUARDED_BY(m_sdpMutex) = false;

    Ravud::CMutex m_procMutex;
    StreamSvr::StreamFrameProc m_frame RAVUD_GUARDED_BY(m_procMutex);
    StreamSvr::StreamEventProc m_event RAVUD_GUARDED_BY(m_procMutex);

    Component::TComPtr<IStreamModifier> m_modifier;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
