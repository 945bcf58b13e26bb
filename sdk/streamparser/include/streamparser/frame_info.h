// The frame, index and file records of the stream parser. Every format
// parser describes each frame in one SPFrameInfo; the engines queue copies of
// it, the handle functions copy it out byte for byte, the frame index stores
// it beside an SPIndexInfo, and the container writers read the same record.
// The layout is native x86-64: field order and meaning as the maker's format
// gives them, pointers 8 bytes wide, every padding byte named. The offsets
// below are checked at compile time; reserved and padding bytes are zero.
#ifndef STREAMPARSER_FRAME_INFO_H
#define STREAMPARSER_FRAME_INFO_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Korvex {
namespace StreamParser {

// Frame types.
enum { SP_FRAME_UNKNOWN = 0, SP_FRAME_VIDEO = 1, SP_FRAME_AUDIO = 2, SP_FRAME_DATA = 3 };

// Check states of the valid field.
enum {
    SP_VALID_OK = 0,
    SP_VALID_DAMAGED = 2,
    SP_VALID_HEADER_CHECKSUM = 3,
    SP_VALID_BODY_CHECKSUM = 4,
    SP_VALID_TRAILER_ONLY = 5,
    SP_VALID_FRAMES_LOST = 7,
    SP_VALID_PICTURE_CHECKSUM = 8,
    SP_VALID_MPEG2_UNPARSED = 9,
    SP_VALID_TRAILER_MISMATCH = 11
};

struct SPFrameInfo {
    uint32_t frameType;     // SP_FRAME_*
    uint32_t frameSubType;  // video: 0 I, 1 P, 2 B, 4 text, 5 JPEG, 6 BMP, 8 picture, 18/20 I, 19 P
    uint32_t encodeType;    // internal encoding code
    uint32_t streamType;    // internal stream-type code of the parser
    const uint8_t* body;    // first byte after the format's own header
    int32_t bodyLength;
    uint32_t padding28;
    const uint8_t* frame;   // first byte of the whole frame
    int32_t frameLength;
    // Wall-clock time the stream carries; all seven 0 when it carries none.
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t millisecond;
    uint32_t timeStamp;
    int32_t frameSeq;
    int32_t frameRate;
    int32_t width;
    int32_t height;
    uint32_t deinterlace;  // 0, 1, or 2 = not given
    int32_t mediaFlag;
    int32_t samplesPerSec;
    int32_t bitsPerSample;
    int32_t channels;
    uint32_t valid;  // SP_VALID_*
    // Extension headers of the maker's frame format.
    uint32_t fogPresent;
    int32_t fogValues[4];  // fogthmode, fogthintension, fogairlightmode, fogairlightintension
    uint8_t svcLevels;
    uint8_t svcLevelOrder;
    uint16_t tpCompanyType;
    uint16_t tpStreamHeaderLength;
    uint8_t maTotalChannels;
    uint8_t maCurrentChannel;
    uint32_t encryptType;  // 0 none, 1 AES
    int32_t encryptLength;
    uint8_t customChangeType;
    uint8_t customChangeLength;
    uint8_t customChangeValue;
    uint8_t reserved143;
    uint16_t rateValue;
    uint16_t rateDenominator;
    uint16_t slicesAcross;
    uint16_t slicesDown;
    uint16_t wholeWidth;
    uint16_t wholeHeight;
    uint16_t blockTableOffset;  // from the first byte of the frame
    uint16_t blockTableLength;  // 16 bytes per block
    uint8_t fisheyeGain;
    uint8_t fisheyeDenoiseLevel;
    uint8_t fisheyeInstallStyle;
    uint8_t fisheyeCorrectMode;
    uint16_t fisheyeCircleX;
    uint16_t fisheyeCircleY;
    uint16_t fisheyeRadius;
    uint16_t encryptOffset;  // from the first byte of the body
    uint8_t reserved172[4];
    uint8_t ratio[4];  // width, height, encode width, encode height
    uint32_t signatureSampleLength;
    uint16_t signatureDataLength;
    uint8_t digestAlgorithm;
    uint8_t encryptAlgorithm;
    const uint8_t* signatureData;  // owned by the parser
    uint8_t rotationAngle;
    uint8_t aux1Length;
    int16_t aux1Word;
    uint32_t padding212;
    const uint8_t* aux1;  // owned by the parser
    uint32_t bitsPerSecond;
    uint32_t padding228;
    const uint8_t* audioCodecData;  // owned by the parser
    uint32_t audioCodecDataLength;
    uint8_t reserved244;
    uint8_t aux2Length;
    uint8_t reserved246[2];
    const uint8_t* aux2;  // owned by the parser
    int32_t sequenceDistance;
    uint32_t aux3Value;
    uint8_t aux3Bytes[2];
    uint16_t programCount;
    uint16_t programNumber;
    uint8_t aux4CountB;
    uint8_t aux4CountA;
    uint16_t aux4TableOffset;  // from the first byte of the frame
    uint16_t aux4TableLength;  // count A x count B x 8
    uint8_t reserved276[20];
};

// One block of the block table inside a frame (16 bytes): left, top, right,
// bottom (i16 each), data offset (i32), 4 reserved bytes; little-endian.
enum { SP_BLOCK_ENTRY_SIZE = 16 };

struct SPIndexInfo {
    int64_t bodyOffset;   // absolute position of the frame body in the file
    int64_t frameOffset;  // absolute position of the frame
    int32_t indexNumber;  // from 0
    uint8_t reserved20[60];
};

struct SPFileInfo {
    uint32_t fileLength;  // low 32 bits
    uint32_t createTime;
    uint32_t duration;  // seconds
    uint32_t frameCount;  // frames whose valid is 0
    uint32_t videoCount;
    uint32_t audioCount;
    uint32_t keyFrameCount;
    uint32_t maxFrameLength;
    uint8_t reserved32[96];
};

static_assert(sizeof(void*) == 8, "the records are laid out for LP64");
static_assert(std::is_standard_layout<SPFrameInfo>::value && std::is_trivially_copyable<SPFrameInfo>::value,
              "SPFrameInfo is copied byte for byte");
static_assert(sizeof(SPFrameInfo) == 296, "SPFrameInfo size");
static_assert(offsetof(SPFrameInfo, body) == 16, "");
static_assert(offsetof(SPFrameInfo, bodyLength) == 24, "");
static_assert(offsetof(SPFrameInfo, frame) == 32, "");
static_assert(offsetof(SPFrameInfo, frameLength) == 40, "");
static_assert(offsetof(SPFrameInfo, year) == 44, "");
static_assert(offsetof(SPFrameInfo, timeStamp) == 72, "");
static_assert(offsetof(SPFrameInfo, frameSeq) == 76, "");
static_assert(offsetof(SPFrameInfo, width) == 84, "");
static_assert(offsetof(SPFrameInfo, channels) == 108, "");
static_assert(offsetof(SPFrameInfo, valid) == 112, "");
static_assert(offsetof(SPFrameInfo, fogValues) == 120, "");
static_assert(offsetof(SPFrameInfo, svcLevels) == 136, "");
static_assert(offsetof(SPFrameInfo, tpStreamHeaderLength) == 140, "");
static_assert(offsetof(SPFrameInfo, encryptType) == 144, "");
static_assert(offsetof(SPFrameInfo, customChangeType) == 152, "");
static_assert(offsetof(SPFrameInfo, rateValue) == 156, "");
static_assert(offsetof(SPFrameInfo, slicesAcross) == 160, "");
static_assert(offsetof(SPFrameInfo, blockTableOffset) == 168, "");
static_assert(offsetof(SPFrameInfo, fisheyeGain) == 172, "");
static_assert(offsetof(SPFrameInfo, fisheyeCircleX) == 176, "");
static_assert(offsetof(SPFrameInfo, encryptOffset) == 182, "");
static_assert(offsetof(SPFrameInfo, ratio) == 188, "");
static_assert(offsetof(SPFrameInfo, signatureSampleLength) == 192, "");
static_assert(offsetof(SPFrameInfo, signatureData) == 200, "");
static_assert(offsetof(SPFrameInfo, rotationAngle) == 208, "");
static_assert(offsetof(SPFrameInfo, aux1) == 216, "");
static_assert(offsetof(SPFrameInfo, bitsPerSecond) == 224, "");
static_assert(offsetof(SPFrameInfo, audioCodecData) == 232, "");
static_assert(offsetof(SPFrameInfo, audioCodecDataLength) == 240, "");
static_assert(offsetof(SPFrameInfo, aux2Length) == 245, "");
static_assert(offsetof(SPFrameInfo, aux2) == 248, "");
static_assert(offsetof(SPFrameInfo, sequenceDistance) == 256, "");
static_assert(offsetof(SPFrameInfo, programCount) == 266, "");
static_assert(offsetof(SPFrameInfo, aux4TableOffset) == 272, "");
static_assert(offsetof(SPFrameInfo, reserved276) == 276, "");

static_assert(sizeof(SPIndexInfo) == 80, "SPIndexInfo size");
static_assert(offsetof(SPIndexInfo, frameOffset) == 8 && offsetof(SPIndexInfo, indexNumber) == 16, "");
static_assert(sizeof(SPFileInfo) == 128, "SPFileInfo size");
static_assert(offsetof(SPFileInfo, maxFrameLength) == 28, "");

}  // namespace StreamParser
}  // namespace Korvex

#endif
