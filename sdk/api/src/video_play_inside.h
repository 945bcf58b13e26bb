#ifndef API_SRC_VIDEO_PLAY_INSIDE_H
#define API_SRC_VIDEO_PLAY_INSIDE_H

#include <atomic>
#include <functional>
#include <string>

#include "api/qzopensdk_class.h"

// Minimal play object: it checks and records each call and answers at once,
// without workers or players. The working play object replaces it.
class QZOpenSDK_VideoPlay_Inside {
public:
    QZOpenSDK_VideoPlay_Inside();
    ~QZOpenSDK_VideoPlay_Inside();

    int initVideoPlay(int index, void* hWnd);
    void setPlayerListener(QZOpenSDK_PlayerListener* listener);
    QZOpenSDK_PlayerListener* getPlayerListener();
    void setStreamCallback(int mode);

    int playRtspReal(const char* token, const char* deviceId, const char* key, int channel, int streamType,
                     bool flag);
    int playDeviceRecord(const char* token, const char* deviceId, const char* key, int channel,
                         const char* fileName, int beginTime, int endTime, int offsetTime, bool flag);
    int playDeviceRecordByFileName(const char* token, const char* deviceId, const char* key, const char* fileName,
                                   int offsetTime);
    int playDeviceRecordByUtcTime(const char* token, const char* deviceId, const char* key, int channel,
                                  int beginTime, int endTime);
    int playCloud(const char* token, const char* deviceId, int channel, const char* key, const char* recordId,
                  int offsetTime, int recordType, int timeout);
    int stopRtspReal();
    int stopDeviceRecord();
    int stopCloud();
    int playAudio();
    int stopAudio();
    int seek(long seconds);
    int pause();
    int resume();
    int snapShot(const char* filePath);
    int startRecord(const char* filePath);
    int stopRecord();

    // Test seams: the last call as "op|arg|arg...", a probe run inside every
    // call, and the number of live objects.
    std::string lastCall() const { return m_lastCall; }
    int index() const { return m_index; }
    static std::function<void(QZOpenSDK_VideoPlay_Inside*)>& probe();
    static int liveCount() { return s_live.load(); }

private:
    int record(const std::string& call, int result);

    QZOpenSDK_PlayerListener* m_listener = nullptr;
    int m_index = -1;
    void* m_window = nullptr;
    std::string m_lastCall;
    static std::atomic<int> s_live;
};

#endif
