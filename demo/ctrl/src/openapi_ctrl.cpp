#include "demo_ctrl/openapi_ctrl.h"

#include <QDebug>

#include <cstdio>
#include <mutex>

#include "api_objects.h"
#include "demo_ctrl/token_ctrl.h"
#include "openapiclient/qzopenapi_api.h"
#include "qzopensdk/qzopensdk_class.h"

using namespace QZOpenApi;

namespace {

std::mutex& tokenLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

enum class Verdict { NoInit, RequestFailed, HttpError, BusinessError, Ok };

struct Outcome {
    Verdict verdict = Verdict::NoInit;
    int requestResult = 0;
    int status = 0;
    QString code;

    bool ok() const { return verdict == Verdict::Ok; }
    // -1, -1000 or -1001 for a failure.
    int number() const
    {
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
    o.requestResult = api->request(req, resp, timeout);
    if (o.requestResult != 0) {
        o.verdict = Verdict::RequestFailed;
        return o;
    }
    o.status = static_cast<int>(resp->http_status);
    if (o.status != 200) {
        o.verdict = Verdict::HttpError;
        return o;
    }
    o.code = replyCode(resp);
    o.verdict = o.code == QLatin1String("0") ? Verdict::Ok : Verdict::BusinessError;
    return o;
}

// The failure lines of the record, storage and pan-tilt-zoom operations.
void logFailure(const Outcome& o, const char* function)
{
    switch (o.verdict) {
    case Verdict::RequestFailed: DEMO_LOG(function, "request failed[%d]\n", o.requestResult); break;
    case Verdict::HttpError: DEMO_LOG(function, "HTTP_ERR[%d]\n", o.status); break;
    case Verdict::BusinessError: DEMO_LOG(function, "BUSINESS_ERR[%s]\n", o.code.toUtf8().constData()); break;
    default: break;
    }
}

QString utf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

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
    if (full) {
        d->channelAbility = utf8(c.channelAbility);
        d->cloudStorageStatus = c.cloudStorageStatus;
    }
}

// Appends one record per channel of each device; suffix marks shared lists.
void takeDevices(const qzopenapi_DeviceListData& data, bool full, const QString& suffix, QList<DeviceChannelInfo*>* list)
{
    const auto* devices = items<qzopenapi_DeviceItem>(data.devices);
    for (int i = 0; devices && i < data.devices.count; ++i) {
        const qzopenapi_DeviceItem& dev = devices[i];
        const auto* channels = items<qzopenapi_ChannelItem>(dev.channels);
        for (int j = 0; channels && j < dev.channels.count; ++j) {
            auto* d = new DeviceChannelInfo(utf8(dev.deviceId));
            d->deviceTag = utf8(dev.deviceTag);
            d->deviceAbility = utf8(dev.deviceAbility);
            d->encryptMode = dev.encryptMode;
            if (full) {
                d->mode = dev.mode;
            }
            takeChannel(d, channels[j], full);
            d->channelName += suffix;
            list->append(d);
        }
    }
}

QString numberText(int n) { return QString::number(n); }

}  // namespace

OpenApiCtrl* OpenApiCtrl::getInstance()
{
    static auto* instance = new OpenApiCtrl;
    return instance;
}

void OpenApiCtrl::initOpenApi(const OpenApiInitInfo* info)
{
    if (!info) {
        return;
    }
    api_ = QZOpenSDK_Api::GetInstance();
    api_->initOpenApi(info->host.toLatin1().constData(), info->port, info->caFile.toLatin1().constData());
}

void OpenApiCtrl::reset()
{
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
    return tokenValid_ ? token_ : QString();
}

int OpenApiCtrl::getAccessToken(const LoginInfo* info, QString* errCode, QString* errMsg)
{
    {
        std::lock_guard<std::mutex> guard(tokenLock());
        tokenValid_ = false;
    }
    QString token;
    const int rc = TokenCtrl::getAccessToken(info, &token, errCode, errMsg);
    std::lock_guard<std::mutex> guard(tokenLock());
    token_ = token;
    tokenValid_ = rc == 0;
    return rc;
}

int OpenApiCtrl::getUserToken(const LoginInfo* info, QString* errCode, QString* errMsg)
{
    {
        std::lock_guard<std::mutex> guard(tokenLock());
        tokenValid_ = false;
    }
    QString token;
    const int rc = TokenCtrl::getUserToken(info, &token, errCode, errMsg);
    std::lock_guard<std::mutex> guard(tokenLock());
    token_ = token;
    tokenValid_ = rc == 0;
    return rc;
}

int OpenApiCtrl::userBind(const LoginInfo* info, QString* errCode, QString* errMsg)
{
    return TokenCtrl::userBind(info, errCode, errMsg);
}

// ---- status-text operations ----

#define QZ_TOKEN_OR_RETURN(value)          \
    const QString token = getToken();      \
    if (token.isEmpty()) {                 \
        return value;                      \
    }

QString OpenApiCtrl::checkDeviceBindOrNot(const QString& deviceId, bool* isBindMine, bool* isBind)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, CheckDeviceBindOrNot);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::checkDeviceBindOrNot");
    if (r.ok()) {
        if (isBindMine) {
            *isBindMine = o.resp->data.isBindMine != 0;
        }
        if (isBind) {
            *isBind = o.resp->data.isBind != 0;
        }
    }
    return r.text(QStringLiteral("OK"));
}

QString OpenApiCtrl::deviceOnline(const QString& deviceId, bool* online)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, DeviceOnline);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::deviceOnline");
    if (r.ok() && online) {
        const char* text = o.resp->data.online;
        *online = text && *text && QLatin1String(text) != QLatin1String("0");
    }
    return r.text(QStringLiteral("OK"));
}

QString OpenApiCtrl::bindDevice(const QString& deviceId, const QString& code)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, BindDevice);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    o.req->params.code = apiText(code);
    return send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::bindDevice").text(QStringLiteral("OK"));
}

QString OpenApiCtrl::unBindDeviceInfo(const QString& deviceId, QString* ability)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, UnBindDeviceInfo);
    if (!o.ok()) {
        return QStringLiteral("request failed!");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::unBindDeviceInfo");
    if (r.ok() && ability) {
        *ability = o.resp->data.ability ? QString::fromLatin1(o.resp->data.ability) : QString();
    }
    return r.text(QStringLiteral("OK"), "request failed!");
}

QString OpenApiCtrl::bindDeviceInfo(const QString& deviceId, int channelId, int* alarmStatus)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, BindDeviceInfo);
    if (!o.ok()) {
        return QStringLiteral("request failed!");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::bindDeviceInfo");
    if (!r.ok()) {
        return r.text(QString(), "request failed!");
    }
    QString status = QStringLiteral("channel not found");
    const auto& channels = o.resp->data.channels;
    const auto* c = items<qzopenapi_ChannelItem>(channels);
    for (int i = 0; c && i < channels.count; ++i) {
        if (c[i].channelId == channelId) {
            if (alarmStatus) {
                *alarmStatus = c[i].alarmStatus;
            }
            status = QStringLiteral("OK");
        }
    }
    return status;
}

QString OpenApiCtrl::modifyDeviceAlarmStatus(const QString& deviceId, int channelId, bool enable)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, ModifyDeviceAlarmStatus);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    o.req->params.channelId = apiText(numberText(channelId));
    o.req->params.enable = enable ? 1 : 0;
    return send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::modifyDeviceAlarmStatus")
        .text(QStringLiteral("OK"));
}

QString OpenApiCtrl::setStorageStrategy(const QString& deviceId, int channelId, bool on)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, SetStorageStrategy);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    o.req->params.channelId = apiText(numberText(channelId));
    o.req->params.status = apiText(on ? QStringLiteral("on") : QStringLiteral("off"));
    return send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::setStorageStrategy").text(QStringLiteral("OK"));
}

QString OpenApiCtrl::modifyDevicePwd(const QString& deviceId, const QString& oldPwd, const QString& newPwd)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, ModifyDevicePwd);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    o.req->params.oldPwd = apiText(oldPwd);
    o.req->params.newPwd = apiText(newPwd);
    return send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::modifyDevicePwd").text(QStringLiteral("OK"));
}

QString OpenApiCtrl::upgradeDevice(const QString& deviceId)
{
    QZ_TOKEN_OR_RETURN(QStringLiteral("get token error"));
    QZ_API_OBJECTS(o, UpgradeDevice);
    if (!o.ok()) {
        return QStringLiteral("request failed");
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    return send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::upgradeDevice").text(QStringLiteral("OK"));
}

// ---- lists, flags and numbers ----

bool OpenApiCtrl::getDevicesList(QList<DeviceChannelInfo*>* list)
{
    const char* fn = "OpenApiCtrl::getDevicesList";
    if (!list) {
        DEMO_LOG(fn, "Param Error!!!\n");
        return false;
    }
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return false;
    }
    {
        QZ_API_OBJECTS(o, DeviceList);
        if (!o.ok()) {
            return false;
        }
        o.req->params.accessToken = apiText(token);
        o.req->params.queryRange = apiText(QStringLiteral("1-100"));
        const Outcome r = send(api_, &o.req->base, &o.resp->base, 20, fn);
        if (!r.ok()) {
            logFailure(r, fn);
            return false;
        }
        takeDevices(o.resp->data, true, QString(), list);
    }
    if (g_isInternational) {
        return true;
    }
    {
        QZ_API_OBJECTS(o, ShareDeviceList);
        if (!o.ok()) {
            return false;
        }
        o.req->params.accessToken = apiText(token);
        o.req->params.queryRange = apiText(QStringLiteral("1-100"));
        const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
        if (!r.ok()) {
            logFailure(r, fn);
            return false;
        }
        takeDevices(o.resp->data, false, QStringLiteral("[shared]"), list);
    }
    QZ_API_OBJECTS(o, BeAuthDeviceList);
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.queryRange = apiText(QStringLiteral("1-50"));
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return false;
    }
    const auto& devices = o.resp->data.devices;
    const auto* e = items<qzopenapi_AuthChannelItem>(devices);
    for (int i = 0; e && i < devices.count; ++i) {
        auto* d = new DeviceChannelInfo(utf8(e[i].deviceId));
        d->deviceTag = utf8(e[i].deviceTag);
        d->deviceAbility = utf8(e[i].deviceAbility);
        d->encryptMode = e[i].encryptMode;
        d->channelName = utf8(e[i].channelName) + QStringLiteral("[authorized]");
        d->channelPicUrl = utf8(e[i].channelPicUrl);
        d->channelId = e[i].channelId;
        d->channelOnline = e[i].online != 0;
        d->cloudStorageStatus = e[i].cloudStorageStatus;
        list->append(d);
    }
    return true;
}

bool OpenApiCtrl::searchDeviceByID(const QString& deviceId, QList<DeviceChannelInfo*>* list)
{
    const char* fn = "OpenApiCtrl::searchDeviceByID";
    std::printf("\n==OpenApiCtrl::searchDeviceByID param deviceID=%s\n", deviceId.toUtf8().constData());
    std::fflush(stdout);
    if (!list) {
        DEMO_LOG(fn, "Param Error!!!\n");
        return false;
    }
    const QString token = getToken();
    if (token.isEmpty()) {
        return true;  // nothing to search with; the page keeps its list
    }
    QZ_API_OBJECTS(o, BindDeviceInfo);
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 20, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return false;
    }
    const auto& data = o.resp->data;
    const auto* c = items<qzopenapi_ChannelItem>(data.channels);
    for (int i = 0; c && i < data.channels.count; ++i) {
        auto* d = new DeviceChannelInfo(utf8(data.deviceId));
        d->deviceTag = utf8(data.deviceTag);
        d->deviceAbility = utf8(data.deviceAbility);
        d->encryptMode = data.encryptMode;
        d->mode = data.mode;
        takeChannel(d, c[i], true);
        list->append(d);
    }
    return true;
}

bool OpenApiCtrl::unBindDevice(const QString& deviceId)
{
    const char* fn = "OpenApiCtrl::unBindDevice";
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return false;
    }
    QZ_API_OBJECTS(o, UnBindDevice);
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    return send(api_, &o.req->base, &o.resp->base, 10, fn).ok();
}

bool OpenApiCtrl::getDeviceVersionList(const QString& deviceId)
{
    const char* fn = "OpenApiCtrl::getDeviceVersionList";
    const QString token = getToken();
    if (token.isEmpty()) {
        DEMO_LOG(fn, "get Token Failed!!!\n");
        return false;
    }
    QZ_API_OBJECTS(o, DeviceVersionList);
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    switch (r.verdict) {
    case Verdict::NoInit: return false;
    case Verdict::RequestFailed: DEMO_LOG(fn, "request failed[%d]\n", r.requestResult); return false;
    case Verdict::HttpError: DEMO_LOG(fn, "getDeviceVersionList failed[%s]\n", replyCode(&o.resp->base).toUtf8().constData()); return false;
    case Verdict::BusinessError: DEMO_LOG(fn, "getDeviceVersionList BUSINESS_ERR[%s]\n", r.code.toUtf8().constData()); return false;
    case Verdict::Ok: break;
    }
    const auto& versions = o.resp->data.versions;
    const auto* v = items<qzopenapi_VersionItem>(versions);
    const bool upgrade = v && versions.count > 0 && v[0].canBeUpgrade != 0;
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
    QZ_API_OBJECTS(o, GetStorageStrategy);
    if (!o.ok()) {
        return -1;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(deviceId);
    o.req->params.channelId = apiText(numberText(channelId));
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    DEMO_LOG(fn, "getStorageStrategy [%d]\n", o.resp->data.status);
    return o.resp->data.status;
}

namespace {

// The shared steps of the four record queries: token, arguments, request.
template <class Objects>
bool fillRecordQuery(Objects& o, const QString& token, const RecordQueryInfo* q)
{
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(q->deviceId);
    o.req->params.channelId = apiText(numberText(q->channelId));
    o.req->params.beginTime = apiText(q->beginTime);
    o.req->params.endTime = apiText(q->endTime);
    return true;
}

char* rangeText(const RecordQueryInfo* q)
{
    return apiText(QStringLiteral("%1-%2").arg(q->rangeBegin).arg(q->rangeEnd));
}

}  // namespace

#define QZ_RECORD_QUERY_START(fn, needList)         \
    const QString token = getToken();               \
    if (token.isEmpty()) {                          \
        DEMO_LOG(fn, "get Token Failed!!!\n");      \
        return -1;                                  \
    }                                               \
    if (!query || (needList)) {                     \
        return -1;                                  \
    }

int OpenApiCtrl::getDeviceRecordNum(const RecordQueryInfo* query)
{
    const char* fn = "OpenApiCtrl::getDeviceRecordNum";
    QZ_RECORD_QUERY_START(fn, false);
    QZ_API_OBJECTS(o, QueryLocalRecordNum);
    if (!fillRecordQuery(o, token, query)) {
        return -1;
    }
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    DEMO_LOG(fn, "getDeviceRecordNum num[%d]\n", o.resp->data.count);
    return o.resp->data.count;
}

int OpenApiCtrl::getCloudRecordNum(const RecordQueryInfo* query)
{
    const char* fn = "OpenApiCtrl::getCloudRecordNum";
    QZ_RECORD_QUERY_START(fn, false);
    QZ_API_OBJECTS(o, QueryCloudRecordNum);
    if (!fillRecordQuery(o, token, query)) {
        return -1;
    }
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    DEMO_LOG(fn, "getCloudRecordNum [%d]\n", o.resp->data.count);
    return o.resp->data.count;
}

int OpenApiCtrl::getDeviceRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list)
{
    const char* fn = "OpenApiCtrl::getDeviceRecords";
    QZ_RECORD_QUERY_START(fn, !list);
    QZ_API_OBJECTS(o, QueryLocalRecords);
    if (!fillRecordQuery(o, token, query)) {
        return -1;
    }
    o.req->params.queryRange = rangeText(query);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 60, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    const auto& records = o.resp->data.records;
    const auto* e = items<qzopenapi_LocalRecordItem>(records);
    for (int i = 0; e && i < records.count; ++i) {
        auto* rec = new RecordInfo;
        rec->recordName = utf8(e[i].fileName);
        rec->beginTime = utf8(e[i].beginTime);
        rec->endTime = utf8(e[i].endTime);
        rec->deviceId = query->deviceId;
        rec->channelId = utf8(e[i].channelId).toInt();
        rec->fileSize = e[i].fileSize;
        rec->listIndex = list->size();
        list->append(rec);
    }
    DEMO_LOG(fn, "get %d deviceRecord success\n", records.count);
    return list->size();
}

int OpenApiCtrl::getCloudRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list)
{
    const char* fn = "OpenApiCtrl::getCloudRecords";
    QZ_RECORD_QUERY_START(fn, !list);
    QZ_API_OBJECTS(o, QueryCloudRecords);
    if (!fillRecordQuery(o, token, query)) {
        return -1;
    }
    o.req->params.queryRange = rangeText(query);
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    const auto& records = o.resp->data.records;
    const auto* e = items<qzopenapi_CloudRecordItem>(records);
    for (int i = 0; e && i < records.count; ++i) {
        auto* rec = new RecordInfo;
        rec->beginTime = utf8(e[i].beginTime);
        rec->endTime = utf8(e[i].endTime);
        rec->recordName = rec->beginTime + QLatin1Char('-') + rec->endTime;
        rec->deviceId = utf8(e[i].deviceId);
        rec->thumbUrl = utf8(e[i].thumbUrl);
        rec->channelId = utf8(e[i].channelId).toInt();
        rec->fileSize = utf8(e[i].size).toLongLong();
        rec->recordRegionId = utf8(e[i].recordRegionId);
        rec->listIndex = list->size();
        list->append(rec);
    }
    DEMO_LOG(fn, "get %d cloudRecord success\n", records.count);
    return list->size();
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
    QZ_API_OBJECTS(o, GetAlarmMessage);
    if (!o.ok()) {
        return -1;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(query->deviceId);
    o.req->params.channelId = apiText(numberText(query->channelId));
    o.req->params.beginTime = apiText(query->beginTime);
    o.req->params.endTime = apiText(query->endTime);
    o.req->params.count = apiText(numberText(query->count));
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::getAlarmMessage");
    switch (r.verdict) {
    case Verdict::NoInit: return -1;
    case Verdict::RequestFailed: qDebug("request failed[%d]\n", r.requestResult); return -1000;
    case Verdict::HttpError: qDebug("getAlarmMsg failed[%s]\n", replyCode(&o.resp->base).toUtf8().constData()); return -1000;
    case Verdict::BusinessError: qDebug("BUSINESS_ERR[%s]\n", r.code.toUtf8().constData()); return -1001;
    case Verdict::Ok: break;
    }
    const auto& alarms = o.resp->data.alarms;
    const auto* a = items<qzopenapi_AlarmItem>(alarms);
    int taken = 0;
    for (int i = 0; a && i < alarms.count && taken < query->count; ++i, ++taken) {
        auto* m = new AlarmMessageInfo;
        m->thumbUrl = utf8(a[i].thumbUrl);
        m->deviceId = utf8(a[i].deviceId);
        m->alarmId = a[i].alarmId;
        const auto* urls = items<char*>(a[i].picUrls);
        for (int j = 0; urls && j < a[i].picUrls.count; ++j) {
            m->picUrls.append(utf8(urls[j]));
        }
        m->alarmTime = utf8(a[i].alarmTime);
        list->append(m);
    }
    qDebug("get %d AlarmMsg success\n", taken);
    return o.resp->data.alarmCount;
}

bool OpenApiCtrl::deleteAlarmMessage(const AlarmMessageInfo* alarm)
{
    if (!alarm) {
        return false;
    }
    QString token;
    {
        std::lock_guard<std::mutex> guard(tokenLock());
        token = token_;  // sent even when the last token request failed
    }
    QZ_API_OBJECTS(o, DeleteAlarmMessage);
    if (!o.ok()) {
        return false;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(alarm->deviceId);
    o.req->params.alarmId = alarm->alarmId;
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, "OpenApiCtrl::deleteAlarmMessage");
    if (r.ok()) {
        qDebug("deleteAlarmMsg [%lld] success\n", static_cast<long long>(alarm->alarmId));
        return true;
    }
    if (r.verdict == Verdict::BusinessError) {
        qDebug("deleteAlarmMsg failed[%s]\n", r.code.toUtf8().constData());
    }
    return false;
}

int OpenApiCtrl::controlPTZ(const PtzCommand* command)
{
    const char* fn = "OpenApiCtrl::controlPTZ";
    if (!command) {
        return -1;
    }
    QString token;
    {
        std::lock_guard<std::mutex> guard(tokenLock());
        token = token_;  // sent even when the last token request failed
    }
    QZ_API_OBJECTS(o, ControlPTZ);
    if (!o.ok()) {
        return -1;
    }
    o.req->params.accessToken = apiText(token);
    o.req->params.deviceId = apiText(command->deviceId);
    o.req->params.channelId = apiText(numberText(command->channelId));
    o.req->params.operation = apiText(command->operation);
    o.req->params.horizontal = command->horizontal;
    o.req->params.vertical = command->vertical;
    o.req->params.zoom = command->zoom;
    o.req->params.duration = apiText(numberText(command->duration));
    const Outcome r = send(api_, &o.req->base, &o.resp->base, 10, fn);
    if (!r.ok()) {
        logFailure(r, fn);
        return r.number();
    }
    DEMO_LOG(fn, "control PTZ success\n");
    return 0;
}
