/* A small C program over the kit's C interface: it calls every exported
 * function once, prints what each returned and checks the results that do
 * not depend on a service. Exit status 0 when every check held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api/qzopensdk.h"

/* Walks one playback handle through its life, then talk, downloads, device set-up and picture
   helpers, all from main. Results go through check(), which prints them and counts mismatches in
   g_failures; results that depend on a device or server answering are only printed. The order
   matters: the work happens in a fresh temporary directory, callbacks are set before playback
   starts, and play calls count as valid only between InitVideoPlay and UninitVideoPlay. The final
   count decides the exit status. */
static int g_failures = 0;
/* Handles live until the process ends. */
static void* g_handle = NULL;

/* A mismatch is counted but does not stop the run, so one failed call still lets the later ones be
   tried. The value is printed before the comparison, which leaves a trace of each checked call. */
static void check(const char* what, int got, int want)
{
    printf("%-58s -> %d\n", what, got);
    if (got != want) {
        printf("  expected %d\n", want);
        ++g_failures;
    }
}

static void onPlayerResult(int index, const char* code, int source)
{
    printf("player %d result %s (source %d)\n", index, code, source);
}
static void onResolutionChanged(int index, int w, int h)
{
    printf("player %d resolution %dx%d\n", index, w, h);
}
static void onPlayBegan(int index)
{
    printf("player %d began\n", index);
}
/* Registered so that the setter is exercised, but silent. The casts to void only keep the compiler
   from warning about unused parameters. */
static void onReceiveData(int index, int len)
{
    (void)index;
    (void)len;
}
static void onStreamCallback(int index, const unsigned char* data, int len)
{
    (void)index;
    (void)data;
    (void)len;
}
static void onPlayFinished(int index)
{
    printf("player %d finished\n", index);
}
static void onPlayerTime(int index, long t)
{
    (void)index;
    (void)t;
}
static void onTalkResult(const char* error, int type)
{
    printf("talk result %s (type %d)\n", error, type);
}
static void onDownloadState(int index, const char* code, int type)
{
    printf("download %d state %s (type %d)\n", index, code, type);
}
static void onDownloadReceiveData(int index, int len)
{
    (void)index;
    (void)len;
}

int main(int argc, char** argv)
{
    /* Both arguments are optional, but they are positional: a serial can only be given after a
       token. */
    const char* token = argc > 1 ? argv[1] : "demo-token";
    const char* serial = argc > 2 ? argv[2] : "DEMO0001";
    /* mkdtemp writes the chosen name over the X characters, so this must be a writable array and
       not a pointer to a literal. Moving there keeps relative names such as snap.jpg, rec.mp4 and
       log/ out of the caller's directory. */
    char dir[] = "/tmp/qz_capi_XXXXXX";
    if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
        perror("temporary directory");
        /* Status 2 means the run never started; 1 is kept for failed checks. */
        return 2;
    }

    QZOpenSDK_Api_InitOpenApi("127.0.0.1", 8443, "");
    /* No directory is named here, yet the log is expected under log/ in the current directory at
       the end, so the chdir above has to come first. */
    QZOpenSdk_Utils_SetLogInfo(OpenSDK_LogAll, NULL, 0, OpenSdk_LogFileAlternating);
    check("QZOpenSDK_Api_Request (no client)", QZOpenSDK_Api_Request(NULL, NULL, 10), -1);

    /* The setters take no handle, so one set of functions serves all players and the index
       argument tells them apart. Setting them before any start means no early event is missed. */
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(onPlayerResult);
    QZOpenSDK_VideoPlay_Set_onResolutionChanged_Callback(onResolutionChanged);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(onPlayBegan);
    QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(onReceiveData);
    QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(onStreamCallback);
    QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(onPlayFinished);
    QZOpenSDK_VideoPlay_Set_onPlayerTime_Callback(onPlayerTime);

    /* The global copy keeps the pointer reachable after main has returned and its local is gone. */
    void* handle = g_handle = QZOpenSDK_VideoPlay_CreateHandle();
    check("QZOpenSDK_VideoPlay_CreateHandle != NULL", handle != NULL, 1);
    /* The same call with the same arguments must give -1 here and 0 after InitVideoPlay, so only
       the missing initialisation can explain the refusal. */
    check("QZOpenSDK_VideoPlay_PlayRtspReal before init",
          QZOpenSDK_VideoPlay_PlayRtspReal(handle, token, serial, NULL, 0, 0), -1);
    check("QZOpenSDK_VideoPlay_InitVideoPlay", QZOpenSDK_VideoPlay_InitVideoPlay(handle, 0, NULL), 0);
    QZOpenSDK_VideoPlay_SetStreamCallback(handle, 1);
    /* 0 says that the start was accepted, not that a picture arrives: it is expected even when no
       service answers. The outcome comes later through the callbacks. */
    check("QZOpenSDK_VideoPlay_PlayRtspReal", QZOpenSDK_VideoPlay_PlayRtspReal(handle, token, serial, NULL, 0, 0),
          0);
    /* The refused start must leave the handle usable, since the audio, snapshot and record calls
       below still expect 0. */
    check("QZOpenSDK_VideoPlay_PlayRtspReal without token",
          QZOpenSDK_VideoPlay_PlayRtspReal(handle, NULL, serial, NULL, 0, 0), -1);
    check("QZOpenSDK_VideoPlay_PlayAudio", QZOpenSDK_VideoPlay_PlayAudio(handle), 0);
    check("QZOpenSDK_VideoPlay_StopAudio", QZOpenSDK_VideoPlay_StopAudio(handle), 0);
    check("QZOpenSDK_VideoPlay_SnapShot", QZOpenSDK_VideoPlay_SnapShot(handle, "snap.jpg"), 0);
    check("QZOpenSDK_VideoPlay_StartRecord", QZOpenSDK_VideoPlay_StartRecord(handle, "rec.mp4"), 0);
    check("QZOpenSDK_VideoPlay_StopRecord", QZOpenSDK_VideoPlay_StopRecord(handle), 0);
    check("QZOpenSDK_VideoPlay_StopRtspReal", QZOpenSDK_VideoPlay_StopRtspReal(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayDeviceRecord",
          QZOpenSDK_VideoPlay_PlayDeviceRecord(handle, token, serial, NULL, 0, "file", 1000, 2000, 0), 0);
    check("QZOpenSDK_VideoPlay_Pause", QZOpenSDK_VideoPlay_Pause(handle), 0);
    check("QZOpenSDK_VideoPlay_Resume", QZOpenSDK_VideoPlay_Resume(handle), 0);
    check("QZOpenSDK_VideoPlay_Seek", QZOpenSDK_VideoPlay_Seek(handle, 10), 0);
    /* Started without stopping the previous playback, as is the next one. Each start must still
       return 0, and a single StopDeviceRecord ends the series. */
    check("QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName",
          QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(handle, token, serial, NULL, "file", 5), 0);
    check("QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime",
          QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(handle, token, serial, NULL, 0, 1000, 2000), 0);
    check("QZOpenSDK_VideoPlay_StopDeviceRecord", QZOpenSDK_VideoPlay_StopDeviceRecord(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayCloud",
          QZOpenSDK_VideoPlay_PlayCloud(handle, token, serial, 0, NULL, "record", 0, 1, 30), 0);
    check("QZOpenSDK_VideoPlay_StopCloud", QZOpenSDK_VideoPlay_StopCloud(handle), 0);
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    /* The handle pointer is still held here, but after uninit its calls must answer -1, as they
       did before init. */
    check("QZOpenSDK_VideoPlay_Pause after uninit", QZOpenSDK_VideoPlay_Pause(handle), -1);

    QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(onTalkResult);
    check("QZOpenSDK_AudioTalk_PlayTalk", QZOpenSDK_AudioTalk_PlayTalk(token, serial, NULL), 0);
    /* A missing serial is refused with -1, and the StopTalk after it must still return 0. */
    check("QZOpenSDK_AudioTalk_PlayTalk without serial", QZOpenSDK_AudioTalk_PlayTalk(token, NULL, NULL), -1);
    check("QZOpenSDK_AudioTalk_StopTalk", QZOpenSDK_AudioTalk_StopTalk(), 0);

    QZOpenSDK_Download_Set_onDownloadState_Callback(onDownloadState);
    QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(onDownloadReceiveData);
    /* The three downloads use different indexes, 1 to 3, because an index names a download in
       later calls and in the callbacks. As with playback, 0 only means that the start was
       accepted. */
    check("QZOpenSDK_Download_StartDownload_CloudRecord",
          QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", token, serial, 0, NULL, "record", 1, 30), 0);
    check("QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName",
          QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(2, "b.mp4", token, serial, NULL, "file", 1.0), 0);
    check("QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime",
          QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(3, "c.mp4", token, serial, NULL, 0, 1000, 2000,
                                                                 1.0),
          0);
    /* Printed, not checked: a download whose preparation has already failed is no longer there to
       stop, so the answer depends on timing. */
    printf("%-58s -> %d\n", "QZOpenSDK_Download_StopDownload", QZOpenSDK_Download_StopDownload(1));

    _DEVICE_INIT_INFO_ info;
    memset(&info, 0, sizeof(info));
    check("QZOpenSDK_DeviceInit_SearchDeviceInitInfo without serial",
          QZOpenSDK_DeviceInit_SearchDeviceInitInfo(NULL, &info, 100), -1);
    /* Whether a device with this serial answers within the limit depends on the network, so the
       result is only shown. */
    printf("%-58s -> %d\n", "QZOpenSDK_DeviceInit_SearchDeviceInitInfo",
           QZOpenSDK_DeviceInit_SearchDeviceInitInfo(serial, &info, 100));
    check("QZOpenSDK_DeviceInit_Multicast_InitDevice without password",
          QZOpenSDK_DeviceInit_Multicast_InitDevice("00-11-22-33-44-55", NULL), -1);
    check("QZOpenSDK_DeviceInit_Unicast_InitDevice without address",
          QZOpenSDK_DeviceInit_Unicast_InitDevice("00-11-22-33-44-55", "pw", NULL), -1);
    check("QZOpenSDK_DeviceInit_CheckPwdValidity without serial",
          QZOpenSDK_DeviceInit_CheckPwdValidity(NULL, "127.0.0.1", 37777, "pw"), -1);
    /* Registration first needs the server configuration, so without a service the result cannot be
       fixed in advance. */
    printf("%-58s -> %d\n", "QZOpenSDK_LoginManager_AddDevices", QZOpenSDK_LoginManager_AddDevices(token, "[]"));

    char out[64];
    /* The length goes in as the size of the buffer and is passed by pointer, so the call may
       change it. It is set again before the next call for that reason. */
    int outLen = sizeof(out);
    check("QZOpenSDK_Utils_DecryptPic without source", QZOpenSDK_Utils_DecryptPic(NULL, 0, "k", out, &outLen), 99);
    outLen = sizeof(out);
    /* Here 0 is the answer for bytes that are no picture, unlike the playback calls, where 0 means
       accepted. */
    check("QZOpenSDK_Utils_Jpg2Png of no picture", QZOpenSDK_Utils_Jpg2Png("xx", 2, out, &outLen), 0);

    QZOpenSDK_Api_UninitOpenApi();
    /* access returns 0 when the file exists. The name is relative, so this must run before the
       chdir to the root below. */
    check("log file written", access("log/QZOpenSdk_0.log", F_OK), 0);
    /* Only the presence of the variable counts; an empty value also asks for removal. */
    if (getenv("QZ_CAPI_CLEAN") != NULL) {
        char cmd[128];
        /* The directory name has 19 characters and the command around it 9, so 28 and the
           terminator fit easily in 128. */
        snprintf(cmd, sizeof(cmd), "rm -rf '%s'", dir);
        /* The process leaves the directory before removing it, and if that fails rm is not run. A
           failed removal is reported but does not change the exit status. */
        if (chdir("/") != 0 || system(cmd) != 0) {
            printf("could not remove %s\n", dir);
        }
    } else {
        printf("log files in %s/log\n", dir);
    }
    printf("%s: %d check(s) failed\n", g_failures == 0 ? "ok" : "FAILED", g_failures);
    /* The count is reduced to 0 or 1 because an exit status keeps only its low eight bits: 256
       failures would otherwise look like success. */
    return g_failures == 0 ? 0 : 1;
}
