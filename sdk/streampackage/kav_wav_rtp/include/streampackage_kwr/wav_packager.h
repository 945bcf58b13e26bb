// The WAV packager (package type 16): a RIFF/WAVE file of 16-bit mono PCM at
// 8000 samples per second. The 44-byte header goes out first with sizes
// that are not known yet, the samples follow, and the tail writes the header
// again at position 0 with the final sizes.
#ifndef STREAMPACKAGE_KWR_WAV_PACKAGER_H
#define STREAMPACKAGE_KWR_WAV_PACKAGER_H

#include <cstdint>
#include <vector>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CWavPacket : public CPackage {
public:
    enum { HEADER_SIZE = 44 };

    CWavPacket(int packageType, const SGPackageCallbacks* callbacks);

    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    // The header at position 0 (the description is not used).
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    // Appends the samples of a 16-bit PCM frame, or of a G.711 A-law frame
    // decoded to them. 3 before the header.
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // The header again at position 0 with the final sizes; 3 without a
    // header.
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The header for a file of total bytes (sizes modulo 2^32).
    static void buildHeader(uint32_t total, uint8_t out[HEADER_SIZE]);

private:
    bool m_headerDone = false;
    uint32_t m_total = 0;
    std::vector<uint8_t> m_samples;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
