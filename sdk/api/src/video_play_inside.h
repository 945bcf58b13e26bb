#ifndef API_SRC_VIDEO_PLAY_INSIDE_H
#define API_SRC_VIDEO_PLAY_INSIDE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/qzopensdk_class.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "player/player_listener.h"
#include "relay_retry.h"
#include "video_workers.h"

class WinPlayerManager;

// The working object behind one play handle: one window, one current
// request. Each play request is recorded and handed to a worker thread; the
// worker calls back one of the doPlay operations, which describes the camera
// and drives the player component through its facade. Results of the player
// component arrive as IWinPlayerListener calls.
//
// Threads and locks:
//  - requests, stops and controls come from application threads under the
//    play handle's mutex;
//  - doPlay operations come from workers holding the request registry mutex;
//  - listener operations come from the player component's threads;
//  - relay retries run on the relay retry thread.
// The facade mutex serialises every facade call and guards the stored
// request and the request counter's increments. Lock order: handle mutex,
// then facade mutex; registry mutex, then facade mutex; the registry is
// never taken under the facade mutex. The counter, flag and context
// mutexes are leaves, held for one read or write.
class QZOpenSDK_VideoPlay_Inside : public IWinPlayerListener,
                                   public IRelayRetryTarget,
                                   public IVideoWorkerOwner {
public:
    QZOpenSDK_VideoPlay_Inside();
    // Withdraws from the request registry, destroys the facade and waits for
    // relay retries and failure reports in progress. Not from a listener
    // call of this object.
    ~QZOpenSDK_VideoPlay_Inside() override;
    QZOpenSDK_VideoPlay_Inside(const QZOpenSDK_VideoPlay_Inside&) = delete;
    QZOpenSDK_VideoPlay_Inside& operator=(const QZOpenSDK_VideoPlay_Inside&) = delete;

    // Application side (under the handle mutex).
    int initVideoPlay(int index, void* hWnd);
    void setPlayerListener(QZOpenSDK_PlayerListener* listener);
    QZOpenSDK_PlayerListener* getPlayerListener();
    void setStreamCallback(int mode);

    // flag: reserved by the class interface; not used.
    int playRtspReal(const char* token, const char* deviceId, const char* key, int channel, int streamType,
                     bool flag = false);
    int playDeviceRecord(const char* token, const char* deviceId, const char* key, int channel,
                         const char* fileName, int beginTime, int endTime, int offsetTime, bool flag = false);
    int playDeviceRecordByFileName(const char* token, const char* deviceId, const char* key, const char* fileName,
                                   int offsetTime);
    int playDeviceRecordByUtcTime(const char* token, const char* deviceId, const char* key, int channel,
                                  int beginTime, int endTime);
    int playCloud(const char* token, const char* deviceId, int channel, const char* key, const char* recordId,
                  int offsetTime, int recordType, int timeout);
    int stopRtspReal();
    int stopDeviceRecord();
    int stopCloud();
    int pause();
    int resume();
    int seek(long seconds);
    int playAudio();
    int stopAudio();
    int snapShot(const char* filePath);
    int startRecord(const char* filePath);
    int stopRecord();

    // IVideoWorkerOwner: worker side (under the registry mutex).
    void doPlayRtspReal(const std::string& rtspUrl, const std::string& psk, bool encrypt) override;
    void doPlayRtspPlaybackByFileName(const std::string& rtspUrl, const std::string& psk, bool encrypt) override;
    void doPlayRtspPlaybackByUtcTime(const std::string& rtspUrl, const std::string& psk, bool encrypt) override;
    void doPlayCloud(const std::string& m3uUrl, const std::string& decryptKey, const std::string& slicePrefix,
                     int timeout) override;
    void doPlayNetSDKReal(int loginHandle) override;
    void doPlayNetSDKPlaybackByUtcTime(int loginHandle) override;

    int getRequestCounter() override;
    bool getP2PTried();
    void setP2PTried(bool tried) override;
    bool getP2PBegan();
    int getIndex() const { return m_index; }
    // A failure report of a worker: under the registry mutex, takes the
    // listener and counts the report as in flight (false without a
    // listener); the worker calls the listener after releasing the registry
    // and then ends the report. The destructor waits for reports in flight,
    // so the listener is never called after it returned.
    bool beginReport(QZOpenSDK_PlayerListener** listener) override;
    void endReport() override;

    // Context of the camera description most recently handed over.
    uint64_t getCurrentContext();
    // true when text is not the current context.
    bool contextChanged(const std::string& context);

    // IWinPlayerListener (player component threads).
    void onPlayerResult(std::string context, int code, int resultSource) override;
    void onResolutionChanged(std::string context, int width, int height) override;
    void onFrameLost(std::string context) override;
    void onPlayBegan(std::string context) override;
    void onRecordStop(std::string context, int error) override;
    void onReceiveData(std::string context, int dataLen) override;
    void onStreamCallback(std::string context, const unsigned char* data, int dataLen) override;
    void onPlayFinished(std::string context) override;
    void onFileTime(std::string context, int beginTime, int endTime) override;
    void onPlayerTime(std::string context, long time) override;
    void onNetworkDisconnected(std::string context) override;
    void onBadFile(std::string context) override;
    void onDraw(std::string context, HDC dc) override;

    // IRelayRetryTarget (relay retry thread).
    void retryThroughRelay(int generation) override;

    // Number of play objects alive (for tests).
    static int liveCount();
    // Sees each camera description text just before it goes to the player
    // component, on the delivering thread (for tests); null for none.
    typedef void (*DescriptionObserver)(const std::string& description);
    static void setDescriptionObserver(DescriptionObserver observer);

private:
    // Under the facade mutex: counts the request and records it.
    int beginRequest(VideoWorkerKind kind, const VideoRequest& request) RAVUD_EXCLUDES(m_facadeMutex);
    int startRequest(const char* name, VideoWorkerKind kind, VideoRequest request);
    int stopPlayer(const char* name, bool clearBegan);
    // Under the facade mutex: a new context and the description handed to
    // the player component.
    template <class BuildMember>
    void handOver(const char* name, const char* className, const char* memberName, BuildMember build);
    std::string newContext();
    void setP2PBegan(bool began);

    // Set by initVideoPlay before the object is shared.
    WinPlayerManager* m_WinPlayerManager RAVUD_GUARDED_BY(m_facadeMutex) = nullptr;
    std::atomic<QZOpenSDK_PlayerListener*> m_listener{nullptr};
    int m_index = -1;
    void* m_window = nullptr;
    int m_offsetTime RAVUD_GUARDED_BY(m_facadeMutex) = 0;

    bool m_p2pTried RAVUD_GUARDED_BY(m_flagMutex) = false;
    Korvex::Ravud::CMutex m_flagMutex;
    bool m_p2pBegan RAVUD_GUARDED_BY(m_p2pBeganMutex) = false;
    Korvex::Ravud::CMutex m_p2pBeganMutex;

    // The last request of modes 1 to 4, for the relay retry.
    int m_playMode RAVUD_GUARDED_BY(m_facadeMutex) = 0;
    VideoRequest m_request RAVUD_GUARDED_BY(m_facadeMutex);

    // Written under m_facadeMutex too.
    int m_requestCounter RAVUD_GUARDED_BY(m_counterMutex) = 0;
    Korvex::Ravud::CMutex m_counterMutex;
    uint64_t m_currentContext RAVUD_GUARDED_BY(m_contextMutex) = 0;
    Korvex::Ravud::CMutex m_contextMutex;

    Korvex::Ravud::CMutex m_facadeMutex;

    std::mutex m_reportMutex;
    std::condition_variable m_reportsDone;
    int m_reportsInFlight = 0;  // guarded by m_reportMutex
};

#endif
