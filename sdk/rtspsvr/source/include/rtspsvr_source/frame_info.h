// What a stream source learns from the private frames ("KXAV") of its
// stream before it can describe it: picture size, encode type and rate of a
// video frame, the audio format of an audio frame, and the codec parameter
// sets in a key frame. Free functions without state; each logs its failures
// at error level with the object it is given and answers -1. They never
// read outside the length given and never loop without moving on.
#ifndef RTSPSVR_SOURCE_FRAME_INFO_H
#define RTSPSVR_SOURCE_FRAME_INFO_H

#include <stdint.h>

namespace Korvex {
namespace StreamApp {

enum { kFrameHeaderLength = 24, kMaxAudioEntries = 5 };

// Zeroed by the caller before a parse.
struct VideoEncodeInfo {
    int32_t width;
    int32_t height;
    int32_t firstValue;  // the first value byte of the video block (0x81)
    int32_t encodeType;  // private-frame code: 1 MPEG-4, 2 H.264, 5 JPEG, 11 SVAC, 12 H.265
    int32_t frameRate;
    uint8_t scalable;    // scalable coding (block 0x94)
    uint8_t h264Flag;    // H.264 whose header byte 5 is 1
};

struct AudioEncodeEntry {
    uint8_t present;     // configured
    uint8_t ready;       // format known
    int32_t channel;     // audio channel number, -1 none
    int32_t encodeType;  // private-frame audio code
    int32_t sampleRate;  // Hz
    int32_t channels;
};

struct AudioEncodeInfo {
    int32_t count;
    AudioEncodeEntry entries[kMaxAudioEntries];
    // Count 0, every entry absent with channel -1.
    void reset();
};

// Up to three units, pointing into the bytes searched.
struct ParamSets {
    const uint8_t* sps;
    int32_t spsLength;
    const uint8_t* pps;
    int32_t ppsLength;
    const uint8_t* vps;
    int32_t vpsLength;
};

// 0 for a frame of at least 24 + extension-length bytes beginning with
// "KXAV"; else -1.
int checkFrameHeader(const uint8_t* frame, int length, const void* obj = nullptr);

// The facts of a video frame (types 0xFB to 0xFE) from its extension blocks,
// read within length. At least two of the size and video blocks must be
// there. Encode type 3 reads as 1 and 4 and 8 as 2. A block whose length
// field is below the block's own size is refused.
int parseVideoInfo(const uint8_t* frame, VideoEncodeInfo* info, const void* obj, int length);

// The format of an audio frame (type 0xF0) into the entry its track block
// names (channel 0 to 4; entry 0 without one); audio->count is set. -1
// without any format block.
int parseAudioInfo(const uint8_t* frame, const void* obj, int length, AudioEncodeInfo* audio);

// SPS and PPS of an H.264 frame (whole frame, header included). A subset
// SPS (type 15) counts only while *scalable is 1; a plain SPS clears it.
int findH264ParamSets(ParamSets* result, const uint8_t* bytes, const void* obj, int length, uint8_t* scalable);

// VPS, SPS and PPS of an H.265 frame, searched from behind the extensions.
int findH265ParamSets(const uint8_t* frame, ParamSets* result, const void* obj, int length);

// The MPEG-4 visual object sequence header: from 00 00 01 B0 to the first
// 00 00 01 B6 (or the end); below 1024 bytes.
int findMpeg4Vos(const uint8_t** position, const uint8_t* bytes, int length, const void* obj, int* vosLength);

// SPS and PPS of an SVAC frame (start codes 00 00 00 01 or 80 00 00 01).
int findSvacParamSets(const uint8_t* bytes, int length, ParamSets* result);

}  // namespace StreamApp
}  // namespace Korvex

#endif
