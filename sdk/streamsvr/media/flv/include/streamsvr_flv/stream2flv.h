// FLV tag bodies for the RTMP output: the AVC and AAC sequence headers and
// the tags of each frame. The frame's bytes are not copied: the tables point
// into the caller's frame, which must live until its nodes are written out.
// Results are 0 or negative; failures are logged by the toolkit log.
#ifndef STREAMSVR_FLV_STREAM2FLV_H
#define STREAMSVR_FLV_STREAM2FLV_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

enum {
    kFlvNalMax = 16,          // NAL units of one frame
    kFlvParamSetRoom = 256,   // room for one SPS or PPS
    kFlvSeqTailRoom = 512,    // room after the 11 head bytes of the AVC sequence header
    kRtmpNodeHeaderMax = 18,  // inline header bytes of a node
    kRtmpNodeRefMax = 16,     // data references of a node
    kVideoPoolNodes = 60,
    kAudioPoolNodes = 10,
};

// One NAL unit of a frame as it goes out: its length (big-endian), then the
// unit from its header byte on.
struct FlvNalEntry {
    uint8_t lengthBytes[4];
    const uint8_t* nal;
    uint32_t size;  // NAL length + 4
};

struct FlvVideoTag {
    // The AVC sequence-header tag body is seqHead followed by the first
    // seqTailLength bytes of seqTail.
    uint8_t seqHead[11];
    uint8_t seqTail[kFlvSeqTailRoom];
    uint32_t seqTailLength;
    // A frame's tag body is frameHead followed by each used entry.
    uint8_t frameHead[5];
    FlvNalEntry nals[kFlvNalMax];
};

struct FlvAudioTag {
    uint8_t seqHeader[4];  // 0xAF 0x00, then the AudioSpecificConfig
    uint8_t frameHead[2];  // the stream's tag header byte, 0x01
    const uint8_t* payload;
    uint32_t payloadLength;
};

// The first SPS (NAL type 7) or PPS (8) of an Annex-B buffer, without its
// start code; it must be followed by another start code. size: in the room
// of dst, out the length. 0 or -1.
int GetSPS(const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size);
int GetPPS(const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size);

// Writes the sequence-header tail (SPS and PPS of data) into dst and the
// profile bytes into the head. size: in the room, out the bytes written.
int VideoWrite_FlvStartTag(FlvVideoTag* tag, const uint8_t* data, uint32_t length, uint8_t* dst,
                           uint32_t* size);

// Splits an Annex-B frame into the NAL table (at most 16 units). 0 or -1.
int convertToFlvStream(const uint8_t* data, uint32_t length, FlvNalEntry* table);

// frameType 'I' (0x49) for key frames. The first frame of a stream must be
// one; it also fills the sequence header.
int Video2FlvStream(int frameType, const uint8_t* data, FlvVideoTag* tag, uint32_t length, bool firstFrame);

// data is one ADTS frame. The first frame of a stream fixes the tag header
// byte and the sequence header; the channel count comes from its ADTS header.
int Audio2FlvStream(FlvAudioTag* tag, const uint8_t* data, uint32_t sampleRate, uint32_t length,
                    bool firstFrame);

// Kinds of a node's data references.
enum RtmpNodeKind {
    kRtmpNodeSequence = 1,  // plain memory
    kRtmpNodeVideo = 2,     // each base is a FlvNalEntry
    kRtmpNodeAudio = 3,     // plain memory
};

struct RtmpDataRef {
    const void* base;
    uint32_t length;
    uint32_t offset;
};

// One RTMP chunk as the packer lays it out.
struct RtmpNode {
    uint8_t header[kRtmpNodeHeaderMax];
    uint8_t headerLength;
    const uint8_t* header2;
    uint8_t header2Length;
    const uint8_t* header3;
    uint8_t header3Length;
    uint8_t kind;
    RtmpDataRef refs[kRtmpNodeRefMax];  // the first zero length ends the list
    RtmpNode* next;
    void* block;  // kept by the last node of each block, for freeing
};

// A list starts as one block of 60 (video) or 10 (audio) zeroed, linked
// nodes stored in *owner; expand appends one more block of the same size
// after the last node. -1 when memory runs out (the list stays as it was).
int createVideoNodes(RtmpNode** owner);
int createAudioNodes(RtmpNode** owner);
int expandVideoNodes(RtmpNode** owner);
int expandAudioNodes(RtmpNode** owner);
// Frees every block of the list that starts at first.
void freeNodes(RtmpNode* first);
// Clears the header lengths, the kind and the data references.
void resetNodes(RtmpNode** owner);
void resetNode(RtmpNode* node);
uint32_t getNodeSize(const RtmpNode* node);
// Writes the node's bytes into dst. 0; -1 bad arguments, -2 headers do not
// fit, -3 data does not fit, -4 a video reference without NAL data, -5
// unknown kind. Nothing is written past room.
int serializeNode(const RtmpNode* node, uint8_t* dst, uint32_t room, uint32_t* outLength);

// The pool operations as the packer reaches them.
struct RtmpNodeOps {
    int (*createVideoNodes)(RtmpNode** owner);
    int (*createAudioNodes)(RtmpNode** owner);
    int (*expandVideoNodes)(RtmpNode** owner);
    int (*expandAudioNodes)(RtmpNode** owner);
    void (*freeNodes)(RtmpNode* first);
    void (*resetNodes)(RtmpNode** owner);
    void (*resetNode)(RtmpNode* node);
    uint32_t (*getNodeSize)(const RtmpNode* node);
    int (*serializeNode)(const RtmpNode* node, uint8_t* dst, uint32_t room, uint32_t* outLength);
};
const RtmpNodeOps& rtmpNodeOps();

}  // namespace StreamSvr
}  // namespace Korvex

#endif
