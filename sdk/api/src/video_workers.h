#ifndef API_SRC_VIDEO_WORKERS_H
#define API_SRC_VIDEO_WORKERS_H

#include <string>

#include "release_thread.h"

class QZOpenSDK_PlayerListener;

// One play request as its worker receives it: copies of every argument.
struct VideoRequest {
    std::string token;
    std::string deviceId;
    std::string key;
    std::string fileName;
    std::string recordId;
    int channel = -1;
    int streamType = -1;
    int beginTime = -1;
    int endTime = -1;
    int offsetTime = 0;
    int recordType = 0;
    int timeout = 0;
    int index = -1;
    bool tryP2P = true;
    bool refreshServerConfig = true;
};

// The worker kinds of the play object, one per play request.
enum VideoWorkerKind {
    VIDEO_WORKER_RTSP_REAL = 0,           // live video
    VIDEO_WORKER_DEVICE_RECORD,           // device record by file name and time range
    VIDEO_WORKER_PLAYBACK_BY_FILE_NAME,   // device record by file name over RTSP
    VIDEO_WORKER_PLAYBACK_BY_UTC_TIME,    // device record by time range over RTSP
    VIDEO_WORKER_CLOUD,                   // cloud record
    VIDEO_WORKER_KIND_COUNT
};

// What a worker sees of the play object whose request it serves: the request
// counter, the P2P-tried flag, failure reports and the doPlay operations.
// The play object implements it, so the workers never depend on the play
// object's own header. Listed with the request registry as
// ownerKey(owner); called under the registry mutex unless said otherwise.
class IVideoWorkerOwner {
public:
    virtual int getRequestCounter() = 0;
    virtual void setP2PTried(bool tried) = 0;
    // A failure report: takes the listener and counts the report as in
    // flight (false without a listener); the worker calls the listener after
    // releasing the registry, then ends the report (any lock state).
    virtual bool beginReport(QZOpenSDK_PlayerListener** listener) = 0;
    virtual void endReport() = 0;

    virtual void doPlayRtspReal(const std::string& rtspUrl, const std::string& psk, bool encrypt) = 0;
    virtual void doPlayRtspPlaybackByFileName(const std::string& rtspUrl, const std::string& psk,
                                              bool encrypt) = 0;
    virtual void doPlayRtspPlaybackByUtcTime(const std::string& rtspUrl, const std::string& psk, bool encrypt) = 0;
    virtual void doPlayCloud(const std::string& m3uUrl, const std::string& decryptKey,
                             const std::string& slicePrefix, int timeout) = 0;
    virtual void doPlayNetSDKReal(int loginHandle) = 0;
    virtual void doPlayNetSDKPlaybackByUtcTime(int loginHandle) = 0;

protected:
    ~IVideoWorkerOwner() = default;
};

// The key under which an owner is listed with the request registry (and
// withdrawn): the registry holds untyped owners, so every side converts
// through this one function.
inline void* ownerKey(IVideoWorkerOwner* owner)
{
    return owner;
}

// Makes a worker for one request; owned by the caller.
typedef OpenApiThread* (*VideoWorkerCreator)(const VideoRequest& request, int generation);

// The workers are found through this table, so that each worker kind can be
// built on its own; a request without a creator is refused. Returns the
// creator replaced. Any thread.
VideoWorkerCreator setVideoWorkerCreator(VideoWorkerKind kind, VideoWorkerCreator creator);
VideoWorkerCreator getVideoWorkerCreator(VideoWorkerKind kind);
// The creator a kind starts with (null for a kind not built yet); defined
// with the workers (video_worker_creators.cpp).
VideoWorkerCreator defaultVideoWorkerCreator(VideoWorkerKind kind);

// Common steps of the video workers: the owner look-up at the start, every
// delivery under the registry mutex, and failure reports with result source
// 99. Every delivery needs the owner and its request counter at the
// worker's generation.
class VideoWorker : public OpenApiThread {
public:
    VideoWorker(const char* name, int generation) : OpenApiThread(name, generation) {}

protected:
    // The first step of a worker: false without an owner. For the current
    // request it also clears the owner's P2P-tried flag.
    bool checkOwner();
    // The owner check alone: false without an owner; no flag is touched.
    bool hasOwner();
    // Calls deliver(owner) under the registry mutex when the owner is there
    // and the request is current; true when it was called.
    template <class Deliver>
    bool deliver(Deliver deliver)
    {
        CReleaseGuard guard;
        IVideoWorkerOwner* owner = currentOwner();
        if (owner == nullptr) {
            return false;
        }
        deliver(owner);
        return true;
    }
    // Sets the owner's P2P-tried flag for the current request; false when
    // the owner has gone.
    bool markP2PTried();
    // Tells the owner's listener onPlayerResult (index, code, 99) after
    // logging format with (index, code, 99); nothing for a replaced request
    // or without a listener. The listener is called with no lock held.
    void report(const char* format, int index, const std::string& code);

private:
    // Under the registry mutex: the owner while the request is current.
    IVideoWorkerOwner* currentOwner();
    // Sets the owner's P2P-tried flag when the request is current; false
    // without an owner.
    bool setOwnerP2PTried(bool tried);
};

#endif
