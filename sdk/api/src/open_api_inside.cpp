/*
 * Creates the process's one Open API client, gives it its identity and key settings, and sends
 * requests through it. initOpenApi publishes the configured client and then raises m_initialised;
 * release lowers the flag and then drops the client, so request, which checks both, answers -1
 * outside that span. A request that passes these checks is offered to answerLocally first and goes
 * to the service from here when that leaves it unhandled. getMac and getOsVersion supply identity
 * texts during initialisation.
 */
#include "open_api_inside.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "local_answers.h"
#include "login/login_manager.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "sdk_settings.h"
#include "sdklog/sdk_log.h"

using namespace QZOpenApiClientmd;

QZOpenSDK_Api_Inside* QZOpenSDK_Api_Inside::GetInstance()
{
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::GetInstance.\r\n");
    static QZOpenSDK_Api_Inside instance;
    return &instance;
}

QZOpenSDK_Api_Inside::QZOpenSDK_Api_Inside()
{
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::singleton created.\r\n");
}

// Drops the client but, unlike uninitOpenApi, does not touch the login manager.
QZOpenSDK_Api_Inside::~QZOpenSDK_Api_Inside()
{
    release();
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::singleton destroyed.\r\n");
}

// A call while initialised returns at once, so new arguments take effect only after uninitOpenApi.
// A failed creation leaves the flag down, and a later call tries again.
void QZOpenSDK_Api_Inside::initOpenApi(const char* host, int port, const char* caPath)
{
    if (m_initialised.load()) {
        return;
    }
    qzopenapi_client* client = qzopenapi_client_create(host, port);
    if (client == nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::initOpenApi m_hOpenApiClient = NULL!!!\r\n");
        return;
    }
    const SdkSettings settings = QZOpenSDK_Settings::get();
    qzopenapi_client_set_ca_path(caPath);
    qzopenapi_client_set_os_version(getOsVersion().c_str());
    qzopenapi_client_set_client(kOpenApiClientType, getMac().c_str());
    qzopenapi_client_set_sdk_version(kOpenApiSdkVersion);
    qzopenapi_client_set_safe_code(settings.safeCode.c_str());
    qzopenapi_client_set_api_version(kOpenApiApiVersion);
    // The deleter destroys the client when its last holder lets go, which may be a request still
    // running. Storing it after the settings keeps a request from picking up a client that is not
    // yet configured.
    std::atomic_store(&m_hOpenApiClient, std::shared_ptr<qzopenapi_client>(client, &qzopenapi_client_destroy));
    m_initialised.store(true);
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::initOpenApi finished.\r\n");
}

void QZOpenSDK_Api_Inside::release()
{
    m_initialised.store(false);
    std::atomic_store(&m_hOpenApiClient, std::shared_ptr<qzopenapi_client>());
}

void QZOpenSDK_Api_Inside::uninitOpenApi()
{
    release();
    Korvex::QZCommon::CLoginManager::instance()->unInit();
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::uninitOpenApi finished.\r\n");
}

int QZOpenSDK_Api_Inside::request(void* request, void* response, int timeout)
{
    auto* req = static_cast<qzopenapi_request*>(request);
    auto* resp = static_cast<qzopenapi_response*>(response);
    if (req == nullptr || resp == nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request, null request or response!!!\r\n");
        return -1;
    }
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request, QZOpenApiRequest::apiname = %s.\r\n",
                   req->name ? req->name : "");
    // Without a client nothing can be sent: answer at once rather than hand
    // the request to a client that is not there.
    const std::shared_ptr<qzopenapi_client> client = std::atomic_load(&m_hOpenApiClient);
    if (!m_initialised.load() || client == nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request, not initialised!!!\r\n");
        return -1;
    }
    // Captures by reference, so it must not be run after this call returns; until then the local
    // shared_ptr keeps the client alive.
    const auto forward = [&] { return qzopenapi_client_request(client.get(), req, resp, timeout); };
    bool handled = false;
    const int local = answerLocally(req, resp, forward, &handled);
    if (handled) {
        return local;
    }
    return forward();
}

std::string QZOpenSDK_Api_Inside::getMac()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::string();
    }
    std::string mac;
    // Stops at the first link-layer address that is six bytes long and not all zero; loopback
    // interfaces are passed over.
    for (ifaddrs* a = list; a != nullptr && mac.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) {
            continue;
        }
        const unsigned char* b = ll->sll_addr;
        if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) {
            continue;
        }
        // Six pairs of digits and five dashes make 17 characters, plus the terminator.
        char text[18];
        std::snprintf(text, sizeof(text), "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
        mac = text;
        SDK_LOG_DEBUGF("getMac succeed.\r\n");
    }
    freeifaddrs(list);
    return mac;
}

std::string QZOpenSDK_Api_Inside::getOsVersion()
{
    utsname u;
    if (uname(&u) != 0) {
        return std::string();
    }
    int major = 0, minor = 0, build = 0;
    // Two numbers are enough and a missing third stays 0: 5.10.0-8 gives 5.10.0 and 6.1-rc3 gives
    // 6.1.0.
    if (std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build) < 2) {
        return std::string();
    }
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
    SDK_LOG_DEBUGF("getOsVersion succeed.\r\n");
    return text;
}
