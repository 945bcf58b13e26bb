// The demo's gateway to the Open API: initialises the kit's client, keeps
// the access token, and turns each service call of the pages into a status
// text, a number, a flag or records. Every call goes through the kit's
// QZOpenSDK_Api::request with request objects of the Open API client.
//
// Status texts: "OK", "request failed", the HTTP status as decimal text, the
// result code, or "get token error" (nothing sent). Numbers: -1 bad input, no
// valid token or no initOpenApi yet; -1000 the request failed or the status
// is not 200; -1001 the result code is not "0" (a reply without a code counts
// as such).
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "demo_ctrl/demo_records.h"

class QZOpenSDK_Api;

class OpenApiCtrl : public QObject {
public:
    static OpenApiCtrl* getInstance();

    void initOpenApi(const OpenApiInitInfo* info);
    QString getToken() const;
    // httpStatus as TokenCtrl gives it (0: no reply).
    int getAccessToken(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus = nullptr);
    int getUserToken(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus = nullptr);
    int userBind(const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus = nullptr);

    QString checkDeviceBindOrNot(const QString& deviceId, bool* isBindMine, bool* isBind);
    QString deviceOnline(const QString& deviceId, bool* online);
    QString bindDevice(const QString& deviceId, const QString& code);
    QString unBindDeviceInfo(const QString& deviceId, QString* ability);
    QString bindDeviceInfo(const QString& deviceId, int channelId, int* alarmStatus);
    QString modifyDeviceAlarmStatus(const QString& deviceId, int channelId, bool enable);
    QString setStorageStrategy(const QString& deviceId, int channelId, bool on);
    QString modifyDevicePwd(const QString& deviceId, const QString& oldPwd, const QString& newPwd);
    QString upgradeDevice(const QString& deviceId);

    // why, when given, gets a short reason on failure: no valid token, no
    // answer, the HTTP status or the service's code.
    bool getDevicesList(QList<DeviceChannelInfo*>* list, QString* why = nullptr);
    bool searchDeviceByID(const QString& deviceId, QList<DeviceChannelInfo*>* list, QString* why = nullptr);
    bool unBindDevice(const QString& deviceId);
    bool getDeviceVersionList(const QString& deviceId);
    int getStorageStrategy(const QString& deviceId, int channelId);
    int getDeviceRecordNum(const RecordQueryInfo* query);
    int getDeviceRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list);
    int getCloudRecordNum(const RecordQueryInfo* query);
    int getCloudRecords(const RecordQueryInfo* query, QList<RecordInfo*>* list);
    int getAlarmMessage(const AlarmQueryInfo* query, QList<AlarmMessageInfo*>* list);
    bool deleteAlarmMessage(const AlarmMessageInfo* alarm);
    int controlPTZ(const PtzCommand* command);

    // Uninitialises the kit's client and forgets it and the token (the main
    // window's close; a new endpoint needs it, since the kit keeps its first).
    void reset();

private:
    OpenApiCtrl() = default;
    enum class RecordKind { DeviceNum, CloudNum, DeviceList, CloudList };
    int recordQuery(const RecordQueryInfo* query, QList<RecordInfo*>* list, RecordKind kind);
    QString storedToken() const;
    using TokenRequest = int (*)(const LoginInfo*, QString*, QString*, QString*, int*);
    int takeToken(TokenRequest request, const LoginInfo* info, QString* errCode, QString* errMsg, int* httpStatus);

    QZOpenSDK_Api* api_ = nullptr;
    QString token_;
    bool tokenValid_ = false;
};
