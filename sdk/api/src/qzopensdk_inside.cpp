/*
 * Turns Open API queries into result texts and filled structures: device data, stream and record
 * addresses, and server lists. A query checks its arguments, builds an Exchange, sends it with
 * carryOut and reads the data on success, so its result is "OK", a local error text or the
 * service's own code. Device facts are cached behind cacheLock; getDeviceInfo fills the cache and
 * getConstDeviceInfo reads it. getServerConfigEx goes further: when P2PAuthorizeCondition says a
 * fetch is due, it restarts the login manager and initialises the reporter manager with the new
 * configuration.
 */
#include "qzopensdk_inside.h"

#include <cstdlib>
#include <cstring>

#include "infra/mutex.h"
#include "login/login_manager.h"
#include "open_api_inside.h"
#include "openapiclient/qzopenapi_api.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "p2p_authorize.h"
#include "tunnel_client_factory.h"
#include "report/reporter_manager.h"
#include "sdk_settings.h"
#include "sdklog/sdk_log.h"

using namespace QZOpenApi;
using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;
using QZOpenApiClientmd::const_string_new;

namespace {

const char kOK[] = "OK";
const char kParamError[] = "Param Error";
const char kRequestFailed[] = "-1000";
const char kInnerError[] = "Inner Error";
const char kUnknownError[] = "Unknown Error";
// These timeouts are in seconds, as QZOpenSDK_Api_Inside::request takes them.
const int kDeviceInfoTimeout = 15;
const int kTransferStreamTimeout = 5;
const int kRecordUrlTimeout = 10;
const int kDomainTimeout = 10;
const int kAlarmConfigTimeout = 15;
const int kHttpOk = 200;

CMutex& cacheLock()
{
    static CMutex lock;
    return lock;
}

// Keyed by device id alone, so an entry serves callers with different tokens until it is
// overwritten or clearDeviceCache runs. Hold cacheLock while using the map or an iterator into it.
std::map<std::string, ConstDeviceInfo>& deviceCache()
{
    static std::map<std::string, ConstDeviceInfo> cache;
    return cache;
}

// A request and a response of one kind, released on every path.
template <class Req, class Resp>
struct Exchange {
    Req* req;
    Resp* resp;
    // Either half may come back null, so made is asked before use, and the destructor frees
    // whichever was created. Anything read through resp must be copied before the Exchange goes
    // out of scope.
    Exchange(Req* (*newRequest)(), Resp* (*newResponse)()) : req(newRequest()), resp(newResponse()) {}
    ~Exchange()
    {
        if (req != nullptr) {
            req->base.op_free(&req->base);
        }
        if (resp != nullptr) {
            resp->base.op_free(&resp->base);
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    bool made() const { return req != nullptr && resp != nullptr; }
};

// Sends the request and judges status and result code. Empty when the service
// answered "0" (the caller then reads the data), else the query's result.
std::string carryOut(const char* logName, qzopenapi_request* req, qzopenapi_response* resp, int timeout)
{
    // A failed exchange and an HTTP status other than 200 both become "-1000", so callers cannot
    // tell them apart.
    if (QZOpenSDK_Api_Inside::GetInstance()->request(req, resp, timeout) != 0) {
        SDK_LOG_DEBUGF("QZOpenSDK_Inside::%s request ret != 0!!!\r\n", logName);
        return kRequestFailed;
    }
    if (resp->http_status != kHttpOk) {
        SDK_LOG_DEBUGF("QZOpenSDK_Inside::%s resp->base.code != HTTP_OK!!!\r\n", logName);
        return kRequestFailed;
    }
    if (resp->code == nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_Inside::%s inner error!!!\r\n", logName);
        return kInnerError;
    }
    // Only the exact text "0" is success.
    if (std::strcmp(resp->code, "0") != 0) {
        SDK_LOG_DEBUGF("QZOpenSDK_Inside::%s ret_code = %s!!!\r\n", logName, resp->code);
        // Returned as a std::string copy, since the response is freed with its Exchange.
        return resp->code;
    }
    return std::string();
}

std::string innerError(const char* logName)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Inside::%s inner error!!!\r\n", logName);
    return kInnerError;
}

// Copies an address into a caller buffer of kAddressSize bytes; an address
// that does not fit whole is refused rather than cut.
std::string copyAddress(const char* logName, const char* address, char* buffer)
{
    // Refusing a length equal to kAddressSize keeps a byte for the terminator that strcpy also
    // writes. buffer is untouched on refusal.
    if (address == nullptr || std::strlen(address) >= static_cast<size_t>(QZOpenSDK_Inside::kAddressSize)) {
        return innerError(logName);
    }
    std::strcpy(buffer, address);
    return kOK;
}

// The items of a list member, never more than the bytes stored.
template <class Item>
int itemCount(const free_buffer& list)
{
    if (list.data == nullptr || list.count <= 0) {
        return 0;
    }
    // An incomplete last item is dropped: with 16-byte items, 40 stored bytes and a count of 3,
    // two items are read.
    const int fit = list.length / static_cast<int>(sizeof(Item));
    return list.count < fit ? list.count : fit;
}

template <class Item>
const Item* itemAt(const free_buffer& list, int i)
{
    return reinterpret_cast<const Item*>(list.data) + i;
}

// Walks a server list in order, handing each complete entry to take; an entry
// without type, host or port ends the walk with "Inner Error". Empty when
// every entry was complete.
template <class Take>
std::string walkServers(const char* logName, const free_buffer& servers, Take take)
{
    const int n = itemCount<qzopenapi_ServerItem>(servers);
    for (int i = 0; i < n; ++i) {
        const qzopenapi_ServerItem* s = itemAt<qzopenapi_ServerItem>(servers, i);
        if (s->type == nullptr || s->host == nullptr || s->port == nullptr) {
            // Entries before the broken one have already gone to take, so the caller's config may
            // be partly filled when this error returns.
            return innerError(logName);
        }
        take(*s);
    }
    return std::string();
}

std::string toText(int v)
{
    return std::to_string(v);
}

}  // namespace

// Asks the service on each call with valid arguments and does not consult the cache, only
// refreshes it. A failed request leaves both info and the cache as they were.
std::string QZOpenSDK_Inside::getDeviceInfo(const char* token, const char* deviceId, DeviceInfo* info)
{
    const char* name = "getDeviceInfo";
    if (token == nullptr || deviceId == nullptr || info == nullptr) {
        return kParamError;
    }
    Exchange<qzopenapi_DeviceInfoRequest, qzopenapi_DeviceInfoResponse> x(qzopenapi_api_init_DeviceInfoRequest,
                                                                         qzopenapi_api_init_DeviceInfoResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.accessToken = const_string_new(token);
    x.req->params.deviceId = const_string_new(deviceId);
    std::string result = carryOut(name, &x.req->base, &x.resp->base, kDeviceInfoTimeout);
    if (!result.empty()) {
        return result;
    }
    result = kOK;
    const qzopenapi_DeviceInfoData& data = x.resp->data;
    if (data.ability != nullptr && data.userName != nullptr && data.password != nullptr) {
        // The device counts as encrypting when RBEncrypt occurs anywhere in its ability text.
        info->encrypt = std::strstr(data.ability, "RBEncrypt") != nullptr;
        info->userName = data.userName;
        info->password = data.password;
    } else {
        result = innerError(name);
    }
    // Platform and port are cached even for an incomplete answer: they are
    // what chooses the streaming road.
    info->keyRule = data.keyRule;
    info->platForm = data.platForm;
    info->port = static_cast<uint16_t>(data.port);
    ConstDeviceInfo cached;
    cached.encrypt = info->encrypt;
    cached.platForm = info->platForm;
    cached.port = info->port;
    // Taken after the network exchange, so that waiting for the service does not hold up other
    // users of the cache.
    CGuard guard(cacheLock());
    deviceCache()[deviceId] = cached;
    return result;
}

// Serves from the cache when it can, so token matters only on a miss, where getDeviceInfo checks
// it. info is changed only when the result is "OK".
std::string QZOpenSDK_Inside::getConstDeviceInfo(ConstDeviceInfo* info, const char* deviceId, const char* token)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Inside::getConstDeviceInfo.\r\n");
    if (info == nullptr || deviceId == nullptr) {
        return kParamError;
    }
    {
        // The block releases the lock before getDeviceInfo, which takes it again and may wait for
        // the service. Two threads that miss together both ask, and the later answer stays in the
        // cache.
        CGuard guard(cacheLock());
        const auto it = deviceCache().find(deviceId);
        if (it != deviceCache().end()) {
            *info = it->second;
            return kOK;
        }
    }
    DeviceInfo scratch;
    const std::string result = getDeviceInfo(token, deviceId, &scratch);
    if (result == kOK) {
        info->encrypt = scratch.encrypt;
        info->platForm = scratch.platForm;
        info->port = scratch.port;
    }
    return result;
}

std::string QZOpenSDK_Inside::getTransferStream(const char* token, const char* deviceId, const char* streamPath,
                                                char* address)
{
    const char* name = "getTransferStream";
    if (token == nullptr || deviceId == nullptr || streamPath == nullptr || address == nullptr) {
        return kParamError;
    }
    Exchange<qzopenapi_TransferStreamRequest, qzopenapi_TransferStreamResponse> x(
        qzopenapi_api_init_TransferStreamRequest, qzopenapi_api_init_TransferStreamResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.streamPath = const_string_new(streamPath);
    x.req->params.accessToken = const_string_new(token);
    x.req->params.deviceId = const_string_new(deviceId);
    const std::string result = carryOut(name, &x.req->base, &x.resp->base, kTransferStreamTimeout);
    // carryOut reports success as an empty string, which copyAddress turns into "OK" or "Inner
    // Error"; address is written only with "OK".
    return result.empty() ? copyAddress(name, x.resp->data.url, address) : result;
}

std::string QZOpenSDK_Inside::generateRecordUrlById(const char* token, const char* deviceId, int channel,
                                                    const char* recordId, int recordType, char* address)
{
    const char* name = "getRecordUrlById";
    if (token == nullptr || recordId == nullptr || address == nullptr) {
        return kParamError;
    }
    Exchange<qzopenapi_GenerateRecordUrlByIdRequest, qzopenapi_GenerateRecordUrlByIdResponse> x(
        qzopenapi_api_init_GenerateRecordUrlByIdRequest, qzopenapi_api_init_GenerateRecordUrlByIdResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.recordType = const_string_new(toText(recordType).c_str());
    x.req->params.accessToken = const_string_new(token);
    x.req->params.recordId = const_string_new(recordId);
    x.req->params.channelId = const_string_new(toText(channel).c_str());
    x.req->params.deviceId = const_string_new(deviceId);
    const std::string result = carryOut(name, &x.req->base, &x.resp->base, kRecordUrlTimeout);
    return result.empty() ? copyAddress(name, x.resp->data.url, address) : result;
}

std::string QZOpenSDK_Inside::queryCloudRecordDomain(const char* token, std::string* httpDomain,
                                                     std::string* httpsDomain)
{
    const char* name = "getCloudRecordDomain";
    if (token == nullptr || httpDomain == nullptr || httpsDomain == nullptr) {
        return kParamError;
    }
    Exchange<qzopenapi_QueryCloudRecordDomainRequest, qzopenapi_QueryCloudRecordDomainResponse> x(
        qzopenapi_api_init_QueryCloudRecordDomainRequest, qzopenapi_api_init_QueryCloudRecordDomainResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.accessToken = const_string_new(token);
    const std::string result = carryOut(name, &x.req->base, &x.resp->base, kDomainTimeout);
    if (!result.empty()) {
        return result;
    }
    const qzopenapi_CloudRecordDomainData& data = x.resp->data;
    // All three parts are checked before either output is written, so the two strings are set
    // together or not at all. Host "h" with ports "80" and "443" yields "h:80" and "h:443".
    if (data.host == nullptr || data.httpPort == nullptr || data.httpsPort == nullptr) {
        return innerError(name);
    }
    *httpDomain = std::string(data.host) + ":" + data.httpPort;
    *httpsDomain = std::string(data.host) + ":" + data.httpsPort;
    return kOK;
}

// config is reset before the request, so no values of an earlier call survive a failure or count
// in the final test.
std::string QZOpenSDK_Inside::getServerConfig(const char* token, ServerConfig* config, int timeout)
{
    const char* name = "getP2PConfig";
    if (token == nullptr || config == nullptr) {
        return kParamError;
    }
    *config = ServerConfig();
    Exchange<qzopenapi_GetServerConfigRequest, qzopenapi_GetServerConfigResponse> x(
        qzopenapi_api_init_GetServerConfigRequest, qzopenapi_api_init_GetServerConfigResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.accessToken = const_string_new(token);
    std::string result = carryOut(name, &x.req->base, &x.resp->base, timeout);
    if (!result.empty()) {
        return result;
    }
    const qzopenapi_ServerConfigData& data = x.resp->data;
    result = walkServers(name, data.servers, [config](const qzopenapi_ServerItem& s) {
        if (std::strcmp(s.type, "p2p") == 0) {
            config->p2pHost = s.host;
            // atoi gives 0 for text that is not a number, and the cast wraps 65536 to 0; the final
            // test refuses both. Of several p2p entries the last one wins.
            config->p2pPort = static_cast<uint16_t>(std::atoi(s.port));
        } else if (std::strcmp(s.type, "pss") == 0) {
            config->pssHost = s.host;
            config->pssPort = static_cast<uint16_t>(std::atoi(s.port));
        }
    });
    if (result.empty()) {
        // Provisional: a missing account turns it into "Inner Error", and the final test turns it
        // into "OK" once the needed fields are present.
        result = kUnknownError;
    }
    if (data.account != nullptr) {
        config->account = data.account;
    } else {
        result = innerError(name);
    }
    // Judges what arrived rather than how the walk ended: a p2p host, its port and an account
    // suffice even if a later entry was incomplete. The pss entry is optional.
    if (!config->p2pHost.empty() && config->p2pPort != 0 && !config->account.empty()) {
        result = kOK;
    }
    return result;
}

std::string QZOpenSDK_Inside::getServerConfigEx(const char* token, int timeout)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Inside::getP2PConfigEx.\r\n");
    if (token == nullptr) {
        return kParamError;
    }
    // judge records the token as a side effect, so ask it once per attempt. When it finds the
    // configuration fresh, the call ends with "OK" without contacting the service.
    if (!P2PAuthorizeCondition::judge(token)) {
        return kOK;
    }
    ServerConfig config;
    const std::string result = getServerConfig(token, &config, timeout);
    if (result == kOK) {
        SDK_LOG_DEBUGF("QZOpenSDK_Inside::getP2PConfigEx getP2PConfig succeed.\r\n");
        P2PAuthorizeCondition::remember();
        using Korvex::QZCommon::CLoginManager;
        // The login manager is stopped before it starts again with the new server, account and
        // token, and the tunnel client factory is installed before that start.
        CLoginManager::instance()->unInit();
        installTunnelClientFactory();
        CLoginManager::instance()->init(config.p2pHost, config.p2pPort,
                                        std::string(kP2PUserPrefix) + "\\" + config.account, token);
        Korvex::QZCommon::CReporterManager::instance()->init(config.pssHost, config.pssPort, true, 3000);
    } else if (result != "OP1012" && result != "OP1013" && result != "OP1014") {
        // judge has already recorded the token, so the last success must be forgotten for the next
        // call to fetch again. The three codes tested above skip this and leave the time of the
        // last success alone.
        P2PAuthorizeCondition::clear();
    }
    return result;
}

std::string QZOpenSDK_Inside::getAlarmServerConfig(const char* token, AlarmServerConfig* config)
{
    const char* name = "getAlarmConfig";
    if (token == nullptr || config == nullptr) {
        return kParamError;
    }
    *config = AlarmServerConfig();
    Exchange<qzopenapi_GetAlarmServerConfigRequest, qzopenapi_GetAlarmServerConfigResponse> x(
        qzopenapi_api_init_GetAlarmServerConfigRequest, qzopenapi_api_init_GetAlarmServerConfigResponse);
    if (!x.made()) {
        return kRequestFailed;
    }
    x.req->params.accessToken = const_string_new(token);
    std::string result = carryOut(name, &x.req->base, &x.resp->base, kAlarmConfigTimeout);
    if (!result.empty()) {
        return result;
    }
    result = walkServers(name, x.resp->data.servers, [config](const qzopenapi_ServerItem& s) {
        if (std::strcmp(s.type, "auth") == 0) {
            config->authHost = s.host;
            config->authPort = std::atoi(s.port);
        } else if (std::strcmp(s.type, "push") == 0) {
            config->pushHost = s.host;
            config->pushPort = std::atoi(s.port);
        }
    });
    if (result.empty()) {
        result = kUnknownError;
    }
    // Both servers are required here: auth and push each need a host and a non-zero port, and then
    // an incomplete entry elsewhere in the list does not matter. Otherwise the result stays
    // "Unknown Error", or "Inner Error" if the walk was cut short.
    if (!config->authHost.empty() && config->authPort != 0 && !config->pushHost.empty() && config->pushPort != 0) {
        result = kOK;
    }
    return result;
}

// Sends the next getConstDeviceInfo back to the service. A getDeviceInfo still waiting for its
// answer can add its entry afterwards.
void QZOpenSDK_Inside::clearDeviceCache()
{
    CGuard guard(cacheLock());
    deviceCache().clear();
}
