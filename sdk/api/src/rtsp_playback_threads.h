#ifndef API_SRC_RTSP_PLAYBACK_THREADS_H
#define API_SRC_RTSP_PLAYBACK_THREADS_H

#include <string>

#include "video_workers.h"

// Workers of the device-recording requests: the live worker's roads (device
// library, P2P tunnel, relay) with playback addresses. By time: a channel and
// a time range; by file name: the device's record file name; a device record
// (file name and time range): by time through the device library, by file
// name over RTSP.
class RtspPlaybackThread : public VideoWorker {
public:
    enum Kind { BY_UTC_TIME, BY_FILE_NAME, DEVICE_RECORD };

    RtspPlaybackThread(Kind kind, const std::string& token, const std::string& deviceId, const std::string& key,
                       int channel, int beginTime, int endTime, const std::string& fileName, int index, bool tryP2P,
                       bool refreshServerConfig, int generation);
    ~RtspPlaybackThread() override;

    void threadProc() override;

    const char* className() const;

private:
    void playThroughDeviceLibrary(bool p2pAvailable, int devicePort, const std::string& user,
                                  const std::string& password);

    const Kind m_kind;
    std::string m_token;
    std::string m_deviceId;
    std::string m_key;
    int m_channel;
    int m_beginTime;
    int m_endTime;
    std::string m_fileName;
    int m_index;
    bool m_tryP2P;
    bool m_refreshServerConfig;
};

#endif
