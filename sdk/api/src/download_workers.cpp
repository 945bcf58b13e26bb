/*
 * Runs the slow part of a download on worker threads: query the service, build the address and
 * key, then start the download in the download manager. Each worker reports a failed query through
 * report, and ends in finish, which takes the index off the preparing list and starts the download
 * only if the index was still there. DownloadThread handles cloud records;
 * DeviceRecordDownloadThread handles device records by file name or time range, over a P2P tunnel
 * or the relay. RtspStopDownloadThread stops a download and, when given an entry, has the owner
 * start it again. Locks are taken in the order preparing list, registry, table.
 */
#include "download_workers.h"

#include "cloud_thread.h"
#include "download/download_manager.h"
#include "infra/mutex.h"
#include "infra/redact.h"
#include "login/login_manager.h"
#include "p2p_authorize.h"
#include "qzopensdk_inside.h"
#include "report/reporter_manager.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"

using Korvex::QZCommon::CLoginManager;
using Korvex::QZCommon::CReporterManager;
using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;

namespace {

const char kDownloadResultOk[] = "OK";
// Sent to the listener as the code text when a file name is refused here, before an address has
// been requested for it.
const char kDownloadFileNameRefused[] = "Param Error";
const int kDownloadServerConfigTimeout = 15;
const int kDownloadP2PPortWaitMs = 50;
const int kRecorderMp4 = 1;
// The code and type that finish passes on when the manager refuses a cloud-record start: 0 with
// type 1.
const int kWorkerHlsFailed = 0;
const int kWorkerHlsStateType = 1;
// The same pair for a device record: 1 with type 0. The type is the one that allows a relay retry,
// but code 1 does not trigger it, so a refused start goes to the listener.
const int kWorkerRtspFailed = 1;
const int kWorkerRtspStateType = 0;

// The cloud-record domains of the download workers, fetched once both are
// known and then reused.
struct DownloadDomains {
    // Separate from the lock and domains of CloudThread, so clearing or filling one set leaves the
    // other as it is.
    CMutex lock;
    std::string http;
    std::string https;
};
DownloadDomains& downloadDomains()
{
    // Never deleted, for workers that still run while the process shuts down.
    static DownloadDomains* d = new DownloadDomains();
    return *d;
}

}  // namespace

// ---- common steps ----

QZOpenSDK_Download_Inside* DownloadWorker::owner()
{
    // The cast relies on these workers being added with a QZOpenSDK_Download_Inside as owner,
    // which is what startDownload does. Callers take a CReleaseGuard before asking.
    return static_cast<QZOpenSDK_Download_Inside*>(ReleaseThread::instance()->getOwner(this));
}

// Tells the listener about a failure found before the download started, with type 99. The format
// is used only for the log and must take an int, a string and an int, in that order. Without an
// owner nothing is told.
void DownloadWorker::report(const std::string& format, int index, const std::string& code, bool eraseEntry)
{
    QZOpenSDK_DownloadListener* listener = nullptr;
    {
        CReleaseGuard guard;
        QZOpenSDK_Download_Inside* o = owner();
        if (o == nullptr) return;
        // Done before the listener is looked up, so the entry goes even when no listener is set.
        if (eraseEntry) o->eraseEntry(index);
        listener = o->getDownloadListener();
        if (listener == nullptr) return;
        SDK_LOG_DEBUGF(format.c_str(), index, code.c_str(), 99);
    }
    // Called with no lock held: the application may start or stop a
    // download from its callback.
    listener->onDownloadState(index, code.c_str(), 99);
}

// Last step of each worker's run. With ok false it only takes the index off the list; with ok true
// it also calls start, and a refusal is passed on as failureCode and failureType.
void DownloadWorker::finish(int index, bool ok, const char* name, const std::function<bool()>& start,
                            int failureCode, int failureType)
{
    QZOpenSDK_Download_Inside* refusedBy = nullptr;
    {
        // Held until start has returned. A stop that comes earlier removes the index, and nothing
        // starts; one that comes later waits here and then finds the download in the manager. In
        // the test below takePreparing must stand first: it has to remove the index even when ok
        // is false.
        CGuard preparing(QZOpenSDK_Download_Inside::preparingLock());
        // Not listed any more: the application stopped the download meanwhile.
        if (!QZOpenSDK_Download_Inside::takePreparing(index) || !ok) return;
        // Taken after the preparing lock, as the lock order demands, and held over start so that
        // the owner found here stays registered meanwhile.
        CReleaseGuard guard;
        QZOpenSDK_Download_Inside* o = owner();
        if (o == nullptr) return;
        SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_Download_Inside::doStartDownload.\r\n", name);
        // A refusal is only noted here. Telling it means calling the listener and perhaps adding a
        // thread, which must wait until both locks are released.
        if (!start()) refusedBy = o;
    }
    if (refusedBy != nullptr) {
        // The download manager refused the start (the index is still in use,
        // the file cannot be made, the stream cannot start): told as the
        // download's failure.
        SDK_LOG_DEBUGF("%s::threadProc start refused, index %d.\r\n", name, index);
        // Goes through onDownloadState rather than report, so the table entry is dropped and the
        // code becomes text in one place. A refused device record arrives as code 1, type 0, and
        // the listener gets "1".
        refusedBy->onDownloadState(index, failureCode, failureType);
    }
}

// ---- cloud record ----

DownloadThread::DownloadThread(int index, const std::string& savePath, const std::string& token,
                               const std::string& deviceId, int channel, const std::string& key,
                               const std::string& recordId, int recordType, int timeout)
    : DownloadWorker("Download Thread"),
      m_index(index),
      m_token(token),
      m_savePath(savePath),
      m_deviceId(deviceId),
      m_channel(channel),
      m_key(key),
      m_recordId(recordId),
      m_recordType(recordType),
      m_timeout(timeout)
{
}

// The next cloud download finds both strings empty and queries them again.
void DownloadThread::clearDomains()
{
    CGuard guard(downloadDomains().lock);
    downloadDomains().http.clear();
    downloadDomains().https.clear();
}

// Runs the queries for domains, device info and playlist address in turn. A failure at one of them
// is reported and then finished with ok false, so the index can be used again.
void DownloadThread::threadProc()
{
    SDK_LOG_DEBUGF("DownloadThread::threadProc.\r\n");
    const char* name = "DownloadThread";
    // Fills the start parameter on the failure paths; finish returns before calling it when ok is
    // false.
    auto noStart = [] { return false; };
    std::string httpDomain;
    std::string httpsDomain;
    std::string code = kDownloadResultOk;
    {
        // Held during the query, so a second worker waits and then reads the result instead of
        // asking again. A failed query stores nothing, and the next worker tries afresh.
        CGuard guard(downloadDomains().lock);
        if (downloadDomains().http.empty() || downloadDomains().https.empty()) {
            std::string http;
            std::string https;
            code = QZOpenSDK_Inside::queryCloudRecordDomain(m_token.c_str(), &http, &https);
            if (code == kDownloadResultOk) {
                downloadDomains().http = http;
                downloadDomains().https = https;
            }
        }
        httpDomain = downloadDomains().http;
        httpsDomain = downloadDomains().https;
    }
    if (code != kDownloadResultOk) {
        // The last argument is false because a cloud-record start puts no entry in the table.
        report("DownloadThread::threadProc QZOpenSDK_Inside::getCloudRecordDomain onDownloadState[index = %d, code = "
               "%s, type = %d].\r\n",
               m_index, code, false);
        // Without this call the index would stay listed and later starts of it would be ignored.
        // The two zeros are not used when ok is false.
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }
    ConstDeviceInfo info;
    code = QZOpenSDK_Inside::getConstDeviceInfo(&info, m_deviceId.c_str(), m_token.c_str());
    if (code != kDownloadResultOk) {
        report("DownloadThread::threadProc QZOpenSDK_Inside::getDeviceInfo onDownloadState[index = %d, code = %s, "
               "type = %d].\r\n",
               m_index, code, false);
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }
    SDK_LOG_DEBUGF("DownloadThread::threadProc QZOpenSDK_Inside::getConstDeviceInfo succeed, platForm = %d.\r\n",
                   info.platForm);
    char playlist[QZOpenSDK_Inside::kAddressSize] = {0};
    code = QZOpenSDK_Inside::generateRecordUrlById(m_token.c_str(), m_deviceId.c_str(), m_channel,
                                                   m_recordId.c_str(), m_recordType, playlist);
    if (code != kDownloadResultOk) {
        report("DownloadThread::threadProc QZOpenSDK_Inside::getRecordUrlById onDownloadState[index = %d, code = %s, "
               "type = %d].\r\n",
               m_index, code, false);
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }
    const std::string m3uUrl = playlist;
    const std::string prefix =
        CloudThread::slicePrefix(m3uUrl, info.platForm, httpDomain, httpsDomain, m_deviceId, m_channel, m_token);
    const std::string decryptKey = deriveStreamKey(m_key);
    // The lambda may capture locals by reference because finish calls it before returning.
    finish(
        m_index, true, name,
        [&] {
            SDK_LOG_DEBUGF("DownloadThread::threadProc playlist = %s prefix = %s.\r\n",
                           Korvex::Ravud::redactUrl(m3uUrl).c_str(), Korvex::Ravud::redactUrl(prefix).c_str());
            return WinDownloadManager::instance()->startDownload(m_index, m_savePath, m3uUrl, prefix, 0, true,
                                                                 decryptKey, kRecorderMp4, m_timeout, "", "");
        },
        kWorkerHlsFailed, kWorkerHlsStateType);
}

// ---- device record ----

DeviceRecordDownloadThread::DeviceRecordDownloadThread(int index, const std::string& savePath,
                                                       const std::string& token, const std::string& deviceId,
                                                       const std::string& key, const std::string& fileName,
                                                       double speed, bool tryP2P, bool refreshServerConfig)
    : DownloadWorker("Device Record Download Thread"),
      m_byTime(false),
      m_index(index),
      m_token(token),
      m_savePath(savePath),
      m_deviceId(deviceId),
      m_key(key),
      m_fileName(fileName),
      m_channel(0),
      m_beginTime(0),
      m_endTime(0),
      m_speed(speed),
      m_tryP2P(tryP2P),
      m_refreshServerConfig(refreshServerConfig)
{
}

// The time-range form, used by the derived class. m_byTime steers the shared threadProc, and the
// name passed in appears in its log lines.
DeviceRecordDownloadThread::DeviceRecordDownloadThread(const char* name, int index, const std::string& savePath,
                                                       const std::string& token, const std::string& deviceId,
                                                       const std::string& key, int channel, int beginTime,
                                                       int endTime, double speed, bool tryP2P,
                                                       bool refreshServerConfig)
    : DownloadWorker(name),
      m_byTime(true),
      m_index(index),
      m_token(token),
      m_savePath(savePath),
      m_deviceId(deviceId),
      m_key(key),
      m_fileName("NULL"),
      m_channel(channel),
      m_beginTime(beginTime),
      m_endTime(endTime),
      m_speed(speed),
      m_tryP2P(tryP2P),
      m_refreshServerConfig(refreshServerConfig)
{
}

// Adds nothing but the thread name and the time range; threadProc is inherited.
DeviceRecordDownloadByUtcTimeThread::DeviceRecordDownloadByUtcTimeThread(
    int index, const std::string& savePath, const std::string& token, const std::string& deviceId,
    const std::string& key, int channel, int beginTime, int endTime, double speed, bool tryP2P,
    bool refreshServerConfig)
    : DeviceRecordDownloadThread("Device Record Download By UtcTime Thread", index, savePath, token, deviceId, key,
                                 channel, beginTime, endTime, speed, tryP2P, refreshServerConfig)
{
}

// Serves both kinds of device record. It checks that the platform supports the request, tries a
// tunnel address if allowed, falls back to the relay address, and starts the download through
// finish. Each early exit also calls finish, so the index does not stay listed.
void DeviceRecordDownloadThread::threadProc()
{
    const char* name = className();
    const std::string cls = name;
    auto noStart = [] { return false; };
    SDK_LOG_DEBUGF("%s::threadProc.\r\n", name);
    // A failed server-config query does not end the download; it only rules out the tunnel. When
    // the refresh is skipped this stays true, and m_tryP2P alone decides.
    bool p2pAvailable = true;
    if (m_refreshServerConfig &&
        QZOpenSDK_Inside::getServerConfigEx(m_token.c_str(), kDownloadServerConfigTimeout) != kDownloadResultOk) {
        p2pAvailable = false;
    }
    DeviceInfo info;
    std::string code = QZOpenSDK_Inside::getDeviceInfo(m_token.c_str(), m_deviceId.c_str(), &info);
    if (code != kDownloadResultOk) {
        // The last argument is true: the download ends here, so its stored parameters are dropped
        // along with the report.
        report(cls + "::threadProc QZOpenSDK_Inside::getDeviceInfo onDownloadState[index = %d, code = %s, type = "
                     "%d].\r\n",
               m_index, code, true);
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }
    SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_Inside::getDeviceInfo succeed, platForm = %d.\r\n", name,
                   info.platForm);
    // Platforms 3 and 4 can be downloaded both ways, platform 2 only by file name. A time-range
    // request on platform 2, or any request on platform 0 or 1, therefore takes the branch below.
    const bool rtspRoad = info.platForm == 3 || info.platForm == 4 || (info.platForm == 2 && !m_byTime);
    if (!rtspRoad) {
        if (info.platForm >= 0 && info.platForm <= 2) {
            if (m_byTime) {
                SDK_LOG_DEBUGF("%s::threadProc don't support veltrix device record download!!!\r\n", name);
            } else {
                SDK_LOG_DEBUGF("%s::threadProc NetSDK don't support device record get stream by filename!!!\r\n",
                               name);
            }
        }
        // The index is free again for a later start.
        eraseEntryOfOwner();
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }

    // Left empty for a file-name download, whose addresses do not use them.
    const std::string beginText = m_byTime ? recordTimeText(m_beginTime) : std::string();
    const std::string endText = m_byTime ? recordTimeText(m_endTime) : std::string();
    // A file name that cannot stand in an address, or whose address would
    // not fit, is refused rather than cut (a cut name names another record).
    const std::string relayPath = m_byTime ? relayPlaybackTimePath(m_channel, beginText, endText, info.encrypt)
                                           : relayPlaybackFilePath(m_fileName, info.encrypt);
    // Checked even if a tunnel may be used, since a failed tunnel download is started again
    // through the relay with the same name. A path exactly kRelayFilePathSize long is refused too.
    // Time ranges skip both tests.
    if (!m_byTime && (!fileNameUsable(m_fileName) || relayPath.size() >= kRelayFilePathSize)) {
        report(cls + "::threadProc file name refused onDownloadState[index = %d, code = %s, type = %d].\r\n", m_index,
               kDownloadFileNameRefused, true);
        finish(m_index, false, name, noStart, 0, 0);
        return;
    }

    // Stays empty unless a usable tunnel address is built; empty is the signal to ask for a relay
    // address below.
    std::string address;
    if (m_tryP2P && p2pAvailable) {
        SDK_LOG_DEBUGF("%s::threadProc try P2P.\r\n", name);
        int mode = -1;
        const bool decided = CReporterManager::instance()->getStreamMode(m_deviceId, 1, 0, &mode);
        // The port is requested only when a stream mode was decided and it is P2P. In the other
        // cases it is 0, which means no tunnel.
        const uint16_t port =
            decided && mode == Korvex::QZCommon::MODE_P2P
                ? CLoginManager::instance()->getP2PPort(tunnelRequest(m_deviceId), kDownloadP2PPortWaitMs)
                : 0;
        if (port != 0) {
            SDK_LOG_DEBUGF("%s::threadProc CLoginManager::getP2PPort port = %d.\r\n", name, port);
            std::string user, password;
            tunnelCredentials(info.userName, info.password, &user, &password);
            address = m_byTime ? localPlaybackTimeAddress(user, password, port, m_channel, beginText, endText,
                                                          info.encrypt)
                               : localPlaybackFileAddress(user, password, port, m_fileName, info.encrypt);
            // The comparison includes equality, which leaves room for a terminating zero within
            // kStreamAddressSize. A cleared address falls through to the relay, and the entry
            // stays unmarked, so its failure will not count as a P2P failure.
            if (address.size() >= kStreamAddressSize) {
                SDK_LOG_DEBUGF("%s::threadProc local address too long, use the relay.\r\n", name);
                address.clear();
            } else {
                // The entry is marked before the download starts, because a failure report may
                // follow at once and onDownloadState must already see the mark. If the owner or
                // the entry is gone, nothing is started.
                bool marked = false;
                bool owned = false;
                {
                    CReleaseGuard guard;
                    QZOpenSDK_Download_Inside* o = owner();
                    owned = o != nullptr;
                    marked = owned && o->markP2PTried(m_index);
                }
                if (!marked) {
                    if (owned) SDK_LOG_DEBUGF("Can't find device record download index[%d]!!!\r\n", m_index);
                    finish(m_index, false, name, noStart, 0, 0);
                    return;
                }
            }
        }
    }

    if (address.empty()) {
        // A relay address is requested with the path built above. It is copied into address
        // afterwards, so both roads share the start below.
        char buffer[kStreamAddressSize] = {0};
        code = QZOpenSDK_Inside::getTransferStream(m_token.c_str(), m_deviceId.c_str(), relayPath.c_str(), buffer);
        if (code != kDownloadResultOk) {
            report(cls + "::threadProc QZOpenSDK_Inside::getTransferStream onDownloadState[index = %d, code = %s, "
                         "type = %d].\r\n",
                   m_index, code, true);
            finish(m_index, false, name, noStart, 0, 0);
            return;
        }
        address = buffer;
    }

    // Worked out before finish is called, so that the locks finish holds cover little more than
    // the start itself.
    const std::string psk = streamPsk(info.platForm, info.keyRule, m_key, m_deviceId);
    const bool encrypt = info.encrypt;
    finish(
        m_index, true, name,
        [&] {
            // A tunnel address is built with a user name and password, so only its redacted form
            // is logged.
            SDK_LOG_DEBUGF("%s::threadProc address = %s.\r\n", name, Korvex::Ravud::redactUrl(address).c_str());
            return WinDownloadManager::instance()->startDownload(m_index, m_savePath, address, encrypt, psk, 0,
                                                                 kRecorderMp4, static_cast<float>(m_speed));
        },
        kWorkerRtspFailed, kWorkerRtspStateType);
}

void DeviceRecordDownloadThread::eraseEntryOfOwner()
{
    // Keeps the registry locked between finding the owner and using it. Without an owner there is
    // nothing to erase.
    CReleaseGuard guard;
    if (QZOpenSDK_Download_Inside* o = owner()) o->eraseEntry(m_index);
}

// ---- stop ----

RtspStopDownloadThread::RtspStopDownloadThread(int index)
    : OpenApiThread("Rtsp Stop Download Thread", 0), m_index(index), m_restart(false)
{
}

// Keeps its own copy of the parameters, because onDownloadState has already removed the entry from
// the table and its local copy ends with that call.
RtspStopDownloadThread::RtspStopDownloadThread(int index, const DownloadEntry& restart)
    : OpenApiThread("Rtsp Stop Download Thread", 0), m_index(index), m_restart(true), m_entry(restart)
{
}

void RtspStopDownloadThread::threadProc()
{
    // The result is ignored: a restart goes ahead even if the manager had nothing left to stop.
    WinDownloadManager::instance()->stopDownload(m_index);
    if (!m_restart) return;
    QZOpenSDK_Download_Inside* o = nullptr;
    {
        // Released before restart is called. restart takes the preparing lock, which comes before
        // the registry in the lock order, so holding the registry there could deadlock with a
        // worker in finish.
        CReleaseGuard guard;
        o = static_cast<QZOpenSDK_Download_Inside*>(ReleaseThread::instance()->getOwner(this));
    }
    // The download object lives until the process ends.
    if (o != nullptr) o->restart(m_index, m_entry);
}
