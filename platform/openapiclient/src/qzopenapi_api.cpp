/*
 * Maps the C records of the Open API methods to JSON and registers each method as a kind. A
 * describe function fills a field table with the offset, type and JSON name of a record's members;
 * QZ_KIND then ties a parameter record and a data record, each with its describer, to a method
 * name and path. The parameter table serves to write the request and the data table to read the
 * reply. Lists nest: a list member gets a table of its own, filled by the describer of its items.
 * The functions keep no state and work only on the table passed in.
 */
#include "openapiclient/qzopenapi_api.h"

#include <cstddef>

#include "openapi/kind_template.h"

namespace QZOpenApi {
namespace {

// JSON member names are the record members' names.
#define QZ_TEXT(S, m) field_table_add(t, offsetof(S, m), FIELD_TEXT, #m, 0)
// The FIELD_ type must match the member's C type. offsetof carries only a position, so a text
// member described with QZ_INT would still compile and then be read as a number. The macros also
// expect the table parameter to be called t.
#define QZ_INT(S, m) field_table_add(t, offsetof(S, m), FIELD_INT, #m, 0)
// For ids and sizes that may pass the range of an int: a fileSize such as 6000000000123456789 is
// far above 2147483647.
#define QZ_INT64(S, m) field_table_add(t, offsetof(S, m), FIELD_INT64, #m, 0)
#define QZ_DOUBLE(S, m) field_table_add(t, offsetof(S, m), FIELD_DOUBLE, #m, 0)
// A list member of items of type I, described by describeI.
#define QZ_LIST(S, m, I) describe##I(field_table_add_struct(t, offsetof(S, m), sizeof(qzopenapi_##I), #m, 1))

// QZ_KIND takes a data record and a describer for each kind, so methods whose reply carries no
// data use this record with its one placeholder member.
void describeNone(field_table* t) { field_table_add(t, offsetof(qzopenapi_NoUse, _nouse), FIELD_INT, "_nouse", 0); }

// The parameter describers start here, and each one registers accessToken. The test looks for it
// in every request; a token left unset goes out as "accessToken":"".
void describeToken(field_table* t) { QZ_TEXT(qzopenapi_TokenParams, accessToken); }
void describeDevice(field_table* t) {
    QZ_TEXT(qzopenapi_DeviceParams, accessToken);
    QZ_TEXT(qzopenapi_DeviceParams, deviceId);
}
void describeRange(field_table* t) {
    QZ_TEXT(qzopenapi_RangeParams, accessToken);
    QZ_TEXT(qzopenapi_RangeParams, queryRange);
}
void describeTransferStream(field_table* t) {
    QZ_TEXT(qzopenapi_TransferStreamParams, accessToken);
    QZ_TEXT(qzopenapi_TransferStreamParams, deviceId);
    QZ_TEXT(qzopenapi_TransferStreamParams, streamPath);
}
// Inside the function S is an alias of the record. The macros pass it to offsetof, while the JSON
// name comes from the member alone, so the alias never shows in the request.
void describeRecordUrl(field_table* t) {
    using S = qzopenapi_GenerateRecordUrlByIdParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, recordId);
    QZ_TEXT(S, recordType);
}
// Shared by the local and the cloud record count. It differs from describeRecords only in lacking
// queryRange, because a count has no range of results to select.
void describeRecordNum(field_table* t) {
    using S = qzopenapi_RecordNumParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, beginTime);
    QZ_TEXT(S, endTime);
}
void describeRecords(field_table* t) {
    using S = qzopenapi_RecordsParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, beginTime);
    QZ_TEXT(S, endTime);
    QZ_TEXT(S, queryRange);
}
// The three movement values are doubles, while operation and duration are text, so duration has to
// be set as a string even when it holds a number.
void describePtz(field_table* t) {
    using S = qzopenapi_ControlPTZParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, operation);
    QZ_DOUBLE(S, horizontal);
    QZ_DOUBLE(S, vertical);
    QZ_DOUBLE(S, zoom);
    QZ_TEXT(S, duration);
}
void describeModifyPwd(field_table* t) {
    using S = qzopenapi_ModifyDevicePwdParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, oldPwd);
    QZ_TEXT(S, newPwd);
}
// enable is an int here although channelId beside it is text. An enable left at zero is a value of
// its own and cannot be told from one that was never set.
void describeAlarmStatus(field_table* t) {
    using S = qzopenapi_ModifyDeviceAlarmStatusParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_INT(S, enable);
}
void describeBind(field_table* t) {
    QZ_TEXT(qzopenapi_BindDeviceParams, accessToken);
    QZ_TEXT(qzopenapi_BindDeviceParams, deviceId);
    QZ_TEXT(qzopenapi_BindDeviceParams, code);
}
void describeChannel(field_table* t) {
    QZ_TEXT(qzopenapi_ChannelParams, accessToken);
    QZ_TEXT(qzopenapi_ChannelParams, deviceId);
    QZ_TEXT(qzopenapi_ChannelParams, channelId);
}
void describeSetStorage(field_table* t) {
    using S = qzopenapi_SetStorageStrategyParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, status);
}
// count is text in this request, unlike the int count that describeCount reads from a reply.
void describeGetAlarm(field_table* t) {
    using S = qzopenapi_GetAlarmMessageParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, beginTime);
    QZ_TEXT(S, endTime);
    QZ_TEXT(S, count);
}
// alarmId is the same 64-bit type here as in describeAlarmItem, so an id read from an alarm list
// can be passed back unchanged to delete that alarm.
void describeDeleteAlarm(field_table* t) {
    using S = qzopenapi_DeleteAlarmMessageParams;
    QZ_TEXT(S, accessToken);
    QZ_TEXT(S, deviceId);
    QZ_INT64(S, alarmId);
}

// The data describers start here. A member that is missing from the reply is no error: the test
// shows an absent text member staying null, so callers must check text for null before use.
void describeDeviceInfo(field_table* t) {
    using S = qzopenapi_DeviceInfoData;
    QZ_INT(S, platForm);
    QZ_INT(S, keyRule);
    QZ_INT(S, port);
    QZ_TEXT(S, userName);
    QZ_TEXT(S, ability);
    QZ_TEXT(S, password);
}
// Shared by TransferStream and GenerateRecordUrlById, which both answer with a single url.
void describeUrl(field_table* t) { QZ_TEXT(qzopenapi_UrlData, url); }
void describeDomain(field_table* t) {
    QZ_TEXT(qzopenapi_CloudRecordDomainData, host);
    QZ_TEXT(qzopenapi_CloudRecordDomainData, httpPort);
    QZ_TEXT(qzopenapi_CloudRecordDomainData, httpsPort);
}
// An item describer gets its table straight from field_table_add_struct, because QZ_LIST passes
// the result on unchecked. The null test therefore belongs here, and a new item describer needs it
// too.
void describeServerItem(field_table* t) {
    if (!t) return;
    QZ_TEXT(qzopenapi_ServerItem, host);
    QZ_TEXT(qzopenapi_ServerItem, port);
    QZ_TEXT(qzopenapi_ServerItem, type);
}
// QZ_LIST(…, servers, ServerItem) pastes the item name into both describeServerItem and
// qzopenapi_ServerItem. The two names must keep that pattern, and the item describer must stand
// above its first use.
void describeServerConfig(field_table* t) {
    QZ_LIST(qzopenapi_ServerConfigData, servers, ServerItem);
    QZ_TEXT(qzopenapi_ServerConfigData, account);
}
void describeAlarmServerConfig(field_table* t) { QZ_LIST(qzopenapi_AlarmServerConfigData, servers, ServerItem); }
// channelId is text in a local record but an int in a channel item, so the two cannot be compared
// without converting one of them.
void describeLocalRecordItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_LocalRecordItem;
    QZ_TEXT(S, type);
    QZ_TEXT(S, endTime);
    QZ_TEXT(S, fileName);
    QZ_TEXT(S, beginTime);
    QZ_TEXT(S, channelId);
    QZ_INT64(S, fileSize);
}
void describeLocalRecords(field_table* t) { QZ_LIST(qzopenapi_LocalRecordsData, records, LocalRecordItem); }
void describeCount(field_table* t) { QZ_INT(qzopenapi_CountData, count); }
// Used for the channels of both describeDeviceItem and describeBindInfo; a member added here
// appears in the replies of both.
void describeChannelItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_ChannelItem;
    QZ_TEXT(S, channelName);
    QZ_TEXT(S, channelPicUrl);
    QZ_TEXT(S, channelAbility);
    QZ_INT(S, channelId);
    QZ_INT(S, online);
    QZ_INT(S, cloudStorageStatus);
    QZ_INT(S, alarmStatus);
}
// The middle of a two-level list: devices holds DeviceItem records, and each of these holds its
// own channels list of ChannelItem records.
void describeDeviceItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_DeviceItem;
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, deviceTag);
    QZ_TEXT(S, deviceAbility);
    QZ_INT(S, encryptMode);
    QZ_INT(S, mode);
    QZ_LIST(S, channels, ChannelItem);
}
void describeDeviceList(field_table* t) { QZ_LIST(qzopenapi_DeviceListData, devices, DeviceItem); }
// A flat record: the device's members and those of one channel stand side by side, with no nested
// channels list. A device with two channels would therefore need two items.
void describeAuthChannelItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_AuthChannelItem;
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, deviceTag);
    QZ_TEXT(S, deviceAbility);
    QZ_INT(S, encryptMode);
    QZ_TEXT(S, channelName);
    QZ_TEXT(S, channelPicUrl);
    QZ_INT(S, channelId);
    QZ_INT(S, online);
    QZ_INT(S, cloudStorageStatus);
}
void describeBeAuthList(field_table* t) { QZ_LIST(qzopenapi_BeAuthDeviceListData, devices, AuthChannelItem); }
// Has the same JSON members as a DeviceItem, but the record is a struct of its own. The offsets
// must be taken from it, so describeDeviceItem cannot be reused.
void describeBindInfo(field_table* t) {
    using S = qzopenapi_BindDeviceInfoData;
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, deviceTag);
    QZ_TEXT(S, deviceAbility);
    QZ_INT(S, encryptMode);
    QZ_INT(S, mode);
    QZ_LIST(S, channels, ChannelItem);
}
void describeCheckBind(field_table* t) {
    QZ_INT(qzopenapi_CheckDeviceBindData, isBindMine);
    QZ_INT(qzopenapi_CheckDeviceBindData, isBind);
}
// online is text in this reply, whereas ChannelItem and AuthChannelItem carry it as an int.
void describeOnline(field_table* t) { QZ_TEXT(qzopenapi_DeviceOnlineData, online); }
void describeAbility(field_table* t) { QZ_TEXT(qzopenapi_AbilityData, ability); }
// status comes back as an int, although describeSetStorage sends it as text.
void describeStorage(field_table* t) { QZ_INT(qzopenapi_StorageStrategyData, status); }
void describeVersionItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_VersionItem;
    QZ_INT(S, canBeUpgrade);
    QZ_TEXT(S, version);
    QZ_TEXT(S, newVersion);
    QZ_TEXT(S, description);
}
void describeVersions(field_table* t) { QZ_LIST(qzopenapi_DeviceVersionListData, versions, VersionItem); }
// size is text here, unlike the 64-bit fileSize of a local record.
void describeCloudRecordItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_CloudRecordItem;
    QZ_TEXT(S, beginTime);
    QZ_TEXT(S, endTime);
    QZ_TEXT(S, deviceId);
    QZ_TEXT(S, thumbUrl);
    QZ_TEXT(S, channelId);
    QZ_TEXT(S, size);
    QZ_TEXT(S, recordRegionId);
}
void describeCloudRecords(field_table* t) { QZ_LIST(qzopenapi_CloudRecordsData, records, CloudRecordItem); }
void describeAlarmItem(field_table* t) {
    if (!t) return;
    using S = qzopenapi_AlarmItem;
    QZ_TEXT(S, thumbUrl);
    QZ_TEXT(S, deviceId);
    QZ_INT64(S, alarmId);
    // Written out because neither QZ_TEXT nor QZ_LIST fits: the items are plain strings, not
    // records. The final 1 marks a list, so picUrls.data holds char pointers and picUrls.count
    // their number.
    field_table_add(t, offsetof(S, picUrls), FIELD_TEXT, "picUrls", 1);
    QZ_TEXT(S, alarmTime);
}
void describeAlarms(field_table* t) {
    QZ_INT(qzopenapi_AlarmMessageData, alarmCount);
    QZ_LIST(qzopenapi_AlarmMessageData, alarms, AlarmItem);
}

}  // namespace

// The adjacent literals "/openapi/" and METHOD are joined at compile time, so METHOD must be a
// string literal: "deviceInfo" gives /openapi/deviceInfo. #K passes the kind's name as text, and
// the test expects METHOD to be that name with a lower-case first letter.
#define QZ_KIND(K, METHOD, P, D, DP, DD) QZOPENAPI_KIND(K, #K, METHOD, "/openapi/" METHOD, P, D, DP, DD)

// Each describer must belong to the record given in the same entry. Its signature names only the
// table, so nothing there ties it to that record, and a mismatched pair would apply one struct's
// offsets to another.
QZ_KIND(DeviceInfo, "deviceInfo", qzopenapi_DeviceParams, qzopenapi_DeviceInfoData, describeDevice, describeDeviceInfo)
QZ_KIND(TransferStream, "transferStream", qzopenapi_TransferStreamParams, qzopenapi_UrlData, describeTransferStream,
        describeUrl)
QZ_KIND(GenerateRecordUrlById, "generateRecordUrlById", qzopenapi_GenerateRecordUrlByIdParams, qzopenapi_UrlData,
        describeRecordUrl, describeUrl)
QZ_KIND(QueryCloudRecordDomain, "queryCloudRecordDomain", qzopenapi_TokenParams, qzopenapi_CloudRecordDomainData,
        describeToken, describeDomain)
QZ_KIND(GetServerConfig, "getServerConfig", qzopenapi_TokenParams, qzopenapi_ServerConfigData, describeToken,
        describeServerConfig)
QZ_KIND(GetAlarmServerConfig, "getAlarmServerConfig", qzopenapi_TokenParams, qzopenapi_AlarmServerConfigData,
        describeToken, describeAlarmServerConfig)
QZ_KIND(QueryLocalRecords, "queryLocalRecords", qzopenapi_RecordsParams, qzopenapi_LocalRecordsData, describeRecords,
        describeLocalRecords)
QZ_KIND(QueryLocalRecordNum, "queryLocalRecordNum", qzopenapi_RecordNumParams, qzopenapi_CountData,
        describeRecordNum, describeCount)
QZ_KIND(ControlPTZ, "controlPTZ", qzopenapi_ControlPTZParams, qzopenapi_NoUse, describePtz, describeNone)
QZ_KIND(ModifyDevicePwd, "modifyDevicePwd", qzopenapi_ModifyDevicePwdParams, qzopenapi_NoUse, describeModifyPwd,
        describeNone)
QZ_KIND(ModifyDeviceAlarmStatus, "modifyDeviceAlarmStatus", qzopenapi_ModifyDeviceAlarmStatusParams, qzopenapi_NoUse,
        describeAlarmStatus, describeNone)
QZ_KIND(UpgradeDevice, "upgradeDevice", qzopenapi_DeviceParams, qzopenapi_NoUse, describeDevice, describeNone)
QZ_KIND(DeviceList, "deviceList", qzopenapi_RangeParams, qzopenapi_DeviceListData, describeRange, describeDeviceList)
QZ_KIND(ShareDeviceList, "shareDeviceList", qzopenapi_RangeParams, qzopenapi_DeviceListData, describeRange,
        describeDeviceList)
QZ_KIND(BeAuthDeviceList, "beAuthDeviceList", qzopenapi_RangeParams, qzopenapi_BeAuthDeviceListData, describeRange,
        describeBeAuthList)
QZ_KIND(BindDeviceInfo, "bindDeviceInfo", qzopenapi_DeviceParams, qzopenapi_BindDeviceInfoData, describeDevice,
        describeBindInfo)
QZ_KIND(CheckDeviceBindOrNot, "checkDeviceBindOrNot", qzopenapi_DeviceParams, qzopenapi_CheckDeviceBindData,
        describeDevice, describeCheckBind)
QZ_KIND(DeviceOnline, "deviceOnline", qzopenapi_DeviceParams, qzopenapi_DeviceOnlineData, describeDevice,
        describeOnline)
QZ_KIND(UnBindDeviceInfo, "unBindDeviceInfo", qzopenapi_DeviceParams, qzopenapi_AbilityData, describeDevice,
        describeAbility)
QZ_KIND(BindDevice, "bindDevice", qzopenapi_BindDeviceParams, qzopenapi_NoUse, describeBind, describeNone)
QZ_KIND(UnBindDevice, "unBindDevice", qzopenapi_DeviceParams, qzopenapi_NoUse, describeDevice, describeNone)
QZ_KIND(SetStorageStrategy, "setStorageStrategy", qzopenapi_SetStorageStrategyParams, qzopenapi_NoUse,
        describeSetStorage, describeNone)
QZ_KIND(GetStorageStrategy, "getStorageStrategy", qzopenapi_ChannelParams, qzopenapi_StorageStrategyData,
        describeChannel, describeStorage)
QZ_KIND(DeviceVersionList, "deviceVersionList", qzopenapi_DeviceParams, qzopenapi_DeviceVersionListData,
        describeDevice, describeVersions)
QZ_KIND(QueryCloudRecordNum, "queryCloudRecordNum", qzopenapi_RecordNumParams, qzopenapi_CountData,
        describeRecordNum, describeCount)
QZ_KIND(QueryCloudRecords, "queryCloudRecords", qzopenapi_RecordsParams, qzopenapi_CloudRecordsData,
        describeRecords, describeCloudRecords)
QZ_KIND(GetAlarmMessage, "getAlarmMessage", qzopenapi_GetAlarmMessageParams, qzopenapi_AlarmMessageData,
        describeGetAlarm, describeAlarms)
QZ_KIND(DeleteAlarmMessage, "deleteAlarmMessage", qzopenapi_DeleteAlarmMessageParams, qzopenapi_NoUse,
        describeDeleteAlarm, describeNone)

}  // namespace QZOpenApi
