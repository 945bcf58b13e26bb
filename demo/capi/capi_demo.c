/* A small C program over the kit's C interface, and the first thing
 * scripts/run.sh starts: it calls every exported function once, checks the
 * results that do not depend on a service, and says in a few lines what it
 * did. The kit's own log lines go to its log file in a folder whose path it
 * prints (the kit writes nothing to this program's output); the last line is
 * the verdict. Exit status 0 when every check held.
 *
 *   capi_demo [--log-dir DIR] [--remove-log] [token [serial]]
 *
 * DIR defaults to $XDG_STATE_HOME/qzopensdk/capi_demo (or
 * ~/.local/state/qzopensdk/capi_demo). --remove-log deletes DIR at the end. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qzopensdk/qzopensdk.h"

/* This program's own lines. */
static FILE* g_out = NULL;
/* Totals for the whole run, read for the verdict line and the exit status. Only check() raises
   them, and it runs on the main thread; the callbacks below leave the counters alone, so no
   locking is needed. */
static int g_checks = 0;
static int g_failures = 0;
/* Counts since the last summary line. check() raises them together with the totals, and family()
   prints them and sets them back to zero. */
static int g_familyChecks = 0;
static int g_familyFailures = 0;
/* Handles live until the process ends (the kit has no call to free one). */
static void* g_handle = NULL;

/* Compares one result with the value wanted and carries on after a mismatch, so a single run
   reports every failed check. Both values are plain ints: a pointer or a range is first turned
   into 0 or 1 by the caller, as with "handle != NULL" wanting 1. g_out must be set before the
   first call. */
static void check(const char* what, int got, int want)
{
    ++g_checks;
    ++g_familyChecks;
    if (got != want) {
        ++g_failures;
        ++g_familyFailures;
        fprintf(g_out, "  FAILED: %s returned %d, expected %d\n", what, got, want);
    }
}

/* One line per family of calls: what it shows, and how many checks held. */
static void family(const char* summary)
{
    /* The left number is the checks that held: with 3 checks and 1 failure the line ends in 2/3.
       The summary text is fixed and prints even when checks failed, so the numbers carry the
       result. */
    fprintf(g_out, "%-66s %d/%d\n", summary, g_familyChecks - g_familyFailures, g_familyChecks);
    fflush(g_out);
    /* Start the next family from zero; without this its line would also count the checks of the
       families before it. */
    g_familyChecks = 0;
    g_familyFailures = 0;
}

/* Callbacks arrive on the kit's threads; this program only needs them set. */
static void onPlayerResult(int index, const char* code, int source)
{
    (void)index;
    (void)code;
    (void)source;
}
static void onResolutionChanged(int index, int w, int h)
{
    (void)index;
    (void)w;
    (void)h;
}
/* Set for both the play-began and the play-finished event, which share this signature. */
static void onIndex(int index)
{
    (void)index;
}
/* Set for received video data and again for received download data, as both pass an index and a
   length. */
static void onIndexLen(int index, int len)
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
static void onPlayerTime(int index, long t)
{
    (void)index;
    (void)t;
}
static void onTalkResult(const char* error, int type)
{
    (void)error;
    (void)type;
}
static void onDownloadState(int index, const char* code, int type)
{
    (void)index;
    (void)code;
    (void)type;
}

/* Makes the folder and each missing parent, like mkdir -p, with access for the owner only. For
   "/a/b/c" it makes "/a", then "/a/b", then "/a/b/c". Returns 0 on success and -1 on failure. */
static int makeDirs(const char* path)
{
    char buf[4096];
    /* snprintf returns the length it wanted to write, so a result of 4096 or more means the path
       was cut; refuse it rather than make a folder with a shortened name. */
    if (snprintf(buf, sizeof(buf), "%s", path) >= (int)sizeof(buf)) {
        return -1;
    }
    /* Starting at the second character skips the leading slash of an absolute path, which would
       otherwise be cut to an empty name that mkdir rejects. */
    for (char* p = buf + 1; *p != '\0'; ++p) {
        if (*p == '/') {
            *p = '\0';
            /* Cut the string at this slash to make the parent, then put the slash back. A parent
               that already exists is the normal case, not an error. */
            if (mkdir(buf, 0700) != 0 && errno != EEXIST) {
                return -1;
            }
            *p = '/';
        }
    }
    /* The last part has no slash after it, so the loop did not reach it. With a trailing slash the
       loop has already made the folder, and EEXIST lets that pass. */
    return mkdir(buf, 0700) != 0 && errno != EEXIST ? -1 : 0;
}

/* Called by nftw() for each entry under the log folder and for the folder itself. A nonzero result
   from remove() stops the walk and becomes nftw()'s own result. */
static int removeEntry(const char* path, const struct stat* st, int type, struct FTW* ftw)
{
    (void)st;
    (void)type;
    (void)ftw;
    return remove(path);
}

/* Picks the folder used when --log-dir is not given. The result points into the caller's buffer,
   so that buffer must live as long as the path is used; NULL means neither variable gave an
   absolute path. */
static const char* defaultLogDir(char* buf, size_t size)
{
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    /* A relative or empty value is passed over and HOME is tried instead, so the log never lands
       relative to the current folder by default. */
    if (state != NULL && state[0] == '/') {
        snprintf(buf, size, "%s/qzopensdk/capi_demo", state);
    } else if (home != NULL && home[0] == '/') {
        snprintf(buf, size, "%s/.local/state/qzopensdk/capi_demo", home);
    } else {
        return NULL;
    }
    return buf;
}

/* Exit status 2 means the program stopped over its arguments or log folder before any check ran; 1
   means it ran to the end and some check failed. */
int main(int argc, char** argv)
{
    const char* logDir = NULL;
    int removeLog = 0;
    /* Given words replace these in order: with one word only the token changes and the serial
       stays "DEMO0001". */
    const char* positional[2] = {"demo-token", "DEMO0001"};
    int npos = 0;
    for (int i = 1; i < argc; ++i) {
        /* The value must follow. A final "--log-dir" with nothing after it fails this test, then
           fails the later ones because it starts with a dash, and ends at the usage message, as a
           third plain word does. */
        if (strcmp(argv[i], "--log-dir") == 0 && i + 1 < argc) {
            logDir = argv[++i];
        } else if (strcmp(argv[i], "--remove-log") == 0) {
            removeLog = 1;
        } else if (argv[i][0] != '-' && npos < 2) {
            positional[npos++] = argv[i];
        } else {
            fprintf(stderr, "usage: %s [--log-dir DIR] [--remove-log] [token [serial]]\n", argv[0]);
            return 2;
        }
    }
    const char* token = positional[0];
    const char* serial = positional[1];
    char dirBuf[4096];
    /* The default is worked out only when no folder was given, so --log-dir works even with HOME
       and XDG_STATE_HOME unset. */
    if (logDir == NULL && (logDir = defaultLogDir(dirBuf, sizeof(dirBuf))) == NULL) {
        fprintf(stderr, "no log folder: give --log-dir DIR\n");
        return 2;
    }
    if (makeDirs(logDir) != 0) {
        fprintf(stderr, "cannot make the log folder %s: %s\n", logDir, strerror(errno));
        return 2;
    }
    /* makeDirs() has refused paths over 4095 characters, so with the 10 of "/QZOpenSdk" the name
       needs at most 4106 bytes. */
    char logName[4200];
    snprintf(logName, sizeof(logName), "%s/QZOpenSdk", logDir);
    g_out = stdout;

    fprintf(g_out, "qzopensdk C interface check: each line is one family of calls, with the checks that held\n");
    fprintf(g_out, "log: %s_0.log\n", logName);
    fflush(g_out);
    /* This comes ahead of the other kit calls so that their log lines have a file to go to. The
       name passed is only a stem: the file looked for at the end is this name plus "_0.log". */
    QZOpenSdk_Utils_SetLogInfo(OpenSDK_LogAll, logName, 0, OpenSdk_LogFileAlternating);

    QZOpenSDK_Api_InitOpenApi("127.0.0.1", 8443, "");
    check("QZOpenSDK_Api_Request (no client)", QZOpenSDK_Api_Request(NULL, NULL, 10), -1);
    family("Open API: set up for 127.0.0.1:8443; an empty request is refused");

    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(onPlayerResult);
    QZOpenSDK_VideoPlay_Set_onResolutionChanged_Callback(onResolutionChanged);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(onIndex);
    QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(onIndexLen);
    QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(onStreamCallback);
    QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(onIndex);
    QZOpenSDK_VideoPlay_Set_onPlayerTime_Callback(onPlayerTime);

    /* One handle serves both the live and the recording checks, so their order matters: each
       relies on the state the calls before it left. */
    void* handle = g_handle = QZOpenSDK_VideoPlay_CreateHandle();
    check("QZOpenSDK_VideoPlay_CreateHandle != NULL", handle != NULL, 1);
    /* The same arguments are accepted further down, after InitVideoPlay, so the refusal here comes
       from the missing init. Moving the init above this line would make the check fail. */
    check("QZOpenSDK_VideoPlay_PlayRtspReal before init",
          QZOpenSDK_VideoPlay_PlayRtspReal(handle, token, serial, NULL, 0, 0), -1);
    check("QZOpenSDK_VideoPlay_InitVideoPlay", QZOpenSDK_VideoPlay_InitVideoPlay(handle, 0, NULL), 0);
    QZOpenSDK_VideoPlay_SetStreamCallback(handle, 1);
    check("QZOpenSDK_VideoPlay_PlayRtspReal", QZOpenSDK_VideoPlay_PlayRtspReal(handle, token, serial, NULL, 0, 0),
          0);
    check("QZOpenSDK_VideoPlay_PlayRtspReal without token",
          QZOpenSDK_VideoPlay_PlayRtspReal(handle, NULL, serial, NULL, 0, 0), -1);
    /* No player exists yet: the controls that need one fail. */
    check("QZOpenSDK_VideoPlay_PlayAudio (no player)", QZOpenSDK_VideoPlay_PlayAudio(handle), -1);
    check("QZOpenSDK_VideoPlay_StopAudio (no player)", QZOpenSDK_VideoPlay_StopAudio(handle), -1);
    check("QZOpenSDK_VideoPlay_SnapShot (no player)", QZOpenSDK_VideoPlay_SnapShot(handle, "snap.jpg"), -1);
    check("QZOpenSDK_VideoPlay_StartRecord (no player)", QZOpenSDK_VideoPlay_StartRecord(handle, "rec.mp4"), -1);
    check("QZOpenSDK_VideoPlay_StopRecord (no player)", QZOpenSDK_VideoPlay_StopRecord(handle), -1);
    /* Stopping is expected to succeed even though the player controls above were refused. The
       pause, resume and seek checks come after it, when no play request is left. */
    check("QZOpenSDK_VideoPlay_StopRtspReal", QZOpenSDK_VideoPlay_StopRtspReal(handle), 0);
    check("QZOpenSDK_VideoPlay_Pause (nothing plays)", QZOpenSDK_VideoPlay_Pause(handle), -1);
    check("QZOpenSDK_VideoPlay_Resume (nothing plays)", QZOpenSDK_VideoPlay_Resume(handle), -1);
    check("QZOpenSDK_VideoPlay_Seek (nothing plays)", QZOpenSDK_VideoPlay_Seek(handle, 10), -1);
    family("Live video: a play request is taken and stopped (no service here)");

    /* Here and below, 0 means the request was taken, not that a picture arrived. Each accepted
       start is stopped before the next one uses the same handle. */
    check("QZOpenSDK_VideoPlay_PlayDeviceRecord",
          QZOpenSDK_VideoPlay_PlayDeviceRecord(handle, token, serial, NULL, 0, "file", 1000, 2000, 0), 0);
    check("QZOpenSDK_VideoPlay_StopDeviceRecord", QZOpenSDK_VideoPlay_StopDeviceRecord(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName",
          QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(handle, token, serial, NULL, "file", 5), 0);
    check("QZOpenSDK_VideoPlay_StopDeviceRecord", QZOpenSDK_VideoPlay_StopDeviceRecord(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime",
          QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(handle, token, serial, NULL, 0, 1000, 2000), 0);
    check("QZOpenSDK_VideoPlay_StopDeviceRecord", QZOpenSDK_VideoPlay_StopDeviceRecord(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayCloud",
          QZOpenSDK_VideoPlay_PlayCloud(handle, token, serial, 0, NULL, "record", 0, 1, 30), 0);
    check("QZOpenSDK_VideoPlay_StopCloud", QZOpenSDK_VideoPlay_StopCloud(handle), 0);
    check("QZOpenSDK_VideoPlay_PlayCloud without token",
          QZOpenSDK_VideoPlay_PlayCloud(handle, NULL, serial, 0, NULL, "record", 0, 1, 30), -1);
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    /* The handle is still passed after uninit, and the call must answer -1. New playback checks
       belong above the uninit call. */
    check("QZOpenSDK_VideoPlay_Pause after uninit", QZOpenSDK_VideoPlay_Pause(handle), -1);
    family("Recordings (device, cloud): taken and stopped (no service here)");

    /* Set before the talk starts, because its outcome is reported later from a worker and not
       through the return value. */
    QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(onTalkResult);
    /* A talk is taken (its worker then finds no service and reports that);
     * one without a token is refused. */
    check("QZOpenSDK_AudioTalk_PlayTalk", QZOpenSDK_AudioTalk_PlayTalk(token, serial, NULL), 0);
    check("QZOpenSDK_AudioTalk_PlayTalk without token", QZOpenSDK_AudioTalk_PlayTalk(NULL, serial, NULL), -1);
    check("QZOpenSDK_AudioTalk_StopTalk", QZOpenSDK_AudioTalk_StopTalk(), 0);
    QZOpenSDK_Download_Set_onDownloadState_Callback(onDownloadState);
    QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(onIndexLen);
    /* A download start is taken (its worker then finds no service and
     * reports that); one without a token or file name is refused, and a stop
     * of an index that never started answers -1. */
    check("QZOpenSDK_Download_StartDownload_CloudRecord",
          QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", token, serial, 0, NULL, "record", 1, 30), 0);
    check("QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName without file name",
          QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(2, "b.mp4", token, serial, NULL, NULL, 1.0), -1);
    check("QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime without token",
          QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(3, "c.mp4", NULL, serial, NULL, 0, 1000, 2000,
                                                                 1.0),
          -1);
    /* Index 7 is used by none of the starts above, which take 1, 2 and 3. */
    check("QZOpenSDK_Download_StopDownload (never started)", QZOpenSDK_Download_StopDownload(7), -1);
    family("Two-way audio and downloads: taken (no service here)");

    _DEVICE_INIT_INFO_ info;
    memset(&info, 0, sizeof(info));
    check("QZOpenSDK_DeviceInit_SearchDeviceInitInfo without serial",
          QZOpenSDK_DeviceInit_SearchDeviceInitInfo(NULL, &info, 100), -1);
    /* Only the sign is checked, since any negative code counts as a failed search: a result of -1
       or -5 makes the comparison 1 and passes. */
    check("QZOpenSDK_DeviceInit_SearchDeviceInitInfo", QZOpenSDK_DeviceInit_SearchDeviceInitInfo(serial, &info, 100) < 0,
          1);
    check("QZOpenSDK_DeviceInit_Multicast_InitDevice without password",
          QZOpenSDK_DeviceInit_Multicast_InitDevice("00-11-22-33-44-55", NULL), -1);
    check("QZOpenSDK_DeviceInit_Unicast_InitDevice without address",
          QZOpenSDK_DeviceInit_Unicast_InitDevice("00-11-22-33-44-55", "pw", NULL), -1);
    check("QZOpenSDK_DeviceInit_CheckPwdValidity without serial",
          QZOpenSDK_DeviceInit_CheckPwdValidity(NULL, "127.0.0.1", 37777, "pw"), -1);
    /* The one call in this family expected to succeed: an empty JSON list gives it no device to
       add. */
    check("QZOpenSDK_LoginManager_AddDevices", QZOpenSDK_LoginManager_AddDevices(token, "[]"), 0);
    family("Device search, initialisation and login: no device here, refused");

    char out[64];
    int outLen = sizeof(out);
    /* This call reports a missing source with 99, not with -1 as the calls above do. */
    check("QZOpenSDK_Utils_DecryptPic without source", QZOpenSDK_Utils_DecryptPic(NULL, 0, "k", out, &outLen), 99);
    /* The length is passed by pointer and the call before may have changed it, so it is set back
       to the full 64 bytes. */
    outLen = sizeof(out);
    /* Here 0 is the refusal, unlike the playback calls, where 0 means the request was taken. */
    check("QZOpenSDK_Utils_Jpg2Png of no picture", QZOpenSDK_Utils_Jpg2Png("xx", 2, out, &outLen), 0);
    family("Pictures: input that is no picture is refused");

    QZOpenSDK_Api_UninitOpenApi();
    char logFile[4300];
    /* Must match the name printed at the start; the check then asks only whether the file exists,
       not what it holds. */
    snprintf(logFile, sizeof(logFile), "%s_0.log", logName);
    check("log file written", access(logFile, F_OK), 0);
    family("Log: the kit wrote its log file");

    if (removeLog) {
        fflush(stdout);
        /* FTW_DEPTH visits a folder's contents before the folder, which remove() needs since it
           deletes only empty folders. FTW_PHYS keeps the walk from following symbolic links, so a
           link is removed and its target stays. Everything under the folder goes, not just the
           log. A failure is printed but leaves the verdict and exit status as they are. */
        if (nftw(logDir, removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
            fprintf(g_out, "could not remove %s\n", logDir);
        }
    }
    if (g_failures == 0) {
        fprintf(g_out, "ok: all %d checks held\n", g_checks);
    } else {
        fprintf(g_out, "FAILED: %d of %d checks did not hold\n", g_failures, g_checks);
    }
    fflush(g_out);
    return g_failures == 0 ? 0 : 1;
}
