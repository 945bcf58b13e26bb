// What the simulated device's encoders make and its audio decoder plays:
// formats, and counters the tests read.
#ifndef DEVICESIM_SIM_MEDIA_H
#define DEVICESIM_SIM_MEDIA_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace qzsim {

enum class SimVideoCodec { kH264, kH265 };
enum class SimAudioCodec { kG711A, kG711U, kAac };

// Pre-encoded frames an encoder hands out in a loop, at its format's pace,
// instead of encoding (no codec runs): H.264/H.265 access units (Annex B)
// with their key flag, or ADTS-framed AAC frames. The loop should start
// with a key frame and hold no B-frames. The format still describes them.
struct SimReplayFrame {
    std::vector<uint8_t> data;
    bool key = false;
};
typedef std::shared_ptr<const std::vector<SimReplayFrame>> SimReplay;

// A video encoder: a moving test picture, no B-frames (a device's live
// encoder sends frames in decoding order and each frame is shown as it
// comes).
struct SimVideoFormat {
    SimVideoCodec codec = SimVideoCodec::kH264;
    int width = 640;
    int height = 360;
    int fps = 25;
    int gop = 50;            // frames from one key frame to the next
    int bitRate = 512000;    // bits per second
    int pieceSize = 16384;   // largest piece a frame is cut into; 0: whole frames
};

// An audio encoder: a sine tone. G.711 frames hold frameSamples samples;
// AAC frames 1024 (ADTS framed).
struct SimAudioFormat {
    SimAudioCodec codec = SimAudioCodec::kG711A;
    int sampleRate = 8000;
    int channels = 1;
    int frameSamples = 320;
    int toneHz = 1000;
    int toneLevel = 16000;   // peak amplitude of 16-bit samples
    int bitRate = 64000;     // AAC only
    int trackCount = 1;      // the frames' audio track block
    int trackIndex = 0;
};

struct SimEncoderStats {
    uint64_t periods = 0;    // frame periods encoded (a codec may hold a frame back)
    uint64_t frames = 0;     // whole frames handed out
    uint64_t keyFrames = 0;
    uint64_t pieces = 0;
    uint64_t failures = 0;   // frames the codec could not make
    int consumers = 0;       // started procedures
    bool exists = false;     // the encoder was ever looked up
};

// The audio decoder's output: the WAV file it writes and what it played.
struct SimAudioOutputStats {
    bool created = false;    // a decoder device exists
    bool started = false;
    uint64_t framesPlayed = 0;
    uint64_t framesRefused = 0;  // not a whole audio frame, unknown codec, other format
    uint64_t samplesWritten = 0; // per channel
    int sampleRate = 0;
    int channels = 0;
    int interrupts = 0;      // decoders told their output was taken away
};

}  // namespace qzsim

#endif
