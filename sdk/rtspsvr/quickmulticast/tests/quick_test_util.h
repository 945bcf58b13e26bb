// Stand-ins of the device's live stream component "Local.MediaRealStream"
// for the quick multicast sender's tests: one that only counts its starts and
// stops, and one over the simulated device's encoders.
#ifndef QZ_QUICK_TEST_UTIL_H
#define QZ_QUICK_TEST_UTIL_H

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <string>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "rtspsvr_quickmulticast/quick_multicast.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"

namespace quicktest {

// Totals for the whole process that are not reset between tests, so a test compares values from
// before and after. Both kinds of stream add to made, but only CountingStream adds to starts and
// stops.
struct StreamCounts {
    std::atomic<int> made{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

inline StreamCounts& counts()
{
    static StreamCounts c;
    return c;
}

// The callback is ignored, so a sender on this stream never receives a frame. Both calls succeed,
// which makes the counts a plain record of how often the sender subscribed and unsubscribed.
class CountingStream : public Korvex::Stream::IStreamSource {
public:
    // The object deletes itself, so it has to come from new, as LiveFactory::make does it.
    void destroy() override { delete this; }
    Korvex::Ravud::CVersion getVersion() const override
    {
        return Korvex::Ravud::CVersion("Local.MediaRealStream", 1, 0, 0, "test", __DATE__);
    }
    bool start(const Proc&) override
    {
        ++counts().starts;
        return true;
    }
    bool stop(const Proc&) override
    {
        ++counts().stops;
        return true;
    }
};

// The simulated device's encoders of (channel, stream), one delivering
// thread at a time as the device's component gives them.
class SimLiveStream : public Korvex::Stream::IStreamSource {
public:
    SimLiveStream(int channel, int stream) : m_channel(channel), m_stream(stream) {}
    void destroy() override { delete this; }
    Korvex::Ravud::CVersion getVersion() const override
    {
        return Korvex::Ravud::CVersion("Local.MediaRealStream", 1, 0, 0, "test", __DATE__);
    }
    bool start(const Proc& proc) override
    {
        using namespace Korvex;
        {
            // The callback is stored before the encoders start, so the first piece already finds
            // it. The lock ends with this block because onPiece takes the same non-recursive
            // mutex, and a piece delivered during start would otherwise block.
            std::lock_guard<std::mutex> guard(m_lock);
            m_proc = proc;
        }
        m_video = Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                        Component::defaultServerInfo(), m_channel, 0,
                                                                        m_stream);
        m_audio = Component::getComponentInstance<Media::IDevAudioEnc>(Component::ClassID(),
                                                                       Component::defaultServerInfo(), m_channel,
                                                                       m_stream);
        // Video is required: without an encoder, or when its start fails, the result is false.
        bool ok = m_video && m_video->start(Media::EncodeProc(&SimLiveStream::onPiece, this));
        // The audio start stands left of && so that it runs even when video has failed. A missing
        // audio encoder does not count as a failure.
        if (m_audio) ok = m_audio->start(Media::EncodeProc(&SimLiveStream::onPiece, this)) && ok;
        return ok;
    }
    bool stop(const Proc&) override
    {
        using namespace Korvex;
        // The callback is built from the same method and object as in start, so it names the same
        // subscription. The pointers are cleared afterwards, which makes a second stop do nothing.
        if (m_video) m_video->stop(Media::EncodeProc(&SimLiveStream::onPiece, this));
        if (m_audio) m_audio->stop(Media::EncodeProc(&SimLiveStream::onPiece, this));
        m_video = Component::TComPtr<Media::IDevVideoEnc>();
        m_audio = Component::TComPtr<Media::IDevAudioEnc>();
        return true;
    }

private:
    // Both encoders deliver here, and the lock lets one piece through at a time. It is held while
    // the callback runs, so the callback must not call start on this stream, which would wait for
    // the same lock.
    void onPiece(int, Korvex::Memory::CPacket& piece)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Korvex::StreamSvr::CMediaFrame frame(piece);
        if (!m_proc.empty()) m_proc(0, frame);
    }
    int m_channel;
    int m_stream;
    std::mutex m_lock;
    Proc m_proc;
    Korvex::Component::TComPtr<Korvex::Media::IDevVideoEnc> m_video;
    Korvex::Component::TComPtr<Korvex::Media::IDevAudioEnc> m_audio;
};

template <class S>
class LiveFactory : public Korvex::Stream::IStreamSource::IFactory {
public:
    LiveFactory() { registerFactory(Korvex::Stream::IStreamSource::iid); }
    ~LiveFactory() override { unregisterFactory(Korvex::Stream::IStreamSource::iid); }
    const char* getClassId() const override { return "Local.MediaRealStream"; }
    Korvex::Stream::IStreamSource* create(int channel, int stream, const char*) override
    {
        ++counts().made;
        return make(channel, stream, static_cast<S*>(nullptr));
    }
    using Korvex::Stream::IStreamSource::IFactory::create;

private:
    static Korvex::Stream::IStreamSource* make(int, int, CountingStream*) { return new CountingStream; }
    static Korvex::Stream::IStreamSource* make(int c, int s, SimLiveStream*) { return new SimLiveStream(c, s); }
};

// The "Encode" document of one channel whose main stream has these formats.
inline Json::Value encodeDoc(const std::string& video, int fps, const std::string& audio, int frequency)
{
    Json::Value format;
    format["Video"]["Compression"] = video;
    format["Video"]["FPS"] = fps;
    format["Audio"]["Compression"] = audio;
    format["Audio"]["Frequency"] = frequency;
    Json::Value channel;
    channel["MainFormat"].append(format);
    Json::Value extra = format;
    // Integer division: a main rate of 25 gives 12 here, and 30 gives 15. Json::Value copies by
    // value, so the main format keeps its rate.
    extra["Video"]["FPS"] = fps / 2;
    channel["ExtraFormat"].append(extra);
    Json::Value doc(Json::arrayValue);
    doc.append(channel);
    return doc;
}

inline Korvex::StreamApp::UdpAddrInfo addr(const char* ip, int port, int mediaType, int ttl = 0)
{
    Korvex::StreamApp::UdpAddrInfo a{};
    // snprintf cuts a long address and always terminates it. The media type is passed on
    // unchecked, so tests can build entries with invalid ones.
    snprintf(a.ip, sizeof(a.ip), "%s", ip);
    a.port = static_cast<uint32_t>(port);
    a.ttl = static_cast<uint8_t>(ttl);
    a.mediaType = mediaType;
    return a;
}

// A sender of its own: the factory keeps every instance, so each use takes a
// key no other use took.
inline Korvex::Component::TComPtr<Korvex::StreamApp::IUdpMediaSender> newSender(int channel = 0, int stream = 0)
{
    // The first key ends in 1000, the next in 1001. The atomic increment keeps keys distinct even
    // between threads.
    static std::atomic<int> serial{1000};
    Korvex::StreamApp::initStreamAppQuickMulticastComponent();
    return Korvex::Component::createComponentObject<Korvex::StreamApp::IUdpMediaSender>(
        Korvex::Component::ClassID(), Korvex::Component::defaultServerInfo(), channel, stream, 0, serial++);
}

}  // namespace quicktest

#endif
