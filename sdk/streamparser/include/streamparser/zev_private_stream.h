// The ZEV private stream: an optional 40-byte file header ("4HKH", "4MSH"
// or "IMKH") and groups of a 48-byte group header followed by a fixed number
// of frames, each a 20-byte frame header and its data. Frames are reported
// only as parts of complete groups. One thread at a time; stored headers and
// counters last as long as the parser (a new stream needs a new parser).
#ifndef STREAMPARSER_ZEV_PRIVATE_STREAM_H
#define STREAMPARSER_ZEV_PRIVATE_STREAM_H

#include <cstdint>

#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CZevPrivateStream : public CStreamParseBase, public CFrameHelper {
public:
    static constexpr int32_t kFileHeaderSize = 40;
    static constexpr int32_t kGroupHeaderSize = 48;
    static constexpr int32_t kFrameHeaderSize = 20;

    CZevPrivateStream();

    // Reports the frames of every complete group and keeps from the first
    // incomplete header or group on. 6 for a null argument.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 144; }
    // Fills info from the frame header at position; false when its bytes
    // are not there or its kind is not audio or video (0x1001-0x1005).
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;

    // The scan hooks of the base loop are not used by this format.
    bool IsFrameHead(uint32_t) override { return false; }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t) override { return false; }

    // One video frame that the caller delimited (info->frame, frameLength),
    // optionally after its group header: filled in place. 0; 6 for a null
    // context or frame, fewer than 48 bytes, or no video frame header.
    virtual int ParseFrameInPlace(void* context, SPFrameInfo* info);

    // 48 bytes of a group header: the word at 0 is 1, kind 0x1000 (video, at
    // most 3 frames) or 0x1001 (at most 6), the word at 24 in range, and for
    // video a resolution that resolves. fileHeader: the stored 40-byte
    // 4HKH/4MSH header (zeros when none was seen), or null when there is
    // none at all (a table code is then accepted and leaves width and height).
    static bool IsGroupHeader(const uint8_t* group, int32_t* width, int32_t* height, const uint8_t* fileHeader);
    // 20 bytes of a frame header: a known kind with a data length in its
    // bound (video width x height x 3 / 2, audio 1024, other data 5120).
    static bool IsFrameHeader(const uint8_t* frame, int32_t width, int32_t height);
    // Codec codes to internal encode types; bitRate is set by the codes
    // that fix one.
    static int32_t VideoEncodeType(uint32_t code);
    static int32_t AudioEncodeType(uint32_t code, int32_t* bitRate);
    // The resolution table: false for an unknown code or standard.
    static bool Resolution(uint32_t code, uint32_t standard, int32_t* width, int32_t* height);

private:
    // Reads the 40-byte header at position; false when it is not all there.
    bool ReadFileHeader(uint32_t magic, CLogicData* data, int32_t position);
    // Position of the next frame header from position on within the group,
    // or -1 when the data ends first (48 bytes needed at the header).
    int32_t FindFrameHeader(CLogicData* data, int32_t position);

    uint8_t m_header4[kFileHeaderSize];
    uint8_t m_headerImkh[kFileHeaderSize];
    uint8_t m_group[kGroupHeaderSize];
    bool m_headerSeen = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_videoEncode = 129;
    int32_t m_audioEncode = 0;
    int32_t m_channels = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bitRate = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
