// Sound of the headless play library: capture from a tone or a WAV file
// (there is no microphone), and decoded audio handed to a sink instead of a
// speaker.
#ifndef KXPLAY_AUDIO_H
#define KXPLAY_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kxplay/kxplay.h"

namespace kxplay {

// G.711 and PCM bodies of the private audio frames into 16-bit samples;
// false for an encoding we do not decode.
bool decodeAudio(int encodeCode, const uint8_t* body, int length, std::vector<int16_t>& out);
int16_t alawDecode(uint8_t code);
int16_t ulawDecode(uint8_t code);
// The rate of a private frame's rate code; 8000 for an unknown code.
int audioRateOfCode(int code);
// Hands decoded samples to the sink, when one is set.
void deliverSound(int port, const int16_t* pcm, int samples, int sampleRate);

// A WAV file's 16-bit mono PCM (format 1) and its rate; false, with nothing
// kept, for anything else.
// The capture thread: blocks of blockBytes paced by the clock; 1, or 0 when
// the format is refused or a capture runs. The close waits for a callback
// in progress (unless called from it).
int openCapture(KxAudioRecordCallback callback, int bits, int sampleRate, int blockBytes, void* user);
int closeCapture();

bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>& samples, int& sampleRate);
// The 16-bit mono samples of a WAV file (at most 64 MiB of it are read).
bool loadWav(const char* path, std::vector<int16_t>& samples, int& rate);

}  // namespace kxplay

#endif
