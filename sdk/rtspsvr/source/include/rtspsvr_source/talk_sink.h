// Where the audio that a client sends over the back channel goes: the talk
// sink passes each frame through the stream modifier of its source id (which
// decrypts encrypted talk audio) and plays it on the device's audio decoder.
#ifndef RTSPSVR_SOURCE_TALK_SINK_H
#define RTSPSVR_SOURCE_TALK_SINK_H

#include <string>

#include "component/com_ptr.h"
#include "devicecomponents/device_components.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "streamapp_modifier/stream_modifier.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

// A receiver of a session's incoming media.
class IStreamSink {
public:
    virtual ~IStreamSink() {}
    // 0 when the sink is ready for frames.
    virtual int start(const StreamSvr::StreamFrameProc& proc) = 0;
    // 0 when the frame was taken.
    virtual int put(int mediaIndex, StreamSvr::CMediaFrame& frame) = 0;
    // The index of the session's receiving side the sink uses.
    virtual int getRecvIndex() { return 0; }
    // SSRCs of what the sink sends back; none.
    virtual int getSsrc() { return 0; }
    virtual int reserved() { return 0; }
    // Ends the sink and deletes it; no put may follow or still run.
    virtual void destroy() = 0;
    virtual int reservedLast() { return 0; }
};

class CLocalOnvifTalkStreamSink : public IStreamSink {
public:
    // device: from the "AudioDec" component (may be null); modifier: the one
    // registered for srcId (may be empty).
    CLocalOnvifTalkStreamSink(Media::IAudioDecDevice* device, const Component::TComPtr<IStreamModifier>& modifier,
                              const char* srcId);

    // The sink of a talk request: the modifier registered for exactly this
    // content (which an encrypted request must have) and a decoding device of
    // "AudioDec" output 0. null (logged) for a null content, an encrypted
    // request without its modifier, or no decoder.
    static CLocalOnvifTalkStreamSink* create(const char* content);

    // Starts the decoder device; -1 without one or when it does not start.
    int start(const StreamSvr::StreamFrameProc& proc) override;
    // The frame, through the modifier, to the started device; -1 (logged)
    // for an invalid frame, before start, without a device or when the
    // modifier gives no frame. Holds the sink's lock while it plays, so the
    // device cannot go meanwhile.
    int put(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // Stops the device and gives it back to "AudioDec"; later puts answer -1.
    void close();
    // close(), then deletes the sink.
    void destroy() override;

    const std::string& sourceId() const { return m_srcId; }

private:
    ~CLocalOnvifTalkStreamSink() override;

    Ravud::CMutex m_mutex;
    Media::IAudioDecDevice* m_device RAVUD_GUARDED_BY(m_mutex);
    bool m_started RAVUD_GUARDED_BY(m_mutex) = false;
    const std::string m_srcId;
    Component::TComPtr<IStreamModifier> m_modifier;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
