// The KAV packager (package types 3 and 19): every frame becomes one
// self-contained private frame ("KXAV" header, tagged extension blocks
// describing the stream, the payload, optionally AES-encrypted, and a "kxav"
// trailer). A KAV file is the plain concatenation of such frames.
#ifndef STREAMPACKAGE_KWR_KAV_PACKAGER_H
#define STREAMPACKAGE_KWR_KAV_PACKAGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "streampackage_base/package.h"
#include "streampackage_base/sg_aes.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

class CKavPacket : public CPackage {
public:
    enum { HEADER_SIZE = 24, TRAILER_SIZE = 8, MAX_EXTENSION = 255 };

    CKavPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CKavPacket() override;

    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    int writeHeader(const SGStreamInfo*, Memory::CPacket*) override { return SG_OK; }
    int writeTail(void*, void*) override { return SG_OK; }
    // The frame into the packet (from its start; its length becomes the
    // frame's), and the same bytes to the output function. 3 when the packet
    // cannot hold the frame.
    int inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // Kind 0 with a 16, 24 or 32-byte key: payloads are encrypted from then
    // on; a null key or length 0 clears it; another kind: 3, no key left.
    int setEncryptKey(int kind, const uint8_t* key, uint32_t length) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The KAV code of a video encode type (0 for others).
    static uint8_t videoCode(int32_t encodeType);
    // Position of a sample rate in the rate table, 0 when not listed.
    static uint8_t sampleRateIndex(int32_t rate);

private:
    // Checks the record and builds the whole frame into m_frame: 0, 3 for
    // frames it cannot take, 5 for refused ones.
    int prepare(const SGFrameInfo* frame);
    int build(const SGFrameInfo& frame);
    void addBlock(const uint8_t* block, uint32_t length);
    // The payload as it goes out (encrypted or not); sets m_encrypted.
    const uint8_t* preparePayload(const SGFrameInfo& frame);
    void videoBlocks(const SGFrameInfo& frame);
    void audioBlocks(const SGFrameInfo& frame);
    void commonBlocks(const SGFrameInfo& frame, const uint8_t* payload);

    // Stored at the latest video key frame.
    bool m_videoStarted = false;
    int32_t m_videoEncode = 0;
    int32_t m_deinterlace = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rate = 0;

    uint32_t m_videoSeq = 1;
    uint32_t m_otherSeq = 1;
    int64_t m_constructed = 0;
    int64_t m_frameClock = 0;
    uint16_t m_lastMs = 0;

    uint8_t m_ext[MAX_EXTENSION] = {};
    uint32_t m_extLength = 0;
    bool m_encrypted = false;
    std::unique_ptr<IEncrypt> m_cipher;
    std::vector<uint8_t> m_cipherText;
    SGBuffer m_frame;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
