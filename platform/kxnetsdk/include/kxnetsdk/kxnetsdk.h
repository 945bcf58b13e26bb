// The device network library: logins to devices, live and recorded video,
// record lists, pan-tilt-zoom, user and alarm settings, two-way audio, and
// the search and first set-up of devices on the local network. It speaks the
// protocol of kxnet_protocol.h with the device (README.md beside it).
//
// BOOL results are 1 on success and 0 on failure; handles are non-zero on
// success. After a failure CLIENT_GetLastError gives the calling thread's
// error: 0x80000000 | a KxNet::ResultCode. Callbacks run on the library's own
// threads; once a stop, log-out or clean-up call returns, none of the
// callbacks it ends runs again (a call made inside such a callback itself
// returns at once instead of waiting for it).
#ifndef KXNETSDK_KXNETSDK_H
#define KXNETSDK_KXNETSDK_H

#include <stdint.h>

#define KXNET_API extern "C" __attribute__((visibility("default")))

typedef long KXLLONG;
typedef int KXBOOL;

enum {
    KX_DEVSTATE_TALK_ECTYPE = 9,
    KX_DEFAULT_SEARCH_PORT = 37810,
    KX_LOGIN_SPEC_TCP = 0x13,
    // Device modes of CLIENT_SetDeviceMode; value points to the ints named.
    KX_MODE_TALK_CLIENT = 1,          // int
    KX_MODE_TALK_ENCODE = 2,          // KX_TALK_FORMAT
    KX_MODE_TALK_CHANNEL = 5,         // int
    KX_MODE_RECORD_STREAM_TYPE = 6,   // int
    KX_MODE_RECORD_TYPE = 8,          // int
    KX_MODE_TALK_SPEAK = 11,          // two ints
    // User operation of CLIENT_OperateUserInfoNew.
    KX_USER_MODIFY_PASSWORD = 6,
};

// Local date and time: year, month, day, hour, minute, second.
struct KX_NET_TIME {
    uint32_t dwYear;
    uint32_t dwMonth;
    uint32_t dwDay;
    uint32_t dwHour;
    uint32_t dwMinute;
    uint32_t dwSecond;
};

// What a login reports about the device.
struct KX_DEVICE_INFO {
    char sSerialNumber[48];
    int nInPortNum;
    int nOutPortNum;
    int nDiskNum;
    int nDVRType;
    int nChanNum;
    uint8_t byLimitLoginTime;
    uint8_t byLeftLogTimes;  // tries left before the lock-out (after a wrong password)
    uint8_t reserved1[2];
    int nLockLeftTime;       // seconds the lock-out still lasts
    uint8_t reserved2[24];
};

// One recording of CLIENT_QueryRecordFile.
struct KX_RECORDFILE_INFO {
    uint32_t ch;
    char filename[128];  // at most 124 used
    uint32_t size;       // bytes
    KX_NET_TIME starttime;
    KX_NET_TIME endtime;
    uint32_t driveno;
    uint32_t startcluster;
    uint8_t nRecordFileType;
    uint8_t bImportantRecID;
    uint8_t bHint;
    uint8_t bRecType;
};

// A talk format the device offers (CLIENT_QueryDevState), or the one to use
// (CLIENT_SetDeviceMode with KX_MODE_TALK_ENCODE).
struct KX_TALK_FORMAT {
    int encodeType;      // 1 PCM, 2 G.711a, 4 G.711u, ...
    int nAudioBit;
    uint32_t dwSampleRate;
    int nPacketPeriod;
    char reserved[60];
};

struct KX_TALK_FORMAT_LIST {
    int nSupportNum;
    KX_TALK_FORMAT type[64];
    char reserved[64];
};

// User record of CLIENT_OperateUserInfoNew.
struct KX_USER_INFO_NEW {
    uint32_t dwSize;  // sizeof(KX_USER_INFO_NEW)
    uint32_t dwID;
    uint32_t dwGroupID;
    char name[128];
    char passWord[128];
    char rest[4168];
};

// The device's push subscription for alarms (CLIENT_SetMobileSubscribe).
struct KX_MOBILE_SUBSCRIBE_EXT {
    int values[4];
    char rest[1100];
};

struct KX_MOBILE_SUBSCRIBE {
    uint32_t dwSize;  // sizeof(KX_MOBILE_SUBSCRIBE)
    char szRegisterID[256];
    int nServerType;
    int nPeriodOfValidity;  // seconds; 0 ends the subscription
    char szAuthServerAddr[1024];
    int nAuthServerPort;
    char szPushServerAddr[1024];
    int nPushServerPort;
    struct {
        char addr[1024];
        int port;
    } pushServers[2];
    char szDevID[64];
    char szDevName[64];
    char szUser[64];
    char rest[19484 - 4572];
    int nSubFlags[2];
    KX_MOBILE_SUBSCRIBE_EXT* pExt;
};

// First set-up of a device's "admin" account.
struct KX_INIT_ACCOUNT_IN {
    uint32_t dwSize;  // 400
    char szMac[40];
    char szUserName[128];
    char szPwd[128];
    char reserved[100];
};

struct KX_INIT_ACCOUNT_OUT {
    uint32_t dwSize;  // 4
};

// A device that answered a search.
struct KX_DEVICE_NETINFO {
    char szSerialNo[48];
    char szIP[64];
    char szMac[40];
    int nPort;
    uint8_t byInitStatus;  // low two bits: the account's set-up state
    uint8_t reserved[3];
};

typedef void (*fDisConnect)(KXLLONG loginHandle, char* ip, int port, void* user);
typedef void (*fLoginResultCallBack)(KXLLONG loginHandle, char* ip, int port, KXBOOL success,
                                     KX_DEVICE_INFO info, int error, void* user, void* reserved);
typedef void (*fSearchDevicesCB)(KX_DEVICE_NETINFO* info, void* user);
typedef void (*fRealDataCallBackEx)(KXLLONG playHandle, uint32_t dataType, uint8_t* data, uint32_t size,
                                    KXLLONG param, void* user);
typedef void (*fRealPlayDisConnect)(KXLLONG playHandle, int event, void* param, void* user);
typedef void (*fDownLoadPosCallBack)(KXLLONG playHandle, uint32_t total, int downloaded, void* user);
typedef int (*fDataCallBack)(KXLLONG playHandle, uint32_t dataType, uint8_t* data, uint32_t size, void* user);
typedef void (*fPlayBackDisConnect)(KXLLONG playHandle, int error, void* param, void* user);
typedef void (*pfAudioDataCallBack)(KXLLONG talkHandle, char* data, uint32_t size, uint8_t flag, void* user);

// Data types of the data callbacks; the disconnect event of a play handle.
enum { KX_DATA_STREAM = 0, KX_EVENT_STREAM_LOST = 2 };

// Library.
KXNET_API KXBOOL CLIENT_Init(fDisConnect onDisconnect, void* user);
KXNET_API void CLIENT_Cleanup();
KXNET_API uint32_t CLIENT_GetLastError();

// Logins. A login handle fits 32 bits (callers write it as decimal text).
KXNET_API KXLLONG CLIENT_StartLogin(const char* ip, int port, const char* user, const char* password, int spec,
                                    void* capability, fLoginResultCallBack onResult, void* userData);
KXNET_API KXBOOL CLIENT_StopLogin(KXLLONG loginHandle);
KXNET_API KXLLONG CLIENT_Login(const char* ip, int port, const char* user, const char* password,
                               KX_DEVICE_INFO* info, int* error);
KXNET_API KXLLONG CLIENT_LoginEx(const char* ip, int port, const char* user, const char* password, int spec,
                                 void* capability, KX_DEVICE_INFO* info, int* error);
KXNET_API KXBOOL CLIENT_Logout(KXLLONG loginHandle);

// Search and first set-up. Probes and set-up requests go to one address
// (default 127.0.0.1:KX_DEFAULT_SEARCH_PORT), never to a broadcast group.
KXNET_API KXBOOL CLIENT_SetSearchAddress(const char* ip, int port);
KXNET_API KXLLONG CLIENT_StartSearchDevices(fSearchDevicesCB onFound, void* user, char* localIp);
KXNET_API KXBOOL CLIENT_StopSearchDevices(KXLLONG searchHandle);
KXNET_API KXBOOL CLIENT_InitDevAccount(const KX_INIT_ACCOUNT_IN* in, KX_INIT_ACCOUNT_OUT* out, uint32_t waitMs,
                                       char* localIp);
KXNET_API KXBOOL CLIENT_InitDevAccountByIP(const KX_INIT_ACCOUNT_IN* in, KX_INIT_ACCOUNT_OUT* out,
                                           uint32_t waitMs, char* localIp, const char* deviceIp);

// Requests on a login.
KXNET_API KXBOOL CLIENT_QueryRecordFile(KXLLONG loginHandle, int channel, int recordType, const KX_NET_TIME* start,
                                        const KX_NET_TIME* end, char* cardId, KX_RECORDFILE_INFO* records,
                                        int bufferBytes, int* count, int waitMs, KXBOOL byTime);
KXNET_API KXBOOL CLIENT_KXPTZControl(KXLLONG loginHandle, int channel, uint32_t command, long param1, long param2,
                                     long param3, KXBOOL stop, void* reserved);
KXNET_API KXBOOL CLIENT_OperateUserInfoNew(KXLLONG loginHandle, int operation, void* newUser, void* oldUser,
                                           void* reserved, int waitMs);
KXNET_API KXBOOL CLIENT_SetMobileSubscribe(KXLLONG loginHandle, const KX_MOBILE_SUBSCRIBE* in, int* error,
                                           int* restart, int waitMs);
KXNET_API KXBOOL CLIENT_SetDeviceMode(KXLLONG loginHandle, int mode, void* value);
KXNET_API KXBOOL CLIENT_QueryDevState(KXLLONG loginHandle, int type, char* buffer, int bufferBytes, int* length,
                                      int waitMs);

// Live video: play type = stream type + 2.
KXNET_API KXLLONG CLIENT_RealPlayEx(KXLLONG loginHandle, int channel, void* window, int playType,
                                    fRealDataCallBackEx onData, fRealPlayDisConnect onDisconnect, void* user,
                                    uint32_t waitMs);
KXNET_API KXBOOL CLIENT_StopRealPlay(KXLLONG playHandle);

// A recording between two local times.
KXNET_API KXLLONG CLIENT_PlayBackByTimeEx(KXLLONG loginHandle, int channel, const KX_NET_TIME* start,
                                          const KX_NET_TIME* end, void* window, fDownLoadPosCallBack onPosition,
                                          void* positionUser, fDataCallBack onData, void* dataUser,
                                          fPlayBackDisConnect onDisconnect, void* disconnectUser, uint32_t waitMs);
KXNET_API KXBOOL CLIENT_PausePlayBack(KXLLONG playHandle, KXBOOL pause);
KXNET_API KXBOOL CLIENT_StopPlayBack(KXLLONG playHandle);

// Two-way audio: the device's audio arrives through onAudio (flag 1).
KXNET_API KXLLONG CLIENT_StartTalkEx(KXLLONG loginHandle, pfAudioDataCallBack onAudio, void* user);
KXNET_API long CLIENT_TalkSendData(KXLLONG talkHandle, char* data, uint32_t size);
KXNET_API KXBOOL CLIENT_StopTalkEx(KXLLONG talkHandle);

#endif
