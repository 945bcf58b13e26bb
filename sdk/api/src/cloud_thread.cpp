/*
 * Turns one cloud-record request into a playlist address, a slice prefix and a stream key, and
 * hands them to the owning play object. threadProc runs its queries in a fixed order (domains,
 * device info, playlist address), and the first answer other than "OK" is reported and ends the
 * run. The domains are kept behind one lock, so a worker that finds both known skips that query.
 * slicePrefix needs no object, and the cloud download worker calls it too.
 */
#include "cloud_thread.h"

#include "infra/mutex.h"
#include "infra/redact.h"
#include "p2p_authorize.h"
#include "qzopensdk_inside.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;

namespace {

const char kCloudResultOk[] = "OK";

// The cloud-record domains, shared by every cloud worker of the process;
// fetched once both are known, under their own lock.
struct Domains {
    CMutex lock;
    std::string http;
    std::string https;
};
Domains& domains()
{
    // Never deleted, so a worker still running while the process shuts down does not find the lock
    // or the strings destroyed.
    static Domains* d = new Domains();
    return *d;
}

}  // namespace

CloudThread::CloudThread(const std::string& token, const std::string& deviceId, int channel,
                         const std::string& key, const std::string& recordId, int recordType, int timeout, int index,
                         int generation)
    : VideoWorker("Cloud Thread", generation),
      m_token(token),
      m_deviceId(deviceId),
      m_channel(channel),
      m_key(key),
      m_recordId(recordId),
      m_recordType(recordType),
      m_timeout(timeout),
      m_index(index)
{
}

CloudThread::~CloudThread() {}

// The next threadProc finds the strings empty and queries them again. The download workers keep a
// separate pair of domains, which this leaves alone.
void CloudThread::clearDomains()
{
    CGuard guard(domains().lock);
    domains().http.clear();
    domains().https.clear();
}

std::string CloudThread::slicePrefix(const std::string& m3uUrl, int platForm, const std::string& httpDomain,
                                     const std::string& httpsDomain, const std::string& serial, int channel,
                                     const std::string& token)
{
    std::string prefix;
    if (m3uUrl.find("http://") != std::string::npos) {
        prefix = httpDomain;
    } else if (m3uUrl.find("https://") != std::string::npos) {
        prefix = httpsDomain;
    }
    if (platForm >= 0 && platForm <= 2) {
        // Query values: escaped, so a serial or token cannot add parameters.
        prefix += "/openapi/generateKavUrlByPath?deviceId=" + percentEncode(serial) +
                  "&channelId=" + std::to_string(channel) + "&token=" + percentEncode(token);
    }
    return prefix;
}

void CloudThread::threadProc()
{
    SDK_LOG_DEBUGF("CloudThread::threadProc.\r\n");
    // The cloud road has no P2P try: the owner's flag stays as it is.
    if (!hasOwner()) {
        return;
    }
    std::string httpDomain;
    std::string httpsDomain;
    // Starts as "OK" because the query is skipped when both domains are known, and the test after
    // the block must then pass.
    std::string code = kCloudResultOk;
    {
        // Held over the query, so two workers that both find the domains
        // empty ask once.
        CGuard guard(domains().lock);
        if (domains().http.empty() || domains().https.empty()) {
            // Received in locals first: a failed query leaves the shared strings as they were, so
            // the next worker asks again.
            std::string http;
            std::string https;
            code = QZOpenSDK_Inside::queryCloudRecordDomain(m_token.c_str(), &http, &https);
            if (code == kCloudResultOk) {
                domains().http = http;
                domains().https = https;
            }
        }
        httpDomain = domains().http;
        httpsDomain = domains().https;
    }
    // Tested after the block, so the domain lock is not held while report runs.
    if (code != kCloudResultOk) {
        report("CloudThread::threadProc QZOpenSDK_Inside::getCloudRecordDomain onPlayerResult[index = %d, "
               "code = %s, resultSource = %d].\r\n",
               m_index, code);
        return;
    }

    ConstDeviceInfo info;
    code = QZOpenSDK_Inside::getConstDeviceInfo(&info, m_deviceId.c_str(), m_token.c_str());
    if (code != kCloudResultOk) {
        report("CloudThread::threadProc QZOpenSDK_Inside::getDeviceInfo onPlayerResult[index = %d, code = %s, "
               "resultSource = %d].\r\n",
               m_index, code);
        return;
    }
    SDK_LOG_DEBUGF("CloudThread::threadProc QZOpenSDK_Inside::getConstDeviceInfo succeed, platForm = %d.\r\n",
                   info.platForm);

    char playlist[QZOpenSDK_Inside::kAddressSize] = {0};
    code = QZOpenSDK_Inside::generateRecordUrlById(m_token.c_str(), m_deviceId.c_str(), m_channel,
                                                   m_recordId.c_str(), m_recordType, playlist);
    if (code != kCloudResultOk) {
        report("CloudThread::threadProc QZOpenSDK_Inside::getRecordUrlById onPlayerResult[index = %d, code = %s, "
               "resultSource = %d].\r\n",
               m_index, code);
        return;
    }

    const std::string m3uUrl = playlist;
    const std::string prefix =
        slicePrefix(m3uUrl, info.platForm, httpDomain, httpsDomain, m_deviceId, m_channel, m_token);
    const std::string key = deriveStreamKey(m_key);
    // The lambda captures locals by reference, so it is valid only while threadProc is still
    // running. The prefix can carry the token, which is why the log gets redacted forms.
    deliver([&](IVideoWorkerOwner* owner) {
        SDK_LOG_DEBUGF("CloudThread::threadProc QZOpenSDK_VideoPlay_Inside::doPlayCloud.\r\n");
        SDK_LOG_DEBUGF("CloudThread::threadProc playlist = %s prefix = %s.\r\n",
                       Korvex::Ravud::redactUrl(m3uUrl).c_str(), Korvex::Ravud::redactUrl(prefix).c_str());
        owner->doPlayCloud(m3uUrl, key, prefix, m_timeout);
    });
}
