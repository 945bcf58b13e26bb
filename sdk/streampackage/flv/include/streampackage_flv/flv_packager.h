// The FLV packager (package types 4 for files and 8 for streams): one H.264
// video track and, once video has started, linear PCM or AAC sound. The
// first video key frame brings the FLV header, the onMetaData tag and the
// AVC sequence header; a file's tail appends the end-of-sequence tag and
// writes the header and metadata again at position 0 with the final values.
#ifndef STREAMPACKAGE_FLV_FLV_PACKAGER_H
#define STREAMPACKAGE_FLV_FLV_PACKAGER_H

#include <cstdint>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CFlvPacket : public CPackage {
public:
    enum { WORK_BUFFER_SIZE = 2097152, HEADER_SIZE = 13 };

    CFlvPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CFlvPacket() override;

    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    int writeHeader(const SGStreamInfo*, Memory::CPacket*) override { return SG_OK; }
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

private:
    int inputVideo(const SGFrameInfo& frame);
    int inputAudio(const SGFrameInfo& frame);
    // FLV header and onMetaData tag with the current values at out (always
    // the same length); its length.
    uint32_t writeHead(uint8_t* out) const;
    // A tag of type with its data at out + 11; returns the tag's bytes (with
    // the previous-tag size), 0 without room.
    uint32_t finishTag(uint8_t* out, uint8_t type, uint32_t dataSize, uint32_t timestamp) const;
    uint32_t emit(uint32_t length);

    uint8_t* m_work = nullptr;
    bool m_stream;
    bool m_videoPresent = false;
    bool m_audioPresent = false;
    bool m_aacHeaderSent = false;
    int32_t m_frameRate = 25;
    uint32_t m_videoFrames = 0;
    bool m_stamped = false;     // tag times from the frames' time stamps
    uint32_t m_firstStamp = 0;  // ms, of the first key frame
    uint32_t m_lastVideoTime = 0;
    uint64_t m_audioFrames = 0;  // AAC frames written
    uint64_t m_pcmSamples = 0;   // PCM samples written
    // Metadata values.
    double m_width = 0;
    double m_height = 0;
    double m_audioRate = 0;
    double m_audioBits = 0;
    double m_audioCodec = 0;
    bool m_stereo = false;
    uint64_t m_fileSize = 0;
};

// Registers the FLV creator; after it stream_package_create makes package
// types 4 and 8. Any thread, any number of times.
void registerFlvPackager();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
