/*
 * Plays recordings from the cloud or from the device through the kit's player and turns the kit's
 * answers into status signals for the pages. A play first copies the chosen record out of the
 * shared list, then gathers token, ids and key, passes them to a thin kit wrapper and reports the
 * result as status 0 or 3. Stop, seek, pause and resume answer -1 until isInit is set. Later news
 * comes back through the callbacks, which the kit's threads call and which end in a signal, a
 * failure text or only a log line.
 */
#include "demo_ctrl/record_play_ctrl.h"

#include <QDateTime>

#include <cstdint>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/openapi_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"

namespace {

const char kRecordNoInit[] = "please call init() first!!!\n";
const char kTimePattern[] = "yyyy-MM-dd HH:mm:ss";

// What the demo asks of the cloud player: the record kind and the time it
// may take (see the kit's playCloud).
const int kCloudRecordType = 1000;
const int kCloudTimeout = 86400;

}  // namespace

RecordPlayCtrl::RecordPlayCtrl() : PlayCtrl(1) {}

RecordPlayCtrl::~RecordPlayCtrl()
{
    // The kit's threads call the overrides of this class: no listener call
    // may arrive once this part of the object is gone.
    if (videoPlay) {
        // Both kinds of play are stopped, because the destructor does not check which one ran; the
        // results no longer matter here.
        videoPlay->setPlayerListener(nullptr);
        (void)videoPlay->stopCloud();
        (void)videoPlay->stopDeviceRecord();
    }
}

// Reads the text as local time, since the pattern carries no zone, and gives seconds since 1970.
// Text that does not fit the pattern, a time before 1970 and a time too large for 32 bits all come
// back as -1. On a machine set to UTC, "1970-01-01 00:01:00" gives 60.
long long RecordPlayCtrl::localSeconds(const QString& text)
{
    const QDateTime t = QDateTime::fromString(text, QLatin1String(kTimePattern));
    if (!t.isValid()) {
        return -1;
    }
    const long long s = t.toSecsSinceEpoch();
    // The last second that passes is 2038-01-19 03:14:07 UTC, which is INT32_MAX; one second later
    // gives -1.
    return s < 0 || s > INT32_MAX ? -1 : s;
}

// Copies the record by value instead of keeping the list's pointer, so the play and the time
// getters do not depend on what the list does later. An index without a record leaves an empty
// copy and hasRecord_ false.
bool RecordPlayCtrl::takeRecord(int recordIndex)
{
    const RecordInfo* r = RecordListCtrl::getInstance()->getRecordInfo(recordIndex);
    hasRecord_ = r != nullptr;
    recordCopy_ = r ? *r : RecordInfo();
    return hasRecord_;
}

// Runs for refused starts as well as accepted ones, so a page gets a status either way. The
// failure text is set before the signal, so a slot that runs on status 3 finds it in place.
void RecordPlayCtrl::reportStart(const char* fn, const char* line, int r)
{
    if (r != 0) {
        // The kit may return -1 as well, so isInit tells the two apart: before init it means the
        // player is not set up, after init it reads as a refusal by the kit.
        setFailure(r == -2   ? QStringLiteral("no such record in the list")
                   : r == -1 && !isInit ? QStringLiteral("the player is not set up")
                                        : QStringLiteral("the kit refused the play (%1)").arg(r));
    }
    DEMO_LOG(fn, line, r);
    emit sgnPlayerStatusChanged(r == 0 ? 0 : 3);
}

// What both plays do first: the type, the record copied; 0, or -1 before
// init, -2 for an index the list does not have.
int RecordPlayCtrl::beginPlay(const char* fn, int playType, int recordIndex)
{
    setPlayType(playType);
    // The old copy is dropped before the init check, so a refused play leaves the time getters
    // empty instead of showing the record played before.
    hasRecord_ = false;
    recordCopy_ = RecordInfo();
    if (!isInit) {
        DEMO_LOG(fn, kRecordNoInit);
        return -1;
    }
    return takeRecord(recordIndex) ? 0 : -2;
}

// A null key means the device's stored key is looked up by the copied record's device id; a key
// that is not null is used as given, even when empty. The lookup has to follow beginPlay(), which
// fills the copy.
int RecordPlayCtrl::playCloudRecord(int recordIndex, const char* key)
{
    const char* fn = "RecordPlayCtrl::playCloudRecord";
    int r = beginPlay(fn, 1, recordIndex);
    if (r == 0) {
        const QByteArray useKey =
            key ? QByteArray(key) : DevicesListCtrl::getInstance()->getDecryptKey(recordCopy_.deviceId).toLatin1();
        r = kitPlayCloud(OpenApiCtrl::getInstance()->getToken().toLatin1(), recordCopy_.deviceId.toLatin1(),
                         recordCopy_.channelId, useKey, recordCopy_.recordRegionId.toLatin1(), 0, kCloudRecordType,
                         kCloudTimeout);
    }
    reportStart(fn, "RecordPlayCtrl::playCloudRecord>[%d]\n", r);
    return r;
}

int RecordPlayCtrl::playDeviceRecord(int recordIndex)
{
    const char* fn = "RecordPlayCtrl::playDeviceRecord";
    int r = beginPlay(fn, 2, recordIndex);
    if (r == 0) {
        // localSeconds() never gives more than INT32_MAX, so narrowing its result to int loses
        // nothing.
        const int begin = static_cast<int>(localSeconds(recordCopy_.beginTime));
        const int end = static_cast<int>(localSeconds(recordCopy_.endTime));
        const QByteArray key = DevicesListCtrl::getInstance()->getDecryptKey(recordCopy_.deviceId).toLatin1();
        r = kitPlayDeviceRecord(OpenApiCtrl::getInstance()->getToken().toLatin1(), recordCopy_.deviceId.toLatin1(),
                                key, recordCopy_.channelId, recordCopy_.recordName.toLatin1(), begin, end, 0, true);
    }
    reportStart(fn, "RecordPlayCtrl::playDeviceRecord>[%d]\n", r);
    return r;
}

int RecordPlayCtrl::stopPlay()
{
    const char* fn = "RecordPlayCtrl::stopPlay";
    if (!isInit) {
        DEMO_LOG(fn, kRecordNoInit);
        return -1;
    }
    const int r = kitStop(recordType == 0);
    // The pause mark goes whatever the kit answers, but playing_ drops only on success, so a stop
    // that failed still counts as playing.
    pause_.store(false);
    if (r == 0) {
        playing_.store(false);
    }
    DEMO_LOG(fn, "RecordPlayCtrl::stopPlay>[%d]\n", r);
    return r;
}

int RecordPlayCtrl::seek(int offset)
{
    const char* fn = "RecordPlayCtrl::seek";
    if (!isInit) {
        DEMO_LOG(fn, kRecordNoInit);
        return -1;
    }
    // The return value only tells whether the kit took the call; for a cloud play the outcome of
    // the seek arrives later in onPlayCloudRecordResult() as code 3 or 4.
    const int r = kitSeek(offset);
    DEMO_LOG(fn, "RecordPlayCtrl::seek>[%d]\n", r);
    return r;
}

int RecordPlayCtrl::pause()
{
    const char* fn = "RecordPlayCtrl::pause";
    if (!isInit) {
        DEMO_LOG(fn, kRecordNoInit);
        return -1;
    }
    const int r = kitPause();
    if (r == 0) {
        emit sgnPlayerStatusChanged(4);
    }
    pause_.store(r == 0);
    DEMO_LOG(fn, "RecordPlayCtrl::pause>[%d]\n", r);
    return r;
}

int RecordPlayCtrl::resume()
{
    const char* fn = "RecordPlayCtrl::resume";
    if (!isInit) {
        DEMO_LOG(fn, kRecordNoInit);
        return -1;
    }
    const int r = kitResume();
    if (r == 0) {
        emit sgnPlayerStatusChanged(5);
    }
    // A resume that failed leaves the state as it was: a paused play stays
    // paused, and one that was not paused does not become so.
    if (r == 0) {
        pause_.store(false);
    }
    DEMO_LOG(fn, "RecordPlayCtrl::resume>[%d]\n", r);
    return r;
}

// Stays filled after a stop, since stopPlay() leaves the copy alone; the next play replaces or
// empties it.
QString RecordPlayCtrl::getRecordBeginTime() const
{
    return hasRecord_ ? recordCopy_.beginTime : QString();
}

QString RecordPlayCtrl::getRecordEndTime() const
{
    return hasRecord_ ? recordCopy_.endTime : QString();
}

// Codes 1, 2 and 6 are progress and only logged, 3 is signalled as status 6, and the rest go
// through fail().
void RecordPlayCtrl::onPlayCloudRecordResult(int, int code, int)
{
    const char* fn = "RecordPlayCtrl::onPlayCloudRecordResult";
    // Signals first, then the line: a page hears of it no later than the log.
    switch (code) {
    case 1:
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_DOWNLOAD_BEGIN]\n");
        return;
    case 2:
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_DOWNLOAD_END]\n");
        return;
    case 3:
        emit sgnPlayerStatusChanged(6);
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_SEEK_SUCCESS]\n");
        return;
    case 6:
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_RESUME_DONE]\n");
        return;
    case 0:
        fail(QStringLiteral("the record could not be fetched"));
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_DOWNLOAD_FAILD]\n");
        return;
    // A failed seek sends its own status 7 before fail() runs, so a page can tell it from other
    // failures.
    case 4:
        emit sgnPlayerStatusChanged(7);
        fail(QStringLiteral("the seek failed"));
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_SEEK_FAILD]\n");
        return;
    case 5:
        fail(QStringLiteral("the play was aborted"));
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_ABORT_DONE]\n");
        return;
    // Both codes are treated as a wrong key, but the raw code goes out first, so a listener can
    // still tell 11 from 14.
    case 11:
    case 14:
        emit sgnPlayerError(code);
        fail(QStringLiteral("wrong decryption key"));
        DEMO_LOG(fn, "onPlayCloudRecordResult[HLS_KEY_ERROR]\n");
        return;
    // A code without a case counts as a failure, so it cannot pass for progress; code 9 would give
    // "cloud play error 9".
    default:
        fail(QStringLiteral("cloud play error %1").arg(code));
        DEMO_LOG(fn, "onPlayCloudRecordResult[%d]\n", code);
        return;
    }
}

void RecordPlayCtrl::onPlayFinished(int)
{
    DEMO_LOG("RecordPlayCtrl::onPlayFinished", "RecordPlayCtrl::onPlayFinished\n");
    // Cleared before the signal, so a slot that runs on status 2 already sees the play as over.
    playing_.store(false);
    emit sgnPlayerStatusChanged(2);
}

void RecordPlayCtrl::onPlayerTime(int, long time)
{
    emit sgnPlayerTime(time);
}

// This wrapper and those below use videoPlay without a check, so callers must have tested isInit
// first. The byte arrays belong to the caller and their pointers hold only until the call returns.
int RecordPlayCtrl::kitPlayCloud(const QByteArray& token, const QByteArray& deviceId, int channel,
                                 const QByteArray& key, const QByteArray& recordId, int offset, int recordType,
                                 int timeout)
{
    return videoPlay->playCloud(token.constData(), deviceId.constData(), channel, key.constData(),
                                recordId.constData(), offset, recordType, timeout);
}

int RecordPlayCtrl::kitPlayDeviceRecord(const QByteArray& token, const QByteArray& deviceId, const QByteArray& key,
                                        int channel, const QByteArray& fileName, int beginTime, int endTime,
                                        int offset, bool flag)
{
    return videoPlay->playDeviceRecord(token.constData(), deviceId.constData(), key.constData(), channel,
                                       fileName.constData(), beginTime, endTime, offset, flag);
}

int RecordPlayCtrl::kitStop(bool device)
{
    return device ? videoPlay->stopDeviceRecord() : videoPlay->stopCloud();
}

int RecordPlayCtrl::kitSeek(int offset)
{
    return videoPlay->seek(offset);
}

int RecordPlayCtrl::kitPause()
{
    return videoPlay->pause();
}

int RecordPlayCtrl::kitResume()
{
    return videoPlay->resume();
}
