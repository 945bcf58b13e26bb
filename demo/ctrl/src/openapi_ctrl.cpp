/*
 * Runs Open API calls as blocking exchanges: a request is filled with the token and parameters,
 * sent, and its reply judged into an Outcome, with the data copied out before the objects are
 * freed. The public methods turn the Outcome into a text, a bool or a number. initOpenApi must
 * come first, or an exchange ends as NoInit, and a token must be fetched before the operations
 * that call getToken. The token and its validity are shared between threads under tokenLock().
 * Records appended to a caller's list are heap objects that the caller then owns.
 */
#include "demo_ctrl/openapi_ctrl.h"

#include <QDebug>

#include <cstdio>
#include <mutex>
#include <type_traits>

#include "api_objects.h"
#include "demo_ctrl/token_ctrl.h"
#include "openapiclient/qzopenapi_api.h"
#include "qzopensdk/qzopensdk_class.h"

using namespace QZOpenApi;

namespace {

// One lock for the token fields, allocated once and not deleted, so it can still be taken during
// shutdown.
std::mutex& tokenLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// Listed in the order in which send() can stop. The reply's data is read only for Ok.
enum class Verdict { NoInit, RequestFailed, HttpError, BusinessError, Ok };

// Starts as NoInit, the answer when nothing was sent. status and code are filled only once a reply
// has arrived; after RequestFailed they are still 0 and empty, and requestResult holds the reason.
struct Outcome {
    Verdict verdict = Verdict::NoInit;
    int requestResult = 0;
    int status = 0;
    QString code;

    bool ok() const { return verdict == Verdict::Ok; }
    // -1, -1000 or -1001 for a failure.
    int number() const
    {
        // A failed request and a bad HTTP status share -1000, so a caller that must tell them
        // apart needs the verdict itself.
        switch (verdict) {
        case Verdict::NoInit: return -1;
        case Verdict::RequestFailed:
        case Verdict::HttpError: return -1000;
        case Verdict::BusinessError: return -1001;
        case Verdict::Ok: break;
        }
        return 0;
    }
    QString text(const QString& okText, const char* failedText = "request failed") const
    {
        // Status 404 gives "404" and a business error gives the service's bare code, which is an
        // empty text when the reply had none. NoInit and RequestFailed share failedText.
        switch (verdict) {
        case Verdict::NoInit:
        case Verdict::RequestFailed: return QString::fromLatin1(failedText);
        case Verdict::HttpError: return QString::number(status);
        case Verdict::BusinessError: return code;
        case Verdict::Ok: break;
        }
        return okText;
    }
};

// The judgement every reply goes through, in this order: the request call,
// the HTTP status, the result code.
Outcome send(QZOpenSDK_Api* api, qzopenapi_request* req, qzopenapi_response* resp, int timeout,
             const char* function)
{
    Outcome o;
    if (!api) {
        DEMO_LOG(function, "please call init() first!!!\n");
        return o;
    }
    // A nonzero result ends the judgement here, before the response fields are looked at.
    o.requestResult = api->request(req, resp, timeout);
    if (o.requestResult != 0) {
        o.verdict = Verdict::RequestFailed;
        return o;
    }
    o.status = static_cast<int>(resp->http_status);
    // Taken before the status is judged, so an HttpError outcome carries the code too;
    // getDeviceVersionList and getAlarmMessage log it.
    o.code = replyCode(resp);
    // Only 200 passes: a 201 or a 302 is an HttpError like a 500.
    if (o.status != 200) {
        o.verdict = Verdict::HttpError;
    } else {
        // The code is compared as text, so a reply without one reads as "" and counts as a
        // BusinessError, not as success.
        o.verdict = o.code == QLatin1String("0") ? Verdict::Ok : Verdict::BusinessError;
    }
    return o;
}

// One request of a kind: the token and the caller's parameters go in, the
// reply's data goes to read on success; the objects are freed on every path.
template <class Req, class Resp, class Fill, class Read>
Outcome exchange(QZOpenSDK_Api* api, Req* (*makeRequest)(), Resp* (*makeResponse)(), const QString& token,
                 int timeout, const char* function, Fill fill, Read read)
{
    // Frees both objects when this function returns. read must therefore copy what it wants to
    // keep, since pointers into the reply's data are dead afterwards.
    ApiObjects<Req, Resp> o(makeRequest, makeResponse);
    if (!o.ok()) {
        // If either object could not be made, nothing is sent and the failure looks like a failed
        // request with result -1. The object that was made is still freed by o.
        Outcome failed;
        failed.verdict = Verdict::RequestFailed;
        failed.requestResult = -1;
        return failed;
    }
    o.req->params.accessToken = apiText(token);
    fill(o.req->params);
    // The call blocks the calling thread until the request has ended. fill and read both run
    // before exchange returns, so their lambdas may capture the caller's locals by reference.
    const Outcome r = send(api, &o.req->base, &o.resp->base, timeout, function);
    if (r.ok()) {
        read(o.resp->data);
    }
    return r;
}

// Pastes the kind into the names of both factory functions, from which the compiler deduces the
// request and response types. DeviceOnline, for example, becomes
// qzopenapi_api_init_DeviceOnlineRequest and its Response twin. It uses api_, so it works only
// inside members of OpenApiCtrl.
#define QZ_EXCHANGE(K, ...) \
    exchange(api_, qzopenapi_api_init_##K##Request, qzopenapi_api_init_##K##Response, __VA_ARGS__)

// For operations where the verdict is the whole answer; being generic, it accepts the data type of
// any kind.
const auto kNoRead = [](const auto&) {};

// Overwrites the pointer without freeing an earlier one, so a member should be set once per
// request.
void setDevice(char** member, const QString& deviceId) { *member = apiText(deviceId); }

// The failure lines of the record, storage and pan-tilt-zoom operations.
void logFailure(const Outcome& o, const char* function)
{
    // NoInit prints nothing because send() has already logged it, and Ok has nothing to print.
    // Callers can therefore pass an outcome without testing it first.
    switch (o.verdict) {
    case Verdict::RequestFailed: DEMO_LOG(function, "request failed[%d]\n", o.requestResult); break;
    case Verdict::HttpError: DEMO_LOG(function, "HTTP_ERR[%d]\n", o.status); break;
    case Verdict::BusinessError: DEMO_LOG(function, "BUSINESS_ERR[%s]\n", o.code.toUtf8().constData()); break;
    default: break;
    }
}

// What a page shows for a failed query.
QString reasonOf(const Outcome& o)
{
    // Ok falls through to an empty text, so passing the result to setReason after a success clears
    // the reason.
    switch (o.verdict) {
    case Verdict::NoInit: return QStringLiteral("the Open API is not set up");
    case Verdict::RequestFailed: return QStringLiteral("no answer from the Open API");
    case Verdict::HttpError: return QStringLiteral("HTTP status %1").arg(o.status);
    case Verdict::BusinessError:
        return o.code.isEmpty() ? QStringLiteral("a reply without a result code")
                                : QStringLiteral("service code %1").arg(o.code);
    case Verdict::Ok: break;
    }
    return QString();
}

// The reason is an optional output, and a null why is skipped here so the callers need no test of
// their own.
void setReason(QString* why, const QString& text)
{
    if (why) {
        *why = text;
    }
}

QString utf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

// Views an untyped reply array as elements of T. Nothing checks the type, so T must be the element
// type of that very field. The pointer is borrowed from the response and may be null, which is why
// the loops test it together with the count.
template <class T>
const T* items(const free_buffer& list)
{
    return reinterpret_cast<const T*>(list.data);
}

// Channel fields of a device list or binding reply.
void takeChannel(DeviceChannelInfo* d, const qzopenapi_ChannelItem& c, bool full)
{
    d->channelName = utf8(c.channelName);
    d->channelPicUrl = utf8(c.channelPicUrl);
    d->channelId = c.channelId;
    d->channelOnline = c.online != 0;
    // Without full, the ability and storage status keep the values a new DeviceChannelInfo has.
    if (full) {
        d->channelAbility = utf8(c.channelAbility);
        d->cloudStorageStatus = c.cloudStorageStatus;
    }
}

// Appends one record per channel of each device; suffix marks shared lists.
void takeDevices(const qzopenapi_DeviceListData& data, bool full, const QString& suffix, QList<DeviceChannelInfo*>* list)
{
    const auto* devices = items<qzopenapi_DeviceItem>(data.devices);
    // A device with four channels and one with a single channel give five records, with the device
    // fields repeated in each. A device without channels gives none.
    for (int i = 0; devices && i < data.devices.count; ++i) {
        const qzopenapi_DeviceItem& dev = devices[i];
        const auto* channels = items<qzopenapi_ChannelItem>(dev.channels);
        for (int j = 0; channels && j < dev.channels.count; ++j) {
            auto* d = new DeviceChannelInfo(utf8(dev.deviceId));
            d->deviceTag = utf8(dev.deviceTag);
            d->deviceAbility = utf8(dev.deviceAbility);
            d->encryptMode = dev.encryptMode;
            // DevicesListCtrl treats mode 4 as an encrypted cover, so this field decides how the
            // picture is decoded later. Records taken without full keep the mode they were created
            // with.
            if (full) {
                d->mode = dev.mode;
            }
            takeChannel(d, channels[j], full);
            // Must follow takeChannel, which assigns channelName and would wipe out a suffix added
            // earlier.
            d->channelName += suffix;
            list->append(d);
        }
    }
}

}  // namespace

OpenApiCtrl* OpenApiCtrl::getInstance()
{
    // Created on the first call, which the language makes safe between threads, and not deleted at
    // exit.
    static auto* instance = new OpenApiCtrl;
    return instance;
}

void OpenApiCtrl::initOpenApi(const OpenApiInitInfo* info)
{
    // A null info leaves an earlier setup as it was.
    if (!info) {
        return;
    }
    api_ = QZOpenSDK_Api::GetInstance();
    // The converted strings are temporaries that last until this call returns, and no longer.
    api_->initOpenApi(info->host.toLatin1().constData(), info->port, info->caFile.toLatin1().constData());
}

void OpenApiCtrl::reset()
{
    // The SDK is shut down before api_ is cleared. After that, exchanges end as NoInit until
    // initOpenApi runs again, and storedToken() is empty as well.
    if (api_) {
        api_->uninitOpenApi();
    }
    std::lock_guard<std::mutex> guard(tokenLock());
    api_ = nullptr;
    token_.clear();
    tokenValid_ = false;
}

QString OpenApiCtrl::getToken() const
{
    std::lock_guard<std::mutex> guard(tokenLock());
    // An empty result covers both no token and a token marked invalid, so callers need only test
    // isEmpty().
    return tokenValid_ ? token_ : QString();
}

// The token is invalid from the start of a token request until it succeeds.
int OpenApiCtrl::takeToken(TokenRequest request, const LoginInfo* info, QString* errCode, QString* errMsg,
                           int* httpStatus)
{
    {
        // The lock is released again before the request, so getToken() on another thread returns
        // empty at once and does not wait for the network.
        std::lock_guard<std::mutex> guard(tokenLock());
        tokenValid_ = false;
    }
    QString token;
    const int rc = request(info, &token, errCode, errMsg, httpStatus);
    std::lock_guard<std::mutex> guard(tokenLock());
    // Text and flag change under one lock, so a reader cannot pair a new token with an old flag.
    // After a failure token_ holds whatever the request left in the local variable; getToken()
    // hides it, storedToken() does not.
    token_ = token;
    tokenValid_ = rc == 0;
    return rc;
}

// Both kinds of token land in the same token_, so the later of getAccessToken and getUserToken
// replaces the result of the earlier one.
int OpenApiCtrl::getAccessToken(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus)
{
    return takeToken(TokenCtrl::getAccessToken, info, errCode, errMsg, httpStatus);
}

int OpenApiCtrl::getUserToken(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus)
{
    return takeToken(TokenCtrl::getUserToken, info, errCode, errMsg, httpStatus);
}

// Bypasses takeToken, so the stored token and its validity stay as they are, whatever the result.
int OpenApiCtrl::userBind(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus)
{
    return TokenCtrl::userBind(info, errCode, errMsg, httpStatus);
}

// ---- status-text operations ----

#define QZ_TOKEN_OR_RETURN(value)          \
    const QString token = getToken();      \
    if (token.isEmpty()) {                 \
        return value;                      \
    }

namespace {
// The success text of the operations below; bindDeviceInfo also uses it to mark that the channel
// was found.
const QString kOk = QStringLiteral("OK");
const QString kNoToken = QStringLiteral("get token error");
}  // namespace

QString OpenApiCtrl::checkDeviceBindOrNot(const QString& deviceId, bool* isBindMine, bool* isBind)
{
    // Leaves the method with kNoToken before anything is sent, and otherwise declares the local
    // token that the exchange uses.
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(CheckDeviceBindOrNot, token, 10, "OpenApiCtrl::checkDeviceBindOrNot",
                       [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                       [&](const auto& d) {
                           // Either output may be null, and both keep their old values when the
                           // request fails, so the returned text must be checked before they are
                           // used.
                           if (isBindMine) {
                               *isBindMine = d.isBindMine != 0;
                           }
                           if (isBind) {
                               *isBind = d.isBind != 0;
                           }
                       })
        .text(kOk);
}

QString OpenApiCtrl::deviceOnline(const QString& deviceId, bool* online)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(DeviceOnline, token, 10, "OpenApiCtrl::deviceOnline",
                       [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                       [&](const auto& d) {
                           // The state arrives as text: null, "" and "0" mean offline, and
                           // anything else, such as "1", means online.
                           if (online) {
                               *online = d.online && *d.online && QLatin1String(d.online) != QLatin1String("0");
                           }
                       })
        .text(kOk);
}

QString OpenApiCtrl::bindDevice(const QString& deviceId, const QString& code)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(BindDevice, token, 10, "OpenApiCtrl::bindDevice",
                       [&](auto& p) {
                           setDevice(&p.deviceId, deviceId);
                           p.code = apiText(code);
                       },
                       kNoRead)
        .text(kOk);
}

QString OpenApiCtrl::unBindDeviceInfo(const QString& deviceId, QString* ability)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(UnBindDeviceInfo, token, 10, "OpenApiCtrl::unBindDeviceInfo",
                       [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                       [&](const auto& d) {
                           if (ability) {
                               *ability = d.ability ? QString::fromLatin1(d.ability) : QString();
                           }
                       })
        .text(kOk, "request failed!");
}

QString OpenApiCtrl::bindDeviceInfo(const QString& deviceId, int channelId, int* alarmStatus)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    // Stands unless the reply lists the channel. A successful request can thus still return
    // "channel not found", with alarmStatus left untouched.
    QString status = QStringLiteral("channel not found");
    const Outcome r = QZ_EXCHANGE(BindDeviceInfo, token, 10, "OpenApiCtrl::bindDeviceInfo",
                                  [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                                  [&](const qzopenapi_BindDeviceInfoData& d) {
                                      const auto* c = items<qzopenapi_ChannelItem>(d.channels);
                                      for (int i = 0; c && i < d.channels.count; ++i) {
                                          if (c[i].channelId == channelId) {  // the last match wins
                                              if (alarmStatus) {
                                                  *alarmStatus = c[i].alarmStatus;
                                              }
                                              status = kOk;
                                          }
                                      }
                                  });
    // After a success the search result is the answer. text() is reached only on failure, so its
    // first argument is never shown and can be empty.
    return r.ok() ? status : r.text(QString(), "request failed!");
}

QString OpenApiCtrl::modifyDeviceAlarmStatus(const QString& deviceId, int channelId, bool enable)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(ModifyDeviceAlarmStatus, token, 10, "OpenApiCtrl::modifyDeviceAlarmStatus",
                       [&](auto& p) {
                           setDevice(&p.deviceId, deviceId);
                           // The channel number travels as text while the switch is a number:
                           // enabling channel 1 sends "1" and 1.
                           p.channelId = apiText(QString::number(channelId));
                           p.enable = enable ? 1 : 0;
                       },
                       kNoRead)
        .text(kOk);
}

QString OpenApiCtrl::setStorageStrategy(const QString& deviceId, int channelId, bool on)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(SetStorageStrategy, token, 10, "OpenApiCtrl::setStorageStrategy",
                       [&](auto& p) {
                           setDevice(&p.deviceId, deviceId);
                           p.channelId = apiText(QString::number(channelId));
                           // The service gets the words "on" and "off" here, unlike the 0 and 1 of
                           // modifyDeviceAlarmStatus.
                           p.status = apiText(on ? QStringLiteral("on") : QStringLiteral("off"));
                       },
                       kNoRead)
        .text(kOk);
}

QString OpenApiCtrl::modifyDevicePwd(const QString& deviceId, const QString& oldPwd, const QString& newPwd)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(ModifyDevicePwd, token, 10, "OpenApiCtrl::modifyDevicePwd",
                       [&](auto& p) {
                           setDevice(&p.deviceId, deviceId);
                           p.oldPwd = apiText(oldPwd);
                           p.newPwd = apiText(newPwd);
                       },
                       kNoRead)
        .text(kOk);
}

QString OpenApiCtrl::upgradeDevice(const QString& deviceId)
{
    QZ_TOKEN_OR_RETURN(kNoToken);
    return QZ_EXCHANGE(UpgradeDevice, token, 10, "OpenApiCtrl::upgradeDevice",
                       [&](auto& p) { setDevice(&p.deviceId, deviceId); }, kNoRead)
        .text(kOk);
}

// ---- lists, flags and numbers ----

bool OpenApiCtrl::getDevicesList(QList<DeviceChannelInfo*>* list, QString* why)
{
    // Up to three queries append to the same list: the user's own devices, the shared ones, then
    // the authorized ones. Each runs only if the one before it succeeded. Entries already appended
    // stay in the list when a later query fails, so false does not mean that the list is
    // unchanged.
    const char* fn = "OpenApiCtrl::getDevicesList";
    // Cleared first, so a reason from an earlier call cannot outlive a success.
    setReason(why, QString());
    if (!list) {
        DEMO_LOG(fn, "Param Error!!!\n");
        setReason(why, QStringLiteral("no list"));
        return false;
    }
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        setReason(why, QStringLiteral("no valid access token"));
        return false;
    }
    // Builds a fill function for the given range. The inner lambda is generic because the three
    // kinds have different parameter types, and it keeps only the pointer, which is fine for
    // string literals.
    const auto range = [](const char* text) { return [text](auto& p) { p.queryRange = apiText(QLatin1String(text)); }; };
    Outcome r = QZ_EXCHANGE(DeviceList, token, 20, fn, range("1-100"),
                            [&](const qzopenapi_DeviceListData& d) { takeDevices(d, true, QString(), list); });
    // In this mode the user's own devices are the whole result, and the shared and authorized
    // lists are not queried.
    if (r.ok() && g_isInternational) {
        return true;
    }
    if (r.ok()) {
        r = QZ_EXCHANGE(ShareDeviceList, token, 10, fn, range("1-100"), [&](const qzopenapi_DeviceListData& d) {
            takeDevices(d, false, QStringLiteral("[shared]"), list);
        });
    }
    if (r.ok()) {
        r = QZ_EXCHANGE(BeAuthDeviceList, token, 10, fn, range("1-50"), [&](const qzopenapi_BeAuthDeviceListData& d) {
            // These items are flat, with one entry per channel and no nested channel array, so
            // takeDevices cannot read them. mode is not set, as with shared devices.
            const auto* e = items<qzopenapi_AuthChannelItem>(d.devices);
            for (int i = 0; e && i < d.devices.count; ++i) {
                auto* c = new DeviceChannelInfo(utf8(e[i].deviceId));
                c->deviceTag = utf8(e[i].deviceTag);
                c->deviceAbility = utf8(e[i].deviceAbility);
                c->encryptMode = e[i].encryptMode;
                c->channelName = utf8(e[i].channelName) + QStringLiteral("[authorized]");
                c->channelPicUrl = utf8(e[i].channelPicUrl);
                c->channelId = e[i].channelId;
                c->channelOnline = e[i].online != 0;
                c->cloudStorageStatus = e[i].cloudStorageStatus;
                list->append(c);
            }
        });
    }
    // r is the outcome of the last query that ran. After a success nothing is logged and the
    // reason becomes empty.
    logFailure(r, fn);
    setReason(why, reasonOf(r));
    return r.ok();
}

bool OpenApiCtrl::searchDeviceByID(const QString& deviceId, QList<DeviceChannelInfo*>* list, QString* why)
{
    const char* fn = "OpenApiCtrl::searchDeviceByID";
    setReason(why, QString());
    // Printed on every call, before the list and the token are checked.
    std::printf("\n==OpenApiCtrl::searchDeviceByID param deviceID=%s\n", deviceId.toUtf8().constData());
    std::fflush(stdout);
    if (!list) {
        DEMO_LOG(fn, "Param Error!!!\n");
        setReason(why, QStringLiteral("no list"));
        return false;
    }
    const QString token = getToken();
    if (token.isEmpty()) {
        return true;  // nothing to search with; the page keeps its list
    }
    // Uses the same request kind as bindDeviceInfo but turns the reply into records, one per
    // channel. The device fields come from the top of the reply and are repeated in each record.
    const Outcome r = QZ_EXCHANGE(BindDeviceInfo, token, 20, fn, [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                                  [&](const qzopenapi_BindDeviceInfoData& d) {
                                      const auto* c = items<qzopenapi_ChannelItem>(d.channels);
                                      for (int i = 0; c && i < d.channels.count; ++i) {
                                          auto* info = new DeviceChannelInfo(utf8(d.deviceId));
                                          info->deviceTag = utf8(d.deviceTag);
                                          info->deviceAbility = utf8(d.deviceAbility);
                                          info->encryptMode = d.encryptMode;
                                          info->mode = d.mode;
                                          takeChannel(info, c[i], true);
                                          list->append(info);
                                      }
                                  });
    logFailure(r, fn);
    setReason(why, reasonOf(r));
    return r.ok();
}

bool OpenApiCtrl::unBindDevice(const QString& deviceId)
{
    const char* fn = "OpenApiCtrl::unBindDevice";
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return false;
    }
    // A failed exchange is returned as a plain false; only a missing token or missing setup leaves
    // a log line.
    return QZ_EXCHANGE(UnBindDevice, token, 10, fn, [&](auto& p) { setDevice(&p.deviceId, deviceId); }, kNoRead)
        .ok();
}

bool OpenApiCtrl::getDeviceVersionList(const QString& deviceId)
{
    const char* fn = "OpenApiCtrl::getDeviceVersionList";
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return false;
    }
    bool upgrade = false;
    const Outcome r = QZ_EXCHANGE(DeviceVersionList, token, 10, fn, [&](auto& p) { setDevice(&p.deviceId, deviceId); },
                                  [&](const qzopenapi_DeviceVersionListData& d) {
                                      const auto* v = items<qzopenapi_VersionItem>(d.versions);
                                      // Only the first version entry counts, and an empty list
                                      // means no upgrade.
                                      upgrade = v && d.versions.count > 0 && v[0].canBeUpgrade != 0;
                                  });
    // False means either no upgrade or a failed query; the log line is what tells them apart.
    switch (r.verdict) {
    case Verdict::NoInit: return false;
    case Verdict::RequestFailed: DEMO_LOG(fn, "request failed[%d]\n", r.requestResult); return false;
    case Verdict::HttpError: DEMO_LOG(fn, "getDeviceVersionList failed[%s]\n", r.code.toUtf8().constData()); return false;
    case Verdict::BusinessError: DEMO_LOG(fn, "getDeviceVersionList BUSINESS_ERR[%s]\n", r.code.toUtf8().constData()); return false;
    case Verdict::Ok: break;
    }
    DEMO_LOG(fn, "getDeviceVersionList [%d]\n", upgrade ? 1 : 0);
    return upgrade;
}

int OpenApiCtrl::getStorageStrategy(const QString& deviceId, int channelId)
{
    const char* fn = "OpenApiCtrl::getStorageStrategy";
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return -1;
    }
    int state = 0;
    const Outcome r = QZ_EXCHANGE(GetStorageStrategy, token, 10, fn,
                                  [&](auto& p) {
                                      setDevice(&p.deviceId, deviceId);
                                      p.channelId = apiText(QString::number(channelId));
                                  },
                                  [&](const qzopenapi_StorageStrategyData& d) { state = d.status; });
    if (!r.ok()) {
        logFailure(r, fn);
        // Failures are -1, -1000 or -1001, while a success returns the reply's status unchanged.
        return r.number();
    }
    DEMO_LOG(fn, "getStorageStrategy [%d]\n", state);
    return state;
}

// ---- record queries ----

namespace {

// The day of a record query, and its range for the list kinds.
template <class Params>
auto fillDay(const RecordQueryInfo* q, bool withRange)
{
    // The closure keeps the bare pointer q, so the query must outlive the exchange the closure is
    // passed to; recordQuery uses it within a single statement.
    return [q, withRange](Params& p) {
        p.deviceId = apiText(q->deviceId);
        p.channelId = apiText(QString::number(q->channelId));
        p.beginTime = apiText(q->beginTime);
        p.endTime = apiText(q->endTime);
        // The branch is compiled only for the list kinds, so the parameters of the counting kinds
        // need no queryRange member. A range from 1 to 50 is sent as "1-50".
        if constexpr (std::is_same_v<Params, qzopenapi_RecordsParams>) {
            if (withRange) {
                p.queryRange = apiText(QStringLiteral("%1-%2").arg(q->rangeBegin).arg(q->rangeEnd));
            }
        }
    };
}

RecordInfo* newRecord(QList<RecordInfo*>* list)
{
    auto* rec = new RecordInfo;
    // The size is read before the append, so the first record of an empty list gets 0. If 50
    // records are already there, the next one gets 50 and the index stays equal to the position.
    rec->listIndex = list->size();
    list->append(rec);
    return rec;
}

}  // namespace

int OpenApiCtrl::recordQuery(const RecordQueryInfo* query, QList<RecordInfo*>* list, RecordKind kind)
{
    // Indexed by the value of kind, so the names must stand in the order of the RecordKind
    // enumerators.
    static const char* const names[] = {"OpenApiCtrl::getDeviceRecordNum", "OpenApiCtrl::getCloudRecordNum",
                                        "OpenApiCtrl::getDeviceRecords", "OpenApiCtrl::getCloudRecords"};
    const char* fn = names[static_cast<int>(kind)];
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return -1;
    }
    const bool isList = kind == RecordKind::DeviceList || kind == RecordKind::CloudList;
    // Only the list kinds need a list; the two counting methods pass nullptr.
    if (!query || (isList && !list)) {
        return -1;
    }
    int count = 0;
    // Starts as NoInit, so a kind that matches no case would return -1.
    Outcome r;
    switch (kind) {
    case RecordKind::DeviceNum:
        r = QZ_EXCHANGE(QueryLocalRecordNum, token, 10, fn, fillDay<qzopenapi_RecordNumParams>(query, false),
                        [&](const qzopenapi_CountData& d) { count = d.count; });
        break;
    case RecordKind::CloudNum:
        r = QZ_EXCHANGE(QueryCloudRecordNum, token, 10, fn, fillDay<qzopenapi_RecordNumParams>(query, false),
                        [&](const qzopenapi_CountData& d) { count = d.count; });
        break;
    case RecordKind::DeviceList:
        r = QZ_EXCHANGE(QueryLocalRecords, token, 60, fn, fillDay<qzopenapi_RecordsParams>(query, true),
                        [&](const qzopenapi_LocalRecordsData& d) {
                            const auto* e = items<qzopenapi_LocalRecordItem>(d.records);
                            for (int i = 0; e && i < d.records.count; ++i) {
                                RecordInfo* rec = newRecord(list);
                                rec->recordName = utf8(e[i].fileName);
                                rec->beginTime = utf8(e[i].beginTime);
                                rec->endTime = utf8(e[i].endTime);
                                // Copied from the query, whereas the cloud list takes the device
                                // id from each reply item.
                                rec->deviceId = query->deviceId;
                                // The channel arrives as text; toInt() gives 0 when it is missing
                                // or not a number.
                                rec->channelId = utf8(e[i].channelId).toInt();
                                rec->fileSize = e[i].fileSize;
                            }
                            // The count the reply claims, used for the log line only; the return
                            // value comes from the list itself.
                            count = d.records.count;
                        });
        break;
    case RecordKind::CloudList:
        r = QZ_EXCHANGE(QueryCloudRecords, token, 10, fn, fillDay<qzopenapi_RecordsParams>(query, true),
                        [&](const qzopenapi_CloudRecordsData& d) {
                            const auto* e = items<qzopenapi_CloudRecordItem>(d.records);
                            for (int i = 0; e && i < d.records.count; ++i) {
                                RecordInfo* rec = newRecord(list);
                                rec->beginTime = utf8(e[i].beginTime);
                                rec->endTime = utf8(e[i].endTime);
                                // Cloud items get a name built from their times, so both times
                                // must be set first: "A" and "B" give "A-B".
                                rec->recordName = rec->beginTime + QLatin1Char('-') + rec->endTime;
                                rec->deviceId = utf8(e[i].deviceId);
                                rec->thumbUrl = utf8(e[i].thumbUrl);
                                rec->channelId = utf8(e[i].channelId).toInt();
                                rec->fileSize = utf8(e[i].size).toLongLong();
                                rec->recordRegionId = utf8(e[i].recordRegionId);
                            }
                            count = d.records.count;
                        });
        break;
    }
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    // The counting kinds return from inside this switch. Only the list kinds reach the last line,
    // and for them list was checked to be non-null above.
    switch (kind) {
    case RecordKind::DeviceNum: DEMO_LOG(fn, "getDeviceRecordNum num[%d]\n", count); return count;
    case RecordKind::CloudNum: DEMO_LOG(fn, "getCloudRecordNum [%d]\n", count); return count;
    case RecordKind::DeviceList: DEMO_LOG(fn, "get %d deviceRecord success\n", count); break;
    case RecordKind::CloudList: DEMO_LOG(fn, "get %d cloudRecord success\n", count); break;
    }
    // Counts the whole list, including entries from before the call: 20 new records in a list of
    // 50 return 70.
    return list->size();
}

int OpenApiCtrl::getDeviceRecordNum(const RecordQueryInfo* query) { return recordQuery(query, nullptr, RecordKind::DeviceNum); }
int OpenApiCtrl::getCloudRecordNum(const RecordQueryInfo* query) { return recordQuery(query, nullptr, RecordKind::CloudNum); }
int OpenApiCtrl::getDeviceRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list)
{
    return recordQuery(query, list, RecordKind::DeviceList);
}
int OpenApiCtrl::getCloudRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list)
{
    return recordQuery(query, list, RecordKind::CloudList);
}

// ---- alarms and pan-tilt-zoom ----

QString OpenApiCtrl::storedToken() const
{
    std::lock_guard<std::mutex> guard(tokenLock());
    return token_;  // sent even when the last token request failed
}

int OpenApiCtrl::getAlarmMessage(const AlarmQueryInfo* query, QList<AlarmMessageInfo*>* list)
{
    const QString token = getToken();
    if (token.isEmpty()) {
        qDebug("get Token Failed!!!\n");
        return -1;
    }
    if (!query || !list) {
        qDebug("input param error!!!\n");
        return -1;
    }
    // total is what the service reports, taken is what was appended. With a query count of 10 and
    // a reported total of 35, at most 10 messages are added and 35 is returned.
    int total = 0;
    int taken = 0;
    const Outcome r = QZ_EXCHANGE(GetAlarmMessage, token, 10, "OpenApiCtrl::getAlarmMessage",
                                  [&](auto& p) {
                                      p.deviceId = apiText(query->deviceId);
                                      p.channelId = apiText(QString::number(query->channelId));
                                      p.beginTime = apiText(query->beginTime);
                                      p.endTime = apiText(query->endTime);
                                      p.count = apiText(QString::number(query->count));
                                  },
                                  [&](const qzopenapi_AlarmMessageData& d) {
                                      total = d.alarmCount;
                                      const auto* a = items<qzopenapi_AlarmItem>(d.alarms);
                                      // Stops at the requested count even if the reply holds more;
                                      // a count of 0 or below takes none.
                                      for (int i = 0; a && i < d.alarms.count && taken < query->count; ++i, ++taken) {
                                          auto* m = new AlarmMessageInfo;
                                          m->thumbUrl = utf8(a[i].thumbUrl);
                                          m->deviceId = utf8(a[i].deviceId);
                                          m->alarmId = a[i].alarmId;
                                          // The elements here are plain string pointers; a null
                                          // one becomes an empty entry, so positions match the
                                          // reply.
                                          const auto* urls = items<char*>(a[i].picUrls);
                                          for (int j = 0; urls && j < a[i].picUrls.count; ++j) {
                                              m->picUrls.append(utf8(urls[j]));
                                          }
                                          m->alarmTime = utf8(a[i].alarmTime);
                                          list->append(m);
                                      }
                                  });
    // Gives the same numbers as Outcome::number(), but writes to qDebug and logs the service code,
    // not the status, for an HTTP error.
    switch (r.verdict) {
    case Verdict::NoInit: return -1;
    case Verdict::RequestFailed: qDebug("request failed[%d]\n", r.requestResult); return -1000;
    case Verdict::HttpError: qDebug("getAlarmMsg failed[%s]\n", r.code.toUtf8().constData()); return -1000;
    case Verdict::BusinessError: qDebug("BUSINESS_ERR[%s]\n", r.code.toUtf8().constData()); return -1001;
    case Verdict::Ok: break;
    }
    qDebug("get %d AlarmMsg success\n", taken);
    return total;
}

bool OpenApiCtrl::deleteAlarmMessage(const AlarmMessageInfo* alarm)
{
    if (!alarm) {
        return false;
    }
    // No token check comes first: the stored token goes out even if it is empty or marked invalid,
    // and the reply decides.
    const Outcome r = QZ_EXCHANGE(DeleteAlarmMessage, storedToken(), 10, "OpenApiCtrl::deleteAlarmMessage",
                                  [&](auto& p) {
                                      p.deviceId = apiText(alarm->deviceId);
                                      p.alarmId = alarm->alarmId;
                                  },
                                  kNoRead);
    if (r.ok()) {
        qDebug("deleteAlarmMsg [%lld] success\n", static_cast<long long>(alarm->alarmId));
    } else if (r.verdict == Verdict::BusinessError) {
        // Request and HTTP failures are not printed here, so the caller sees only false for them.
        qDebug("deleteAlarmMsg failed[%s]\n", r.code.toUtf8().constData());
    }
    return r.ok();
}

int OpenApiCtrl::controlPTZ(const PtzCommand* command)
{
    const char* fn = "OpenApiCtrl::controlPTZ";
    if (!command) {
        return -1;
    }
    // Like deleteAlarmMessage, sends the stored token without testing it. The three movement
    // values are passed on as given, while channel and duration are turned into text.
    const Outcome r = QZ_EXCHANGE(ControlPTZ, storedToken(), 10, fn,
                                  [&](auto& p) {
                                      p.deviceId = apiText(command->deviceId);
                                      p.channelId = apiText(QString::number(command->channelId));
                                      p.operation = apiText(command->operation);
                                      p.horizontal = command->horizontal;
                                      p.vertical = command->vertical;
                                      p.zoom = command->zoom;
                                      p.duration = apiText(QString::number(command->duration));
                                  },
                                  kNoRead);
    if (!r.ok()) {
        logFailure(r, fn);
        // 0 is the only success value; a null command and a missing setup both give -1.
        return r.number();
    }
    DEMO_LOG(fn, "control PTZ success\n");
    return 0;
}
