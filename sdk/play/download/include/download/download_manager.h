#ifndef DOWNLOAD_DOWNLOAD_MANAGER_H
#define DOWNLOAD_DOWNLOAD_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/mutex.h"
#include "infra/recursive_mutex.h"
#include "infra/thread_annotations.h"

class IDownloadRecorder;

// What the download component reports: bytes received per block and state
// codes. type 1: the HLS codes (0 failed, 1 slices begin, 2 all delivered,
// 3/4 seek done/failed, 7) and 11 for a key that does not decrypt the
// recording; type 0: the stream client's codes (1 failed, 2 described,
// 3 authentication retried, 4 playing, 5 file over, 6 paused, 7 key refused,
// 99 busy, 100 + n the server's user code n).
class IDownloadListener {
public:
    virtual ~IDownloadListener() {}
    virtual void onDownloadReceiveData(int index, int dataLen) = 0;
    virtual void onDownloadState(int index, int code, int type) = 0;
};

// The same calls as the SDK layer receives them.
class IWinDownloadListener {
public:
    virtual ~IWinDownloadListener() {}
    virtual void onDownloadReceiveData(int index, int dataLen) = 0;
    virtual void onDownloadState(int index, int code, int type) = 0;
};

// Forwards both calls unchanged to its target when one is set.
class WinDownloadListenerAdapter : public IDownloadListener {
public:
    void setTarget(IWinDownloadListener* target) { m_target = target; }
    // Clears the target when it is still this one.
    void removeTarget(IWinDownloadListener* target) { m_target.compare_exchange_strong(target, nullptr); }
    void onDownloadReceiveData(int index, int dataLen) override;
    void onDownloadState(int index, int code, int type) override;

private:
    std::atomic<IWinDownloadListener*> m_target{nullptr};
};

// One download: fetches the bytes and writes them with its recorder.
class IObtainer {
public:
    virtual ~IObtainer() {}
    virtual bool startDownload() = 0;
    virtual void stopDownload() = 0;
    virtual void setRecorder(IDownloadRecorder* recorder) = 0;
    virtual IDownloadRecorder* getRecorder() = 0;
};

// What both obtainers share: the stopped flag, the recorder (owned), the
// index and the lock that serialises their callbacks with start and stop.
class CObtainer : public IObtainer {
public:
    CObtainer();
    ~CObtainer() override;
    void setRecorder(IDownloadRecorder* recorder) override;
    IDownloadRecorder* getRecorder() override;
    void setIndex(int index) { m_index = index; }
    int getIndex() const { return m_index; }
    Korvex::Ravud::CRecursiveMutex& lock() RAVUD_RETURN_CAPABILITY(m_lock) { return m_lock; }

protected:
    int m_stopped RAVUD_GUARDED_BY(m_lock) = 1;
    IDownloadRecorder* m_recorder = nullptr;
    int m_index = -1;
    Korvex::Ravud::CRecursiveMutex m_lock;
};

// One obtainer per index. Process-wide, kept until the process ends.
class CDownloadManager {
public:
    static CDownloadManager* instance();

    // Device recording over RTSP; recorderType 1 is MP4. false when the index
    // is in use or the download cannot start.
    bool startDownload(int index, const std::string& savePath, const std::string& url, bool isEncrypt,
                       const std::string& psk, int startMs, int recorderType, float speed);
    // Cloud recording over HLS.
    bool startDownload(int index, const std::string& savePath, const std::string& m3uUrl,
                       const std::string& slicePrefix, int protocolType, bool needDecrypt,
                       const std::string& decryptKey, int recorderType, int timeout, const std::string& extraInfo,
                       const std::string& token);
    // Stops and frees the index's download; false when none runs. Not from
    // a callback of that download.
    bool stopDownload(int index);
    void setListener(IDownloadListener* listener);
    IDownloadListener* getListener() const { return m_listener.load(); }

    // An obtainer ending its own download from one of its callbacks with
    // state (code, type): the index is free at once; the manager's release
    // thread stops the download (its file is finished), frees the obtainer
    // (its client cannot be destroyed from its own callback) and then
    // reports the state. Nothing when the index holds another obtainer.
    void endFromCallback(int index, IObtainer* obtainer, int code, int type);
    // Downloads running (for tests).
    size_t count();
    // Waits until every obtainer ended from a callback is freed (for tests).
    void waitReleased();

private:
    CDownloadManager();
    ~CDownloadManager();
    bool start(int index, IObtainer* obtainer, CObtainer* base, const std::string& savePath, int recorderType);
    void releaseLoop();

    Korvex::Ravud::CMutex m_mutex;
    std::map<int, IObtainer*> m_obtainers RAVUD_GUARDED_BY(m_mutex);
    std::atomic<IDownloadListener*> m_listener{nullptr};

    // Serialises starts and stops.
    std::mutex m_controlLock;
    // Downloads ended by their own callbacks, for the release thread.
    struct Ended {
        IObtainer* obtainer;
        int index;
        int code;
        int type;
    };
    std::mutex m_releaseLock;
    std::condition_variable m_releaseWake;
    std::vector<Ended> m_toRelease;
    int m_releasing = 0;
    bool m_quit = false;
    std::thread m_releaser;
};

// The facade that the SDK layer holds.
class WinDownloadManager {
public:
    static WinDownloadManager* instance();

    bool startDownload(int index, const std::string& savePath, const std::string& url, bool isEncrypt,
                       const std::string& psk, int startMs, int recorderType, float speed);
    bool startDownload(int index, const std::string& savePath, const std::string& m3uUrl,
                       const std::string& slicePrefix, int protocolType, bool needDecrypt,
                       const std::string& decryptKey, int recorderType, int timeout, const std::string& extraInfo,
                       const std::string& token);
    bool stopDownload(int index);
    void setListener(IWinDownloadListener* listener);
    // A listener that goes away: no new call starts towards it (unless it
    // was set again).
    void removeListener(IWinDownloadListener* listener);

private:
    WinDownloadManager() = default;
    std::mutex m_adapterLock;
    WinDownloadListenerAdapter* m_adapter = nullptr;
};

#endif
