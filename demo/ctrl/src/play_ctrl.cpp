/*
 * Drives one video player of the kit for a window and turns its callbacks into flags, a failure
 * text and Qt signals. init() has to succeed before snapshots, recording or sound are accepted;
 * each of these calls returns the kit's code, and the flags change only when that code is 0. The
 * kit answers through the listener methods, where onPlayerResult() sorts progress from failure and
 * reports a failure as status 3. The reason is stored under a lock, and the slot connected in the
 * constructor then stops a running recording.
 */
#include "demo_ctrl/play_ctrl.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

namespace {

const char kNoInit[] = "please call init() first!!!\n";

}  // namespace

// A status emitted from another thread is queued to this object's thread, while one emitted on its
// own thread runs the slots before the emit returns. Slots run in the order they were connected.
PlayCtrl::PlayCtrl(int playType) : QObject(nullptr), playType_(playType)
{
    // First of all receivers: a failure is cleaned up before a page hears of it.
    connect(this, &PlayCtrl::sgnPlayerStatusChanged, this, &PlayCtrl::slotOwnStatus);
}

PlayCtrl::~PlayCtrl()
{
    // videoPlay is null when init() never got a valid player. The player holds a plain pointer to
    // this object as its listener, so that is taken back before the delete.
    if (videoPlay) {
        videoPlay->uninitVideoPlay();
        videoPlay->setPlayerListener(nullptr);
        delete videoPlay;
        videoPlay = nullptr;
    }
}

// May be called again: an existing player is kept and only set up for the new window. Returns -1
// for a null window or an invalid player and -2 when the kit refuses the setup.
int PlayCtrl::init(void* window)
{
    const char* fn = "PlayCtrl::init";
    if (!window) {
        return -1;
    }
    if (!videoPlay) {
        videoPlay = new QZOpenSDK_VideoPlay;
        if (!videoPlay->isValid()) {
            // Dropped and nulled, so that a later init() makes a new player instead of reusing the
            // invalid one.
            delete videoPlay;
            videoPlay = nullptr;
            return -1;
        }
    }
    if (videoPlay->initVideoPlay(0, window) != 0) {
        DEMO_LOG(fn, "QZOpenSDK_VideoPlay init fail!!!\n");
        return -2;
    }
    videoPlay->setPlayerListener(this);
    // The defaults fill only empty folders, so what setFolders() set before init() stays.
    if (picturePath.isEmpty()) {
        picturePath = QStringLiteral("./data/pictures");
    }
    if (recordPath.isEmpty()) {
        recordPath = QStringLiteral("./data/records");
    }
    isInit = true;
    return 0;
}

// Only stores the names; fileName() creates the folder when a file is about to be written.
void PlayCtrl::setFolders(const QString& pictures, const QString& records)
{
    picturePath = pictures;
    recordPath = records;
}

// With play type 1, onPlayerResult() hands its numeric results here instead of judging them
// itself.
void PlayCtrl::onPlayCloudRecordResult(int, int, int) {}

// Keeps ASCII letters, digits, dot, underscore and hyphen, and puts one underscore for each other
// UTF-16 unit: "ab/c d" becomes "ab_c_d". The length stays the same and an empty text stays empty,
// but two different inputs can give the same result.
QString PlayCtrl::safeNamePart(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        out.append(ok ? c : QChar(u'_'));
    }
    // Dots pass the loop above, yet these two names alone would mean a directory.
    if (out == QLatin1String(".") || out == QLatin1String("..")) {
        out = QStringLiteral("_");
    }
    return out;
}

// The service's device id and tag go into the name: each is made safe, and
// the result must still lie in the folder.
QString PlayCtrl::fileName(const QString& folder, const char* suffix, const char* what)
{
    QString name;
    if (!deviceInfo) {
        DEMO_LOG(what, "please get deviceinfo first!!!\n");
    } else {
        QDir().mkpath(folder);
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss-zzz"));
        // The first arg() fills %1 to %4 in one go; the next two each take the lowest marker left,
        // so channel 1 and ".mp4" with id "D1" and tag "main" end the name in "_D1_main_1.mp4".
        name = QStringLiteral("%1/%2_%3_%4_%5%6")
                   .arg(folder, stamp, safeNamePart(deviceInfo->deviceId), safeNamePart(deviceInfo->deviceTag))
                   .arg(deviceInfo->channelId)
                   .arg(QLatin1String(suffix));
    }
    QString path = QDir::cleanPath(QFileInfo(name.isEmpty() ? QStringLiteral(".") : name).absoluteFilePath());
    if (!name.isEmpty()) {
        // cleanPath() resolves any ".." before the comparison. The closing slash matters: without
        // it the folder "/data/rec" would also match "/data/records/x.mp4".
        const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) + QLatin1Char('/');
        if (!path.startsWith(root)) {
            DEMO_LOG(what, "file name outside its folder refused\n");
            // An empty path is the refusal; snapShot() and startRecord() turn it into -1 without
            // calling the kit.
            path.clear();
        }
    }
    DEMO_LOG(what, "%s[%s]\n", what, path.toUtf8().constData());
    return path;
}

QString PlayCtrl::getSnapShotPath()
{
    return fileName(picturePath, "_real.jpg", "getSnapShotPath");
}

QString PlayCtrl::getRecordPath()
{
    return fileName(recordPath, ".mp4", "getRecordPath");
}

int PlayCtrl::snapShot()
{
    const char* fn = "PlayCtrl::snapShot";
    if (!isInit) {
        DEMO_LOG(fn, kNoInit);
        return -1;
    }
    const QString path = getSnapShotPath();
    // The temporary byte array lives until the end of the full expression, so the pointer holds
    // for the whole call.
    const int r = path.isEmpty() ? -1 : videoPlay->snapShot(path.toLocal8Bit().constData());
    DEMO_LOG(fn, "snapShot>[%d]\n", r);
    return r;
}

int PlayCtrl::startRecord()
{
    const char* fn = "PlayCtrl::startRecord";
    if (!isInit) {
        DEMO_LOG(fn, kNoInit);
        return -1;
    }
    const QString path = getRecordPath();
    const int r = path.isEmpty() ? -1 : videoPlay->startRecord(path.toLocal8Bit().constData());
    if (r == 0) {
        // slotOwnStatus() reads this flag to learn whether a failure leaves a recording to stop.
        recording_.store(true);
    }
    DEMO_LOG(fn, "startRecord>[%d]\n", r);
    return r;
}

int PlayCtrl::stopRecord()
{
    const char* fn = "PlayCtrl::stopRecord";
    if (!isInit) {
        DEMO_LOG(fn, kNoInit);
        return -1;
    }
    const int r = videoPlay->stopRecord();
    // When the kit refuses, the flag stays set, so the next status 3 tries the stop again.
    if (r == 0) {
        recording_.store(false);
    }
    DEMO_LOG(fn, "stopRecord>[%d]\n", r);
    return r;
}

int PlayCtrl::playAudio()
{
    const char* fn = "PlayCtrl::playAudio";
    if (!isInit) {
        DEMO_LOG(fn, kNoInit);
        return -1;
    }
    const int r = videoPlay->playAudio();
    if (r == 0) {
        audioOn_.store(true);
    }
    DEMO_LOG(fn, "playAudio>[%d]\n", r);
    return r;
}

int PlayCtrl::stopAudio()
{
    const char* fn = "PlayCtrl::stopAudio";
    if (!isInit) {
        DEMO_LOG(fn, kNoInit);
        return -1;
    }
    const int r = videoPlay->stopAudio();
    if (r == 0) {
        audioOn_.store(false);
    }
    DEMO_LOG(fn, "stopAudio>[%d]\n", r);
    return r;
}

// Looks for the words in both ability texts, and a hit in either is enough. The test is a
// case-sensitive substring search. The caller's array needs room for two values: talk first, then
// pan and tilt.
bool PlayCtrl::parseAbility(const QString& deviceAbility, const QString& channelAbility, bool* out)
{
    if (!out) {
        return false;
    }
    const auto has = [&](const char* word) {
        return deviceAbility.contains(QLatin1String(word)) || channelAbility.contains(QLatin1String(word));
    };
    out[0] = has("AudioTalk");
    out[1] = has("PTZ") || has("PT");
    return true;
}

// Accepts digits with a minus sign in first place only: "-1000" passes, "12a", "+5", an empty text
// and null do not. onPlayerResult() and RealPlayCtrl::onTalkResult() use it before they convert a
// code.
bool PlayCtrl::isNumber(const char* code)
{
    if (!code || !*code) {
        return false;
    }
    for (const char* p = code; *p; ++p) {
        if (!(*p >= '0' && *p <= '9') && !(p == code && *p == '-')) {
            return false;
        }
    }
    return true;
}

// Returns a copy made under the lock, as the text may be replaced from a callback while a page
// reads it.
QString PlayCtrl::lastFailure() const
{
    std::lock_guard<std::mutex> guard(failureLock_);
    return failure_;
}

void PlayCtrl::setFailure(const QString& why)
{
    std::lock_guard<std::mutex> guard(failureLock_);
    failure_ = why;
}

// The text is stored before the signal goes out, so a receiver that asks lastFailure() on status 3
// finds the matching reason.
void PlayCtrl::fail(const QString& why)
{
    setFailure(why);
    // The recording is stopped by slotOwnStatus on the GUI thread, never
    // from inside the kit's callback.
    playing_.store(false);
    audioOn_.store(false);
    emit sgnPlayerStatusChanged(3);
}

void PlayCtrl::slotOwnStatus(int status)
{
    if (status == 3 && recording_.load() && isInit) {
        stopRecord();
    }
}

// A code that is not a number is reported at once as a service code. A number is judged by its
// source first and its value second.
void PlayCtrl::onPlayerResult(int index, const char* code, int resultSource)
{
    const char* fn = "PlayCtrl::onPlayerResult";
    DEMO_LOG(fn, "onPlayerResult-%s-%d\n", code ? code : "(null)", resultSource);
    if (!isNumber(code)) {
        DEMO_LOG(fn, "business error[%s]!!!\n", code ? code : "(null)");
        setFailure(QStringLiteral("service code %1").arg(QString::fromUtf8(code ? code : "")));
        emit sgnPlayerStatusChanged(3);
        return;
    }
    // Digits beyond an int saturate instead of overflowing.
    const long long wide = std::strtoll(code, nullptr, 10);
    // "99999999999" becomes 2147483647, which then falls into a default branch.
    const int value = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int>(wide);
    if (playType_.load() == 1) {
        onPlayCloudRecordResult(index, value, resultSource);
        return;
    }
    // Failure is assumed, and only the listed progress codes clear it, so an unknown code or
    // source is reported rather than lost.
    bool failure = true;
    QString why;
    switch (resultSource) {
    case 0:
        switch (value) {
        case 2: DEMO_LOG(fn, "describe ready\n"); failure = false; break;
        case 4: DEMO_LOG(fn, "start to play\n"); failure = false; break;
        case 6: DEMO_LOG(fn, "pause success\n"); failure = false; break;
        case 7: DEMO_LOG(fn, "decrypt key error\n"); why = QStringLiteral("wrong decryption key"); break;
        default:
            DEMO_LOG(fn, "rtsp connection closed\n");
            // Before the first picture nothing ended: the stream was never reached.
            why = (playing_.load() ? QStringLiteral("the stream ended (%1)")
                                   : QStringLiteral("the stream could not be reached (%1)"))
                      .arg(value);
            break;
        }
        break;
    case 5:
        switch (value) {
        case 0: DEMO_LOG(fn, "start private protocol!\n"); failure = false; break;
        case 1000: DEMO_LOG(fn, "play private protocol succeed!\n"); failure = false; break;
        case 4000: DEMO_LOG(fn, "pause private protocol succeed!\n"); failure = false; break;
        default: why = QStringLiteral("device protocol error %1").arg(value); break;
        }
        break;
    case 99:
        if (value == -1000) {
            DEMO_LOG(fn, "rest timeout\n");
            why = QStringLiteral("the service timed out");
        } else {
            DEMO_LOG(fn, "rest errcode[%d]\n", value);
            why = QStringLiteral("service error %1").arg(value);
        }
        break;
    default:
        why = QStringLiteral("error %1 from source %2").arg(value).arg(resultSource);
        break;
    }
    // Progress codes emit nothing; the page hears of the running picture from onPlayBegan().
    if (failure) {
        fail(why);
    }
}

void PlayCtrl::onResolutionChanged(int, int width, int height)
{
    DEMO_LOG("PlayCtrl::onResolutionChanged", "onResolutionChanged-%d-%d\n", width, height);
}

void PlayCtrl::onPlayBegan(int)
{
    DEMO_LOG("PlayCtrl::onPlayBegan", "onPlayBegan\n");
    // Flags and failure text are settled before the signal, so receivers of status 1 see the new
    // state and no old reason.
    playing_.store(true);
    pause_.store(false);
    setFailure(QString());
    emit sgnPlayerStatusChanged(1);
}

void PlayCtrl::onReceiveData(int, int) {}
void PlayCtrl::onStreamCallback(int, const unsigned char*, int) {}

void PlayCtrl::onPlayFinished(int)
{
    DEMO_LOG("PlayCtrl::onPlayFinished", "onPlayFinished\n");
    emit sgnPlayerStatusChanged(2);
}

void PlayCtrl::onPlayerTime(int, long) {}

void PlayCtrl::onIVSInfo(int, int, int, int, int)
{
    DEMO_LOG("PlayCtrl::onIVSInfo", "PlayCtrl::onIVSInfo\n");
}
