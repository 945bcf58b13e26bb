/*
 * Turns H.264 start-code streams and ADTS AAC frames into the parts of FLV tags, and manages the
 * node lists that hold RTMP chunks. Video2FlvStream and Audio2FlvStream fill a tag whose unit and
 * payload pointers lead into the input, while SPS and PPS are copied into the tag. A node joins a
 * chunk header, fixed tag bytes and references to such data, and serializeNode copies them into
 * one buffer. Nodes come in blocks that are linked into one list, reset for reuse and released
 * together by freeNodes.
 */
#include "streamsvr_flv/stream2flv.h"

#include <stdlib.h>
#include <string.h>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Start of the first NAL unit of the given type after a 3-byte start code,
// with its end at the next start code. false when there is none, or when
// the unit runs to the end of the buffer.
bool findParamSet(const uint8_t* data, uint32_t length, uint8_t type, uint32_t* start, uint32_t* end)
{
    for (uint32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0x1F) != type) {
            continue;
        }
        for (uint32_t j = i + 3; j + 3 < length; ++j) {
            // The 4-byte form is tested as well, so that its leading zero is not counted as part
            // of the unit.
            const bool four = data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 0 && data[j + 3] == 1;
            const bool three = data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1;
            if (four || three) {
                *start = i + 3;
                *end = j;
                return true;
            }
        }
    }
    return false;
}

void putBe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The size counts the 4 length bytes, which leaves 0 free to mark the end of the table. A 291-byte
// unit gives the length bytes 00 00 01 23 and size 295.
void fillEntry(FlvNalEntry* e, const uint8_t* nal, uint32_t length)
{
    e->lengthBytes[0] = static_cast<uint8_t>(length >> 24);
    e->lengthBytes[1] = static_cast<uint8_t>(length >> 16);
    e->lengthBytes[2] = static_cast<uint8_t>(length >> 8);
    e->lengthBytes[3] = static_cast<uint8_t>(length);
    e->nal = nal;
    e->size = length + 4;
}

// Sampling-frequency index of the AudioSpecificConfig; rates not in the
// table are sent as 44100 Hz.
uint8_t aacRateIndex(uint32_t rate)
{
    static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    // The position in the table is the index itself, so the order must stay as it is; 44100 gives
    // 4.
    for (uint8_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
        if (kRates[i] == rate) {
            return i;
        }
    }
    return 4;
}

// Allocates count nodes, at least 1, as a single block and links them in order. Just the last node
// records the block, so a walk along the list has passed the whole block before freeNodes releases
// it.
RtmpNode* newBlock(uint32_t count)
{
    RtmpNode* nodes = static_cast<RtmpNode*>(calloc(count, sizeof(RtmpNode)));
    if (nodes == NULL) {
        return NULL;
    }
    for (uint32_t i = 0; i + 1 < count; ++i) {
        nodes[i].next = &nodes[i + 1];
    }
    nodes[count - 1].block = nodes;
    return nodes;
}

// Overwrites *owner, so the list has to be empty before the call.
int createNodes(RtmpNode** owner, uint32_t count)
{
    if (owner == NULL) {
        return -1;
    }
    RtmpNode* nodes = newBlock(count);
    if (nodes == NULL) {
        return -1;
    }
    *owner = nodes;
    return 0;
}

// Existing nodes stay where they are, so pointers into the list, such as the tail kept by
// CFrame2Rtmp, remain valid.
int expandNodes(RtmpNode** owner, uint32_t count)
{
    if (owner == NULL) {
        return -1;
    }
    if (*owner == NULL) {
        return createNodes(owner, count);
    }
    RtmpNode* last = *owner;
    while (last->next != NULL) {
        last = last->next;
    }
    RtmpNode* nodes = newBlock(count);
    if (nodes == NULL) {
        return -1;
    }
    last->next = nodes;
    return 0;
}

// *size is the room in dst on entry and the unit's length on success; a failure leaves it as it
// was. The unit is copied without its start code.
int getParamSet(const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size, uint8_t type)
{
    if (data == NULL || dst == NULL || size == NULL) {
        SVR_ERR("args invaild  src = %p ,pps = %p \n", static_cast<const void*>(data), static_cast<void*>(dst));
        return -1;
    }
    uint32_t start = 0;
    uint32_t end = 0;
    if (!findParamSet(data, length, type, &start, &end)) {
        SVR_ERR(type == 7 ? "GetSPS failed \n" : "GetPPS failed \n");
        return -1;
    }
    const uint32_t nalSize = end - start;
    if (nalSize > *size) {
        if (type == 7) {
            SVR_ERR("error nalszie: %u, spslen:%u \n", nalSize, *size);
        } else {
            SVR_ERR("error nalszie:%d,ppslen:%d \n", static_cast<int>(nalSize), static_cast<int>(*size));
        }
        return -1;
    }
    memcpy(dst, data + start, nalSize);
    *size = nalSize;
    return 0;
}

}  // namespace

int GetSPS(const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size)
{
    return getParamSet(data, length, dst, size, 7);
}

int GetPPS(const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size)
{
    return getParamSet(data, length, dst, size, 8);
}

// Completes seqHead, which the caller must have filled already, and writes the rest of the
// sequence header to dst: SPS length, SPS, a byte of 1, PPS length, PPS. Lengths take 2 bytes
// each, so an 8-byte SPS and a 4-byte PPS need 8 + 4 + 5 = 17 bytes. *size is the room on entry
// and the bytes written on success.
int VideoWrite_FlvStartTag(FlvVideoTag* tag, const uint8_t* data, uint32_t length, uint8_t* dst, uint32_t* size)
{
    if (tag == NULL || dst == NULL || size == NULL) {
        SVR_ERR("args invaild , start_tag: %p, dst:%p  \n", static_cast<void*>(tag), static_cast<void*>(dst));
        return -1;
    }
    uint8_t sps[kFlvParamSetRoom];
    uint8_t pps[kFlvParamSetRoom];
    uint32_t spsLength = sizeof(sps);
    uint32_t ppsLength = sizeof(pps);
    int ret = GetSPS(data, length, sps, &spsLength);
    if (ret != 0) {
        SVR_ERR("get sps: %d failed \n", ret);
        return -1;
    }
    // The profile and level bytes follow the SPS header byte.
    if (spsLength < 4) {
        SVR_ERR("get sps: %d failed \n", -1);
        return -1;
    }
    ret = GetPPS(data, length, pps, &ppsLength);
    if (ret != 0) {
        SVR_ERR("get pps: %d  failed \n", ret);
        return -1;
    }
    const uint32_t needed = spsLength + ppsLength + 5;
    if (*size < needed) {
        SVR_ERR("leng invalid dst_len: %u size: %u \n", *size, needed);
        return -1;
    }
    tag->seqHead[6] = sps[1];
    tag->seqHead[7] = sps[2];
    tag->seqHead[8] = sps[3];
    tag->seqHead[10] |= 0x01;
    putBe16(dst, spsLength);
    memcpy(dst + 2, sps, spsLength);
    dst[2 + spsLength] = 0x01;
    putBe16(dst + 3 + spsLength, ppsLength);
    memcpy(dst + 5 + spsLength, pps, ppsLength);
    *size = needed;
    return 0;
}

// Lists the units between start codes of 3 or 4 bytes, skipping empty ones. The entries point into
// data, which has to outlive them. Input shorter than 3 bytes returns 0 and leaves the table
// untouched. Testing the third byte first lets the scan step up to 3 bytes at a time.
int convertToFlvStream(const uint8_t* data, uint32_t length, FlvNalEntry* table)
{
    if (data == NULL || table == NULL) {
        SVR_ERR("args invaild, src: %p, dest: %p \n", static_cast<const void*>(data), static_cast<void*>(table));
        return -1;
    }
    if (length < 3) {
        return 0;
    }
    // A table reused from a larger frame must not keep that frame's units.
    memset(table, 0, sizeof(FlvNalEntry) * kFlvNalMax);
    int count = 0;
    bool open = false;
    uint32_t start = 0;
    uint32_t p = 0;
    while (p + 2 < length) {
        // No start code can begin before a byte above 1 two places on.
        if (data[p + 2] > 1) {
            p += 3;
            continue;
        }
        if (data[p + 1] != 0) {
            p += 2;
            continue;
        }
        if (data[p] != 0) {
            ++p;
            continue;
        }
        if (data[p + 2] == 1) {
            if (open && p > start) {
                fillEntry(&table[count++], data + start, p - start);
            }
            // A unit is opened only while a slot is free, so the write to table[count] when it
            // closes stays in range.
            if (count >= kFlvNalMax) {
                SVR_ERR("num is %d, nalnum:%d is not enough \n", kFlvNalMax, count + 1);
                return -1;
            }
            open = true;
            start = p + 3;
            p += 3;
        } else {
            // Three zeros end the unit at the first of them, so neither the leading zero of a
            // 4-byte start code nor zero padding is counted. H.264 keeps this pattern out of the
            // units themselves.
            if (open && p > start) {
                fillEntry(&table[count++], data + start, p - start);
            }
            open = false;
            ++p;
        }
    }
    if (open && length > start) {
        fillEntry(&table[count], data + start, length - start);
    }
    return 0;
}

// The first frame must be an 'I' frame because the sequence header is built from its SPS and PPS.
// These also stay in the frame body as ordinary units.
int Video2FlvStream(int frameType, const uint8_t* data, FlvVideoTag* tag, uint32_t length, bool firstFrame)
{
    if (data == NULL || tag == NULL) {
        SVR_ERR("args invaild, src: %p, packet: %p \n", static_cast<const void*>(data), static_cast<void*>(tag));
        return -1;
    }
    const bool key = frameType == 'I';
    if (firstFrame) {
        if (!key) {
            SVR_ERR("fist_video frame frame_type:%#x is not I frame  \n", static_cast<unsigned>(frameType));
            return -1;
        }
        static const uint8_t kHead[11] = {0x17, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xE0};
        memcpy(tag->seqHead, kHead, sizeof(kHead));
        tag->seqTailLength = kFlvSeqTailRoom;
        if (VideoWrite_FlvStartTag(tag, data, length, tag->seqTail, &tag->seqTailLength) != 0) {
            SVR_ERR("VideoWrite_FlvStartTag error \n");
            return -1;
        }
    }
    tag->frameHead[0] = key ? 0x17 : 0x27;
    tag->frameHead[1] = 1;
    tag->frameHead[2] = 0;
    tag->frameHead[3] = 0;
    tag->frameHead[4] = 0;
    // convertToFlvStream leaves the table alone for input shorter than 3 bytes, so units of the
    // previous frame have to be cleared here.
    memset(tag->nals, 0, sizeof(tag->nals));
    if (convertToFlvStream(data, length, tag->nals) != 0) {
        SVR_ERR("VideoWrite_FlvTag convert to flvstream failed \n");
        return -1;
    }
    return 0;
}

// Expects one ADTS frame per call and keeps a pointer to the data after its header. The sequence
// header and first tag byte are written on the first frame and reused later, so a stream has to
// start with firstFrame set.
int Audio2FlvStream(FlvAudioTag* tag, const uint8_t* data, uint32_t sampleRate, uint32_t length, bool firstFrame)
{
    if (data == NULL || tag == NULL) {
        SVR_ERR(" args invalid src == %p, packet = %p \n", static_cast<const void*>(data), static_cast<void*>(tag));
        return -1;
    }
    // An ADTS header: 7 bytes, 9 when a CRC follows it.
    if (length < 7 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        SVR_ERR("not an ADTS frame, length: %u \n", length);
        return -1;
    }
    const uint32_t headerLength = (data[1] & 0x01) != 0 ? 7 : 9;
    if (length < headerLength) {
        SVR_ERR("not an ADTS frame, length: %u \n", length);
        return -1;
    }
    if (firstFrame) {
        // The channel count straddles two bytes: 0x50 and 0x40 give 1.
        uint8_t channels = static_cast<uint8_t>(((data[2] & 0x01) << 2) | (data[3] >> 6));
        if (channels == 0) {
            channels = 1;  // configuration carried in the stream: say mono
        }
        uint8_t byte = 0xA2;
        if (sampleRate <= 5500) {
            byte |= 0x00;
        } else if (sampleRate <= 11000) {
            byte |= 0x04;
        } else if (sampleRate <= 22000) {
            byte |= 0x08;
        } else {
            byte |= 0x0C;
        }
        if (channels >= 2) {
            byte |= 0x01;
        }
        // Packs object type, rate index and channels: 44100 Hz mono gives 0x1000 | 0x200 | 0x08 =
        // 0x1208. The rate comes from the argument, not from the ADTS header.
        const uint32_t config = (2u << 11) | (static_cast<uint32_t>(aacRateIndex(sampleRate)) << 7) |
                                (static_cast<uint32_t>(channels) << 3);
        tag->seqHeader[0] = 0xAF;
        tag->seqHeader[1] = 0x00;
        putBe16(tag->seqHeader + 2, config);
        tag->frameHead[0] = byte;
    }
    tag->frameHead[1] = 0x01;
    tag->payload = data + headerLength;
    tag->payloadLength = length - headerLength;
    return 0;
}

int createVideoNodes(RtmpNode** owner)
{
    return createNodes(owner, kVideoPoolNodes);
}

int createAudioNodes(RtmpNode** owner)
{
    return createNodes(owner, kAudioPoolNodes);
}

int expandVideoNodes(RtmpNode** owner)
{
    return expandNodes(owner, kVideoPoolNodes);
}

int expandAudioNodes(RtmpNode** owner)
{
    return expandNodes(owner, kAudioPoolNodes);
}

// Takes the head of the list. next and block are read before the free, because node itself lies in
// the block being released.
void freeNodes(RtmpNode* first)
{
    RtmpNode* node = first;
    while (node != NULL) {
        RtmpNode* next = node->next;
        void* block = node->block;
        if (block != NULL) {
            free(block);
        }
        node = next;
    }
}

// Keeps next and block, so the node stays in its list. header2 and header3 may hold old pointers,
// which the zero lengths put out of use.
void resetNode(RtmpNode* node)
{
    if (node == NULL) {
        return;
    }
    node->headerLength = 0;
    node->header2Length = 0;
    node->header3Length = 0;
    node->kind = 0;
    memset(node->refs, 0, sizeof(node->refs));
}

void resetNodes(RtmpNode** owner)
{
    if (owner == NULL) {
        return;
    }
    for (RtmpNode* node = *owner; node != NULL; node = node->next) {
        resetNode(node);
    }
}

// Stops at the first empty reference, as serializeNode does, so the two agree on the length. Used
// slots therefore have to be contiguous from refs[0].
uint32_t getNodeSize(const RtmpNode* node)
{
    if (node == NULL) {
        return 0;
    }
    uint32_t size = static_cast<uint32_t>(node->headerLength) + node->header2Length + node->header3Length;
    for (int i = 0; i < kRtmpNodeRefMax && node->refs[i].length != 0; ++i) {
        size += node->refs[i].length;
    }
    return size;
}

// Returns -1 for bad arguments, -2 when the headers do not fit, -3 when a reference does not fit,
// -4 for a bad reference and -5 for data in a node of unknown kind. *outLength is set on success
// alone; after -3, -4 or -5 dst may be partly written.
int serializeNode(const RtmpNode* node, uint8_t* dst, uint32_t room, uint32_t* outLength)
{
    if (node == NULL || outLength == NULL || (dst == NULL && room != 0) || node->headerLength > kRtmpNodeHeaderMax ||
        (node->header2 == NULL && node->header2Length != 0) || (node->header3 == NULL && node->header3Length != 0)) {
        return -1;
    }
    uint32_t total = static_cast<uint32_t>(node->headerLength) + node->header2Length + node->header3Length;
    if (total > room) {
        return -2;
    }
    memcpy(dst, node->header, node->headerLength);
    if (node->header2Length != 0) {
        memcpy(dst + node->headerLength, node->header2, node->header2Length);
    }
    if (node->header3Length != 0) {
        memcpy(dst + node->headerLength + node->header2Length, node->header3, node->header3Length);
    }
    for (int i = 0; i < kRtmpNodeRefMax && node->refs[i].length != 0; ++i) {
        const RtmpDataRef& ref = node->refs[i];
        // total does not exceed room at this point, so the subtraction cannot wrap.
        if (ref.length > room - total) {
            return -3;
        }
        uint8_t* out = dst + total;
        if (node->kind == kRtmpNodeSequence || node->kind == kRtmpNodeAudio) {
            if (ref.base == NULL) {
                return -4;
            }
            memcpy(out, static_cast<const uint8_t*>(ref.base) + ref.offset, ref.length);
        } else if (node->kind == kRtmpNodeVideo) {
            // The entry reads as its 4 length bytes followed by the unit.
            const FlvNalEntry* entry = static_cast<const FlvNalEntry*>(ref.base);
            if (entry == NULL || entry->nal == NULL || entry->size < 4 || ref.offset > entry->size ||
                ref.length > entry->size - ref.offset) {
                return -4;
            }
            uint32_t at = ref.offset;
            uint32_t left = ref.length;
            // A chunk may begin inside the length bytes: offset 1 and length 13 give three length
            // bytes and then 10 bytes from the start of the unit.
            while (at < 4 && left != 0) {
                *out++ = entry->lengthBytes[at++];
                --left;
            }
            memcpy(out, entry->nal + (at - 4), left);
        } else {
            return -5;
        }
        total += ref.length;
    }
    *outLength = total;
    return 0;
}

// The initializer is positional, so its order has to follow the members of RtmpNodeOps. Callers
// share the one table.
const RtmpNodeOps& rtmpNodeOps()
{
    static const RtmpNodeOps kOps = {createVideoNodes, createAudioNodes, expandVideoNodes, expandAudioNodes,
                                     freeNodes,        resetNodes,       resetNode,        getNodeSize,
                                     serializeNode};
    return kOps;
}

}  // namespace StreamSvr
}  // namespace Korvex
