// The play library: ports that take a pushed stream, pace it by the frames'
// time stamps, decode the video and hand every shown picture to callbacks
// and to render sinks. Headless: a window handle is opaque, except that a
// registered KxRenderSink receives the pictures of the ports it is given to.
//
// Ports are ints (-1 none). Every function returns non-zero on success and 0
// on failure unless it says otherwise. Callbacks run on the port's worker
// thread; clearing a callback waits for a call of it in progress (except on
// the worker thread itself), and none runs after PLAY_Stop returns.
#ifndef KXPLAY_KXPLAY_H
#define KXPLAY_KXPLAY_H

#include <stdint.h>

#define KXPLAY_API extern "C" __attribute__((visibility("default")))

// Local date and time of a shown frame.
struct KxSystemTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;  // 0 Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

enum { KX_FRAME_KIND_VIDEO = 0, KX_FRAME_KIND_AUDIO = 1 };

// What a display callback receives for each shown frame.
struct KxDisplayInfo {
    int kind;                 // KX_FRAME_KIND_*
    int64_t timeStamp;        // ms: UTC ms of the frame when it carries its time, else ms since the first frame
    int width;
    int height;
    int bufferedBytes;        // stream bytes the port still holds
    KxSystemTime localTime;   // the frame's own date and time
};

typedef void (*KxDisplayCallback)(int port, const KxDisplayInfo* info, void* user);
// One demultiplexed unit (a whole private frame) of the input stream.
typedef void (*KxDemuxCallback)(int port, const unsigned char* data, int length, void* user);
typedef void (*KxFishEyeInfoCallback)(int port, int type, unsigned short radius, unsigned short centerX,
                                      unsigned short centerY, int width, int height, int reserved1,
                                      int reserved2, int valid, void* user);
// dc is the drawing context of the shown frame; always null when headless.
typedef void (*KxDrawCallback)(int port, void* dc, void* user);
typedef void (*KxFileEndCallback)(int port, void* user);
typedef void (*KxFileTimeCallback)(int port, int beginTime, int endTime, void* user);
typedef void (*KxFileIndexCallback)(int port, int value, void* user);
typedef void (*KxKeyCheckCallback)(int port, int result, void* user);
// The bytes a stream port holds, when they cross a mark (KXPLAY_SetBufferLevelCallback).
typedef void (*KxBufferLevelCallback)(int port, int bufferedBytes, void* user);
typedef void (*KxAudioRecordCallback)(const char* data, int length, void* user);

// A decoded picture as a render sink sees it: planar 4:2:0, 8 bits.
struct KxRenderFrame {
    int port;
    int width;
    int height;
    const uint8_t* planes[3];
    int strides[3];
    int64_t timeStamp;  // as in KxDisplayInfo
};

// A window that receives pictures. Register it before passing its address as
// a window handle; unregistering waits for a delivery in progress and must not
// be called from onFrame. onClear may be null.
struct KxRenderSink {
    void (*onFrame)(const KxRenderFrame* frame, void* user);
    void (*onClear)(float red, float green, float blue, float alpha, void* user);
    void* user;
};

KXPLAY_API int KxRenderSink_Register(KxRenderSink* sink);
KXPLAY_API int KxRenderSink_Unregister(KxRenderSink* sink);

// Ports.
KXPLAY_API int PLAY_GetFreePort(int* port);
KXPLAY_API int PLAY_ReleasePort(int port);
KXPLAY_API int PLAY_SetMemMinimized(int port);
// Stream mode; bufferBytes is the most the port holds before it refuses input.
KXPLAY_API int PLAY_OpenStream(int port, const void* head, int headLength, int bufferBytes);
KXPLAY_API int PLAY_CloseStream(int port);
KXPLAY_API int setStreamOpenMode(int port, int mode);  // 1 playback, 0 live
KXPLAY_API int setLivePlayParameters(int port, int a, void* p, int b, int c);

KXPLAY_API int setDisplayCallback(int port, KxDisplayCallback callback, void* user);
KXPLAY_API int setDemuxCallback(int port, KxDemuxCallback callback, void* user);
KXPLAY_API int setFishEyeInfoCallback(int port, KxFishEyeInfoCallback callback, void* user);
KXPLAY_API int setDrawCallback(int port, KxDrawCallback callback, void* user);

// Starts presenting; again with the same window it restores normal speed.
KXPLAY_API int PLAY_Play(int port, void* window);
KXPLAY_API int PLAY_Stop(int port);
KXPLAY_API int setLargePictureAdjustment(int port, int mode);
KXPLAY_API int PLAY_CleanScreen(int port, float red, float green, float blue, float alpha, int region);
// Adds (enable 1) or removes (enable 0) the window of a display region.
KXPLAY_API int setDisplayRegion(int port, int region, void* rect, void* window, int enable);

// 1 accepted, 0 refused (not open, bad arguments or the buffer is full).
KXPLAY_API int inputStreamData(int port, const void* data, int length);
KXPLAY_API int pausePlay(int port, int pause);
KXPLAY_API int setPlaySpeed(int port, float speed);
KXPLAY_API int resetBuffer(int port, int which);  // 1..4
KXPLAY_API int refreshPlay(int port);
// Advances one picture while paused.
KXPLAY_API int PLAY_OneByOne(int port);
KXPLAY_API int setDisplayMargins(int port, int region, int left, int top, int right, int bottom);

KXPLAY_API int PLAY_PlaySound(int port);
KXPLAY_API int PLAY_StopSound(void);

// Writes the last shown picture; format 1 is JPEG.
KXPLAY_API int captureToFile(int port, const char* path, int format);
// Raw recording: the file receives what PLAY_WriteData writes while it is open.
KXPLAY_API int startDataRecord(int port, const char* path, int type);
KXPLAY_API int PLAY_WriteData(int port, const void* data, int length);
KXPLAY_API int stopDataRecord(int port);
// File mode: the shown picture's time as a fraction of the file's length.
KXPLAY_API float getPlayPosition(int port);

// View transform (numbers only when headless).
KXPLAY_API float PLAY_GetScale(int port, int region);
KXPLAY_API int PLAY_Scale(int port, float factor, int region);
KXPLAY_API float PLAY_GetTranslateX(int port, int region);
KXPLAY_API float PLAY_GetTranslateY(int port, int region);
KXPLAY_API int PLAY_Translate(int port, float dx, float dy, int region);
KXPLAY_API int PLAY_SetIdentity(int port, int region);

// Fish-eye correction state. The parameter block carries the lens geometry
// that the fish-eye info callback reported, and a view block with its own
// buffer; the caller owns both and keeps them alive while correction is on.
struct KxFishEyeView {
    int width;   // 500
    int height;  // 500
    int reserved[4];
    void* buffer;  // 32 bytes, zeroed
    int reserved2;
};
struct KxFishEyeParameters {
    int width;
    int height;
    int centerX;
    int centerY;
    int radius;
    int reserved0;
    int infoArrived;  // 1 once the geometry came
    int mode;         // 23
    int reserved1[76];
    KxFishEyeView* view;
    int reserved2[8];
};
// operation 1 or 2: zoom out or in by value; 13: rotate by value.
struct KxFishEyeEptz {
    int operation;
    int region;
    int value;
};
KXPLAY_API int openFishEye(int port);
KXPLAY_API int setFishEyeParameters(int port, int region, const KxFishEyeParameters* parameters);
KXPLAY_API int closeFishEye(int port);
KXPLAY_API int PLAY_FisheyeEptzUpdate(int port, const KxFishEyeEptz* eptz, int region);

// Files: a KAV file (private frames one after the other) or a container
// with H.264, H.265 or JPEG video (MP4 and the like; its sound is not
// played). PLAY_OpenFile fails only for a path that cannot be read; the
// file is read through when the port first plays, which then reports its
// time once: the file-time callback with (begin, end) (UTC seconds of the
// first and last dated frames, else 0 and the length in seconds; (0, 0)
// for a file with nothing to play), then the file-index callback (1, or 0
// for such a file). The end of the file calls the file-end callback once.
KXPLAY_API int PLAY_OpenFile(int port, const char* path);
KXPLAY_API int closeFile(int port);
// Goes to fraction (0..1) of the file's length; the first picture shown is
// the one showing at that time, not the key frame before it.
KXPLAY_API int setPlayPosition(int port, float fraction);
// A pushed stream (transport stream or private frames) after a seek:
// pictures that end within ms of the first picture of the data that follows
// (by the frames' own presentation times) are decoded but not shown, so
// the first one shown is the one of the asked time. A reset before any
// picture of it was shown keeps the wish for the data after the reset.
// 0 for a file port, a closed port or a negative ms.
KXPLAY_API int KXPLAY_ShowFromOffset(int port, int ms);
// The file's length in whole seconds (rounded), 0 before it was read or for
// a file with nothing to play.
KXPLAY_API int getFileTime(int port);
KXPLAY_API int setFileEndCallback(int port, KxFileEndCallback callback, void* user);
KXPLAY_API int setFileTimeCallback(int port, KxFileTimeCallback callback, void* user);
KXPLAY_API int setFileIndexCallback(int port, KxFileIndexCallback callback, void* user);

// The key of encrypted private frames (AES-128 ECB, 16 bytes). A frame whose
// key check does not match the key, or any encrypted frame while no usable key
// is set, is not shown and the key-check callback hears result 0.
KXPLAY_API int setDecryptKey(int port, const char* key, int length);
KXPLAY_API int setKeyCheckCallback(int port, KxKeyCheckCallback callback, void* user);

// The level of a stream port's buffer as events, so that a source can stop
// and go on without asking after every picture. The callback hears the bytes
// held when input brings them to highBytes or more (on the inputting thread,
// right after the data was taken), and once they fall to the room mark or
// below after that or after a refused input (on the port's thread, as it
// plays them; a reset makes room without a call). The room mark is
// lowBytes, or half the buffer when that is less. Called without the port's
// own lock; clearing the callback (null) waits for a call in progress. 0 for
// a closed port, a file port or marks out of order. A playback port
// otherwise takes a pause in its input as the end of the stream (it shows
// the frame that only the next one would end); with level events set, the
// input pauses whenever the source waits for room, so only KXPLAY_InputEnd
// ends it.
KXPLAY_API int KXPLAY_SetBufferLevelCallback(int port, int highBytes, int lowBytes, KxBufferLevelCallback callback,
                                             void* user);
// The input is complete: once it is drained, the decoder gives out the
// pictures it still holds.
KXPLAY_API int KXPLAY_InputEnd(int port);

// Sound capture at the asked format, in blocks of blockBytes paced in real
// time (1 or 0). This build has no microphone: it captures a tone or a WAV
// file (kxplay_test.h), silence until one is chosen. closeAudioRecord waits
// for a callback in progress.
KXPLAY_API int PLAY_OpenAudioRecord(KxAudioRecordCallback callback, int bits, int sampleRate, int blockBytes,
                                    int reserved, void* user);
KXPLAY_API int closeAudioRecord(void);

#endif
