/*
 * Answers certain cloud API requests by talking to the device itself instead of passing them on.
 * answerLocally is the way in: it maps the request name to a kind, fetches the device's details,
 * and lets kind and platform decide whether the request is handled here or left to the caller. A
 * handled request then needs the server configuration and, except for an upgrade, a device login
 * before one of the answer functions runs. Those functions write their result code into the
 * response. Password and alarm changes go to the device first and are forwarded only once the
 * device has accepted them.
 */
#include "local_answers.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "infra/thread.h"
#include "kxnetsdk/kxnetsdk.h"
#include "login/client_interface.h"
#include "login/login_manager.h"
#include "openapiclient/qzopenapi_api.h"
#include "openapiclient/qzopenapi_client_md.h"
#include "p2p_authorize.h"
#include "qzopensdk_inside.h"
#include "sdklog/sdk_log.h"
#include "stream_address.h"

using QZOpenApi::qzopenapi_request;
using QZOpenApi::qzopenapi_response;
using QZOpenApi::qzopenapi_QueryLocalRecordsRequest;
using QZOpenApi::qzopenapi_QueryLocalRecordsResponse;
using QZOpenApi::qzopenapi_QueryLocalRecordNumRequest;
using QZOpenApi::qzopenapi_QueryLocalRecordNumResponse;
using QZOpenApi::qzopenapi_ControlPTZRequest;
using QZOpenApi::qzopenapi_ModifyDevicePwdRequest;
using QZOpenApi::qzopenapi_ModifyDeviceAlarmStatusRequest;
using QZOpenApi::qzopenapi_UpgradeDeviceRequest;
using QZOpenApi::qzopenapi_RecordsParams;
using QZOpenApi::qzopenapi_RecordNumParams;
using QZOpenApi::qzopenapi_ControlPTZParams;
using QZOpenApi::qzopenapi_LocalRecordItem;
using Korvex::QZCommon::CLoginManager;

namespace {

const int kLocalLoginWaitMs = 15000;
const int kLocalQueryWaitMs = 15000;
// Records asked for in one library call. Counting relies on it as well: a batch smaller than this
// is taken as the last one.
const int kBatch = 200;
const int kUpgradePort = 9990;
const int kUpgradeAnswerBytes = 1024;
const int kLocalServerConfigTimeout = 15;
// Hold time of a move when the request's duration is zero, absent or not a number.
const int kPtzDefaultMs = 200;

// Frees the previous code before storing the new one, so it can be called again on the same
// response. On entry resp->code must therefore be null or heap memory that free accepts.
void respond(qzopenapi_response* resp, const char* code)
{
    std::free(resp->code);
    resp->code = QZOpenApiClientmd::const_string_new(code);
}

// Pads to five characters without cutting longer values: 7 becomes NT00007 and 20007 stays
// NT20007. A minus sign counts toward the width, so -5 becomes NT-0005.
std::string ntText(long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "NT%05ld", value);
    return text;
}

// The device library's last error as the service writes error codes.
std::string libraryErrorText()
{
    // The 32 bits are read as a signed number, so an error with the top bit set comes out
    // negative: 0x80000007 becomes NT-2147483641. The log lines show the same error in hex with
    // the top four bits masked off.
    return ntText(static_cast<int32_t>(CLIENT_GetLastError()));
}

// Request fields may be null, and a std::string must not be built from a null pointer; null
// becomes the empty string.
std::string text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// Leading decimal number of p (0 when none), and where it ends.
long leadingNumber(const char* p)
{
    if (p == nullptr) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad. An overflowing number yields 0, like text without digits.
    errno = 0;
    const long v = std::strtol(p, nullptr, 10);
    return errno == 0 ? v : 0;
}

// "yyyy-MM-dd HH:mm:ss": each number after its separator.
KX_NET_TIME parseTime(const char* t)
{
    KX_NET_TIME out{0, 0, 0, 0, 0, 0};
    if (t == nullptr) return out;
    // Separators and fields run in step: each round looks for the next separator and stores the
    // number behind it. "2024-03-05 07:08:09" gives 2024, then 3, 5, 7, 8 and 9.
    const char separators[] = {'-', '-', ' ', ':', ':'};
    uint32_t* fields[] = {&out.dwMonth, &out.dwDay, &out.dwHour, &out.dwMinute, &out.dwSecond};
    out.dwYear = static_cast<uint32_t>(leadingNumber(t));
    const char* at = t;
    for (size_t i = 0; i < 5; ++i) {
        at = std::strchr(at, separators[i]);
        // A shorter text is accepted and the remaining fields stay 0, so "2024-03-05" means
        // midnight of that day.
        if (at == nullptr) break;
        ++at;
        *fields[i] = static_cast<uint32_t>(leadingNumber(at));
    }
    return out;
}

std::string formatTime(const KX_NET_TIME& t)
{
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.dwYear),
                  static_cast<int>(t.dwMonth), static_cast<int>(t.dwDay), static_cast<int>(t.dwHour),
                  static_cast<int>(t.dwMinute), static_cast<int>(t.dwSecond));
    return out;
}

enum class Kind { kNone, kRecords, kRecordNum, kPtz, kPassword, kAlarm, kUpgrade };

// Names must match exactly, including case. A null name turns into the empty string and so into
// kNone, which leaves the request to the caller.
Kind kindOf(const char* name)
{
    const std::string n = text(name);
    if (n == "QueryLocalRecords") return Kind::kRecords;
    if (n == "QueryLocalRecordNum") return Kind::kRecordNum;
    if (n == "ControlPTZ") return Kind::kPtz;
    if (n == "ModifyDevicePwd") return Kind::kPassword;
    if (n == "ModifyDeviceAlarmStatus") return Kind::kAlarm;
    if (n == "UpgradeDevice") return Kind::kUpgrade;
    return Kind::kNone;
}

// One query of the device library, tried twice.
bool queryRecords(int login, int channel, const KX_NET_TIME& begin, const KX_NET_TIME& end,
                  KX_RECORDFILE_INFO* entries, int n, int* count, qzopenapi_response* resp)
{
    for (int tries = 1;; ++tries) {
        // The buffer size is passed in bytes, so entries must have room for n records from the
        // given pointer on.
        if (CLIENT_QueryRecordFile(login, channel, 0, &begin, &end, nullptr, entries,
                                   n * static_cast<int>(sizeof(KX_RECORDFILE_INFO)), count, kLocalQueryWaitMs, 0)) {
            return true;
        }
        const uint32_t error = CLIENT_GetLastError() & 0x0FFFFFFF;
        if (tries < 2) {
            SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_QueryRecordFile failed, getLastError = %x, "
                           "nTryCount = %d, try again.\r\n",
                           error, tries);
            continue;
        }
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_QueryRecordFile failed, getLastError = %x, "
                       "nTryCount = %d, give up!!!\r\n",
                       error, tries);
        // The error code is written here, so callers only have to return when this function yields
        // false.
        respond(resp, libraryErrorText().c_str());
        return false;
    }
}

// Lists the records first to last of a range such as "11-20", counted from 1 with both ends
// included. The library is queried by time and not by position, so everything from record 1 to
// last is fetched in batches and the part before first is then left out.
void answerRecords(int login, qzopenapi_QueryLocalRecordsRequest* req, qzopenapi_QueryLocalRecordsResponse* resp)
{
    const qzopenapi_RecordsParams& p = req->params;
    const int channel = static_cast<int>(leadingNumber(p.channelId));
    KX_NET_TIME begin = parseTime(p.beginTime);
    const KX_NET_TIME end = parseTime(p.endTime);
    const char* range = p.queryRange != nullptr ? p.queryRange : "";
    const char* dash = std::strchr(range, '-');
    // Parsing stops at the dash, so "11-20" gives 11 here and 20 below. A text that starts with a
    // dash reads as negative or 0 and is refused by the check.
    const long first = leadingNumber(range);
    const long last = dash != nullptr ? leadingNumber(dash + 1) : 0;
    // The range sizes an allocation: a bounded one only.
    if (dash == nullptr || first < 1 || last < 1 || last < first || last > kMaxLocalRecords) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request QueryLocalRecordsRequest queryRange param error!!!\r\n");
        respond(&resp->base, "OP1003");
        return;
    }
    std::vector<KX_RECORDFILE_INFO> entries(static_cast<size_t>(last));
    long fetched = 0;
    for (;;) {
        // With last = 300 the first batch asks for 200 records. The step back leaves fetched at
        // 199, so the second asks for 101 and brings it to exactly 300.
        const int n = static_cast<int>(std::min<long>(last - fetched, kBatch));
        int count = 0;
        if (!queryRecords(login, channel, begin, end, &entries[static_cast<size_t>(fetched)], n, &count,
                          &resp->base)) {
            return;
        }
        // There is no partial answer: if the device holds fewer records than the range reaches,
        // the whole request fails. The check also ensures that the slot read for the next begin
        // time has been filled.
        if (count != n) {
            SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_QueryRecordFile onceQueryNum = %d, filecount = "
                           "%d!!!\r\n",
                           n, count);
            respond(&resp->base, "NT10001");
            return;
        }
        fetched += count;
        if (fetched >= last) break;
        // The next batch starts with the last file again and overwrites it.
        begin = entries[static_cast<size_t>(fetched - 1)].endtime;
        // After this step at least two records are still to be asked for, so each further round
        // gains at least one and the loop ends.
        fetched -= 1;
    }
    // The range counts from 1 and the vector from 0: "11-20" covers entries 10 to 19.
    for (long i = first - 1; i < last; ++i) {
        const KX_RECORDFILE_INFO& e = entries[static_cast<size_t>(i)];
        qzopenapi_LocalRecordItem item{};
        item.type = QZOpenApiClientmd::const_string_new("All");
        item.endTime = QZOpenApiClientmd::const_string_new(formatTime(e.endtime).c_str());
        // The name may fill its array without a terminating zero, so the length is bounded by the
        // array size.
        const std::string name(e.filename, strnlen(e.filename, sizeof e.filename));
        item.fileName = QZOpenApiClientmd::const_string_new(name.c_str());
        item.beginTime = QZOpenApiClientmd::const_string_new(formatTime(e.starttime).c_str());
        item.channelId = QZOpenApiClientmd::const_string_new(text(p.channelId).c_str());
        item.fileSize = static_cast<int32_t>(e.size);
        QZOpenApiClientmd::free_buffer_append(&resp->data.records, &item, sizeof item);
    }
    respond(&resp->base, "0");
}

// Counts by paging through the time range until a batch comes back short. Each new batch begins at
// the end time of the last record and is expected to return that record again. With 450 records,
// the first two full batches add 199 each and the third brings 52, so 398 + 52 = 450.
void answerRecordNum(int login, qzopenapi_QueryLocalRecordNumRequest* req,
                     qzopenapi_QueryLocalRecordNumResponse* resp)
{
    const qzopenapi_RecordNumParams& p = req->params;
    const int channel = static_cast<int>(leadingNumber(p.channelId));
    KX_NET_TIME begin = parseTime(p.beginTime);
    const KX_NET_TIME end = parseTime(p.endTime);
    std::vector<KX_RECORDFILE_INFO> entries(kBatch);
    long sum = 0;
    for (;;) {
        int count = 0;
        if (!queryRecords(login, channel, begin, end, entries.data(), kBatch, &count, &resp->base)) return;
        // This also covers an empty batch, so a time range without records is answered with count
        // 0 and success.
        if (count < kBatch) {
            resp->data.count = static_cast<int>(sum + count);
            respond(&resp->base, "0");
            return;
        }
        const KX_NET_TIME next = entries[kBatch - 1].endtime;
        // A device that answers full batches without moving on would keep
        // this loop going for ever.
        if (std::memcmp(&next, &begin, sizeof next) == 0) {
            SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_QueryRecordFile begin time does not advance!!!\r\n");
            respond(&resp->base, "NT10001");
            return;
        }
        begin = next;
        // The last record is left out of the sum because the next batch counts it again as its
        // first.
        sum += count - 1;
    }
}

// The direction lies in command alone, so both speeds are zero or positive. In diagonal moves p1
// carries the vertical and p2 the horizontal speed; in straight moves p1 is 0 and p2 carries the
// speed.
struct PtzMove {
    uint32_t command;
    long p1, p2;
};

// A speed as the byte parameter holds it: cut toward zero; what no byte
// holds (NaN, beyond 255) goes to the nearest value that fits.
long speedOf(double value)
{
    // Comparisons with NaN are false, so without this test the min and max below would turn it
    // into 255, the full speed.
    if (std::isnan(value)) return 0;
    // The limits are applied before the cast because converting a double that does not fit into
    // long is undefined. 30.7 becomes 30, -0.9 becomes 0 and -300 becomes -255.
    return static_cast<long>(std::trunc(std::max(-255.0, std::min(255.0, value))));
}

// The signs choose the command and the magnitudes become the speeds: horizontal -30.7 with
// vertical 12 gives {0x20, 12, 30}. Because fractions are cut first, an axis below 1 counts as not
// moving. If both are 0, the result is command 0 with speed 0.
PtzMove ptzMove(double horizontal, double vertical)
{
    const long h = speedOf(horizontal);
    const long v = speedOf(vertical);
    if (v == 0) {
        if (h > 0) return {3, 0, h};
        if (h < 0) return {2, 0, -h};
        return {0, 0, 0};
    }
    if (h == 0) return v > 0 ? PtzMove{0, 0, v} : PtzMove{1, 0, -v};
    if (h > 0) return v > 0 ? PtzMove{0x21, v, h} : PtzMove{0x23, -v, h};
    return v > 0 ? PtzMove{0x20, v, -h} : PtzMove{0x22, -v, -h};
}

// A timed move takes two library calls, one to start it and one to end it after the hold. Success
// is reported only after the second, so the caller is blocked for the whole duration.
void answerPtz(int login, qzopenapi_ControlPTZRequest* req, qzopenapi_response* resp)
{
    const qzopenapi_ControlPTZParams& p = req->params;
    const int channel = static_cast<int>(leadingNumber(p.channelId));
    long duration = leadingNumber(p.duration);
    if (duration == 0) duration = kPtzDefaultMs;
    const PtzMove move = ptzMove(p.horizontal, p.vertical);
    if (!CLIENT_KXPTZControl(login, channel, move.command, move.p1, move.p2, 0, 0, nullptr)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_KXPTZControl 1st failed, getLastError = %x.\r\n",
                       CLIENT_GetLastError() & 0x0FFFFFFF);
        respond(resp, libraryErrorText().c_str());
        return;
    }
    // A negative duration holds the move until a request with both speeds 0.
    if (duration < 0) {
        respond(resp, "0");
        return;
    }
    // The limit is applied while the value is still a long, before it is narrowed to int.
    Korvex::Ravud::CThread::sleep(static_cast<int>(std::min<long>(duration, kMaxPtzHoldMs)));
    // Repeats the command and speeds of the first call; only the flag changes from 0 to 1, which
    // ends the move.
    if (!CLIENT_KXPTZControl(login, channel, move.command, move.p1, move.p2, 0, 1, nullptr)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_KXPTZControl 2nd failed, getLastError = %x.\r\n",
                       CLIENT_GetLastError() & 0x0FFFFFFF);
        respond(resp, libraryErrorText().c_str());
        return;
    }
    respond(resp, "0");
}

// Changes the password on the device first and calls forward only if that worked, so a refusal by
// the device is not followed by a forwarded change. A return of 0 after a failure means that the
// response holds the error code, not that the change succeeded.
int answerPassword(int login, qzopenapi_ModifyDevicePwdRequest* req, qzopenapi_response* resp,
                   const std::function<int()>& forward)
{
    std::unique_ptr<KX_USER_INFO_NEW> fresh(new KX_USER_INFO_NEW());
    std::unique_ptr<KX_USER_INFO_NEW> old(new KX_USER_INFO_NEW());
    fresh->dwSize = old->dwSize = sizeof(KX_USER_INFO_NEW);
    std::snprintf(fresh->name, sizeof fresh->name, "%s", "admin");
    std::snprintf(old->name, sizeof old->name, "%s", "admin");
    std::snprintf(fresh->passWord, 128, "%.127s", text(req->params.newPwd).c_str());
    std::snprintf(old->passWord, 128, "%.127s", text(req->params.oldPwd).c_str());
    if (!CLIENT_OperateUserInfoNew(login, KX_USER_MODIFY_PASSWORD, fresh.get(), old.get(), nullptr, kLocalQueryWaitMs)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_OperateUserInfoNew err = %x.\r\n",
                       CLIENT_GetLastError() & 0x0FFFFFFF);
        respond(resp, libraryErrorText().c_str());
        return 0;
    }
    return forward();
}

// Switches the device's alarm subscription on or off, then forwards the request under the same
// rule as answerPassword: a device failure ends it here with the error code in the response.
int answerAlarm(int login, const std::string& serial, const AlarmServerConfig& servers,
                qzopenapi_ModifyDeviceAlarmStatusRequest* req, qzopenapi_response* resp,
                const std::function<int()>& forward)
{
    std::unique_ptr<KX_MOBILE_SUBSCRIBE> record(new KX_MOBILE_SUBSCRIBE());
    std::unique_ptr<KX_MOBILE_SUBSCRIBE_EXT> ext(new KX_MOBILE_SUBSCRIBE_EXT());
    KX_MOBILE_SUBSCRIBE& r = *record;
    r.dwSize = sizeof r;
    // Derived from the serial alone, so switching on and switching off name the same registration.
    std::snprintf(r.szRegisterID, sizeof r.szRegisterID, "%s", md5HexUpper(serial).c_str());
    r.nServerType = 2;
    // When switching off, the validity period and the server addresses keep their initial values;
    // the rest of the record is filled the same way in both cases.
    if (req->params.enable != 0) {
        r.nPeriodOfValidity = 31536000;
        std::snprintf(r.szAuthServerAddr, sizeof r.szAuthServerAddr, "%s", servers.authHost.c_str());
        r.nAuthServerPort = servers.authPort;
        std::snprintf(r.szPushServerAddr, sizeof r.szPushServerAddr, "%s", servers.pushHost.c_str());
        r.nPushServerPort = servers.pushPort;
        for (auto& push : r.pushServers) {
            std::snprintf(push.addr, sizeof push.addr, "%s", servers.pushHost.c_str());
            push.port = servers.pushPort;
        }
    }
    std::snprintf(r.szDevID, sizeof r.szDevID, "%s", serial.c_str());
    std::snprintf(r.szDevName, sizeof r.szDevName, "%s", serial.c_str());
    std::snprintf(r.szUser, sizeof r.szUser, "%s", "admin");
    r.nSubFlags[0] = 1;
    r.nSubFlags[1] = 1;
    ext->values[0] = 284;
    ext->values[1] = -1;
    ext->values[2] = 1;
    ext->values[3] = 0;
    // The record holds only a plain pointer, so ext must stay alive until the library call has
    // returned.
    r.pExt = ext.get();
    int error = 0;
    int restart = 0;
    if (!CLIENT_SetMobileSubscribe(login, &r, &error, &restart, 1000)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLIENT_SetMobileSubscribe err = %x.\r\n",
                       CLIENT_GetLastError() & 0x0FFFFFFF);
        respond(resp, libraryErrorText().c_str());
        return 0;
    }
    return forward();
}

// Sends the upgrade request over a local port obtained from the login manager, without a device
// library login. Success means that the device's answer carried the accepting result code; the
// function does not wait for the upgrade to finish.
void answerUpgrade(const std::string& serial, const DeviceInfo& info, qzopenapi_response* resp)
{
    const uint16_t port = CLoginManager::instance()->getP2PPort(serial, kUpgradePort, kLocalLoginWaitMs);
    if (port == 0) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLoginManager::getP2PPort failed!!!\r\n");
        respond(resp, loginErrorText(serial).c_str());
        return;
    }
    Korvex::QZCommon::ClientInterface client("127.0.0.1", port, 0);
    // One byte more than the length given to the client, so a zero remains behind an answer of
    // full length.
    std::vector<char> answer(kUpgradeAnswerBytes + 1, '\0');
    int length = kUpgradeAnswerBytes;
    if (!client.upgradeDevice(serial.c_str(), info.userName.c_str(), info.password.c_str(), answer.data(),
                              &length)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request ClientInterface::upgradeDevice request failed!!!\r\n");
        respond(resp, "NT10004");
        return;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // The reported length is limited to 0 to 1024 before the conversion to size_t, where a
    // negative value would become a huge one.
    std::istringstream in(std::string(answer.data(), static_cast<size_t>(std::max(0, std::min(length, kUpgradeAnswerBytes)))));
    // The order matters: member access is valid only on an object, so an answer that is, say, an
    // array must be turned away before "Result" is looked up.
    const bool parsed = Json::parseFromStream(builder, in, &root, &errors) && root.isObject() &&
                        root["Result"].isInt();
    // An unreadable answer becomes -1 and so ends in the general error branch below.
    const int result = parsed ? root["Result"].asInt() : -1;
    if (result == 20000) {
        respond(resp, "0");
    } else if (result == 60005) {
        SDK_LOG_DEBUGF("The firmware is already the latest version!!!\r\n");
        respond(resp, "NT10005");
    } else {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request ClientInterface::upgradeDevice response error!!!\r\n");
        respond(resp, "NT10006");
    }
}

}  // namespace

// Adds 20000 to the login manager's error number, so error 7 reads NT20007. The message text that
// comes with it is not used.
std::string loginErrorText(const std::string& serial)
{
    std::string message;
    return ntText(static_cast<long>(CLoginManager::instance()->getErrNo(serial, message)) + 20000);
}

// If *handled stays false, the response is untouched and the caller must process the request
// itself. If it is true, the return value is -1 when a lookup reported "-1000", forward's result
// for a forwarded change, and otherwise 0 with the outcome in resp. Both pointers must refer to
// the full structures that belong to the request's name, since they are cast by it.
int answerLocally(qzopenapi_request* req, qzopenapi_response* resp, const std::function<int()>& forward,
                  bool* handled)
{
    *handled = false;
    const Kind kind = kindOf(req->name);
    if (kind == Kind::kNone) return 0;
    // Every kind's parameters start with the token and the device serial.
    struct Head {
        char* accessToken;
        char* deviceId;
    };
    // Reads the two common fields directly behind the base part, before the concrete type is
    // known. The assertions below stop the build if padding ever moves the parameters of the
    // structures they name.
    const Head* head = reinterpret_cast<const Head*>(reinterpret_cast<const char*>(req) + sizeof(qzopenapi_request));
    static_assert(offsetof(qzopenapi_QueryLocalRecordsRequest, params) == sizeof(qzopenapi_request), "layout");
    static_assert(offsetof(qzopenapi_UpgradeDeviceRequest, params) == sizeof(qzopenapi_request), "layout");
    const std::string token = text(head->accessToken);
    const std::string serial = text(head->deviceId);

    DeviceInfo info;
    const std::string infoCode = QZOpenSDK_Inside::getDeviceInfo(token.c_str(), serial.c_str(), &info);
    if (infoCode == "-1000") {
        *handled = true;
        return -1;
    }
    if (infoCode != "OK") {
        *handled = true;
        respond(resp, infoCode.c_str());
        return 0;
    }
    // Checked before the platform is considered, so a wrong old password is refused even for a
    // device whose request would not be handled here.
    if (kind == Kind::kPassword) {
        const auto* r = reinterpret_cast<qzopenapi_ModifyDevicePwdRequest*>(req);
        if (info.password != text(r->params.oldPwd)) {
            SDK_LOG_DEBUGF("deviceInfo.devLoginPassword don't equal to ModifyDevicePwdReq->data.oldPwd!!!\r\n");
            *handled = true;
            respond(resp, "DV1016");
            return 0;
        }
    }
    const int platform = info.platForm;
    // Platforms 0 and 1 are handled here by default. The alarm kind narrows this to 0 and the
    // upgrade to 1; an upgrade on platform 0 is refused outright, while other platforms go back to
    // the caller.
    bool local = platform == 0 || platform == 1;
    if (kind == Kind::kAlarm) local = platform == 0;
    if (kind == Kind::kUpgrade) {
        if (platform == 0) {
            SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request QZOpenApiRequest::apiname = UpgradeDevice, platForm = 0, "
                           "not supported!!!\r\n");
            *handled = true;
            respond(resp, "NT10003");
            return 0;
        }
        local = platform == 1;
    }
    if (!local) return 0;
    *handled = true;
    SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request QZOpenApiRequest::apiname = %s, platForm = %d.\r\n",
                   text(req->name).c_str(), platform);

    // Tested before the configuration and login steps, so an unsupported operation costs no
    // connection.
    if (kind == Kind::kPtz) {
        const auto* r = reinterpret_cast<qzopenapi_ControlPTZRequest*>(req);
        if (text(r->params.operation) != "move") {
            SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request operation != move!!!\r\n");
            respond(resp, "NT10002");
            return 0;
        }
    }
    AlarmServerConfig servers;
    if (kind == Kind::kAlarm) {
        const std::string code = QZOpenSDK_Inside::getAlarmServerConfig(token.c_str(), &servers);
        if (code == "-1000") return -1;
        if (code != "OK") {
            respond(resp, code.c_str());
            return 0;
        }
    }
    const std::string configCode = QZOpenSDK_Inside::getServerConfigEx(token.c_str(), kLocalServerConfigTimeout);
    if (configCode == "-1000") return -1;
    if (configCode != "OK") {
        respond(resp, configCode.c_str());
        return 0;
    }
    // Must branch off before the login below, because the upgrade opens its own port and needs no
    // login handle.
    if (kind == Kind::kUpgrade) {
        answerUpgrade(serial, info, resp);
        return 0;
    }
    const int login = CLoginManager::instance()->getNetSDKHandler(
        deviceLoginDescription(serial, info.port, info.userName, info.password), kLocalLoginWaitMs);
    // A handle of 0 means that the login failed; the reason is then asked from the login manager
    // by serial.
    if (login == 0) {
        SDK_LOG_DEBUGF("QZOpenSDK_Api_Inside::request CLoginManager::getNetSDKHandler failed!!!\r\n");
        respond(resp, loginErrorText(serial).c_str());
        return 0;
    }
    switch (kind) {
    case Kind::kRecords:
        answerRecords(login, reinterpret_cast<qzopenapi_QueryLocalRecordsRequest*>(req),
                      reinterpret_cast<qzopenapi_QueryLocalRecordsResponse*>(resp));
        return 0;
    case Kind::kRecordNum:
        answerRecordNum(login, reinterpret_cast<qzopenapi_QueryLocalRecordNumRequest*>(req),
                        reinterpret_cast<qzopenapi_QueryLocalRecordNumResponse*>(resp));
        return 0;
    case Kind::kPtz:
        answerPtz(login, reinterpret_cast<qzopenapi_ControlPTZRequest*>(req), resp);
        return 0;
    case Kind::kPassword:
        return answerPassword(login, reinterpret_cast<qzopenapi_ModifyDevicePwdRequest*>(req), resp, forward);
    case Kind::kAlarm:
        return answerAlarm(login, serial, servers, reinterpret_cast<qzopenapi_ModifyDeviceAlarmStatusRequest*>(req),
                           resp, forward);
    // Not reached by kNone or kUpgrade, which have both returned further up.
    default:
        return 0;
    }
}
