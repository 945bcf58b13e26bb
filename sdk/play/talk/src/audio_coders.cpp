/*
 * Turns a chunk of 16-bit PCM into a device frame in two steps that share one buffer. An encoder
 * writes its output at an offset into its own 8192-byte buffer and hands back the buffer's start;
 * a packer then fills the header room in front and, for the private frame, the trailer behind, so
 * the payload stays where it is. The offset given to encode must therefore equal the header size
 * of the packer that follows. init has to come before encode, and the returned pointer is good
 * until deinit or the encoder's destruction.
 */
#include "talk/audio_coders.h"

#include <cstring>
#include <ctime>
#include <new>

#include "sdklog/sdk_log.h"

namespace {

#define CODER_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "AudioTalk", __VA_ARGS__)

// Codes of positive magnitudes as ITU-T G.711 gives them; a negative sample
// takes the same code with bit 7 cleared.
struct G711Tables {
    uint8_t alaw[2048];  // by |x| / 16
    uint8_t ulaw[4096];  // by (|x| - 4) / 8
    G711Tables()
    {
        for (int i = 0; i < 2048; ++i) {
            // 12-bit magnitude: the segment by its leading bit, 4 bits below.
            const int m = i;
            int seg = 0;
            while (seg < 7 && m >= (16 << seg)) ++seg;
            // Segments 0 and 1 have the same step, so both keep the low 4 bits; each later segment
            // drops one more bit. For x = 1000, m is 62, the segment 2 and the mantissa (62 >> 1)
            // & 15 = 15, so the entry is 0x2F ^ 0xD5 = 0xFA.
            const int mantissa = seg < 2 ? m & 0x0F : (m >> (seg - 1)) & 0x0F;
            alaw[i] = static_cast<uint8_t>(((seg << 4) | mantissa) ^ 0xD5);
        }
        for (int i = 0; i < 4096; ++i) {
            // 14-bit magnitude plus the bias; the segment ends are 0x3F,
            // 0x7F ... 0x1FFF, and the clipped top lies past the last.
            int v = (4 + 8 * i) >> 2;
            // The last index, 4095, gives 8191 and is cut to 8159; with the bias that makes 8192,
            // one past segment 7, and the loop below ends at 8.
            if (v > 8159) v = 8159;
            v += 33;
            int seg = 0;
            while (seg < 8 && v > ((0x40 << seg) - 1)) ++seg;
            // The bit above the mantissa is implied by the segment, hence the mask. For x = 1000
            // the index is 124, v is 249 + 33 = 282, the segment 3 and the mantissa 17 & 15 = 1,
            // so 0x31 is stored inverted as 0xCE.
            const int code = seg >= 8 ? 0x7F : (seg << 4) | ((v >> (seg + 1)) & 0x0F);
            ulaw[i] = static_cast<uint8_t>(code ^ 0xFF);
        }
    }
};

const G711Tables& g711()
{
    // Built on the first call. C++ initialises a local static once even with several threads, and
    // the tables are only read afterwards.
    static const G711Tables tables;
    return tables;
}

int magnitude(int16_t x)
{
    // Without the special case 32768 >> 4 would index alaw at 2048, one past its end.
    return x == -32768 ? 32767 : (x < 0 ? -x : x);
}

}  // namespace

uint8_t talkAlawEncode(int16_t x)
{
    const uint8_t code = g711().alaw[magnitude(x) >> 4];
    return x < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

uint8_t talkUlawEncode(int16_t x)
{
    const int m = magnitude(x);
    // Magnitudes 0 to 3 would make the index negative, so they take the code of zero directly: 3
    // gives 0xFF and -3 gives 0x7F.
    const uint8_t code = m < 4 ? 0xFF : g711().ulaw[(m - 4) >> 3];
    return x < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

CAudioEncoder::~CAudioEncoder()
{
    delete[] m_buffer;
}

int CAudioEncoder::init(int, int, int, int)
{
    // A repeated init keeps the buffer it has, so nothing leaks and earlier output pointers stay
    // good.
    if (m_buffer == nullptr) {
        m_buffer = new (std::nothrow) char[kBufferBytes];
    }
    return m_buffer != nullptr ? 1 : -1;
}

void CAudioEncoder::deinit()
{
    delete[] m_buffer;
    m_buffer = nullptr;
}

int CRawPcmEncoder::encode(const short* pcm, int len, char** out, int offset, int* outLen)
{
    // The limit is a subtraction so that a large offset cannot overflow a sum; an offset past the
    // buffer makes it negative and fails even for len 0.
    if (m_buffer == nullptr || pcm == nullptr || out == nullptr || outLen == nullptr || len < 0 || offset < 0 ||
        len > kBufferBytes - offset) {
        return -1;
    }
    std::memcpy(m_buffer + offset, pcm, static_cast<size_t>(len));
    *out = m_buffer;
    *outLen = len;
    return 0;
}

namespace {

template <uint8_t (*Code)(int16_t)>
int encodeG711(char* buffer, const short* pcm, int len, char** out, int offset, int* outLen)
{
    // len counts bytes and two of them give one code: 1280 bytes of PCM become 640, and an odd
    // last byte is dropped. The bound below is thus on the output, not on len.
    const int samples = len / 2;
    if (buffer == nullptr || pcm == nullptr || out == nullptr || outLen == nullptr || len < 0 || offset < 0 ||
        samples > CAudioEncoder::kBufferBytes - offset) {
        return -1;
    }
    uint8_t* dst = reinterpret_cast<uint8_t*>(buffer + offset);
    for (int i = 0; i < samples; ++i) {
        dst[i] = Code(pcm[i]);
    }
    *out = buffer;
    *outLen = samples;
    return 0;
}

}  // namespace

int CG711AAudioEncoder::encode(const short* pcm, int len, char** out, int offset, int* outLen)
{
    return encodeG711<talkAlawEncode>(m_buffer, pcm, len, out, offset, outLen);
}

int CG711UAudioEncoder::encode(const short* pcm, int len, char** out, int offset, int* outLen)
{
    return encodeG711<talkUlawEncode>(m_buffer, pcm, len, out, offset, outLen);
}

IAudioEncoder* CAudioEncoderManager::getAudioEncoder(const AudioEncoderParam* param)
{
    if (param == nullptr) {
        return nullptr;
    }
    IAudioEncoder* encoder = nullptr;
    switch (param->encodeType) {
    case TALK_ENCODE_PCM:
        CODER_LOG(SDK_LOG_DEBUG, "getAudioEncoder ->CRawPcmEncoder\r\n");
        encoder = new (std::nothrow) CRawPcmEncoder;
        break;
    case TALK_ENCODE_PCM_ALT:
        encoder = new (std::nothrow) CRawPcmEncoder;
        break;
    case TALK_ENCODE_G711A:
        encoder = new (std::nothrow) CG711AAudioEncoder;
        break;
    case TALK_ENCODE_G711U:
        encoder = new (std::nothrow) CG711UAudioEncoder;
        break;
    default:
        CODER_LOG(SDK_LOG_ERROR, "decode type not support yet!\r\n");
        return nullptr;
    }
    if (encoder == nullptr) {
        return nullptr;
    }
    // An encoder without its buffer is deleted here, so the caller gets one that is ready for
    // encode or null.
    if (encoder->init(param->sampleDepth, param->sampleRate, param->sampleRate * param->sampleDepth, 1) < 0) {
        CODER_LOG(SDK_LOG_ERROR, "getAudioEncoder ->iRet < 0 \r\n");
        delete encoder;
        return nullptr;
    }
    CODER_LOG(SDK_LOG_DEBUG, "getAudioEncoder ->OK\r\n");
    return encoder;
}

int talkRateCode(int sampleRate)
{
    switch (sampleRate) {
    case 8000: return 2;
    case 11025: return 3;
    case 16000: return 4;
    case 20000: return 5;
    case 22050: return 6;
    case 32000: return 7;
    case 44100: return 8;
    case 48000: return 9;
    default: return 2;
    }
}

int talkOldTypeByte(int encodeType)
{
    switch (encodeType) {
    case TALK_ENCODE_PCM: return 7;
    case TALK_ENCODE_G711A: return 14;
    case TALK_ENCODE_G711U: return 10;
    default: return 12;
    }
}

bool talkFormatUsable(int sampleRate, int sampleDepth)
{
    // 8000 is tested by itself because its code, 2, is also the answer for unknown rates. 12000,
    // zero and negative rates all give 2 and are refused.
    return sampleDepth == 16 && sampleRate <= 48000 && (sampleRate == 8000 || talkRateCode(sampleRate) != 2);
}

int OldPacker::pack(char* frame, int payloadLen, int encodeType, int sampleRate, int, bool)
{
    // The header has 16 bits for the length, so a longer payload is refused rather than cut.
    if (frame == nullptr || payloadLen < 0 || payloadLen > 0xFFFF) {
        return -1;
    }
    uint8_t* h = reinterpret_cast<uint8_t*>(frame);
    h[0] = 0x00;
    h[1] = 0x00;
    h[2] = 0x01;
    h[3] = 0xF0;
    h[4] = static_cast<uint8_t>(talkOldTypeByte(encodeType));
    h[5] = static_cast<uint8_t>(talkRateCode(sampleRate));
    // Low byte first: a payload of 320 gives 0x40, 0x01 and a frame of 328 bytes.
    h[6] = static_cast<uint8_t>(payloadLen & 0xFF);
    h[7] = static_cast<uint8_t>((payloadLen >> 8) & 0xFF);
    return payloadLen + kHeaderBytes;
}

namespace {

void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Local time in 32 bits, from the lowest: second 6, minute 6, hour 5, day 5, month 4 (counted from
// 1), year since 2000 6.
uint32_t packedLocalNow()
{
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    const uint32_t year = static_cast<uint32_t>(t.tm_year + 1900 - 2000) & 0x3F;
    return (static_cast<uint32_t>(t.tm_sec) & 0x3F) | ((static_cast<uint32_t>(t.tm_min) & 0x3F) << 6) |
           ((static_cast<uint32_t>(t.tm_hour) & 0x1F) << 12) | ((static_cast<uint32_t>(t.tm_mday) & 0x1F) << 17) |
           ((static_cast<uint32_t>(t.tm_mon + 1) & 0x0F) << 22) | (year << 26);
}

}  // namespace

int KXAVAudioPacker::pack(char* frame, int payloadLen, int encodeType, int sampleRate, int sampleDepth, bool assist)
{
    if (frame == nullptr || payloadLen < 0) {
        return -1;
    }
    // A zero rate or depth (a peer's format taken unchecked) would divide by
    // zero: the counter then stands still.
    const int64_t bytesPerSecond = static_cast<int64_t>(sampleRate) * sampleDepth / 8;
    if (bytesPerSecond > 0) {
        // Advanced before the header is written, so a frame carries the time at the end of its
        // payload: a first payload of 640 bytes at 8000 Hz and 16 bits gives 640 * 1000 / 16000 =
        // 40. The product is 64-bit to keep it from overflowing.
        m_timeMs += static_cast<uint32_t>(static_cast<int64_t>(payloadLen) * 1000 / bytesPerSecond);
    }
    // The whole frame, written both in the header and after the trailer's tag: a payload of 320
    // gives 356.
    const uint32_t total = static_cast<uint32_t>(payloadLen) + kHeaderBytes + kTrailerBytes;
    uint8_t* h = reinterpret_cast<uint8_t*>(frame);
    std::memcpy(h, "KXAV", 4);
    h[4] = assist ? 0xF1 : 0xF0;
    h[5] = assist ? 3 : 0;
    h[6] = 0;
    h[7] = 0;
    // Numbers start at 0 and refused input has returned before using one. Sequence and time live
    // in the packer, so one stream needs the same packer throughout.
    putLe32(h + 8, m_sequence++);
    putLe32(h + 12, total);
    putLe32(h + 16, packedLocalNow());
    // Just the low 16 bits are sent, so the time wraps after 65535 ms.
    h[20] = static_cast<uint8_t>(m_timeMs & 0xFF);
    h[21] = static_cast<uint8_t>((m_timeMs >> 8) & 0xFF);
    h[22] = 4;
    uint8_t sum = 0;
    // Sums bytes 0 to 22 modulo 256, so those must be final by now; the audio block from byte 24
    // on is not covered.
    for (int i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + h[i]);
    h[23] = sum;
    h[24] = 0x83;
    h[25] = 0x01;
    h[26] = static_cast<uint8_t>(encodeType);
    h[27] = static_cast<uint8_t>(talkRateCode(sampleRate));
    // The caller must have 8 writable bytes after the payload.
    uint8_t* t = h + kHeaderBytes + payloadLen;
    std::memcpy(t, "kxav", 4);
    putLe32(t + 4, total);
    return static_cast<int>(total);
}
