// The maker's private frames ("KXAV" header, tagged extension blocks, body,
// "kxav" trailer): checks, extension fields, sequence gaps, body checksums
// and AES decryption of protected bodies. Frames that need changing
// (decrypted bodies) and the data of signature and auxiliary blocks are
// handed out of the parser's own copies, valid until its next ParseData;
// the caller's bytes are never written. One thread at a time.
#ifndef STREAMPARSER_KXAV_STREAM_H
#define STREAMPARSER_KXAV_STREAM_H

#include <cstdint>

#include "streamparser/sp_aes.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CKXAVStream : public CStreamParseBase {
public:
    static constexpr uint32_t kHeadMagic = 0x4B584156u;   // "KXAV"
    static constexpr uint32_t kTrailMagic = 0x6B786176u;  // "kxav"
    static constexpr uint32_t kZlavHeadMagic = 0x5A4C4156u;   // "ZLAV"
    static constexpr uint32_t kZlavTrailMagic = 0x7A6C6176u;  // "zlav"
    static constexpr int32_t kHeaderSize = 24;
    static constexpr int32_t kTrailerSize = 8;
    // Total lengths from this on are damaged headers.
    static constexpr int32_t kMaxTotal = 20971520;

    CKXAVStream();
    ~CKXAVStream() override = default;

    // Frees the copies handed out by the previous call, then the base loop.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return m_zlav ? 150 : 8; }
    // Key type 1 (AES, 16, 24 or 32 bytes): 0; anything else 6.
    int SetKey(int keyType, const uint8_t* key, int keyLength) override;

    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;
    void SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info) override;
    bool SearchNextFrame(CLogicData* data, int32_t start, SPFrameInfo* info) override;

    // Fills info for one frame that the caller delimited (info->frame and
    // info->frameLength set): type, extension fields, body. No date,
    // sequence, stream type or decryption. 0; 6 for a null context or info,
    // fewer than 24 bytes, no "KXAV" or an extension area past the end.
    virtual int ParseFrameInfo(void* context, SPFrameInfo* info);
    // Decrypts the frame's protected range when it is AES (encryptType 1)
    // and a key is set: the frame is copied and info points at the copy,
    // valid until the next ParseData or ReleaseCopies. True when decrypted.
    bool DecryptFrame(SPFrameInfo* info);
    // Frees the copies that ParseFrameInfo and DecryptFrame made.
    void ReleaseCopies() { m_copies.FreeAll(); }

protected:
    // zlav: the other firm's frames of the same layout ("ZLAV" ... "zlav",
    // stream type 150): taken on their header alone, the trailer checked
    // afterwards; extension blocks A0 and B4 unknown, B0 and B3 sized by
    // their length byte.
    explicit CKXAVStream(bool zlav);

private:
    struct WalkState {
        bool has89;
        bool has94;
        bool has95;
        bool has88;
        uint8_t block88[8];
    };

    void MapFrameType(uint8_t type, uint8_t subType, SPFrameInfo* info);
    // Walks the extension area (length bytes at ext, frameOffset its offset
    // in the frame) into info.
    void WalkExtensions(const uint8_t* ext, int32_t length, int32_t frameOffset, SPFrameInfo* info);
    void ApplyTemplate(SPFrameInfo* info);

    int32_t m_lastVideoSeq = -1;
    SPFrameInfo m_template;
    WalkState m_walk;
    CSPAes m_aes;
    CSPBufferList m_copies;
    uint32_t m_headMagic;
    uint32_t m_trailMagic;
    bool m_zlav;
};

// ZLAV frames: the layout of the private frames under other magic words.
class CZLAVStream : public CKXAVStream {
public:
    CZLAVStream() : CKXAVStream(true) {}
};

// Decrypts, in place, the whole AES blocks of a private frame's protected
// range (info's encryptOffset and encryptLength, kept inside the body of
// bodyLength bytes at body). True when something was decrypted.
bool DecryptKavBody(CSPAes& aes, const SPFrameInfo& info, uint8_t* body, int32_t bodyLength);

}  // namespace StreamParser
}  // namespace Korvex

#endif
