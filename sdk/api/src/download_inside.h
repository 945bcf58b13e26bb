#ifndef API_SRC_DOWNLOAD_INSIDE_H
#define API_SRC_DOWNLOAD_INSIDE_H

#include <map>
#include <string>

#include "api/qzopensdk_class.h"
#include "download/download_manager.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"

// One device-record download started by the download object, kept so that a
// download that fails through a P2P tunnel is started again through the relay.
struct DownloadEntry {
    int p2pTried = 0;
    std::string savePath;
    std::string token;
    std::string deviceId;
    std::string key;
    std::string fileName;  // "NULL" for a download by time range
    int channel = 0;
    int beginTime = 0;
    int endTime = 0;
    double speed = 1.0;
};

// The downloads of recordings into files, each known by the application's
// index. A start returns at once: the index is listed as being prepared and a
// worker queries the service and starts the download in the download
// manager, whose reports come back here and go to the application's
// listener as texts. Lock order: the preparing list, the registry mutex,
// the table mutex.
class QZOpenSDK_Download_Inside : public IWinDownloadListener {
public:
    QZOpenSDK_Download_Inside();
    ~QZOpenSDK_Download_Inside() override;

    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, int channel,
                      const char* key, const char* recordId, int recordType, int timeout);
    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      const char* fileName, double speed, bool tryP2P = true, bool refreshServerConfig = true);
    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      int channel, int beginTime, int endTime, double speed, bool tryP2P = true,
                      bool refreshServerConfig = true);
    int stopDownload(int index);
    void setDownloadListener(QZOpenSDK_DownloadListener* listener);
    QZOpenSDK_DownloadListener* getDownloadListener() const;

    void onDownloadReceiveData(int index, int dataLen) override;
    void onDownloadState(int index, int code, int type) override;

    // For the workers, under the registry mutex: set the P2P-tried flag of
    // the index's entry (false without one), or drop the entry.
    bool markP2PTried(int index);
    void eraseEntry(int index);
    // Starts the download of entry again through the relay.
    void restart(int index, const DownloadEntry& entry);

    // The process-wide list of indexes being prepared.
    static Korvex::Ravud::CMutex& preparingLock();
    // Under preparingLock: whether index is listed; removes it.
    static bool isPreparing(int index);
    static bool takePreparing(int index);

    // For tests.
    bool hasEntry(int index);
    static size_t preparingCount();

private:
    // Lists index as being prepared; false (logged) when it already is.
    static bool addPreparing(int index);

    QZOpenSDK_DownloadListener* m_listener = nullptr;
    Korvex::Ravud::CMutex m_tableMutex;
    std::map<int, DownloadEntry> m_table RAVUD_GUARDED_BY(m_tableMutex);
};

#endif
