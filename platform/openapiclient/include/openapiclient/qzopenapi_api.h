// The request kinds of the Open API that the kit and the demo send. Each
// constructor qzopenapi_api_init_<K>Request / _<K>Response returns a new
// zero-filled object (null when out of memory) whose base names the kind
// (base.name, e.g. "DeviceInfo"); release it with its base.op_free. Texts are
// heap texts the object owns (const_string_new); a text left null is sent as
// "". Every request carries the access token. In a response a text member the
// reply lacked stays null; list members are free_buffers of their items.
#pragma once

#include <cstdint>

#include "openapi/kind_objects.h"
#include "openapi/qzopenapi_kinds.h"

namespace QZOpenApi {

// ---- params ----
struct qzopenapi_TokenParams { char* accessToken; };
struct qzopenapi_DeviceParams { char* accessToken; char* deviceId; };
struct qzopenapi_RangeParams { char* accessToken; char* queryRange; };  // "1-100"
struct qzopenapi_TransferStreamParams { char* accessToken; char* deviceId; char* streamPath; };
struct qzopenapi_GenerateRecordUrlByIdParams {
    char* accessToken; char* deviceId; char* channelId; char* recordId; char* recordType;  // decimal texts
};
// Times are "yyyy-MM-dd HH:mm:ss".
struct qzopenapi_RecordNumParams { char* accessToken; char* deviceId; char* channelId; char* beginTime; char* endTime; };
struct qzopenapi_RecordsParams {
    char* accessToken; char* deviceId; char* channelId; char* beginTime; char* endTime; char* queryRange;
};
struct qzopenapi_ControlPTZParams {
    char* accessToken; char* deviceId; char* channelId; char* operation;  // "move"
    double horizontal; double vertical; double zoom;
    char* duration;  // milliseconds, decimal text
};
struct qzopenapi_ModifyDevicePwdParams { char* accessToken; char* deviceId; char* oldPwd; char* newPwd; };
struct qzopenapi_ModifyDeviceAlarmStatusParams { char* accessToken; char* deviceId; char* channelId; int enable; };
struct qzopenapi_BindDeviceParams { char* accessToken; char* deviceId; char* code; };
struct qzopenapi_ChannelParams { char* accessToken; char* deviceId; char* channelId; };
struct qzopenapi_SetStorageStrategyParams { char* accessToken; char* deviceId; char* channelId; char* status; };
struct qzopenapi_GetAlarmMessageParams {
    char* accessToken; char* deviceId; char* channelId; char* beginTime; char* endTime; char* count;
};
struct qzopenapi_DeleteAlarmMessageParams { char* accessToken; char* deviceId; int64_t alarmId; };

// ---- data ----
struct qzopenapi_DeviceInfoData {
    int platForm; int keyRule; int port;
    char* userName; char* ability; char* password;
};
struct qzopenapi_UrlData { char* url; };
struct qzopenapi_CloudRecordDomainData { char* host; char* httpPort; char* httpsPort; };
struct qzopenapi_ServerItem { char* host; char* port; char* type; };  // port: decimal text
struct qzopenapi_ServerConfigData { free_buffer servers; char* account; };  // qzopenapi_ServerItem
struct qzopenapi_AlarmServerConfigData { free_buffer servers; };          // qzopenapi_ServerItem
// Item of the local record list, in the order the kit fills it.
struct qzopenapi_LocalRecordItem {
    char* type; char* endTime; char* fileName; char* beginTime; char* channelId; int64_t fileSize;
};
struct qzopenapi_LocalRecordsData { free_buffer records; };  // qzopenapi_LocalRecordItem
struct qzopenapi_CountData { int count; };
struct qzopenapi_ChannelItem {
    char* channelName; char* channelPicUrl; char* channelAbility;
    int channelId; int online; int cloudStorageStatus; int alarmStatus;
};
struct qzopenapi_DeviceItem {
    char* deviceId; char* deviceTag; char* deviceAbility; int encryptMode; int mode;
    free_buffer channels;  // qzopenapi_ChannelItem
};
struct qzopenapi_DeviceListData { free_buffer devices; };  // qzopenapi_DeviceItem
// One entry per authorised channel.
struct qzopenapi_AuthChannelItem {
    char* deviceId; char* deviceTag; char* deviceAbility; int encryptMode;
    char* channelName; char* channelPicUrl; int channelId; int online; int cloudStorageStatus;
};
struct qzopenapi_BeAuthDeviceListData { free_buffer devices; };  // qzopenapi_AuthChannelItem
struct qzopenapi_BindDeviceInfoData {
    char* deviceId; char* deviceTag; char* deviceAbility; int encryptMode; int mode;
    free_buffer channels;  // qzopenapi_ChannelItem
};
struct qzopenapi_CheckDeviceBindData { int isBindMine; int isBind; };
struct qzopenapi_DeviceOnlineData { char* online; };  // "0": offline
struct qzopenapi_AbilityData { char* ability; };
struct qzopenapi_StorageStrategyData { int status; };  // 1: on
struct qzopenapi_VersionItem { int canBeUpgrade; char* version; char* newVersion; char* description; };
struct qzopenapi_DeviceVersionListData { free_buffer versions; };  // qzopenapi_VersionItem
struct qzopenapi_CloudRecordItem {
    char* beginTime; char* endTime; char* deviceId; char* thumbUrl; char* channelId; char* size;
    char* recordRegionId;
};
struct qzopenapi_CloudRecordsData { free_buffer records; };  // qzopenapi_CloudRecordItem
struct qzopenapi_AlarmItem {
    char* thumbUrl; char* deviceId; int64_t alarmId; free_buffer picUrls; char* alarmTime;  // picUrls: char*
};
struct qzopenapi_AlarmMessageData { int alarmCount; free_buffer alarms; };  // qzopenapi_AlarmItem

// The kit's own queries and the requests it may answer itself.
QZOPENAPI_KIND_OBJECTS(DeviceInfo, qzopenapi_DeviceParams, qzopenapi_DeviceInfoData)
QZOPENAPI_KIND_OBJECTS(TransferStream, qzopenapi_TransferStreamParams, qzopenapi_UrlData)
QZOPENAPI_KIND_OBJECTS(GenerateRecordUrlById, qzopenapi_GenerateRecordUrlByIdParams, qzopenapi_UrlData)
QZOPENAPI_KIND_OBJECTS(QueryCloudRecordDomain, qzopenapi_TokenParams, qzopenapi_CloudRecordDomainData)
QZOPENAPI_KIND_OBJECTS(GetServerConfig, qzopenapi_TokenParams, qzopenapi_ServerConfigData)
QZOPENAPI_KIND_OBJECTS(GetAlarmServerConfig, qzopenapi_TokenParams, qzopenapi_AlarmServerConfigData)
QZOPENAPI_KIND_OBJECTS(QueryLocalRecords, qzopenapi_RecordsParams, qzopenapi_LocalRecordsData)
QZOPENAPI_KIND_OBJECTS(QueryLocalRecordNum, qzopenapi_RecordNumParams, qzopenapi_CountData)
QZOPENAPI_KIND_OBJECTS(ControlPTZ, qzopenapi_ControlPTZParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(ModifyDevicePwd, qzopenapi_ModifyDevicePwdParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(ModifyDeviceAlarmStatus, qzopenapi_ModifyDeviceAlarmStatusParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(UpgradeDevice, qzopenapi_DeviceParams, qzopenapi_NoUse)
// The demo's requests.
QZOPENAPI_KIND_OBJECTS(DeviceList, qzopenapi_RangeParams, qzopenapi_DeviceListData)
QZOPENAPI_KIND_OBJECTS(ShareDeviceList, qzopenapi_RangeParams, qzopenapi_DeviceListData)
QZOPENAPI_KIND_OBJECTS(BeAuthDeviceList, qzopenapi_RangeParams, qzopenapi_BeAuthDeviceListData)
QZOPENAPI_KIND_OBJECTS(BindDeviceInfo, qzopenapi_DeviceParams, qzopenapi_BindDeviceInfoData)
QZOPENAPI_KIND_OBJECTS(CheckDeviceBindOrNot, qzopenapi_DeviceParams, qzopenapi_CheckDeviceBindData)
QZOPENAPI_KIND_OBJECTS(DeviceOnline, qzopenapi_DeviceParams, qzopenapi_DeviceOnlineData)
QZOPENAPI_KIND_OBJECTS(UnBindDeviceInfo, qzopenapi_DeviceParams, qzopenapi_AbilityData)
QZOPENAPI_KIND_OBJECTS(BindDevice, qzopenapi_BindDeviceParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(UnBindDevice, qzopenapi_DeviceParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(SetStorageStrategy, qzopenapi_SetStorageStrategyParams, qzopenapi_NoUse)
QZOPENAPI_KIND_OBJECTS(GetStorageStrategy, qzopenapi_ChannelParams, qzopenapi_StorageStrategyData)
QZOPENAPI_KIND_OBJECTS(DeviceVersionList, qzopenapi_DeviceParams, qzopenapi_DeviceVersionListData)
QZOPENAPI_KIND_OBJECTS(QueryCloudRecordNum, qzopenapi_RecordNumParams, qzopenapi_CountData)
QZOPENAPI_KIND_OBJECTS(QueryCloudRecords, qzopenapi_RecordsParams, qzopenapi_CloudRecordsData)
QZOPENAPI_KIND_OBJECTS(GetAlarmMessage, qzopenapi_GetAlarmMessageParams, qzopenapi_AlarmMessageData)
QZOPENAPI_KIND_OBJECTS(DeleteAlarmMessage, qzopenapi_DeleteAlarmMessageParams, qzopenapi_NoUse)

}  // namespace QZOpenApi
