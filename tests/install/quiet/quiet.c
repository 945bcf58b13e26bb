/* A kit user's program that plays against nothing: the Open API address is a
 * port of 127.0.0.1 where nobody listens, so the play request fails through
 * the player-result callback. The kit must not write to this program's
 * standard output or standard error on the way; check.sh looks at both and
 * at the kit's log file.
 *   quiet LEVEL LOGNAME PORT
 * Prints nothing itself unless something is wrong (then exits with 1). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <qzopensdk/qzopensdk.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_results = 0;

static void onPlayerResult(int index, const char* code, int source)
{
    (void)index;
    (void)code;
    (void)source;
    pthread_mutex_lock(&g_lock);
    ++g_results;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* Complaints go to a file of their own, so the streams under test stay as
 * the kit left them. */
static int fail(const char* what, int got)
{
    FILE* f = fopen("quiet_failure.txt", "a");
    if (f != NULL) {
        fprintf(f, "quiet: %s (%d)\n", what, got);
        fclose(f);
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        return fail("usage: quiet LEVEL LOGNAME PORT", argc);
    }
    QZOpenSdk_Utils_SetLogInfo(atoi(argv[1]), argv[2], 0, OpenSdk_LogFileAlternating);
    QZOpenSDK_Api_InitOpenApi("127.0.0.1", atoi(argv[3]), NULL);
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(onPlayerResult);

    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    if (handle == NULL) {
        return fail("no handle", 0);
    }
    int r = QZOpenSDK_VideoPlay_InitVideoPlay(handle, 0, NULL);
    if (r != 0) {
        return fail("InitVideoPlay", r);
    }
    /* Nothing plays yet: the controls say so. */
    if ((r = QZOpenSDK_VideoPlay_Pause(handle)) != -1) {
        return fail("Pause with nothing playing", r);
    }
    if ((r = QZOpenSDK_VideoPlay_Seek(handle, 5)) != -1) {
        return fail("Seek with nothing playing", r);
    }
    if ((r = QZOpenSDK_VideoPlay_PlayRtspReal(handle, "token-of-nobody", "SERIAL0001", "key", 0, 0)) != 0) {
        return fail("PlayRtspReal", r);
    }
    /* The refusal arrives through the callback; a bound on the wait keeps a
     * broken kit from hanging the test. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&g_lock);
    while (g_results == 0) {
        if (pthread_cond_timedwait(&g_changed, &g_lock, &until) != 0) {
            break;
        }
    }
    const int results = g_results;
    pthread_mutex_unlock(&g_lock);
    if (results == 0) {
        return fail("no player result within 60 s", 0);
    }
    QZOpenSDK_VideoPlay_StopRtspReal(handle);
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    QZOpenSDK_Api_UninitOpenApi();
    return 0;
}
