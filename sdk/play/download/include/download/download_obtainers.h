#ifndef DOWNLOAD_DOWNLOAD_OBTAINERS_H
#define DOWNLOAD_DOWNLOAD_OBTAINERS_H

#include <atomic>
#include <string>

#include "download/download_manager.h"

namespace QZHLS {
class CHLSClient;
}
struct StreamClientHandleBlock;

// A cloud recording over HLS. Its data arrives on the HLS client's worker
// thread, its messages on the client's own thread; messages 0, 2, 4 and 7
// end the download from there (the client itself is destroyed later, on the
// manager's thread).
class CHlsObtainer : public CObtainer {
public:
    CHlsObtainer();
    ~CHlsObtainer() override;
    void setDownLoadParams(const std::string& m3uUrl, const std::string& slicePrefix, int protocolType,
                           bool needDecrypt, const std::string& decryptKey, int timeout, const std::string& extraInfo,
                           const std::string& token);
    bool startDownload() override;
    void stopDownload() override;

    static int onData(const char* data, int length, void* user);
    static void onMessage(int code, void* user);
    static void onLog(unsigned int level, const char* text);

private:
    QZHLS::CHLSClient* m_handle = nullptr;
    std::string m_m3uUrl;
    std::string m_slicePrefix;
    int m_protocolType = 0;
    bool m_needDecrypt = true;
    std::string m_decryptKey;
    int m_timeout = 86400;
    std::string m_extraInfo;
    std::string m_token;
};

class CDownloadObtainerListener {
public:
    virtual ~CDownloadObtainerListener() {}
    virtual void onData(const char* data, int len) = 0;
    virtual void onMessage(int code) = 0;
};

// One RTSP stream of a download through a StreamClient handle, played from
// a start time at a speed; its callbacks run on the reactor's threads and
// end when closeStream returns.
class RTSPDownloadClient {
public:
    RTSPDownloadClient(int flag, CDownloadObtainerListener* listener);
    ~RTSPDownloadClient();
    RTSPDownloadClient(const RTSPDownloadClient&) = delete;
    RTSPDownloadClient& operator=(const RTSPDownloadClient&) = delete;

    // 0 when the stream client took the start, else -1.
    int getStream(const std::string& url, bool isEncrypt, const std::string& psk, int startMs, float speed);
    int closeStream();

    static void frame_procc(const char* data, int len, void* user);
    static void state_procc(int code, void* user);

private:
    void setupStream();

    int m_flag;
    std::atomic<StreamClientHandleBlock*> m_handle{nullptr};
    CDownloadObtainerListener* m_listener;
    float m_startTime = 0.0f;
    float m_speed = 1.0f;
};

// A device recording over RTSP. File over (5) is reported and marks the
// recording complete; the SDK layer stops the download.
class RTSPObtainer : public CDownloadObtainerListener, public CObtainer {
public:
    RTSPObtainer(const std::string& url, bool isEncrypt, const std::string& psk, int startMs, float speed);
    ~RTSPObtainer() override;
    bool startDownload() override;
    void stopDownload() override;
    void onData(const char* data, int len) override;
    void onMessage(int code) override;

private:
    RTSPDownloadClient m_client;
    std::string m_url;
    bool m_isEncrypt;
    std::string m_psk;
    int m_startMs;
    float m_speed;
    bool m_fileOver = false;
};

#endif
