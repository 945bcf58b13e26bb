// The workers each request kind starts with. Kept apart from the worker base
// so that the base knows no concrete worker.
#include "cloud_thread.h"
#include "rtsp_playback_threads.h"
#include "rtsp_real_thread.h"
#include "video_workers.h"

namespace {

// The caller owns the returned worker. VideoWorker compares the generation with the owner's
// request counter, so a worker started as generation 3 delivers nothing once the counter has
// reached 4.
OpenApiThread* createRtspRealThread(const VideoRequest& r, int generation)
{
    return new RtspRealThread(r.token, r.deviceId, r.key, r.channel, r.streamType, r.index, r.tryP2P,
                              r.refreshServerConfig, generation);
}

OpenApiThread* createPlaybackByUtcTimeThread(const VideoRequest& r, int generation)
{
    // This mode selects the record by channel, beginTime and endTime, so the file name is passed
    // empty.
    return new RtspPlaybackThread(RtspPlaybackThread::BY_UTC_TIME, r.token, r.deviceId, r.key, r.channel,
                                  r.beginTime, r.endTime, std::string(), r.index, r.tryP2P, r.refreshServerConfig,
                                  generation);
}

OpenApiThread* createPlaybackByFileNameThread(const VideoRequest& r, int generation)
{
    // The three -1 values stand in for channel, begin time and end time, the same unset value
    // VideoRequest starts with; whatever the request holds in those fields is not passed on.
    return new RtspPlaybackThread(RtspPlaybackThread::BY_FILE_NAME, r.token, r.deviceId, r.key, -1, -1, -1,
                                  r.fileName, r.index, r.tryP2P, r.refreshServerConfig, generation);
}

OpenApiThread* createDeviceRecordThread(const VideoRequest& r, int generation)
{
    // The device-library road plays by the channel and times the play
    // object kept with the request.
    return new RtspPlaybackThread(RtspPlaybackThread::DEVICE_RECORD, r.token, r.deviceId, r.key, -1, -1, -1,
                                  r.fileName, r.index, r.tryP2P, r.refreshServerConfig, generation);
}

OpenApiThread* createCloudThread(const VideoRequest& r, int generation)
{
    // Unlike the RTSP workers, this one is given neither tryP2P nor refreshServerConfig, but it
    // does take the request's timeout.
    return new CloudThread(r.token, r.deviceId, r.channel, r.key, r.recordId, r.recordType, r.timeout, r.index,
                           generation);
}

}  // namespace

// The creators are matched by enumerator, so the order of the cases is free, unlike the table in
// creatorSlot, which is indexed by kind.
VideoWorkerCreator defaultVideoWorkerCreator(VideoWorkerKind kind)
{
    switch (kind) {
    case VIDEO_WORKER_RTSP_REAL:
        return &createRtspRealThread;
    case VIDEO_WORKER_PLAYBACK_BY_UTC_TIME:
        return &createPlaybackByUtcTimeThread;
    case VIDEO_WORKER_PLAYBACK_BY_FILE_NAME:
        return &createPlaybackByFileNameThread;
    case VIDEO_WORKER_DEVICE_RECORD:
        return &createDeviceRecordThread;
    case VIDEO_WORKER_CLOUD:
        return &createCloudThread;
    default:
        // Reached for VIDEO_WORKER_KIND_COUNT and for values outside the enum.
        return nullptr;
    }
}
