/*
 * The C face of the RTSP client, as the kit's RTSP players, download obtainer
 * and talker use it: create a handle with callbacks, start it on an RTSP
 * address, enable the media once the description has arrived (state 2), play,
 * pause, stop, destroy. Frames and state codes arrive through the callbacks on
 * the network reactor's threads.
 *
 * Records keep the field order and meaning of the kit's 32-bit layout; the
 * ones without pointers keep its sizes too (checked below).
 */
#ifndef STREAMAPP_STREAMCLIENT_STREAM_CLIENT_H
#define STREAMAPP_STREAMCLIENT_STREAM_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One media frame in the private frame format; data is valid during the call only. */
typedef void (*StreamClientFrameProc)(const char* data, int len, void* user);
/* A state code (STREAM_CLIENT_STATE_*, or 100 + n for the server's user code n). */
typedef void (*StreamClientStateProc)(int code, void* user);
/* An RTSP text that passed the client; valid during the call only. It runs
 * while the session holds its own lock: it must not call this interface. */
typedef void (*StreamClientMsgProc)(const char* text, void* user);

enum {
    STREAM_CLIENT_STATE_FAILED = 1,
    STREAM_CLIENT_STATE_READY = 2,
    STREAM_CLIENT_STATE_AUTH_RETRY = 3,
    STREAM_CLIENT_STATE_PLAYING = 4,
    STREAM_CLIENT_STATE_FINISHED = 5,
    STREAM_CLIENT_STATE_PAUSED = 6,
    STREAM_CLIENT_STATE_KEY_REFUSED = 7,
    STREAM_CLIENT_STATE_BUSY = 99,
    STREAM_CLIENT_STATE_USER = 100
};

/* Value of StreamClientCallbacks.flag for a talk session on the ONVIF audio back channel. */
#define STREAM_CLIENT_FLAG_BACK_CHANNEL 2

typedef struct StreamClientCallbacks {
    StreamClientFrameProc frameProc; /* may be null */
    StreamClientStateProc stateProc; /* may be null */
    int32_t flag;
} StreamClientCallbacks;

/* connectType values. */
enum {
    STREAM_CLIENT_CONNECT_TCP = 0,     /* interleaved media, packet type from the description */
    STREAM_CLIENT_CONNECT_UDP = 1,     /* RTP and RTCP on socket pairs */
    STREAM_CLIENT_CONNECT_TCP_RTP = 3, /* interleaved RTP */
    STREAM_CLIENT_CONNECT_TCP_KX = 4   /* private frames in RTP over TCP */
};

typedef struct StreamClientPlayParam {
    uint8_t mode; /* 0: the speed goes in a "Speed" header; else in a "Scale" header */
    uint8_t reserved[3];
    float start; /* seconds of normal play time; negative: no Range (resume) */
    float end;   /* 0 or less: open end */
    float speed; /* 1.0 normal */
} StreamClientPlayParam;

typedef struct StreamClientStartParam {
    char url[1024];    /* rtsp://[user:password@]host[:port]/... */
    int32_t connectType;
    int32_t socketFd;  /* > 0: a connected TCP socket to adopt */
    StreamClientPlayParam playParam; /* not read by the client */
} StreamClientStartParam;

/* Decryption parameters of an encrypted session (TCP only); exactly this size. */
typedef struct StreamClientEncryptParam {
    int32_t encryptLevel;
    int32_t kxEncryptAlg;
    int32_t keyExchangeType;
    char psk[1024];
    int32_t pskLen;
    uint8_t dataUnvarnished;
    uint8_t reserved[3];
} StreamClientEncryptParam;

typedef struct StreamClientHandleBlock* StreamClientHandle;

/* Null for null callbacks or when the client cannot be made. */
StreamClientHandle StreamClient_create(const StreamClientCallbacks* cbs, void* user);
StreamClientHandle StreamClient_createWithMsg(const StreamClientCallbacks* cbs, void* user,
                                              StreamClientMsgProc msgProc);
/* Header texts for the session that StreamClient_start creates; null is the
 * empty text (no header). -1 for texts holding CR or LF. */
int StreamClient_setUserAgent(StreamClientHandle handle, const char* text);
int StreamClient_setConnectType(StreamClientHandle handle, const char* text);
/* Keeps a copy; checked at start (1044 bytes, TCP session). */
int StreamClient_setEncryptInfo(StreamClientHandle handle, const void* data, int len);
/* 0 when connecting has begun; progress then arrives through stateProc. */
int StreamClient_start(StreamClientHandle handle, const StreamClientStartParam* param);
/* Media of the description: -1 before start, 0 until it has arrived. */
int StreamClient_getMediaCount(StreamClientHandle handle);
/* out[0]: 0 video, 1 audio, 2 application, 3 other or no such medium;
 * out[1]: 0 sendrecv (or none), 1 recvonly, 2 sendonly, 3 no such medium. */
int StreamClient_getMediaInfo(StreamClientHandle handle, int index, int out[2]);
int StreamClient_enableMedia(StreamClientHandle handle, int index);
/* The description text, valid until stop; null before it arrived. */
const char* StreamClient_getSdp(StreamClientHandle handle);
/* Sets up every medium first when none was enabled. */
int StreamClient_play(StreamClientHandle handle, const StreamClientPlayParam* param);
void StreamClient_pause(StreamClientHandle handle);
/* Back-channel sessions after state 4 only; otherwise nothing is sent. */
void StreamClient_sendTalkData(StreamClientHandle handle, const void* data, int len);
/* Ends the session; no callback starts after it returns (it may be called
 * from inside a callback). */
int StreamClient_stop(StreamClientHandle handle);
/* Frees the handle (stopping a session still running). */
void StreamClient_destroy(StreamClientHandle handle);

#ifdef __cplusplus
}  /* extern "C" */

#include <cstddef>

static_assert(offsetof(StreamClientCallbacks, frameProc) == 0, "callbacks: frame procedure first");
static_assert(offsetof(StreamClientCallbacks, stateProc) == sizeof(void*), "callbacks: state procedure second");
static_assert(offsetof(StreamClientCallbacks, flag) == 2 * sizeof(void*), "callbacks: flag after the procedures");
static_assert(sizeof(StreamClientPlayParam) == 16, "play record of 16 bytes");
static_assert(offsetof(StreamClientPlayParam, start) == 4 && offsetof(StreamClientPlayParam, end) == 8 &&
                  offsetof(StreamClientPlayParam, speed) == 12,
              "play record layout");
static_assert(sizeof(StreamClientStartParam) == 1048, "start record of 1048 bytes");
static_assert(offsetof(StreamClientStartParam, connectType) == 1024 && offsetof(StreamClientStartParam, socketFd) == 1028 &&
                  offsetof(StreamClientStartParam, playParam) == 1032,
              "start record layout");
static_assert(sizeof(StreamClientEncryptParam) == 1044, "encryption record of 1044 bytes");
static_assert(offsetof(StreamClientEncryptParam, psk) == 12 && offsetof(StreamClientEncryptParam, pskLen) == 1036 &&
                  offsetof(StreamClientEncryptParam, dataUnvarnished) == 1040,
              "encryption record layout");
#endif

#endif
