#include "video_workers.h"

#include <atomic>

#include "rtsp_real_thread.h"
#include "sdklog/sdk_log.h"
#include "video_play_inside.h"

namespace {

const int kWorkerResultSource = 99;

OpenApiThread* createRtspRealThread(const VideoRequest& r, int generation)
{
    return new RtspRealThread(r.token, r.deviceId, r.key, r.channel, r.streamType, r.index, r.tryP2P,
                              r.refreshServerConfig, generation);
}

std::atomic<VideoWorkerCreator>& creatorSlot(VideoWorkerKind kind)
{
    static std::atomic<VideoWorkerCreator> table[VIDEO_WORKER_KIND_COUNT] = {
        {&createRtspRealThread}, {nullptr}, {nullptr}, {nullptr}, {nullptr}};
    return table[kind];
}

bool validKind(VideoWorkerKind kind)
{
    return kind >= 0 && kind < VIDEO_WORKER_KIND_COUNT;
}

}  // namespace

VideoWorkerCreator setVideoWorkerCreator(VideoWorkerKind kind, VideoWorkerCreator creator)
{
    return validKind(kind) ? creatorSlot(kind).exchange(creator) : nullptr;
}

VideoWorkerCreator getVideoWorkerCreator(VideoWorkerKind kind)
{
    return validKind(kind) ? creatorSlot(kind).load() : nullptr;
}

QZOpenSDK_VideoPlay_Inside* VideoWorker::currentOwner()
{
    auto* owner = static_cast<QZOpenSDK_VideoPlay_Inside*>(ReleaseThread::instance()->getOwner(this));
    if (owner == nullptr || owner->getRequestCounter() != getGeneration()) {
        return nullptr;
    }
    return owner;
}

bool VideoWorker::setOwnerP2PTried(bool tried)
{
    CReleaseGuard guard;
    auto* owner = static_cast<QZOpenSDK_VideoPlay_Inside*>(ReleaseThread::instance()->getOwner(this));
    if (owner == nullptr) {
        return false;
    }
    // A worker of a replaced request leaves the flag to the current one.
    if (owner->getRequestCounter() == getGeneration()) {
        owner->setP2PTried(tried);
    }
    return true;
}

bool VideoWorker::checkOwner()
{
    return setOwnerP2PTried(false);
}

bool VideoWorker::markP2PTried()
{
    return setOwnerP2PTried(true);
}

void VideoWorker::report(const char* format, int index, const std::string& code)
{
    QZOpenSDK_VideoPlay_Inside* owner = nullptr;
    QZOpenSDK_PlayerListener* listener = nullptr;
    {
        CReleaseGuard guard;
        owner = currentOwner();
        if (owner == nullptr || !owner->beginReport(&listener)) {
            return;
        }
    }
    // The owner waits for this report before it goes away.
    SDK_LOG_DEBUGF(format, index, code.c_str(), kWorkerResultSource);
    listener->onPlayerResult(index, code.c_str(), kWorkerResultSource);
    owner->endReport();
}
