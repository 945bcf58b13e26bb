/*
 * Turns H.264 pictures and AAC or PCM sound into FLV tags. inputFrame checks a frame and passes it
 * to inputVideo or inputAudio, which build complete tags in the one work buffer and send them out
 * through emit, which also keeps the file size. Both update the counters and metadata fields that
 * writeHead serialises, first with the opening key frame and, for files, again from writeTail.
 * Sound is dropped until inputVideo has set m_videoPresent, so the head comes out ahead of it.
 */
#include "streampackage_flv/flv_packager.h"

#include <cstring>
#include <new>

#include "streampackage_base/codec_config.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// The first two tables answer getEncodeTypes, the others getSupportedEncodeTypes. The calls pass
// the lengths 1 and 3 as literals, so a new entry needs its count changed there too.
const SGEncodeTypeInfo kFlvVideoTypes[] = {{4, 0, 0, 0, {}}};
const SGEncodeTypeInfo kFlvAudioTypes[] = {{26, 0, 0, 0, {}}, {7, 11000, 0, 1, {}}, {16, 11000, 0, 1, {}}};
const SGEncodeTypeInfo kFlvVideoPublic[] = {{2, 0, 0, 0, {}}};
const SGEncodeTypeInfo kFlvAudioPublic[] = {{33, 0, 0, 0, {}}, {21, 11000, 0, 1, {}}, {30, 11000, 0, 1, {}}};

enum { TAG_AUDIO = 8, TAG_VIDEO = 9, TAG_SCRIPT = 18, PARAMETER_SET_MAX = 256 };

bool isKey(int32_t subtype) { return subtype == 0 || subtype == 18 || subtype == 20; }

bool isPcm(int32_t encode) { return encode == SG_ENC_PCM8 || encode == SG_ENC_PCM16; }

// Bits 2 and 3 of the FLV sound byte hold the rate index, so 22000, index 2, becomes 0x08.
// isSupported leaves 5500 as the one PCM rate that reaches the default.
uint8_t pcmRateBits(int32_t rate) {
    switch (rate) {
        case 11000:
            return 0x04;
        case 22000:
            return 0x08;
        case 44000:
            return 0x0C;
        default:
            return 0x00;  // 5500
    }
}

// An AMF0 string without its type marker: two length bytes, then the characters with no
// terminator. Returns the bytes used, 7 for "width".
uint32_t amfName(uint8_t* out, const char* name) {
    const uint16_t n = static_cast<uint16_t>(std::strlen(name));
    writeU16BE(out, n);
    std::memcpy(out + 2, name, n);
    return 2u + n;
}

// Marker 0, then the double's eight bytes, high byte first. The size depends on the name alone (16
// bytes for "width"), which writeHead relies on.
uint32_t amfNumber(uint8_t* out, const char* name, double value) {
    uint32_t at = amfName(out, name);
    out[at++] = 0;
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    at += writeU64BE(out + at, bits);
    return at;
}

}  // namespace

CFlvPacket::CFlvPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks), m_stream(packageType == PACKAGE_FLV_STREAM) {
    m_work = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CFlvPacket::~CFlvPacket() { release(m_work, WORK_BUFFER_SIZE); }

bool CFlvPacket::isSupported(const SGFrameInfo* frame) {
    if (frame == nullptr) {
        return false;
    }
    if (frame->frameType == SG_FRAME_VIDEO) {
        return frame->encodeType == SG_ENC_H264 || frame->encodeType == SG_ENC_H264_2;
    }
    if (frame->frameType != SG_FRAME_AUDIO) {
        return false;
    }
    if (frame->encodeType == SG_ENC_AAC) {
        return true;
    }
    // PCM needs one of the exact nominal rates, as the sound byte has just two bits for it: 44100
    // is refused here, while AAC has already passed above.
    const int32_t r = frame->samplesPerSec;
    return isPcm(frame->encodeType) && (r == 5500 || r == 11000 || r == 22000 || r == 44000) &&
           (frame->bitsPerSample == 8 || frame->bitsPerSample == 16) &&
           (frame->channels == 1 || frame->channels == 2);
}

int CFlvPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kFlvVideoTypes, 1, kFlvAudioTypes, 3);
}

int CFlvPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, kFlvVideoPublic, 1, kFlvAudioPublic, 3);
}

// Closes a tag whose data the caller has already put at out + 11. The buffer's end is not checked
// here, so callers must have made room for dataSize + 15 bytes. With 5 data bytes the trailing
// size is 16 and the result 20.
uint32_t CFlvPacket::finishTag(uint8_t* out, uint8_t type, uint32_t dataSize, uint32_t timestamp) const {
    out[0] = type;
    writeU24BE(out + 1, dataSize);
    // The extension byte holds the upper bits, so time goes on past 2^24 ms.
    writeU24BE(out + 4, timestamp & 0xFFFFFF);
    out[7] = static_cast<uint8_t>(timestamp >> 24);
    writeU24BE(out + 8, 0);
    writeU32BE(out + 11 + dataSize, 11 + dataSize);
    return 11 + dataSize + 4;
}

// Properties are written whatever their value and numbers have a fixed width, so the head is 296
// bytes each time. A varying length would make writeTail damage the tag behind the head.
uint32_t CFlvPacket::writeHead(uint8_t* out) const {
    std::memcpy(out, "FLV", 3);
    out[3] = 1;
    // Bit 2 announces sound, bit 0 video. A stream's head is not rewritten, so it announces both
    // at once; a file starts with 1 and gets 5 from the tail if sound came.
    out[4] = m_stream ? 5 : static_cast<uint8_t>((m_audioPresent ? 4 : 0) | (m_videoPresent ? 1 : 0));
    writeU32BE(out + 5, 9);
    writeU32BE(out + 9, 0);
    uint8_t* tag = out + HEADER_SIZE;
    uint8_t* d = tag + 11;
    uint32_t at = 0;
    d[at++] = 2;
    at += amfName(d + at, "onMetaData");
    // Marker 8 opens an ECMA array; the 12 must match the number of properties that follow.
    d[at++] = 8;
    at += writeU32BE(d + at, 12);
    // The last picture counts as one frame long: a last time of 1960 ms at 25 frames a second
    // gives 2.0 s. In the first head the result is 0.
    at += amfNumber(
        d + at, "duration",
        m_stamped ? (m_lastVideoTime + 1000.0 / m_frameRate) / 1000.0 : m_videoFrames / double(m_frameRate));
    at += amfNumber(d + at, "width", m_width);
    at += amfNumber(d + at, "height", m_height);
    at += amfNumber(d + at, "videodatarate", 0);
    at += amfNumber(d + at, "framerate", m_frameRate);
    at += amfNumber(d + at, "videocodecid", 7);
    at += amfNumber(d + at, "audiodatarate", 0);
    at += amfNumber(d + at, "audiosamplerate", m_audioRate);
    at += amfNumber(d + at, "audiosamplesize", m_audioBits);
    at += amfName(d + at, "stereo");
    d[at++] = 1;
    d[at++] = m_stereo ? 1 : 0;
    at += amfNumber(d + at, "audiocodecid", m_audioCodec);
    at += amfNumber(d + at, "filesize", static_cast<double>(m_fileSize));
    d[at++] = 0;
    d[at++] = 0;
    d[at++] = 9;
    return HEADER_SIZE + finishTag(tag, TAG_SCRIPT, at, 0);
}

// The tail's rewrite at position 0 does not pass through here, so the head is not counted twice.
uint32_t CFlvPacket::emit(uint32_t length) {
    const uint32_t taken = outputBytes(m_work, length);
    m_fileSize += taken;
    return taken;
}

// For the first key frame the head, sequence header and picture are built one behind the other and
// leave in a single emit; at is the start of the next tag.
int CFlvPacket::inputVideo(const SGFrameInfo& frame) {
    uint32_t at = 0;
    // Room for the head and sequence header, the tag header, 5 bytes of
    // video data header, the units with 4-byte lengths instead of start
    // codes (at most one byte more each) and the previous-tag size; checked
    // before anything changes, so a refused key frame leaves the head for
    // the next one.
    if (uint64_t(frame.length) + 100 + 11 + 5 + 4 + 2048 > WORK_BUFFER_SIZE) {
        return SG_BAD_ARGUMENT;
    }
    if (!m_videoPresent) {
        if (!isKey(frame.frameSubType)) {
            return SG_OK;  // nothing before the first key frame
        }
        // A rate of 0 would make every time stamp a division by zero.
        m_frameRate = frame.frameRate > 0 ? frame.frameRate : 25;
        m_width = frame.width;
        m_height = frame.height;
        m_videoPresent = true;
        m_firstStamp = frame.timeStamp;
        uint8_t sps[PARAMETER_SET_MAX];
        uint8_t pps[PARAMETER_SET_MAX];
        uint32_t spsLength = FindSps(frame.data, frame.length, sps, sizeof(sps));
        uint32_t ppsLength = FindPps(frame.data, frame.length, pps, sizeof(pps));
        // A parameter set that was not found becomes length 0: its count below is then 0, and
        // without an SPS the profile bytes fall back to Baseline, level 3.
        spsLength = spsLength == CODEC_CONFIG_NO_OUTPUT ? 0 : spsLength;
        ppsLength = ppsLength == CODEC_CONFIG_NO_OUTPUT ? 0 : ppsLength;
        at += writeHead(m_work);
        uint8_t* d = m_work + at + 11;
        uint32_t n = 0;
        d[n++] = 0x17;
        d[n++] = 0;  // AVC sequence header
        n += writeU24BE(d + n, 0);
        d[n++] = 1;
        d[n++] = spsLength >= 4 ? sps[1] : 0x42;
        d[n++] = spsLength >= 4 ? sps[2] : 0;
        d[n++] = spsLength >= 4 ? sps[3] : 0x1E;
        // The low two bits, 3, declare 4-byte unit lengths and must agree with what
        // AnnexBToLengthPrefixed writes.
        d[n++] = 0xFF;
        d[n++] = static_cast<uint8_t>(0xE0 | (spsLength != 0 ? 1 : 0));
        if (spsLength != 0) {
            n += writeU16BE(d + n, static_cast<uint16_t>(spsLength));
            std::memcpy(d + n, sps, spsLength);
            n += spsLength;
        }
        d[n++] = ppsLength != 0 ? 1 : 0;
        if (ppsLength != 0) {
            n += writeU16BE(d + n, static_cast<uint16_t>(ppsLength));
            std::memcpy(d + n, pps, ppsLength);
            n += ppsLength;
        }
        at += finishTag(m_work + at, TAG_VIDEO, n, 0);
    }
    uint8_t* d = m_work + at + 11;
    d[0] = isKey(frame.frameSubType) ? 0x17 : 0x27;
    d[1] = 1;
    // Pictures out of order (B frames) show this long after they decode.
    writeU24BE(d + 2, frame.presentationDelay & 0x7FFFFF);
    const uint32_t units = AnnexBToLengthPrefixed(frame.data, frame.length, d + 5, frame.length + 100);
    if (units == CODEC_CONFIG_NO_OUTPUT || units == 0) {
        return SG_BAD_ARGUMENT;
    }
    // The frames' own decoding times when the stream carries them (a rate
    // guessed wrong, a frame lost or a varying rate keep their places),
    // else the frame count at the first key frame's rate.
    if (m_videoFrames == 1) {
        // Settled once, at the second picture: stamps of 5000 and 5040 select the stamps and give
        // this tag 40 ms, while equal stamps keep the frame count in use from then on.
        m_stamped = frame.timeStamp != m_firstStamp;
    }
    // Multiplying the whole count before dividing keeps rounding from adding up: at 30 frames a
    // second the times run 0, 33, 66, 100. The 64-bit product avoids overflow in long recordings.
    const uint32_t timestamp =
        m_stamped ? frame.timeStamp - m_firstStamp
                  : static_cast<uint32_t>(uint64_t(m_videoFrames) * 1000 / uint32_t(m_frameRate));
    m_lastVideoTime = timestamp;
    at += finishTag(m_work + at, TAG_VIDEO, 5 + units, timestamp);
    emit(at);
    ++m_videoFrames;
    return SG_OK;
}

int CFlvPacket::inputAudio(const SGFrameInfo& frame) {
    if (!m_videoPresent) {
        return SG_OK;  // sound only after the first picture
    }
    const bool aac = frame.encodeType == SG_ENC_AAC;
    if (uint64_t(frame.length) + 2 * (11 + 2 + 4 + 4) > WORK_BUFFER_SIZE) {
        return SG_BAD_ARGUMENT;
    }
    const int32_t rate = frame.samplesPerSec;
    if (rate <= 0) {
        return SG_BAD_ARGUMENT;
    }
    m_audioRate = rate;
    m_audioBits = frame.bitsPerSample;
    m_stereo = frame.channels == 2;
    m_audioCodec = aac ? 10 : 3;
    m_audioPresent = true;
    uint32_t at = 0;
    uint8_t sound;
    if (aac) {
        // 0xAF is format 10 with the 44 kHz, 16-bit and stereo bits set, whatever the sound really
        // has; players take the true values from the configuration tag.
        sound = frame.bitsPerSample == 8 ? 0xAD : 0xAF;
    } else {
        sound = static_cast<uint8_t>(0x30 | pcmRateBits(rate) | (frame.bitsPerSample == 16 ? 0x02 : 0) |
                                     (frame.channels == 2 ? 0x01 : 0));
    }
    if (aac) {
        const uint8_t* payload = frame.data;
        uint32_t length = frame.length;
        // ADTS is recognised by its twelve set sync bits. FLV carries raw AAC, so that header is
        // cut off below; other input is copied unchanged.
        const bool adts = length >= 7 && payload[0] == 0xFF && (payload[1] & 0xF0) == 0xF0;
        if (!m_aacHeaderSent) {
            const uint16_t config = AdtsToAudioSpecificConfig(&frame);
            uint8_t* d = m_work + 11;
            d[0] = sound;
            d[1] = 0;
            writeU16BE(d + 2, config);
            at += finishTag(m_work, TAG_AUDIO, 4, 0);
            m_aacHeaderSent = true;
        }
        if (adts) {
            // The lowest bit set means no checksum; when clear, two more bytes follow the first 7.
            const uint32_t header = (payload[1] & 1) ? 7 : 9;
            if (length <= header) {
                return SG_BAD_ARGUMENT;
            }
            payload += header;
            length -= header;
        }
        // Every frame goes in, the first one too; its time follows from the
        // frames before it (1024 samples each).
        const uint32_t timestamp = static_cast<uint32_t>(m_audioFrames * 1024 * 1000 / uint32_t(rate));
        uint8_t* d = m_work + at + 11;
        d[0] = sound;
        d[1] = 1;
        std::memcpy(d + 2, payload, length);
        at += finishTag(m_work + at, TAG_AUDIO, 2 + length, timestamp);
        ++m_audioFrames;
    } else {
        const uint32_t bytesPerSample = uint32_t(frame.bitsPerSample / 8) * uint32_t(frame.channels);
        const uint32_t timestamp = static_cast<uint32_t>(m_pcmSamples * 1000 / uint32_t(rate));
        uint8_t* d = m_work + 11;
        d[0] = sound;
        std::memcpy(d + 1, frame.data, frame.length);
        at += finishTag(m_work, TAG_AUDIO, 1 + frame.length, timestamp);
        // Added after the time is taken, so a block is stamped with its start. isSupported keeps
        // bytesPerSample between 1 and 4, so the division can't be by zero.
        m_pcmSamples += frame.length / bytesPerSample;
    }
    emit(at);
    return SG_OK;
}

// Missing data and other frame types give SG_BAD_ARGUMENT before the codec is looked at; an
// otherwise valid frame in a format FLV can't take here gives SG_REFUSED.
int CFlvPacket::inputFrame(const SGFrameInfo* frame, void*) {
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 ||
        (frame->frameType != SG_FRAME_VIDEO && frame->frameType != SG_FRAME_AUDIO)) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    if (m_work == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    return frame->frameType == SG_FRAME_VIDEO ? inputVideo(*frame) : inputAudio(*frame);
}

int CFlvPacket::writeTail(void*, void*) {
    if (m_stream || m_work == nullptr || !m_videoPresent) {
        return SG_OK;
    }
    uint8_t* d = m_work + 11;
    d[0] = 0x17;
    d[1] = 2;  // end of sequence
    writeU24BE(d + 2, 0);
    const uint32_t timestamp =
        m_stamped ? m_lastVideoTime + 1000 / uint32_t(m_frameRate)
                  : static_cast<uint32_t>(uint64_t(m_videoFrames) * 1000 / uint32_t(m_frameRate));
    // The end tag goes out first so that m_fileSize includes it when writeHead stores the size.
    emit(finishTag(m_work, TAG_VIDEO, 5, timestamp));
    const uint32_t head = writeHead(m_work);
    outputBytesAt(m_work, head, 0);
    return SG_OK;
}

namespace {

CPackage* makeFlv(int packageType, const SGPackageCallbacks* callbacks) {
    return new (std::nothrow) CFlvPacket(packageType, callbacks);
}

}  // namespace

void registerFlvPackager() { setPackageCreator(PACKAGER_FLV, makeFlv); }

}  // namespace StreamPackage
}  // namespace Korvex
