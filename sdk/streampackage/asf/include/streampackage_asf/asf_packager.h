// The ASF packager (package types 1 for files and 5 for streams): a video
// stream (number 1) and a sound stream (number 2). A fixed 768-byte header,
// built at the first video key frame, is followed by data packets of 2,076
// bytes with one payload of at most 2,048 bytes each; a file's tail adds a
// Simple Index Object (one entry a second) and rewrites the header with the
// final counts, the Padding Object absorbing any change of size.
#ifndef STREAMPACKAGE_ASF_ASF_PACKAGER_H
#define STREAMPACKAGE_ASF_ASF_PACKAGER_H

#include <cstdint>
#include <vector>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CAsfPacket : public CPackage {
public:
    enum : uint32_t {
        HEADER_SIZE = 768,
        DATA_HEADER_SIZE = 50,
        PACKET_SIZE = 2076,
        PAYLOAD_MAX = 2048,
        CODEC_DATA_MAX = 64,
        WORK_BUFFER_SIZE = 2097152
    };

    CAsfPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CAsfPacket() override;

    int open() override { return SG_OK; }
    // Forgets the index entries. 0.
    int close() override;
    int writeHeader(const SGStreamInfo*, Memory::CPacket*) override { return SG_OK; }
    // 3 for a missing record or payload, another frame type, or a frame
    // whose packets would not fit the work buffer; 5 when refused; else 0,
    // frames that cannot be placed yet included.
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // A file: the Simple Index Object, then the header again at 0. 0.
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

private:
    struct IndexEntry {
        uint32_t packet;
        uint16_t count;
    };

    int inputVideo(const SGFrameInfo& frame);
    int inputAudio(const SGFrameInfo& frame);
    // The header region and the Data Object header (818 bytes) at out.
    uint32_t buildHeader(uint8_t* out) const;
    // Data packets of one media object at out; their bytes.
    uint32_t buildPackets(uint8_t* out, const uint8_t* data, uint32_t length, uint8_t streamByte,
                          uint8_t objectNumber, uint32_t time);

    uint8_t* m_work = nullptr;
    bool m_stream;
    bool m_headerBuilt = false;
    bool m_audioDeclared = false;
    bool m_tailWritten = false;
    uint64_t m_position = 0;
    uint64_t m_creation = 0;  // 100 ns since 1601
    // Video.
    int32_t m_videoEncode = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 25;
    uint32_t m_frameDuration = 40;  // ms
    uint8_t m_codecData[CODEC_DATA_MAX] = {};
    uint32_t m_codecLength = 0;
    // Sound.
    int32_t m_audioEncode = 16;
    int32_t m_sampleRate = 16000;
    int32_t m_bits = 16;
    int32_t m_channels = 1;
    uint16_t m_formatTag = 1;
    // Clocks and counts.
    uint64_t m_videoTime = 0;  // ms
    uint64_t m_audioTime = 0;  // ms
    uint8_t m_videoObject = 0;
    uint8_t m_audioObject = 1;
    uint64_t m_packets = 0;
    uint32_t m_keyPacket = 0;
    uint16_t m_keyCount = 0;
    std::vector<IndexEntry> m_index;
};

// Registers the ASF creator; after it stream_package_create makes package
// types 1 and 5. Any thread, any number of times.
void registerAsfPackager();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
