#ifndef API_SRC_DOWNLOAD_WORKERS_H
#define API_SRC_DOWNLOAD_WORKERS_H

#include <functional>
#include <string>

#include "download_inside.h"
#include "release_thread.h"

// Common steps of the workers that prepare a download: failure reports with
// result type 99, and the finish step, which takes the index off the list of
// downloads being prepared on every way out and starts the download when the
// preparation succeeded and the application did not stop it meanwhile.
class DownloadWorker : public OpenApiThread {
public:
    explicit DownloadWorker(const char* name) : OpenApiThread(name, 0) {}

protected:
    // Logs format with (index, code, 99) and tells the owner's listener;
    // eraseEntry drops the owner's table entry of the index first.
    void report(const std::string& format, int index, const std::string& code, bool eraseEntry);
    // start: true when the download manager took the download; a refused
    // start is reported with failure, type 0 for RTSP and 1 for HLS.
    void finish(int index, bool ok, const char* name, const std::function<bool()>& start, int failureCode,
                int failureType);
    QZOpenSDK_Download_Inside* owner();
};

// A cloud recording over HLS.
class DownloadThread : public DownloadWorker {
public:
    DownloadThread(int index, const std::string& savePath, const std::string& token, const std::string& deviceId,
                   int channel, const std::string& key, const std::string& recordId, int recordType, int timeout);
    void threadProc() override;
    // Forgets the process-wide domains (for tests).
    static void clearDomains();

private:
    int m_index;
    std::string m_token;
    std::string m_savePath;
    std::string m_deviceId;
    int m_channel;
    std::string m_key;
    std::string m_recordId;
    int m_recordType;
    int m_timeout;
};

// A device recording over RTSP, by file name or by time range, through a
// P2P tunnel or the relay.
class DeviceRecordDownloadThread : public DownloadWorker {
public:
    // By file name.
    DeviceRecordDownloadThread(int index, const std::string& savePath, const std::string& token,
                               const std::string& deviceId, const std::string& key, const std::string& fileName,
                               double speed, bool tryP2P, bool refreshServerConfig);
    void threadProc() override;

protected:
    DeviceRecordDownloadThread(const char* name, int index, const std::string& savePath, const std::string& token,
                               const std::string& deviceId, const std::string& key, int channel, int beginTime,
                               int endTime, double speed, bool tryP2P, bool refreshServerConfig);
    const char* className() const
    {
        return m_byTime ? "DeviceRecordDownloadByUtcTimeThread" : "DeviceRecordDownloadThread";
    }
    void eraseEntryOfOwner();

    bool m_byTime;
    int m_index;
    std::string m_token;
    std::string m_savePath;
    std::string m_deviceId;
    std::string m_key;
    std::string m_fileName;
    int m_channel;
    int m_beginTime;
    int m_endTime;
    double m_speed;
    bool m_tryP2P;
    bool m_refreshServerConfig;
};

class DeviceRecordDownloadByUtcTimeThread : public DeviceRecordDownloadThread {
public:
    DeviceRecordDownloadByUtcTimeThread(int index, const std::string& savePath, const std::string& token,
                                        const std::string& deviceId, const std::string& key, int channel,
                                        int beginTime, int endTime, double speed, bool tryP2P,
                                        bool refreshServerConfig);
};

// Stops a running download on a thread of its own (a download cannot be
// stopped from its own callback), then, for a P2P download that failed,
// starts it again through the relay.
class RtspStopDownloadThread : public OpenApiThread {
public:
    explicit RtspStopDownloadThread(int index);
    RtspStopDownloadThread(int index, const DownloadEntry& restart);
    void threadProc() override;

private:
    int m_index;
    bool m_restart;
    DownloadEntry m_entry;
};

#endif
