/*
 * Keeps one atomic creator slot per worker kind and gives running workers a checked way back to
 * the play object they serve. A worker looks up its owner under CReleaseGuard and compares the
 * owner's request counter with its own generation before changing the flag or reporting. A failure
 * report is registered with the owner under the guard, but reaches the listener after the guard is
 * released.
 */
#include "video_workers.h"

#include <atomic>

#include "api/qzopensdk_class.h"
#include "sdklog/sdk_log.h"

namespace {

const int kWorkerResultSource = 99;

std::atomic<VideoWorkerCreator>& creatorSlot(VideoWorkerKind kind)
{
    // Filled on first use, in enum order because kind is the index: entry 1 has to be
    // VIDEO_WORKER_DEVICE_RECORD. There is no range check here, so callers test validKind first.
    static std::atomic<VideoWorkerCreator> table[VIDEO_WORKER_KIND_COUNT] = {
        {defaultVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL)},
        {defaultVideoWorkerCreator(VIDEO_WORKER_DEVICE_RECORD)},
        {defaultVideoWorkerCreator(VIDEO_WORKER_PLAYBACK_BY_FILE_NAME)},
        {defaultVideoWorkerCreator(VIDEO_WORKER_PLAYBACK_BY_UTC_TIME)},
        {defaultVideoWorkerCreator(VIDEO_WORKER_CLOUD)}};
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

IVideoWorkerOwner* VideoWorker::currentOwner()
{
    // The registry holds the void* made by ownerKey from an IVideoWorkerOwner pointer, so the cast
    // back must name that same type.
    auto* owner = static_cast<IVideoWorkerOwner*>(ReleaseThread::instance()->getOwner(this));
    if (owner == nullptr || owner->getRequestCounter() != getGeneration()) {
        return nullptr;
    }
    return owner;
}

bool VideoWorker::setOwnerP2PTried(bool tried)
{
    CReleaseGuard guard;
    auto* owner = static_cast<IVideoWorkerOwner*>(ReleaseThread::instance()->getOwner(this));
    if (owner == nullptr) {
        return false;
    }
    // A worker of a replaced request leaves the flag to the current one.
    if (owner->getRequestCounter() == getGeneration()) {
        owner->setP2PTried(tried);
    }
    // True means only that an owner exists, even when the flag was left alone.
    return true;
}

bool VideoWorker::checkOwner()
{
    return setOwnerP2PTried(false);
}

bool VideoWorker::hasOwner()
{
    CReleaseGuard guard;
    // The generation is not compared, so a replaced request still gets true.
    return ReleaseThread::instance()->getOwner(this) != nullptr;
}

bool VideoWorker::markP2PTried()
{
    return setOwnerP2PTried(true);
}

void VideoWorker::report(const char* format, int index, const std::string& code)
{
    IVideoWorkerOwner* owner = nullptr;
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
    // Last use of owner: once the report has ended, its destructor may finish.
    owner->endReport();
}
