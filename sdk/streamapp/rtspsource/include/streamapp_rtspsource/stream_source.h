// The stream source component interface ("StreamSource"): a remote live or
// recorded stream that subscribers attach a frame procedure to. The stream
// starts with the first subscriber and stops with the last. Frames arrive on
// reactor threads; an empty frame reports a failure, with the error code as
// the thread's last error.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "component/factory.h"
#include "component/unknown.h"
#include "infra/time.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"

namespace Korvex {
namespace Stream {

// Named settings of three kinds; an absent name leaves its setting alone.
struct StreamSourceConfig {
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> flags;
    std::map<std::string, int64_t> numbers;
};

class IStreamSource : public Component::IUnknown {
public:
    static constexpr const char* iid = "StreamSource";
    // (media index, frame)
    typedef StreamApp::RtspFrameProc Proc;

    // The slots a factory does not fill return null.
    class IFactory : public Component::IFactoryUnknown {
    public:
        // A live stream of a channel (from 0) and stream index.
        virtual IStreamSource* create(int channel, int stream, const char* protocol);
        // A recording: texts "StartTime", "EndTime", "VideoStream"; number "Channel".
        virtual IStreamSource* create(const StreamSourceConfig& properties, const char* protocol);
        // A device path.
        virtual IStreamSource* create(const char* path, const char* protocol);
        // A recording described by a JSON request (an object, or an array of
        // them for several recordings played one after the other).
        virtual IStreamSource* create(const Json::Value& request, const char* protocol);
    };

    // Each default sets the last error 0x10030010 and returns false.
    virtual bool start(const Proc& proc);
    virtual bool stop(const Proc& proc);
    virtual bool pause();
    virtual bool play();
    virtual bool setSpeed(float speed);
    virtual bool seekByPos(int64_t position, int flag);
    virtual bool seekByTime(const Ravud::CTime& time);
    virtual bool stepFrame();
    virtual bool getCurrentTime(Ravud::CTime& time);
    virtual bool getSpeed(float& speed);
    virtual bool getLastError(int& error);
    virtual bool setConfig(const StreamSourceConfig& config);
    virtual bool seek(float seconds, int flag);
    virtual bool forceIFrame();
    // Recordings: reading confined to [start, end].
    virtual bool limit(const Ravud::CTime& start, const Ravud::CTime& end);
    // Recordings: 1 after the last frame of the recording was handed out,
    // else 0.
    virtual bool getPacketType(int& type);
    // Recordings: {"AudioEnable", "Audio": {"Channels", "Compression",
    // "Frequency", "Mode"}} of what was recorded.
    virtual bool getEncodeFormat(Json::Value& format);
};

}  // namespace Stream
}  // namespace Korvex
