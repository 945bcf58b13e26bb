#include "talk_thread.h"

#include "audio_talk_inside.h"
#include "infra/redact.h"
#include "local_answers.h"
#include "login/login_manager.h"
#include "qzopensdk_inside.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"

using Korvex::QZCommon::CLoginManager;

namespace {

const char kTalkResultOk[] = "OK";
const int kTalkServerConfigTimeout = 15;
const int kTalkLoginWaitMs = 15000;
const int kTalkWorkerResultType = 99;

// The talk object when it still owns this worker's request; the caller
// holds the registry mutex.
QZOpenSDK_AudioTalk_Inside* currentTalkOwner(OpenApiThread* worker)
{
    auto* owner = static_cast<QZOpenSDK_AudioTalk_Inside*>(ReleaseThread::instance()->getOwner(worker));
    if (owner == nullptr || owner->getRequestCounter() != worker->getGeneration()) {
        return nullptr;
    }
    return owner;
}

}  // namespace

TalkThread::TalkThread(const std::string& token, const std::string& deviceId, const std::string& key, int generation)
    : OpenApiThread("Talk Thread", generation), m_token(token), m_deviceId(deviceId), m_key(key)
{
}

TalkThread::~TalkThread() {}

void TalkThread::report(const char* format, const std::string& code)
{
    CReleaseGuard guard;
    QZOpenSDK_AudioTalk_Inside* owner = currentTalkOwner(this);
    if (owner == nullptr || owner->getTalkerListener() == nullptr) {
        return;
    }
    SDK_LOG_DEBUGF(format, code.c_str(), kTalkWorkerResultType);
    owner->reportResult(code.c_str(), kTalkWorkerResultType);
}

void TalkThread::threadProc()
{
    SDK_LOG_DEBUGF("TalkThread::threadProc.\r\n");
    {
        CReleaseGuard guard;
        if (ReleaseThread::instance()->getOwner(this) == nullptr) {
            return;
        }
    }
    DeviceInfo info;
    const std::string code = QZOpenSDK_Inside::getDeviceInfo(m_token.c_str(), m_deviceId.c_str(), &info);
    if (code != kTalkResultOk) {
        report("TalkThread::threadProc QZOpenSDK_Inside::getDeviceInfo onTalkResult[error = %s, type = %d].\r\n", code);
        return;
    }
    SDK_LOG_DEBUGF("TalkThread::threadProc QZOpenSDK_Inside::getDeviceInfo succeed, platForm = %d.\r\n", info.platForm);
    if (info.platForm == 0 || info.platForm == 1) {
        // Without the tunnel's servers, or with a device that does not log
        // in (offline), the application is told instead of left waiting.
        const std::string configCode = QZOpenSDK_Inside::getServerConfigEx(m_token.c_str(), kTalkServerConfigTimeout);
        if (configCode != kTalkResultOk) {
            SDK_LOG_DEBUGF("TalkThread::threadProc p2p is not available!!!\r\n");
            report("TalkThread::threadProc QZOpenSDK_Inside::getServerConfigEx onTalkResult[error = %s, type = %d].\r\n",
                   configCode);
            return;
        }
        const std::string description = deviceLoginDescription(m_deviceId, info.port, info.userName, info.password);
        const int handle = CLoginManager::instance()->getNetSDKHandler(description, kTalkLoginWaitMs);
        if (handle == 0) {
            SDK_LOG_DEBUGF("TalkThread::threadProc CLoginManager::getNetSDKHandler failed!!!\r\n");
            report("TalkThread::threadProc CLoginManager::getNetSDKHandler onTalkResult[error = %s, type = %d].\r\n",
                   loginErrorText(m_deviceId));
            return;
        }
        CReleaseGuard guard;
        if (QZOpenSDK_AudioTalk_Inside* owner = currentTalkOwner(this)) {
            SDK_LOG_DEBUGF("TalkThread::threadProc QZOpenSDK_AudioTalk_Inside::doPlayNetSDKTalk.\r\n");
            owner->doPlayNetSDKTalk(handle, getGeneration());
        }
        return;
    }
    if (info.platForm < 2 || info.platForm > 4) {
        return;
    }
    std::string path = "/talk";
    if (info.encrypt && info.platForm != 2) {
        path += "/encrypt";
    }
    char address[kStreamAddressSize] = {0};
    const std::string transfer =
        QZOpenSDK_Inside::getTransferStream(m_token.c_str(), m_deviceId.c_str(), path.c_str(), address);
    if (transfer != kTalkResultOk) {
        report("TalkThread::threadProc QZOpenSDK_Inside::getTransferStream onTalkResult[error = %s, type = %d].\r\n",
               transfer);
        return;
    }
    const std::string psk = streamPsk(info.platForm, info.keyRule, m_key, m_deviceId);
    const bool encrypt = info.platForm == 2 ? false : info.encrypt;
    CReleaseGuard guard;
    if (QZOpenSDK_AudioTalk_Inside* owner = currentTalkOwner(this)) {
        SDK_LOG_DEBUGF("TalkThread::threadProc QZOpenSDK_AudioTalk_Inside::doPlayTalk.\r\n");
        owner->doPlayTalk(address, psk, encrypt, getGeneration());
    }
}
