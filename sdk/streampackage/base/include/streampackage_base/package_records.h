// The records and numbers that cross the container writers: the frame record
// every packager takes, the output record it hands out, the stream
// description of the header, the callbacks a caller gives, the index record,
// the encode-type list entries and the RTP parameter record.
//
// The layouts are native x86-64: field order and meaning as the writers'
// format gives them, pointers 8 bytes wide, padding named. The frame record
// keeps its total of 256 bytes (the handle interface checks that value in its
// size field) by giving the wider pointers room out of its reserved area; the
// stream description holds no pointer and keeps its byte layout. Every size
// and offset is checked at compile time.
#ifndef STREAMPACKAGE_BASE_PACKAGE_RECORDS_H
#define STREAMPACKAGE_BASE_PACKAGE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Korvex {
namespace StreamPackage {

// Package type numbers.
enum PackageType {
    PACKAGE_MP4 = 0,
    PACKAGE_ASF = 1,  // for files
    PACKAGE_AVI = 2,
    PACKAGE_KAV = 3,
    PACKAGE_FLV = 4,  // for files
    PACKAGE_ASF_STREAM = 5,
    PACKAGE_MOV = 6,
    PACKAGE_3GP = 7,
    PACKAGE_FLV_STREAM = 8,
    PACKAGE_RTP = 9,
    PACKAGE_TS = 10,
    PACKAGE_PS = 11,
    PACKAGE_MP4NOSEEK = 12,
    PACKAGE_MKV = 13,
    PACKAGE_MP464 = 14,
    PACKAGE_MOV64 = 15,
    PACKAGE_WAV = 16,
    PACKAGE_KXPS = 17,
    PACKAGE_RIZORI = 18,
    PACKAGE_KAV2 = 19,
    PACKAGE_RAZA = 20,
    PACKAGE_MP4FRAG = 21,  // fragmented MP4: readable up to the last fragment when cut
    PACKAGE_TYPE_COUNT = 22
};

// Result codes of the packagers and of the handle interface.
enum {
    SG_OK = 0,
    SG_NULL_HANDLE = 1,    // handle interface only
    SG_BAD_ARGUMENT = 3,   // bad argument, missing buffer, failed open/header/tail/close
    SG_NO_MEMORY = 4,      // a buffer could not be made
    SG_REFUSED = 5,        // frame refused or packaging failed
    SG_NULL_DATA = 6       // growable buffer: null data
};

// Frame types of the frame record.
enum { SG_FRAME_UNKNOWN = 0, SG_FRAME_VIDEO = 1, SG_FRAME_AUDIO = 2, SG_FRAME_DATA = 3 };

// Frame subtypes (internal numbering). The key-frame kinds differ per
// packager; each says which of these it treats as key frames.
enum {
    SG_SUBTYPE_I = 0,
    SG_SUBTYPE_P = 1,
    SG_SUBTYPE_B = 2,
    SG_SUBTYPE_KEY2 = 8,
    SG_SUBTYPE_KEY3 = 18,
    SG_SUBTYPE_P2 = 19,
    SG_SUBTYPE_KEY4 = 20,
    SG_SUBTYPE_OTHER = 21
};

// Encode types (internal numbering), as far as the writers give them a
// meaning.
enum {
    SG_ENC_MPEG4 = 1,
    SG_ENC_H264 = 2,
    SG_ENC_MJPEG = 3,
    SG_ENC_H264_2 = 4,
    SG_ENC_H264_3 = 8,
    SG_ENC_MPEG2 = 9,
    SG_ENC_VIDEO_PS80 = 11,
    SG_ENC_H265 = 12,
    SG_ENC_PRIVATE_VIDEO = 35,
    SG_ENC_PRIVATE_VIDEO2 = 129,

    SG_ENC_PCM8 = 7,
    SG_ENC_AUDIO_PS99 = 8,
    SG_ENC_G711A = 14,
    SG_ENC_PCM16 = 16,
    SG_ENC_G711U = 22,
    SG_ENC_AUDIO_PS93 = 25,
    SG_ENC_AAC = 26,
    SG_ENC_MPEG_AUDIO = 31
};

// Position kinds of an output record.
enum { SG_OUTPUT_AT_POSITION = 0, SG_OUTPUT_APPEND = 1 };

enum { SG_FRAME_INFO_SIZE = 256, SG_STREAM_INFO_SIZE = 384 };

// One block of a frame's block-position list (16 bytes, little-endian in a
// frame's data; this is the in-memory form).
struct SGBlockEntry {
    uint16_t left;
    uint16_t top;
    uint16_t right;
    uint16_t bottom;
    uint32_t dataOffset;
    uint32_t zero;
};

// The frame a packager takes. Reserved bytes are zero; a packager reads only
// the fields it needs.
struct SGFrameInfo {
    uint32_t size;  // SG_FRAME_INFO_SIZE (required by the handle interface)
    uint32_t padding4;
    const uint8_t* data;  // frame payload
    uint32_t length;      // payload bytes
    int32_t frameType;    // SG_FRAME_*
    int32_t frameSubType; // SG_SUBTYPE_*
    int32_t encodeType;   // SG_ENC_*
    uint32_t timeStamp;   // milliseconds; 0 = none
    uint32_t dateTime;    // seconds since 1970 made from local date fields; 0 = none
    int32_t width;
    int32_t height;
    int32_t frameRate;    // frames per second; 0 = unknown
    int32_t deinterlace;
    int32_t samplesPerSec;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t bitRate;
    uint8_t reserved72[2];
    uint16_t encryptOffset;  // start of the region to encrypt, from the payload start (KAV)
    uint32_t encryptLength;  // length of the region to encrypt (KAV)
    uint32_t frameSeq;       // 0 = none
    int32_t audioRealign;    // 1: realign the audio clock at the next video key frame (TS, PS)
    // Pictures out of order (B frames): timeStamp is the decoding time and
    // the picture shows this many milliseconds later (TS, PS); 0 = at it.
    uint32_t presentationDelay;
    uint8_t reserved92[134];
    uint8_t maTotalChannels;  // audio channels in a multi-channel group
    uint8_t maCurrentChannel; // this channel's index in the group
    uint32_t blockListPresent;
    int32_t blocksPerRow;  // n
    int32_t blockRows;     // m
    const SGBlockEntry* blocks;  // n x m entries
    int32_t rotationAngle;
    int16_t tpCompanyType;
    int16_t tpStreamHeaderLength;
};

// One piece of output, valid only during the output call.
struct SGOutputInfo {
    uint32_t size;  // sizeof(SGOutputInfo)
    uint32_t padding4;
    const uint8_t* data;
    uint32_t length;        // the output function may lower it
    uint32_t positionKind;  // SG_OUTPUT_AT_POSITION or SG_OUTPUT_APPEND
    uint32_t positionLow;   // low 32 bits of position
    uint32_t padding28;
    uint64_t position;  // from the first byte ever emitted; 0 for SG_OUTPUT_APPEND
};

typedef void* (*SGAllocFunction)(uint32_t size);
typedef void (*SGFreeFunction)(void* pointer, uint32_t size);
typedef void (*SGOutputFunction)(SGOutputInfo* output, void* user);

// Callbacks given at creation. A null field keeps the default: the global
// allocator, its array release, and an output that drops the bytes.
struct SGPackageCallbacks {
    uint32_t size;  // not checked
    uint32_t padding4;
    void* user;
    SGAllocFunction allocate;
    SGFreeFunction release;
    SGOutputFunction output;
};

// The description handed to the packager's header. No pointers: the byte
// layout holds on every build.
struct SGStreamInfo {
    uint32_t size;  // SG_STREAM_INFO_SIZE
    uint32_t hasVideo;
    int32_t videoEncodeType;
    int32_t width;
    int32_t height;
    int32_t frameRate;
    uint8_t reserved24[108];
    uint32_t hasAudio;
    int32_t audioEncodeType;
    int32_t channels;
    int32_t bitsPerSample;
    int32_t samplesPerSec;
    uint8_t reserved152[108];
    uint32_t indexReserve;  // space to reserve for the index (MP4)
    uint32_t baseTime;      // milliseconds (TS)
    uint8_t reserved268[116];
};

// Where the index data must be written (filled by getIndexData).
struct SGIndexData {
    uint32_t size;
    uint32_t padding4;
    const uint8_t* data;
    uint32_t length;
    uint32_t seekType;
    uint32_t seekPosition;
    uint32_t padding28;
};

// One entry of a packager's encode-type list.
struct SGEncodeTypeInfo {
    int32_t encodeType;
    int32_t sampleRate;  // filled only by lists that fix the format
    int32_t reserved8;
    int32_t channels;    // filled only by lists that fix the format
    int32_t reserved16[4];
};

// The RTP packager's parameters, carried by the handle interface, which
// refuses a record size below sizeof(RtpPackageParam). The data behind the
// pointers is copied, the pointers are never kept.
struct RtpPackageParam {
    uint32_t size;
    uint32_t maxPacketLength;  // 0 = 1000
    uint32_t sequenceNumber;   // low 16 bits used
    uint32_t timestamp;        // initial video timestamp
    uint32_t ssrc;
    uint32_t audioSampleRate;
    uint32_t payloadType;  // low 7 bits used
    uint32_t padding28;
    const uint8_t* extensionData;  // null clears the extension
    uint32_t extensionLength;
    uint32_t padding44;
    const uint8_t* customData;  // before every video output unit
    uint32_t customLength;      // 0..127
    uint32_t outputAll;         // 1 = one output per frame
    uint32_t audioPayloadType;
    uint32_t padding68;
    const uint8_t* audioCustomData;  // before every audio output unit
    uint32_t audioCustomLength;      // 0..4
    uint32_t audioSequenceNumber;
    uint32_t audioTimestamp;
    uint32_t audioSsrc;
};

enum { RTP_PACKAGE_PARAM_SIZE = 96 };

static_assert(sizeof(void*) == 8, "the records are laid out for LP64");

static_assert(sizeof(SGBlockEntry) == 16, "");

static_assert(std::is_standard_layout<SGFrameInfo>::value && std::is_trivially_copyable<SGFrameInfo>::value, "");
static_assert(sizeof(SGFrameInfo) == SG_FRAME_INFO_SIZE, "SGFrameInfo size");
static_assert(offsetof(SGFrameInfo, data) == 8, "");
static_assert(offsetof(SGFrameInfo, length) == 16, "");
static_assert(offsetof(SGFrameInfo, encodeType) == 28, "");
static_assert(offsetof(SGFrameInfo, timeStamp) == 32, "");
static_assert(offsetof(SGFrameInfo, width) == 40, "");
static_assert(offsetof(SGFrameInfo, channels) == 64, "");
static_assert(offsetof(SGFrameInfo, bitRate) == 68, "");
static_assert(offsetof(SGFrameInfo, encryptOffset) == 74, "");
static_assert(offsetof(SGFrameInfo, encryptLength) == 76, "");
static_assert(offsetof(SGFrameInfo, frameSeq) == 80, "");
static_assert(offsetof(SGFrameInfo, audioRealign) == 84, "");
static_assert(offsetof(SGFrameInfo, maTotalChannels) == 226, "");
static_assert(offsetof(SGFrameInfo, blockListPresent) == 228, "");
static_assert(offsetof(SGFrameInfo, blockRows) == 236, "");
static_assert(offsetof(SGFrameInfo, blocks) == 240, "");
static_assert(offsetof(SGFrameInfo, rotationAngle) == 248, "");
static_assert(offsetof(SGFrameInfo, tpCompanyType) == 252, "");
static_assert(offsetof(SGFrameInfo, tpStreamHeaderLength) == 254, "");

static_assert(sizeof(SGOutputInfo) == 40, "SGOutputInfo size");
static_assert(offsetof(SGOutputInfo, data) == 8 && offsetof(SGOutputInfo, length) == 16, "");
static_assert(offsetof(SGOutputInfo, positionKind) == 20 && offsetof(SGOutputInfo, positionLow) == 24, "");
static_assert(offsetof(SGOutputInfo, position) == 32, "");

static_assert(sizeof(SGPackageCallbacks) == 40, "SGPackageCallbacks size");
static_assert(offsetof(SGPackageCallbacks, user) == 8 && offsetof(SGPackageCallbacks, output) == 32, "");

static_assert(std::is_standard_layout<SGStreamInfo>::value, "");
static_assert(sizeof(SGStreamInfo) == SG_STREAM_INFO_SIZE, "SGStreamInfo size");
static_assert(offsetof(SGStreamInfo, frameRate) == 20, "");
static_assert(offsetof(SGStreamInfo, hasAudio) == 132, "");
static_assert(offsetof(SGStreamInfo, samplesPerSec) == 148, "");
static_assert(offsetof(SGStreamInfo, indexReserve) == 260, "");
static_assert(offsetof(SGStreamInfo, baseTime) == 264, "");

static_assert(sizeof(SGIndexData) == 32, "SGIndexData size");
static_assert(offsetof(SGIndexData, data) == 8 && offsetof(SGIndexData, seekPosition) == 24, "");

static_assert(sizeof(SGEncodeTypeInfo) == 32, "SGEncodeTypeInfo size");

static_assert(sizeof(RtpPackageParam) == RTP_PACKAGE_PARAM_SIZE, "RtpPackageParam size");
static_assert(offsetof(RtpPackageParam, extensionData) == 32, "");
static_assert(offsetof(RtpPackageParam, customData) == 48, "");
static_assert(offsetof(RtpPackageParam, audioPayloadType) == 64, "");
static_assert(offsetof(RtpPackageParam, audioCustomData) == 72, "");
static_assert(offsetof(RtpPackageParam, audioSsrc) == 92, "");

}  // namespace StreamPackage
}  // namespace Korvex

#endif
