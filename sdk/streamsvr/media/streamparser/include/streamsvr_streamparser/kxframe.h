// The private frame: a 24-byte "KXAV" header, tagged extension blocks, the
// frame data (body) and the 8-byte trailer "kxav" + total length. Every
// multi-byte field is little-endian.
//
// Layout of the header:
//   0 magic "KXAV" | 4 type | 5 sub-type | 6 channel | 7 sub-index (0)
//   8 sequence (u32) | 12 total length (u32) | 16 packed local date (u32)
//   20 millisecond stamp (u16) | 22 extension length | 23 byte sum of 0..22
#ifndef STREAMSVR_STREAMPARSER_KXFRAME_H
#define STREAMSVR_STREAMPARSER_KXFRAME_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

class IKxframeModify;

enum {
    KXFRAME_HEADER_SIZE = 24,
    KXFRAME_TRAILER_SIZE = 8,
};

// Header type byte.
enum {
    KXFRAME_TYPE_NONE = 0x00,
    KXFRAME_TYPE_AUDIO = 0xF0,
    KXFRAME_TYPE_ASSIST = 0xF1,
    KXFRAME_TYPE_JPEG = 0xFB,
    KXFRAME_TYPE_P = 0xFC,
    KXFRAME_TYPE_I = 0xFD,
    KXFRAME_TYPE_B = 0xFE,
};

// Extension block tags.
enum {
    KXFRAME_TAG_SIZE = 0x80,       // 4: interlace, width / 8, height / 8
    KXFRAME_TAG_VIDEO = 0x81,      // 4: 0, encode code, frame rate
    KXFRAME_TAG_LARGE_SIZE = 0x82, // 8: interlace, 0, 0, width u16, height u16
    KXFRAME_TAG_AUDIO = 0x83,      // 4: channels, encode code, sample-rate code
    KXFRAME_TAG_CHECKSUM = 0x88,   // 8: sum of the body u32, 0, 0, kind (2 CRC-32, else word sum)
    KXFRAME_TAG_ENCRYPT = 0x95,    // 8: kind (0 AES-128 ECB), clear bytes u16, encrypted bytes u32
    KXFRAME_TAG_AUDIO_TRACK = 0x96,// 4: track count, track index, 0
    KXFRAME_TAG_MILLISECOND = 0xA0,// 4: 0, millisecond of the local time u16
    KXFRAME_TAG_KEY_CHECK = 0xB3,  // 8: 0, check low u16, two salt bytes, check high u16
    KXFRAME_TAG_MODIFY = 0xB1,     // L: L, two bytes of the frame-modify component
};

struct KavFrameHeader {
    uint8_t magic[4];
    uint8_t type;
    uint8_t subType;
    uint8_t channel;
    uint8_t subIndex;
    uint32_t sequence;
    uint32_t totalLength;
    uint32_t dateTime;
    uint16_t msStamp;
    uint8_t extLength;
    uint8_t checksum;
};

// Wraps frames of one stream decoder; used by that decoder's thread only.
// Fill it with kxframe_build_header, set the fields (the type before the
// encode code), then expand_len and kxframe_write_header.
struct KxFrameBuilder {
    KavFrameHeader header;
    uint8_t block81[4];
    uint8_t block82[8];  // also holds the interlace flag and size used for 0x80
    uint8_t block83[4];
    uint8_t block88[8];
    uint8_t trailer[8];
    int32_t bodyLength;
    uint8_t block96[4];
    int32_t noChecksum;
    uint8_t blockB1[4];  // tag, length L, two component bytes
    uint8_t wantA0;
    uint8_t blockA0[4];
};

// Resets the builder to an empty header and block templates, then asks the
// frame-modify component (when one is registered) for the 0xB1 bytes and
// whether the 0xA0 block is wanted, then releases it. The calling thread's
// last error is left as it was.
void kxframe_build_header(KxFrameBuilder* builder);

void kxframe_set_channel(KxFrameBuilder* builder, int channel);
// Type and sub-type from a frame type letter ('I', 'P', 'B', 'J', 'A', 'W', or
// the codes 1 and 2 of the second video coding); other values give type 0.
void kxframe_type_from_frame(KxFrameBuilder* builder, int frameType);
void kxframe_set_subtype(KxFrameBuilder* builder, int subType);
void kxframe_set_sequence(KxFrameBuilder* builder, uint32_t sequence);
void kxframe_set_ms_stamp(KxFrameBuilder* builder, uint16_t stamp);
// Into the 0x83 block when the type is already audio, else into 0x81.
void kxframe_set_encode(KxFrameBuilder* builder, int encodeCode);
void kxframe_set_frame_rate(KxFrameBuilder* builder, int frameRate);
void kxframe_set_interlace(KxFrameBuilder* builder, int interlaced);
void kxframe_set_size(KxFrameBuilder* builder, int width, int height);
void kxframe_set_audio(KxFrameBuilder* builder, int channels, int sampleRateCode);
void kxframe_set_audio_track(KxFrameBuilder* builder, int trackCount, int trackIndex);
// Value of the 0xA0 block: the millisecond of the local time of day.
void kxframe_set_millisecond(KxFrameBuilder* builder, int millisecond);
// Nonzero: no 0x88 block.
void kxframe_set_no_checksum(KxFrameBuilder* builder, int off);
// UTC seconds, packed as local date and time.
void kxframe_set_time(KxFrameBuilder* builder, uint64_t utcSeconds);

// Sets the extension length, total length and body length for a body of
// bodyLength bytes; returns the total length and the header length (24 +
// extensions) through headerLength. 0 for a negative body length.
uint32_t expand_len(KxFrameBuilder* builder, int bodyLength, int* headerLength);

// Writes header, blocks and trailer around the body that the caller copied to
// buffer + header length; buffer holds total bytes, the total that expand_len
// returned. Returns the header length, or -1 when total does not match.
int kxframe_write_header(KxFrameBuilder* builder, uint8_t* buffer, uint32_t total);

// Header length of a private frame and its body length; 0 for data that does
// not begin with "KXAV" (body length = length), and 0 with body length 0 for
// a private frame whose header and trailer do not fit in length.
int kxframe_header_length(const uint8_t* data, int length, int* bodyLength);

// Sub-type (assist kind) of an assist frame, or -1 (logged) for null data, a
// buffer shorter than a header, data that is not a private frame or a frame
// of another type.
int kxframe_assist_type(const uint8_t* data, int length);

// The frame type letter for a header type and sub-type: 0xF0 'A', 0xFC 'P',
// 0xFD 'I', 0xFB 'J', 0xF1 'W' (sub-type 6) or 'M' (sub-type 0); 0 otherwise.
int kxframe_frame_letter(int type, int subType);

// The packed local date and time, and back to UTC seconds.
uint32_t kxframe_pack_time(uint64_t utcSeconds);
uint64_t kxframe_unpack_time(uint32_t packed);

// What a reader finds in one private frame.
struct KxFrameInfo {
    KavFrameHeader header;
    int headerLength;  // 24 + extension length
    int bodyLength;
    int encodeCode;    // -1 when no 0x81 / 0x83 block
    int frameRate;
    int interlaced;
    int width;
    int height;
    int audioChannels;
    int sampleRateCode;
    int trackCount;
    int trackIndex;
    int millisecond;   // 0xA0 value, -1 when absent
    int modifyLength;  // L of the 0xB1 block, 0 when absent
    uint8_t modifyBytes[2];
    int hasChecksum;
    uint32_t bodyChecksum;
    int encryptKind;        // 0x95 kind, -1 when the body is clear
    int encryptStep;        // clear bytes before the encrypted ones
    uint32_t encryptLength; // encrypted bytes (whole 16-byte blocks cover them)
    int hasKeyCheck;        // 0xB3 present: keyCheck holds its 8 bytes
    uint8_t keyCheck[8];
};

// Results of kxframe_parse.
enum {
    KXFRAME_OK = 0,
    KXFRAME_ERR_ARGUMENT = -1,   // null data
    KXFRAME_ERR_SHORT = -2,      // shorter than header, extensions and trailer
    KXFRAME_ERR_MAGIC = -3,      // not "KXAV"
    KXFRAME_ERR_HEADER_SUM = -4, // byte 23 does not match
    KXFRAME_ERR_BLOCK = -5,      // unknown tag or a block past the extensions
    KXFRAME_ERR_LENGTH = -6,     // total length field or trailer does not match
    KXFRAME_ERR_BODY_SUM = -7,   // 0x88 checksum does not match the body
};

// Reads and checks one whole private frame of length bytes. Never reads
// outside the buffer. Any thread.
int kxframe_parse(const uint8_t* data, int length, KxFrameInfo* info);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
