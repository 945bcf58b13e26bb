// The AVI packager (package type 2): one video stream and, once video has
// started, one audio stream, in RIFF AVI with the OpenDML extensions. A
// fixed 4,104-byte header list is reserved at the start and rewritten at the
// tail with the final counts; chunks go into the movi list with a legacy
// idx1 index. Past 1 GiB the RIFF is closed with standard indexes and the
// file goes on in AVIX RIFFs, listed by super indexes in the header.
#ifndef STREAMPACKAGE_AVI_AVI_PACKAGER_H
#define STREAMPACKAGE_AVI_AVI_PACKAGER_H

#include <cstdint>
#include <vector>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CAviPacket : public CPackage {
public:
    enum : uint32_t {
        HEADER_LIST_POSITION = 12,
        HEADER_LIST_SIZE = 4104,
        MOVI_POSITION = 4116,
        SUPER_INDEX_ENTRIES = 62,
        RIFF_LIMIT = 0x40000000
    };

    CAviPacket(int packageType, const SGPackageCallbacks* callbacks);

    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    // Declares the streams info describes (when it does) and writes the
    // RIFF header, the header list and the movi list header. 0.
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    // 3 for a missing record or payload; 5 when the frame is refused, or
    // once the super indexes are full (about 62 GiB); else 0, frames that
    // cannot be placed yet (before the first key frame, sound before
    // pictures) included.
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // Closes the current RIFF and rewrites the header list. 0.
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The header list as it stands (HEADER_LIST_SIZE bytes).
    std::vector<uint8_t> headerList() const;

private:
    struct SuperEntry {
        uint64_t offset;
        uint32_t size;
        uint32_t duration;
    };
    struct Stream {
        bool declared = false;
        int32_t encode = 0;
        uint32_t fourcc = 0;  // video codec, or the audio format tag
        // Video.
        int32_t width = 0;
        int32_t height = 0;
        int32_t rate = 0;
        // Audio.
        int32_t sampleRate = 0;
        int32_t bits = 0;
        int32_t channels = 0;
        bool haveConfig = false;
        uint16_t config = 0;  // AAC AudioSpecificConfig
        // Counts of the first RIFF, and of the whole file.
        uint32_t firstChunks = 0;
        uint64_t firstBytes = 0;
        uint32_t largest = 0;
        uint64_t units = 0;       // stream length in its own time units
        uint64_t riffUnits = 0;   // the same within the current RIFF
        std::vector<uint32_t> index;  // offset, size pairs of the current RIFF
        std::vector<SuperEntry> super;
    };

    void declareVideo(int32_t encode, int32_t width, int32_t height, int32_t rate);
    bool declareAudio(int32_t encode, int32_t sampleRate, int32_t bits, int32_t channels);
    int inputVideo(const SGFrameInfo& frame);
    int inputAudio(const SGFrameInfo& frame);
    void writeChunk(int stream, const uint8_t* data, uint32_t length, bool key, bool delta);
    // Writes the standard indexes (when asked) and, for the first RIFF,
    // idx1; fixes the RIFF and movi sizes.
    void closeRiff(bool standardIndexes);
    void startExtension();
    void output(const uint8_t* data, uint32_t length, uint64_t position);
    uint32_t blockAlign() const;
    uint32_t audioUnits(uint32_t payload) const;

    Stream m_streams[2];
    bool m_headerWritten = false;
    bool m_tailWritten = false;
    bool m_full = false;        // no room for another RIFF in the super indexes
    bool m_extension = false;   // the current RIFF is an AVIX
    uint64_t m_riffStart = 0;
    uint64_t m_moviCode = MOVI_POSITION + 8;
    uint64_t m_end = MOVI_POSITION + 12;
    std::vector<uint8_t> m_idx1;
    std::vector<uint8_t> m_chunk;
};

// Registers the AVI creator; after it stream_package_create makes package
// type 2. Any thread, any number of times.
void registerAviPackager();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
