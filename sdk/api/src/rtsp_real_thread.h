#ifndef API_SRC_RTSP_REAL_THREAD_H
#define API_SRC_RTSP_REAL_THREAD_H

#include <string>

#include "video_workers.h"

// Worker of one live-video request: finds how to reach the stream (a
// device-library login, a local P2P tunnel address or a relay address) and
// hands it to the play object, or reports the failing query's code.
class RtspRealThread : public VideoWorker {
public:
    // tryP2P: whether a P2P tunnel may be tried; refreshServerConfig:
    // whether to refresh the P2P server configuration first. A relay retry
    // passes false for both.
    RtspRealThread(const std::string& token, const std::string& deviceId, const std::string& key, int channel,
                   int streamType, int index, bool tryP2P, bool refreshServerConfig, int generation);
    ~RtspRealThread() override;

    void threadProc() override;

private:
    void playThroughDeviceLibrary(bool p2pAvailable, int devicePort, const std::string& user,
                                  const std::string& password);

    std::string m_token;
    std::string m_deviceId;
    std::string m_key;
    int m_channel;
    int m_streamType;
    int m_index;
    bool m_tryP2P;
    bool m_refreshServerConfig;
};

#endif
