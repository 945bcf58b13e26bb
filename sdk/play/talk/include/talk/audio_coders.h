// The talk send pipeline's encoders (G.711 A-law and u-law, raw PCM) and
// packers (the old 8-byte header and the private audio frame). Each 40 ms
// chunk of 16-bit PCM becomes one frame for the device.
#ifndef TALK_AUDIO_CODERS_H
#define TALK_AUDIO_CODERS_H

#include <cstdint>

// Encode types the talker carries.
enum {
    TALK_ENCODE_PCM = 7,
    TALK_ENCODE_G711A = 14,
    TALK_ENCODE_PCM_ALT = 16,
    TALK_ENCODE_G711U = 22,
};

class IAudioEncoder {
public:
    virtual ~IAudioEncoder() = default;
    // 1 or -1.
    virtual int init(int sampleDepth, int sampleRate, int bytesPerSecond, int channels) = 0;
    // Writes the encoded bytes at the encoder's buffer + offset; *out := the
    // buffer, *outLen := the encoded length. 0, or -1 without a buffer or
    // when the output would not fit.
    virtual int encode(const short* pcm, int len, char** out, int offset, int* outLen) = 0;
    virtual void deinit() = 0;
};

class CAudioEncoder : public IAudioEncoder {
public:
    static constexpr int kBufferBytes = 8192;
    ~CAudioEncoder() override;
    int init(int sampleDepth, int sampleRate, int bytesPerSecond, int channels) override;
    void deinit() override;

protected:
    char* m_buffer = nullptr;
};

class CRawPcmEncoder : public CAudioEncoder {
public:
    int encode(const short* pcm, int len, char** out, int offset, int* outLen) override;
};

class CG711AAudioEncoder : public CAudioEncoder {
public:
    int encode(const short* pcm, int len, char** out, int offset, int* outLen) override;
};

class CG711UAudioEncoder : public CAudioEncoder {
public:
    int encode(const short* pcm, int len, char** out, int offset, int* outLen) override;
};

// One sample's G.711 code: the code of |x| (|-32768| as 32767), bit 7
// cleared for a negative x.
uint8_t talkAlawEncode(int16_t x);
uint8_t talkUlawEncode(int16_t x);

struct AudioEncoderParam {
    int sampleRate;
    int sampleDepth;
    int encodeType;
};

class CAudioEncoderManager {
public:
    // A new, initialised encoder for the type (owned by the caller), or null.
    static IAudioEncoder* getAudioEncoder(const AudioEncoderParam* param);
};

class IAudioPacker {
public:
    virtual ~IAudioPacker() = default;
    // The payload stands in the frame after the packer's header room; writes
    // header (and trailer) and returns the frame length.
    virtual int pack(char* frame, int payloadLen, int encodeType, int sampleRate, int sampleDepth, bool assist) = 0;
};

// 0x00 0x00 0x01 0xF0, type byte, rate code, payload length (LE 16).
class OldPacker : public IAudioPacker {
public:
    static constexpr int kHeaderBytes = 8;
    int pack(char* frame, int payloadLen, int encodeType, int sampleRate, int sampleDepth, bool assist) override;
};

// The private audio frame: 28-byte header (24 + the 4-byte audio block),
// payload, "kxav" and the length.
class KXAVAudioPacker : public IAudioPacker {
public:
    static constexpr int kHeaderBytes = 28;
    static constexpr int kTrailerBytes = 8;
    int pack(char* frame, int payloadLen, int encodeType, int sampleRate, int sampleDepth, bool assist) override;

private:
    uint32_t m_sequence = 0;
    uint32_t m_timeMs = 0;
};

// The packers' sample-rate code: 8000 -> 2 ... 48000 -> 9, other rates 2.
int talkRateCode(int sampleRate);
// The old header's type byte: 7 -> 7, 14 -> 14, 22 -> 10, others 12.
int talkOldTypeByte(int encodeType);
// A rate and depth the pipeline can carry: a rate of the code table up to
// 48000 Hz at 16 bits. Anything else would give a chunk that never fits
// the capture ring, or none at all.
bool talkFormatUsable(int sampleRate, int sampleDepth);

#endif
