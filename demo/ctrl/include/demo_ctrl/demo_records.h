// The records the demo's controllers and pages pass between them, and the
// demo's one log routine.
#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// Set once at start when the Chinese translation cannot be loaded: English
// skins, the international host, and no shared or authorised devices.
extern bool g_isInternational;

// One channel of one device as the devices list shows it.
struct DeviceChannelInfo {
    QString deviceId;
    QString deviceTag;
    QString deviceAbility;
    int encryptMode = 0;
    QString decryptKey;  // the device id until the user types a key
    int mode = 0;        // 1: pan-tilt-zoom allowed; 4: encrypted channel picture
    int alarmStatus = 0;
    QString channelName;
    QString channelPicUrl;
    QString channelAbility;
    int channelId = 0;
    bool channelOnline = false;
    int cloudStorageStatus = 0;

    DeviceChannelInfo() = default;
    explicit DeviceChannelInfo(const QString& id) : deviceId(id), decryptKey(id) {}
};

// One recording of a channel, on the device or in the cloud.
struct RecordInfo {
    QString recordName;
    QString beginTime;  // "yyyy-MM-dd HH:mm:ss"
    QString endTime;
    QString deviceId;
    QString thumbUrl;
    int channelId = 0;
    int64_t fileSize = 0;
    int listIndex = -1;
    QString recordRegionId;
};

struct AlarmMessageInfo {
    QString thumbUrl;
    QString deviceId;
    int64_t alarmId = 0;
    QStringList picUrls;
    QString alarmTime;
};

// The identity of a token or binding request. appSecret is a secret: it is
// never logged.
struct LoginInfo {
    QString host;
    int port = 0;
    QString appId;
    QString appSecret;
    QString account;  // empty for the administrator login
    QString caFile;   // for HTTPS; empty: the system store
};

struct OpenApiInitInfo {
    QString host;
    int port = 0;
    QString caFile;
};

// One pan-tilt-zoom request of the Open API.
struct PtzCommand {
    QString deviceId;
    int channelId = 0;
    QString operation = QStringLiteral("move");
    double horizontal = 0;
    double vertical = 0;
    double zoom = 0;
    int duration = 0;  // milliseconds; -1 moves until stopped
};

// Carries out pan-tilt-zoom commands for a task thread (the live play
// controller implements it).
class PtzExecutor {
public:
    virtual ~PtzExecutor() = default;
    virtual int ptzStep(const QString& deviceId, int channelId, int direction) = 0;
    virtual int ptzStart(const QString& deviceId, int channelId, int direction) = 0;
    virtual int ptzStop(const QString& deviceId, int channelId, int direction) = 0;
};

// One pan-tilt-zoom command handed to a task thread, which deletes it.
struct PtzControlInfo {
    QString deviceId;
    int channelId = 0;
    int direction = 0;  // 0..7
    int type = 0;       // 0 one step, 1 start moving, 2 stop
    PtzExecutor* ctrl = nullptr;  // not owned
};

// The record queries of one day.
struct RecordQueryInfo {
    QString deviceId;
    int channelId = 0;
    QString beginTime;
    QString endTime;
    int rangeBegin = 0;  // 1-based
    int rangeEnd = 0;
};

// The parameter of the record list task, deleted by the task thread.
struct RecordListQueryParam {
    QString deviceId;
    int channelId = 0;
    QDate date;
};

struct AlarmQueryInfo {
    QString deviceId;
    int channelId = 0;
    QString beginTime;
    QString endTime;
    int count = 10;
};

// The demo's log line "tag|<file:line>[function] message" on the debug
// output (standard error). Nothing is written when a text is null or line is
// 0. The message is cut at 1023 characters and the line at 2047.
void printLogMessage(const char* tag, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Where the lines go: standard error by default; a test may take them. An
// empty function restores the default. Any thread.
using DemoLogSink = std::function<void(const char* line)>;
void setDemoLogSink(DemoLogSink sink);

// The text after the last '/' or '\\' of a source path.
const char* demoBaseName(const char* path);

#define QZ_DEMO_TAG "QZ_OPENSDK_DEMO"
#define DEMO_LOG(function, ...) printLogMessage(QZ_DEMO_TAG, demoBaseName(__FILE__), __LINE__, function, __VA_ARGS__)
