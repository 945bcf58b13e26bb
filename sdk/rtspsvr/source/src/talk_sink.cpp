/*
 * Plays received talk audio on a decoder device. create() gathers an optional stream modifier and
 * the device, start() sets the device going, put() passes frames through the modifier to the
 * device, and close() gives the device back. m_mutex guards m_device and m_started, which together
 * decide whether a frame is played. destroy() ends the sink's life.
 */
#include "rtspsvr_source/talk_sink.h"

#include <string.h>

#include "component/component.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

CLocalOnvifTalkStreamSink::CLocalOnvifTalkStreamSink(Media::IAudioDecDevice* device,
                                                     const Component::TComPtr<IStreamModifier>& modifier,
                                                     const char* srcId)
    : m_device(device), m_srcId(srcId != nullptr ? srcId : ""), m_modifier(modifier)
{
}

CLocalOnvifTalkStreamSink* CLocalOnvifTalkStreamSink::create(const char* content)
{
    if (content == nullptr) {
        SVR_ERR("create talk stream sink failed\n");
        return nullptr;
    }
    Component::TComPtr<IStreamModifier> modifier;
    CStreamModifierHelper::instance()->getModifier(content, modifier);
    // Encrypted content without a modifier is refused here, as its frames would otherwise reach
    // the decoder undecrypted.
    if (!modifier && (strstr(content, "&encrypt=1") != nullptr || strstr(content, "&encrypt=2") != nullptr)) {
        SVR_ERR("get encrypt decoder failed, content:%s \n", content);
        return nullptr;
    }
    Component::TComPtr<Media::IAudioDec> dec = Component::getComponentInstance<Media::IAudioDec>();
    if (!dec) {
        SVR_ERR("get audio decoder device pointer failed!\n");
        return nullptr;
    }
    // close() destroys the decoder by the same pair 0, 0, so the two calls must be changed
    // together.
    Media::IAudioDecDevice* device = dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc());
    if (device == nullptr) {
        SVR_ERR("create audio decode device failed!\n");
        return nullptr;
    }
    CLocalOnvifTalkStreamSink* sink = new CLocalOnvifTalkStreamSink(device, modifier, content);
    SVR_INFO("CLocalOnvifTalkStreamSink::create, modifier:%p, content:%s\n", static_cast<void*>(modifier.get()), content);
    return sink;
}

// Gives back no device itself; destroy() runs close() first for that.
CLocalOnvifTalkStreamSink::~CLocalOnvifTalkStreamSink()
{
    Ravud::CGuard guard(m_mutex);
}

// The callback is not used, as frames come in through put(). After close() the device is gone, so
// a closed sink cannot be started again.
int CLocalOnvifTalkStreamSink::start(const StreamSvr::StreamFrameProc&)
{
    Ravud::CGuard guard(m_mutex);
    if (m_device != nullptr && m_device->start()) {
        m_started = true;
        return 0;
    }
    SVR_ERR("start audio dec failed\n");
    return -1;
}

int CLocalOnvifTalkStreamSink::put(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        SVR_ERR("put invalid frame.\n");
        return -1;
    }
    StreamSvr::CMediaFrame out(frame);
    if (m_modifier) {
        // Runs before the lock is taken, so a slow modifier does not hold up close(). It may leave
        // out invalid, hence the second check below.
        m_modifier->modifyReceived(mediaIndex, frame, out);
    }
    // The lock keeps close() from taking the device away while it plays.
    Ravud::CGuard guard(m_mutex);
    if (m_device != nullptr && m_started && out.valid()) {
        m_device->putBuffer(out.getBuffer(), static_cast<int>(out.size()), 1.0);
        return 0;
    }
    SVR_LOG_LIMITED(StreamSvr::SVR_LOG_ERR, "m_audio_dec:%p, start:%d, frame.valid:%d, igore the frame\n",
                    static_cast<void*>(m_device), m_started ? 1 : 0, out.valid() ? 1 : 0);
    return -1;
}

// A second call finds no device and returns. The device is stopped before its decoder is
// destroyed, and the pointer is cleared last, under the same lock that put() takes.
void CLocalOnvifTalkStreamSink::close()
{
    Ravud::CGuard guard(m_mutex);
    if (m_device == nullptr) {
        return;
    }
    m_started = false;
    m_device->stop();
    Component::TComPtr<Media::IAudioDec> dec = Component::getComponentInstance<Media::IAudioDec>();
    if (dec) {
        dec->destroyDecoder(0, 0);
    }
    m_device = nullptr;
}

void CLocalOnvifTalkStreamSink::destroy()
{
    // close() has released the mutex by the time the destructor takes it. The sink must come from
    // new, as in create(), and must not be touched after this call.
    close();
    delete this;
}

}  // namespace StreamApp
}  // namespace Korvex
