// The workers each request kind starts with. Kept apart from the worker base
// so that the base knows no concrete worker.
#include "rtsp_real_thread.h"
#include "video_workers.h"

namespace {

OpenApiThread* createRtspRealThread(const VideoRequest& r, int generation)
{
    return new RtspRealThread(r.token, r.deviceId, r.key, r.channel, r.streamType, r.index, r.tryP2P,
                              r.refreshServerConfig, generation);
}

}  // namespace

VideoWorkerCreator defaultVideoWorkerCreator(VideoWorkerKind kind)
{
    return kind == VIDEO_WORKER_RTSP_REAL ? &createRtspRealThread : nullptr;
}
