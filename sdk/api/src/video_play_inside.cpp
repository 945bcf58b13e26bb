#include "video_play_inside.h"

#include "sdklog/sdk_log.h"

namespace {

std::string text(const char* s)
{
    return s != nullptr ? s : "(null)";
}

std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += '|';
        }
        out += part;
    }
    return out;
}

}  // namespace

std::atomic<int> QZOpenSDK_VideoPlay_Inside::s_live{0};

std::function<void(QZOpenSDK_VideoPlay_Inside*)>& QZOpenSDK_VideoPlay_Inside::probe()
{
    static std::function<void(QZOpenSDK_VideoPlay_Inside*)> hook;
    return hook;
}

QZOpenSDK_VideoPlay_Inside::QZOpenSDK_VideoPlay_Inside()
{
    ++s_live;
}

QZOpenSDK_VideoPlay_Inside::~QZOpenSDK_VideoPlay_Inside()
{
    --s_live;
}

int QZOpenSDK_VideoPlay_Inside::record(const std::string& call, int result)
{
    m_lastCall = call;
    if (probe()) {
        probe()(this);
    }
    return result;
}

int QZOpenSDK_VideoPlay_Inside::initVideoPlay(int index, void* hWnd)
{
    m_index = index;
    m_window = hWnd;
    return record(join({"initVideoPlay", std::to_string(index)}), 0);
}

void QZOpenSDK_VideoPlay_Inside::setPlayerListener(QZOpenSDK_PlayerListener* listener)
{
    m_listener = listener;
}

QZOpenSDK_PlayerListener* QZOpenSDK_VideoPlay_Inside::getPlayerListener()
{
    SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::getPlayerListener.\r\n");
    return m_listener;
}

void QZOpenSDK_VideoPlay_Inside::setStreamCallback(int mode)
{
    record(join({"setStreamCallback", std::to_string(mode)}), 0);
}

int QZOpenSDK_VideoPlay_Inside::playRtspReal(const char* token, const char* deviceId, const char* key,
                                             int channel, int streamType, bool flag)
{
    const int result = token && deviceId && key ? 0 : -1;
    return record(join({"playRtspReal", text(token), text(deviceId), text(key), std::to_string(channel),
                        std::to_string(streamType), std::to_string(flag)}),
                  result);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecord(const char* token, const char* deviceId, const char* key,
                                                 int channel, const char* fileName, int beginTime, int endTime,
                                                 int offsetTime, bool flag)
{
    const int result = token && deviceId && key && fileName ? 0 : -1;
    return record(join({"playDeviceRecord", text(token), text(deviceId), text(key), std::to_string(channel),
                        text(fileName), std::to_string(beginTime), std::to_string(endTime),
                        std::to_string(offsetTime), std::to_string(flag)}),
                  result);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecordByFileName(const char* token, const char* deviceId,
                                                           const char* key, const char* fileName, int offsetTime)
{
    const int result = token && deviceId && key && fileName ? 0 : -1;
    return record(join({"playDeviceRecordByFileName", text(token), text(deviceId), text(key), text(fileName),
                        std::to_string(offsetTime)}),
                  result);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecordByUtcTime(const char* token, const char* deviceId,
                                                          const char* key, int channel, int beginTime, int endTime)
{
    const int result = token && deviceId && key ? 0 : -1;
    return record(join({"playDeviceRecordByUtcTime", text(token), text(deviceId), text(key),
                        std::to_string(channel), std::to_string(beginTime), std::to_string(endTime)}),
                  result);
}

int QZOpenSDK_VideoPlay_Inside::playCloud(const char* token, const char* deviceId, int channel, const char* key,
                                          const char* recordId, int offsetTime, int recordType, int timeout)
{
    const int result = token && deviceId && key && recordId ? 0 : -1;
    return record(join({"playCloud", text(token), text(deviceId), std::to_string(channel), text(key),
                        text(recordId), std::to_string(offsetTime), std::to_string(recordType),
                        std::to_string(timeout)}),
                  result);
}

int QZOpenSDK_VideoPlay_Inside::stopRtspReal()
{
    return record("stopRtspReal", 0);
}

int QZOpenSDK_VideoPlay_Inside::stopDeviceRecord()
{
    return record("stopDeviceRecord", 0);
}

int QZOpenSDK_VideoPlay_Inside::stopCloud()
{
    return record("stopCloud", 0);
}

int QZOpenSDK_VideoPlay_Inside::playAudio()
{
    return record("playAudio", 0);
}

int QZOpenSDK_VideoPlay_Inside::stopAudio()
{
    return record("stopAudio", 0);
}

int QZOpenSDK_VideoPlay_Inside::seek(long seconds)
{
    return record(join({"seek", std::to_string(seconds)}), 0);
}

int QZOpenSDK_VideoPlay_Inside::pause()
{
    return record("pause", 0);
}

int QZOpenSDK_VideoPlay_Inside::resume()
{
    return record("resume", 0);
}

int QZOpenSDK_VideoPlay_Inside::snapShot(const char* filePath)
{
    return record(join({"snapShot", text(filePath)}), filePath ? 0 : -1);
}

int QZOpenSDK_VideoPlay_Inside::startRecord(const char* filePath)
{
    return record(join({"startRecord", text(filePath)}), filePath ? 0 : -1);
}

int QZOpenSDK_VideoPlay_Inside::stopRecord()
{
    return record("stopRecord", 0);
}
