/*
 * Writes A-law or 16-bit PCM audio as a WAV stream of 8000 Hz mono samples. writeHeader has to
 * come first, since inputFrame and writeTail refuse to work without it. It reserves the space at
 * offset 0, inputFrame appends samples at m_total, and writeTail writes the header again with the
 * final sizes.
 */
#include "streampackage_kwr/wav_packager.h"

#include <cstring>
#include <new>

#include "streampackage_audio/g711codec.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

namespace {

const SGEncodeTypeInfo kWavAudioTypes[] = {{14, 0, 0, 0, {}}, {16, 0, 0, 0, {}}};
const SGEncodeTypeInfo kWavAudioPublic[] = {{28, 0, 0, 0, {}}, {30, 0, 0, 0, {}}};

}  // namespace

CWavPacket::CWavPacket(int packageType, const SGPackageCallbacks* callbacks)
    : CPackage(packageType, callbacks) {}

// total counts the header too. For 1044 bytes the RIFF size is 1036, leaving out the first 8
// bytes, and the data size is 1000.
void CWavPacket::buildHeader(uint32_t total, uint8_t out[HEADER_SIZE]) {
    std::memcpy(out, "RIFF", 4);
    writeU32LE(out + 4, total - 8);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    writeU32LE(out + 16, 16);
    writeU16LE(out + 20, 1);      // PCM
    writeU16LE(out + 22, 1);      // mono
    writeU32LE(out + 24, 8000);   // samples per second
    writeU32LE(out + 28, 16000);  // bytes per second
    writeU16LE(out + 32, 2);      // block align
    writeU16LE(out + 34, 16);     // bits per sample
    std::memcpy(out + 36, "data", 4);
    writeU32LE(out + 40, total - HEADER_SIZE);
}

bool CWavPacket::isSupported(const SGFrameInfo* frame) {
    return frame != nullptr && frame->frameType == SG_FRAME_AUDIO &&
           (frame->encodeType == SG_ENC_G711A || frame->encodeType == SG_ENC_PCM16);
}

int CWavPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, nullptr, 0, kWavAudioTypes, 2);
}

int CWavPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) {
    return pickEncodeTypes(kind, list, count, nullptr, 0, kWavAudioPublic, 2);
}

int CWavPacket::writeHeader(const SGStreamInfo*, Memory::CPacket*) {
    uint8_t header[HEADER_SIZE];
    // The sizes written here are provisional until writeTail replaces them.
    buildHeader(m_total, header);
    outputBytesAt(header, HEADER_SIZE, 0);
    m_total += HEADER_SIZE;
    m_headerDone = true;
    return SG_OK;
}

int CWavPacket::inputFrame(const SGFrameInfo* frame, void*) {
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 || !m_headerDone) {
        return SG_BAD_ARGUMENT;
    }
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    // PCM frames are passed through unchanged, so they must already match the rate, channel count
    // and byte order the header states.
    const uint8_t* samples = frame->data;
    uint32_t length = frame->length;
    if (frame->encodeType == SG_ENC_G711A) {
        // The header says 16-bit PCM: A-law codes are written as the
        // samples they stand for.
        try {
            // Each A-law code becomes one 2-byte sample: 160 codes need 320 bytes.
            m_samples.resize(size_t(frame->length) * 2);
        } catch (const std::bad_alloc&) {
            return SG_NO_MEMORY;
        }
        int bytes = 0;
        StreamConvertor::G711Codec::alawDecode(frame->data, m_samples.data(), static_cast<int>(frame->length),
                                               &bytes);
        samples = m_samples.data();
        length = static_cast<uint32_t>(bytes);
    }
    // Every frame is appended, the first one after the header included.
    m_total += outputBytesAt(samples, length, m_total);
    return SG_OK;
}

// Overwrites the header in place at offset 0, so the output must allow writing at an earlier
// position. m_total does not change, as no bytes are added.
int CWavPacket::writeTail(void*, void*) {
    if (!m_headerDone) {
        return SG_BAD_ARGUMENT;
    }
    uint8_t header[HEADER_SIZE];
    buildHeader(m_total, header);
    outputBytesAt(header, HEADER_SIZE, 0);
    return SG_OK;
}

}  // namespace StreamPackage
}  // namespace Korvex
