/*
 * Works out how one live-play request can reach its stream and hands the result to the play object
 * through deliver. threadProc makes the choice from the device's platform number: 0 and 1 branch
 * into playThroughDeviceLibrary, which delivers a login handle, while 2 to 4 end in an RTSP
 * address with a stream key. For the address, a local tunnel is considered first and the relay is
 * the fallback. The device query has to come before all of this, since its answer selects the
 * route. A failed device, relay or login query ends the run through report.
 */
#include "rtsp_real_thread.h"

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

const char kResultOk[] = "OK";
const int kServerConfigTimeout = 15;
const int kNetSDKLoginWaitMs = 15000;
const int kP2PPortWaitMs = 50;

}  // namespace

// The strings are copied into members, so threadProc does not depend on the caller's arguments
// still existing. The generation is not kept here but passed on to VideoWorker.
RtspRealThread::RtspRealThread(const std::string& token, const std::string& deviceId, const std::string& key,
                               int channel, int streamType, int index, bool tryP2P, bool refreshServerConfig,
                               int generation)
    : VideoWorker("Rtsp Real Thread", generation),
      m_token(token),
      m_deviceId(deviceId),
      m_key(key),
      m_channel(channel),
      m_streamType(streamType),
      m_index(index),
      m_tryP2P(tryP2P),
      m_refreshServerConfig(refreshServerConfig)
{
    SDK_LOG_DEBUGF("RtspRealThread::created.\r\n");
}

RtspRealThread::~RtspRealThread() {}

void RtspRealThread::threadProc()
{
    SDK_LOG_DEBUGF("RtspRealThread::threadProc.\r\n");
    if (!checkOwner()) {
        return;
    }

    // Without a refresh the tunnel counts as available; the flag turns false only when a refresh
    // was asked for and failed. Such a failure does not end the run here, because platforms 2 to 4
    // can still use the relay. configCode is kept for platforms 0 and 1, which report it.
    bool p2pAvailable = true;
    std::string configCode = kResultOk;
    if (m_refreshServerConfig) {
        configCode = QZOpenSDK_Inside::getServerConfigEx(m_token.c_str(), kServerConfigTimeout);
        p2pAvailable = configCode == kResultOk;
    }

    DeviceInfo info;
    std::string code = QZOpenSDK_Inside::getDeviceInfo(m_token.c_str(), m_deviceId.c_str(), &info);
    if (code != kResultOk) {
        report("RtspRealThread::threadProc QZOpenSDK_Inside::getDeviceInfo onPlayerResult[index = %d, code = %s, "
               "resultSource = %d].\r\n",
               m_index, code);
        return;
    }
    SDK_LOG_DEBUGF("RtspRealThread::threadProc QZOpenSDK_Inside::getDeviceInfo succeed, platForm = %d.\r\n",
                   info.platForm);
    switch (info.platForm) {
    case 0:
    case 1:
        // Such a device is reached only through the tunnel: without its
        // servers the play cannot start, and the application is told so
        // (with the service's code) instead of waiting for ever.
        if (!p2pAvailable) {
            SDK_LOG_DEBUGF("RtspRealThread::threadProc p2p is not available!!!\r\n");
            report("RtspRealThread::threadProc QZOpenSDK_Inside::getServerConfigEx onPlayerResult[index = %d, code = "
                   "%s, resultSource = %d].\r\n",
                   m_index, configCode);
            return;
        }
        // m_tryP2P is not consulted on this route: a request made with tryP2P false still goes
        // through the device library.
        playThroughDeviceLibrary(p2pAvailable, info.port, info.userName, info.password);
        return;
    case 2:
    case 3:
    case 4:
        break;
    default:
        return;
    }

    std::string address;
    if (m_tryP2P && p2pAvailable && info.platForm != 2) {
        SDK_LOG_DEBUGF("RtspRealThread::threadProc try P2P.\r\n");
        int mode = -1;
        const bool decided = CReporterManager::instance()->getStreamMode(m_deviceId, m_channel, m_streamType, &mode);
        // Port 0 stands for "no tunnel". If no stream mode was decided, or it is not MODE_P2P,
        // getP2PPort is not called at all and the relay branch below takes over.
        const uint16_t port = decided && mode == Korvex::QZCommon::MODE_P2P
                                  ? CLoginManager::instance()->getP2PPort(tunnelRequest(m_deviceId), kP2PPortWaitMs)
                                  : 0;
        if (port != 0) {
            SDK_LOG_DEBUGF("RtspRealThread::threadProc CLoginManager::getP2PPort port = %d.\r\n", port);
            std::string user, password;
            tunnelCredentials(info.userName, info.password, &user, &password);
            address = localRealAddress(user, password, port, m_channel, m_streamType, info.encrypt);
            // The limit is the size of the relay buffer below, which includes the terminator, so
            // the longest accepted address is kStreamAddressSize - 1 characters.
            if (address.size() >= kStreamAddressSize) {
                // Never cut an address: a shortened one names another stream.
                SDK_LOG_DEBUGF("RtspRealThread::threadProc local address too long, use the relay.\r\n");
                address.clear();
            } else if (!markP2PTried()) {
                // The mark is set only once a local address is really going to be used. If it is
                // refused, the run ends with neither a delivery nor a report.
                return;
            }
        }
    }

    // An empty address means the tunnel was not tried, gave no port or gave too long an address.
    // All of these cases meet here, so the relay is asked in one place.
    if (address.empty()) {
        char buffer[kStreamAddressSize] = {0};
        const std::string path = relayRealPath(m_channel, m_streamType, info.encrypt);
        code = QZOpenSDK_Inside::getTransferStream(m_token.c_str(), m_deviceId.c_str(), path.c_str(), buffer);
        if (code != kResultOk) {
            report("RtspRealThread::threadProc QZOpenSDK_Inside::getTransferStream onPlayerResult[index = %d, code = "
                   "%s, resultSource = %d].\r\n",
                   m_index, code);
            return;
        }
        address = buffer;
    }

    const std::string psk = streamPsk(info.platForm, info.keyRule, m_key, m_deviceId);
    // The lambda holds references to address, psk and info, which are locals of threadProc, so it
    // may run only before this method returns.
    deliver([&](IVideoWorkerOwner* owner) {
        SDK_LOG_DEBUGF("RtspRealThread::threadProc QZOpenSDK_VideoPlay_Inside::doPlayRtspReal.\r\n");
        // A local address carries the user and password in its text, so the log line gets the
        // output of redactUrl and not the address itself.
        SDK_LOG_DEBUGF("RtspRealThread::threadProc address = %s.\r\n",
                       Korvex::Ravud::redactUrl(address).c_str());
        owner->doPlayRtspReal(address, psk, info.encrypt);
    });
}

void RtspRealThread::playThroughDeviceLibrary(bool p2pAvailable, int devicePort, const std::string& user,
                                              const std::string& password)
{
    if (!p2pAvailable) {
        SDK_LOG_DEBUGF("RtspRealThread::threadProc p2p is not available!!!\r\n");
        return;
    }
    const std::string description = deviceLoginDescription(m_deviceId, devicePort, user, password);
    // The description is the JSON text that names the device and its account. A handle of 0 means
    // that no login was obtained.
    const int handle = CLoginManager::instance()->getNetSDKHandler(description, kNetSDKLoginWaitMs);
    if (handle == 0) {
        // An offline or unreachable device: told as the login's error text.
        SDK_LOG_DEBUGF("RtspRealThread::threadProc CLoginManager::getNetSDKHandler failed!!!\r\n");
        report("RtspRealThread::threadProc CLoginManager::getNetSDKHandler onPlayerResult[index = %d, code = %s, "
               "resultSource = %d].\r\n",
               m_index, loginErrorText(m_deviceId));
        return;
    }
    deliver([&](IVideoWorkerOwner* owner) {
        SDK_LOG_DEBUGF("RtspRealThread::threadProc QZOpenSDK_VideoPlay_Inside::doPlayNetSDKReal.\r\n");
        owner->doPlayNetSDKReal(handle);
    });
}
