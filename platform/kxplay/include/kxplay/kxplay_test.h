// Test and benchmark hooks of the play library: the calls it received, a
// port's state, and switches that a real library does not offer.
#ifndef KXPLAY_KXPLAY_TEST_H
#define KXPLAY_KXPLAY_TEST_H

#include "kxplay/kxplay.h"

struct KxPortTestState {
    int open;
    int playing;         // worker running
    int paused;
    float speed;
    int bufferBytes;     // capacity given to PLAY_OpenStream
    int bufferedBytes;
    int memMinimized;
    int openMode;
    int liveParameters[3];
    int largePictureAdjustment;
    float cleanColour[4];
    int cleanCount;
    int regionWindows;   // windows in display regions
    int soundOn;
    int recording;
    int64_t framesDemuxed;
    int64_t framesDecoded;
    int64_t framesShown;
    int width;
    int height;
};

// Forgets the recorded calls.
KXPLAY_API void KXPLAY_TestReset(void);
// Calls of a function (by name) on a port (-1: on any port).
KXPLAY_API int KXPLAY_TestCallCount(const char* name, int port);
// The recorded calls, one "name(arguments)" per line, the most recent 4096
// at most; returns the length the text needs, writing at most size - 1 bytes
// and a NUL when size > 0.
KXPLAY_API int KXPLAY_TestCalls(char* out, int size);
KXPLAY_API int KXPLAY_TestPortState(int port, KxPortTestState* state);
// Calls the port's fish-eye info callback as the decoder does when a stream
// carries the lens geometry; 0 without a port.
KXPLAY_API int KXPLAY_TestFishEyeInfo(int port, unsigned short radius, unsigned short centerX,
                                      unsigned short centerY, int width, int height, int valid);
// Ports in use.
KXPLAY_API int KXPLAY_TestPortCount(void);

// Pacing off: every frame is shown as soon as it is decoded.
KXPLAY_API int KXPLAY_SetPacing(int port, int on);
// Decoder threads (0 automatic) and whether frame threading is allowed; takes
// effect when called before the port first plays.
KXPLAY_API int KXPLAY_SetDecodeThreads(int port, int count, int frameThreads);

// Sound output: the port that sounds (PLAY_PlaySound) hands its decoded
// audio (G.711 A-law and u-law, 16-bit PCM) here instead of to a speaker.
// The callback runs on the port's thread; a null callback removes the sink.
typedef void (*KxSoundSinkCallback)(int port, const short* pcm, int samples, int sampleRate, void* user);
KXPLAY_API int KXPLAY_SetSoundSink(KxSoundSinkCallback callback, void* user);
// What capture produces: a sine tone (amplitude 0 is silence, the default),
// or the 16-bit mono PCM of a WAV file, looped (0 for any other file).
KXPLAY_API int KXPLAY_SetCaptureTone(int frequencyHz, int amplitude);
KXPLAY_API int KXPLAY_SetCaptureWav(const char* path);
// Bytes capture has made since the process started; the blocks counted are
// those made from the source set before the count was read.
KXPLAY_API long long KXPLAY_CapturedBytes(void);

#endif
