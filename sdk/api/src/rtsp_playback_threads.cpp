/*
 * Carries out one device-recording request on its own thread, from the first query to the
 * hand-over of something playable. An optional configuration refresh comes first, then the device
 * query, whose platform number decides the road. Platforms 0 and 1 end in a login handle;
 * platforms 2 to 4 end in an RTSP address, built on a local tunnel port if one is at hand and
 * otherwise fetched from the relay. Slow calls are made before deliver(), which passes the result
 * to the owner, while failures with a code go through report().
 */
#include "rtsp_playback_threads.h"

#include "infra/redact.h"
#include "local_answers.h"
#include "login/login_manager.h"
#include "qzopensdk_inside.h"
#include "report/reporter_manager.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"

using Korvex::QZCommon::CLoginManager;
using Korvex::QZCommon::CReporterManager;

namespace {

const char kPlaybackResultOk[] = "OK";
// The same text QZOpenSDK_Inside uses for a null argument, so the code alone does not tell the two
// cases apart.
const char kFileNameRefused[] = "Param Error";
const int kPlaybackServerConfigTimeout = 15;
// The two waits differ because a failed login ends the request, so it gets 15 seconds, while a
// missing tunnel port only sends the play to the relay, so 50 ms is enough.
const int kPlaybackLoginWaitMs = 15000;
const int kPlaybackP2PPortWaitMs = 50;

}  // namespace

// The thread name is chosen here and the log name in className(), both from kind. A new kind must
// be added to both, or it passes for a device record.
RtspPlaybackThread::RtspPlaybackThread(Kind kind, const std::string& token, const std::string& deviceId,
                                       const std::string& key, int channel, int beginTime, int endTime,
                                       const std::string& fileName, int index, bool tryP2P, bool refreshServerConfig,
                                       int generation)
    : VideoWorker(kind == BY_UTC_TIME ? "Rtsp PlayBack By UtcTime Thread"
                  : kind == BY_FILE_NAME ? "Rtsp PlayBack By FileName Thread"
                                         : "Device Record Thread",
                  generation),
      m_kind(kind),
      m_token(token),
      m_deviceId(deviceId),
      m_key(key),
      m_channel(channel),
      m_beginTime(beginTime),
      m_endTime(endTime),
      m_fileName(fileName),
      m_index(index),
      m_tryP2P(tryP2P),
      m_refreshServerConfig(refreshServerConfig)
{
    SDK_LOG_DEBUGF("%s::created.\r\n", className());
}

RtspPlaybackThread::~RtspPlaybackThread() {}

// Returns string literals, so the pointer stays valid throughout threadProc(). The names also
// become part of format strings and must therefore contain no percent sign.
const char* RtspPlaybackThread::className() const
{
    switch (m_kind) {
    case BY_UTC_TIME:
        return "RtspPlayBackByUtcTimeThread";
    case BY_FILE_NAME:
        return "RtspPlayBackByFileNameThread";
    default:
        return "DeviceRecordThread";
    }
}

void RtspPlaybackThread::threadProc()
{
    const char* name = className();
    SDK_LOG_DEBUGF("%s::threadProc.\r\n", name);
    if (!checkOwner()) {
        return;
    }

    // Without a refresh the tunnel counts as available. A failed refresh does not end the request
    // here: platforms 2 to 4 can still use the relay, and only platforms 0 and 1 report
    // configCode.
    bool p2pAvailable = true;
    std::string configCode = kPlaybackResultOk;
    if (m_refreshServerConfig) {
        configCode = QZOpenSDK_Inside::getServerConfigEx(m_token.c_str(), kPlaybackServerConfigTimeout);
        p2pAvailable = configCode == kPlaybackResultOk;
    }

    DeviceInfo info;
    std::string code = QZOpenSDK_Inside::getDeviceInfo(m_token.c_str(), m_deviceId.c_str(), &info);
    if (code != kPlaybackResultOk) {
        const std::string format = std::string(name) +
                                   "::threadProc QZOpenSDK_Inside::getDeviceInfo onPlayerResult[index = %d, code = "
                                   "%s, resultSource = %d].\r\n";
        report(format.c_str(), m_index, code);
        return;
    }
    SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_Inside::getDeviceInfo succeed, platForm = %d.\r\n", name,
                   info.platForm);
    switch (info.platForm) {
    case 0:
    case 1:
        // DEVICE_RECORD passes this check, because on this road it is played by its time range,
        // not by its file name.
        if (m_kind == BY_FILE_NAME) {
            SDK_LOG_DEBUGF("%s::threadProc NetSDK don't support playbackByFileName!!!\r\n", name);
            return;
        }
        // Such a device is reached only through the tunnel: without its
        // servers the play cannot start, and the application is told so.
        if (!p2pAvailable) {
            SDK_LOG_DEBUGF("%s::threadProc p2p is not available!!!\r\n", name);
            const std::string format = std::string(name) +
                                       "::threadProc QZOpenSDK_Inside::getServerConfigEx onPlayerResult[index = %d, "
                                       "code = %s, resultSource = %d].\r\n";
            report(format.c_str(), m_index, configCode);
            return;
        }
        playThroughDeviceLibrary(p2pAvailable, info.port, info.userName, info.password);
        return;
    case 2:
    case 3:
    case 4:
        break;
    default:
        return;
    }

    // False for DEVICE_RECORD as well, so over RTSP such a request goes by file name and its begin
    // and end times are not used.
    const bool byTime = m_kind == BY_UTC_TIME;
    // A file name that cannot stand in an address, or whose address would
    // not fit, is refused rather than cut (a cut name names another record).
    const std::string relayPath = byTime ? relayPlaybackTimePath(m_channel, recordTimeText(m_beginTime),
                                                                 recordTimeText(m_endTime), info.encrypt)
                                         : relayPlaybackFilePath(m_fileName, info.encrypt);
    // Checked before the road is chosen, so a name too long for the relay is refused even if the
    // tunnel could have served it. A path of exactly kRelayFilePathSize characters is already too
    // long.
    if (!byTime && (!fileNameUsable(m_fileName) || relayPath.size() >= kRelayFilePathSize)) {
        const std::string format =
            std::string(name) + "::threadProc file name refused onPlayerResult[index = %d, code = %s, "
                                "resultSource = %d].\r\n";
        report(format.c_str(), m_index, kFileNameRefused);
        return;
    }

    std::string address;
    // Platform 2 skips the tunnel and takes the relay, as does a request whose configuration
    // refresh failed.
    if (m_tryP2P && p2pAvailable && info.platForm != 2) {
        SDK_LOG_DEBUGF("%s::threadProc try P2P.\r\n", name);
        int mode = -1;
        // Requests by file name ask for the mode of channel 1, whatever m_channel holds.
        const bool decided = byTime ? CReporterManager::instance()->getStreamMode(m_deviceId, m_channel, 0, &mode)
                                    : CReporterManager::instance()->getStreamMode(m_deviceId, 1, 0, &mode);
        // Zero stands for no tunnel, whether no mode was decided, another mode was chosen or no
        // port was obtained.
        const uint16_t port =
            decided && mode == Korvex::QZCommon::MODE_P2P
                ? CLoginManager::instance()->getP2PPort(tunnelRequest(m_deviceId), kPlaybackP2PPortWaitMs)
                : 0;
        if (port != 0) {
            SDK_LOG_DEBUGF("%s::threadProc CLoginManager::getP2PPort port = %d.\r\n", name, port);
            std::string user, password;
            tunnelCredentials(info.userName, info.password, &user, &password);
            address = byTime ? localPlaybackTimeAddress(user, password, port, m_channel, recordTimeText(m_beginTime),
                                                        recordTimeText(m_endTime), info.encrypt)
                             : localPlaybackFileAddress(user, password, port, m_fileName, info.encrypt);
            // Clearing the address is what selects the relay below. markP2PTried() is reached only
            // when the local address will really be used, and a false result ends the worker
            // without a delivery.
            if (address.size() >= kStreamAddressSize) {
                SDK_LOG_DEBUGF("%s::threadProc local address too long, use the relay.\r\n", name);
                address.clear();
            } else if (!markP2PTried()) {
                return;
            }
        }
    }

    if (address.empty()) {
        // getTransferStream() expects room for QZOpenSDK_Inside::kAddressSize bytes, so
        // kStreamAddressSize must not be smaller than that.
        char buffer[kStreamAddressSize] = {0};
        code = QZOpenSDK_Inside::getTransferStream(m_token.c_str(), m_deviceId.c_str(), relayPath.c_str(), buffer);
        if (code != kPlaybackResultOk) {
            const std::string format = std::string(name) +
                                       "::threadProc QZOpenSDK_Inside::getTransferStream onPlayerResult[index = %d, "
                                       "code = %s, resultSource = %d].\r\n";
            report(format.c_str(), m_index, code);
            return;
        }
        address = buffer;
    }

    const std::string psk = streamPsk(info.platForm, info.keyRule, m_key, m_deviceId);
    // The lambda captures locals by reference, so it must run before threadProc() returns. The
    // registry mutex is held during a delivery, so nothing slow belongs in here. A local address
    // is built with the user name and password, hence the redacted form in the log.
    deliver([&](IVideoWorkerOwner* owner) {
        SDK_LOG_DEBUGF("%s::threadProc address = %s.\r\n", name, Korvex::Ravud::redactUrl(address).c_str());
        if (byTime) {
            SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_VideoPlay_Inside::doPlayRtspPlaybackByUtcTime.\r\n", name);
            owner->doPlayRtspPlaybackByUtcTime(address, psk, info.encrypt);
        } else {
            SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_VideoPlay_Inside::doPlayRtspPlaybackByFileName.\r\n", name);
            owner->doPlayRtspPlaybackByFileName(address, psk, info.encrypt);
        }
    });
}

void RtspPlaybackThread::playThroughDeviceLibrary(bool p2pAvailable, int devicePort, const std::string& user,
                                                  const std::string& password)
{
    const char* name = className();
    if (!p2pAvailable) {
        SDK_LOG_DEBUGF("%s::threadProc p2p is not available!!!\r\n", name);
        return;
    }
    const std::string description = deviceLoginDescription(m_deviceId, devicePort, user, password);
    // May block this worker for up to 15 seconds, so it is done before deliver() and not inside
    // it, where it would hold up every other user of the registry mutex.
    const int handle = CLoginManager::instance()->getNetSDKHandler(description, kPlaybackLoginWaitMs);
    if (handle == 0) {
        // An offline or unreachable device: told as the login's error text.
        SDK_LOG_DEBUGF("%s::threadProc CLoginManager::getNetSDKHandler failed!!!\r\n", name);
        const std::string format = std::string(name) +
                                   "::threadProc CLoginManager::getNetSDKHandler onPlayerResult[index = %d, code = "
                                   "%s, resultSource = %d].\r\n";
        report(format.c_str(), m_index, loginErrorText(m_deviceId));
        return;
    }
    // Only the handle is passed on; the channel and time range held by this worker are not part of
    // the call.
    deliver([&](IVideoWorkerOwner* owner) {
        SDK_LOG_DEBUGF("%s::threadProc QZOpenSDK_VideoPlay_Inside::doPlayNetSDKPlaybackByUtcTime.\r\n", name);
        owner->doPlayNetSDKPlaybackByUtcTime(handle);
    });
}
