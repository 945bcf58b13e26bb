/*
 * Splits buffered FLV data into tags and hands the video and audio frames in them to a callback.
 * ParseData drives the work: BuildFrame decodes a tag's body, CheckFrame compares the size stored
 * behind it, and CallBackFrame gets the result if a frame was produced. H.264 and AAC sequence
 * headers give no frame; they are remembered in m_sps, m_pps and m_aacConfig for later tags, so
 * tags must be parsed in stream order. H.264 frames, and AAC frames that get an ADTS header, are
 * rebuilt in m_frame and copied, while other payloads point into the input.
 */
#include <cstring>

#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/es_helpers.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamParser {

namespace {

const uint8_t kAnnexBStart[4] = {0, 0, 0, 1};
const int32_t kFlvTagHeaderSize = 11;
// A tag is complete with its PreviousTagSize.
const int32_t kFlvTagOverhead = kFlvTagHeaderSize + 4;

// dataSize covers the body only, not the 11 header bytes or the 4-byte size behind the tag.
struct FlvTagHeader {
    uint8_t type;
    int32_t dataSize;
    uint32_t timestamp;
};

// The fields are filled in even when the result is false. The test is strict because ParseData
// also relies on it to find the next tag among damaged bytes: top three bits clear, a known type,
// a non-empty body and a stream ID of 0.
bool ReadFlvTag(const uint8_t* p, FlvTagHeader* tag)
{
    tag->type = p[0] & 0x1F;
    tag->dataSize = static_cast<int32_t>(Bin::Be24(p + 1));
    // The fourth timestamp byte is the most significant one: 00 00 10 01 gives 0x01000010, or
    // 16777232 ms.
    tag->timestamp = Bin::Be24(p + 4) | (static_cast<uint32_t>(p[7]) << 24);
    const bool known = tag->type == 8 || tag->type == 9 || tag->type == 18;
    return (p[0] & 0xE0) == 0 && known && tag->dataSize != 0 && Bin::Be24(p + 8) == 0;
}

}  // namespace

// The window is the first four tag bytes read big-endian, type then body size: 0x09000020 is a
// video tag of 32 bytes. Unlike IsSyncCode, a match is also stored in m_magic.
bool CFlvStream::IsFrameHead(uint32_t window)
{
    const uint32_t top = window >> 24;
    if ((top == 8 || top == 9) && (window & 0xFFFFFF) != 0) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CFlvStream::IsSyncCode(uint32_t window)
{
    const uint32_t top = window >> 24;
    return (top == 8 || top == 9) && (window & 0xFFFFFF) != 0;
}

int CFlvStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return 6;
    }
    m_callback = callback;
    // Copies made by KeepFrame during the previous call are released here, so a callback must not
    // hold on to those frame pointers beyond the next ParseData.
    m_copies.FreeAll();
    const int32_t size = data->GetSize();
    int32_t pos = 0;
    while (pos + kFlvTagHeaderSize < size) {
        const uint8_t* header = data->GetData(pos, kFlvTagHeaderSize);
        FlvTagHeader tag;
        if (header == nullptr || !ReadFlvTag(header, &tag)) {
            // No tag starts here, so the search moves on one byte at a time until a header passes
            // ReadFlvTag.
            ++pos;
            continue;
        }
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        info.streamType = 18;
        // The header has already passed, so false means the tag is not completely in the buffer.
        // pos stays at its first byte, and Consume is not told to drop any of it.
        if (!BuildFrame(data, pos, &info)) {
            break;
        }
        CheckFrame(data, pos, &info);
        // Sequence headers and script data stop here: an AVC one leaves frame null, an AAC one
        // sets SP_FRAME_UNKNOWN, and a script tag is SP_FRAME_DATA.
        if ((info.frameType == SP_FRAME_VIDEO || info.frameType == SP_FRAME_AUDIO) && info.frame != nullptr) {
            data->SetFramePos(pos + kFlvTagHeaderSize, pos);
            CallBackFrame(&info);
        }
        // A body of 100 bytes moves pos by 115: 11 for the header, 100 for the body and 4 for the
        // trailing size.
        pos += tag.dataSize + kFlvTagOverhead;
    }
    return data->Consume(pos < size ? pos : size);
}

bool CFlvStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    m_frame.Clear();
    const uint8_t* header = data->GetData(position, kFlvTagHeaderSize);
    FlvTagHeader tag;
    // The trailing size must be present too, since CheckFrame reads it next.
    if (header == nullptr || !ReadFlvTag(header, &tag) || data->GetSize() - position < tag.dataSize + kFlvTagOverhead) {
        return false;
    }
    const uint8_t* body = data->GetData(position, tag.dataSize + kFlvTagOverhead);
    if (body == nullptr) {
        return false;
    }
    body += kFlvTagHeaderSize;
    info->timeStamp = tag.timestamp;
    if (tag.type == 9) {
        info->frameType = SP_FRAME_VIDEO;
        info->deinterlace = 2;
        ParseVideoTag(body, tag.dataSize, info);
    } else if (tag.type == 8) {
        info->frameType = SP_FRAME_AUDIO;
        ParseAudioTag(body, tag.dataSize, info);
    } else {
        info->frameType = SP_FRAME_DATA;
    }
    return true;
}

// A wrong trailing size only marks the frame as damaged; ParseData still delivers it. For a body
// of 100 bytes the stored value must be 111, as it counts the header but not itself.
void CFlvStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* header = data->GetData(position, kFlvTagHeaderSize);
    FlvTagHeader tag;
    if (header == nullptr || !ReadFlvTag(header, &tag)) {
        info->valid = SP_VALID_DAMAGED;
        return;
    }
    const uint8_t* previous = data->GetData(position + kFlvTagHeaderSize + tag.dataSize, 4);
    if (previous == nullptr || Bin::Be32(previous) != static_cast<uint32_t>(tag.dataSize + kFlvTagHeaderSize)) {
        info->valid = SP_VALID_DAMAGED;
    }
}

void CFlvStream::ParseVideoTag(const uint8_t* body, int32_t length, SPFrameInfo* info)
{
    const int frameKind = body[0] >> 4;
    const int codec = body[0] & 0x0F;
    // The first byte holds the frame kind above the codec: 0x17 is kind 1, codec 7 and becomes sub
    // type 0, while 0x27 is kind 2 and becomes 1. Kinds other than 2 count as 0.
    info->frameSubType = frameKind == 2 ? 1 : 0;
    info->encodeType = 0;
    if (codec == 2 || codec == 9) {
        // The parser is kept from tag to tag and replaced only when the codec changes, as m_es is
        // shared by the three codecs.
        if (m_es == nullptr || m_esCodec != codec) {
            m_es.reset(codec == 2 ? static_cast<CESParser*>(new CFLV1ESParser) : new CMPEG4ESParser);
            m_esCodec = codec;
        }
        if (length < 2) {
            info->frame = nullptr;
            return;
        }
        info->body = body + 1;
        info->frame = body + 1;
        info->bodyLength = length - 1;
        info->frameLength = length - 1;
        m_es->ParseFrame(info->body, info->bodyLength, info);
        // A negative sub type after ParseFrame is no usable picture type, so the tag's own kind is
        // put back.
        if (static_cast<int32_t>(info->frameSubType) < 0) {
            info->frameSubType = frameKind == 2 ? 1 : 0;
        }
        FillVideoInfo(info);
        info->encodeType = codec == 2 ? SP_ENCODE_FLV1 : SP_ENCODE_MPEG4;
        info->frameSeq = static_cast<int32_t>(++m_videoCount);
        return;
    }
    // For other codecs frame stays null, and ParseData passes nothing on.
    if (codec != 7 || length < 5) {
        return;
    }
    if (m_es == nullptr || m_esCodec != codec) {
        m_es.reset(new CH264ESParser);
        m_esCodec = codec;
    }
    // The composition time offset is signed: presentation = decoding + it.
    int32_t composition = static_cast<int32_t>(Bin::Be24(body + 2));
    // Sign extension from 24 bits: 0xFFFFD8 is 16777176, and less 16777216 it is -40. The unsigned
    // addition below then wraps, taking a timestamp of 1000 to 960.
    if (composition & 0x800000) {
        composition -= 0x1000000;
    }
    if (body[1] == 0) {
        ParseAvcConfig(body + 5, length - 5);
    } else if (body[1] == 1) {
        info->timeStamp += static_cast<uint32_t>(composition);
        ParseAvcNalus(body + 5, length - 5, info);
    }
}

void CFlvStream::ParseAvcConfig(const uint8_t* record, int32_t length)
{
    // version, profile, compatibility, level, length size, SPS count, then
    // the first SPS; a PPS count and the first PPS follow the SPS list.
    if (length < 8) {
        return;
    }
    const int32_t spsLength = (record[6] << 8) | record[7];
    // The 3 bytes are the PPS count and the PPS length. An SPS of 20 bytes therefore needs a
    // record of at least 31, with the PPS length at offset 29.
    if (8 + spsLength + 3 > length) {
        return;
    }
    const uint8_t* pps = record + 8 + spsLength + 1;
    const int32_t ppsLength = (pps[0] << 8) | pps[1];
    if (8 + spsLength + 3 + ppsLength > length) {
        return;
    }
    // Both sets are replaced only after both lengths have been checked, so a truncated record
    // leaves the earlier pair in force. They are stored with start codes, ready to be put in front
    // of a key frame.
    m_sps.assign(kAnnexBStart, kAnnexBStart + 4);
    m_sps.insert(m_sps.end(), record + 8, record + 8 + spsLength);
    m_pps.assign(kAnnexBStart, kAnnexBStart + 4);
    m_pps.insert(m_pps.end(), pps + 2, pps + 2 + ppsLength);
}

void CFlvStream::ParseAvcNalus(const uint8_t* nals, int32_t length, SPFrameInfo* info)
{
    info->encodeType = SP_ENCODE_H264;
    if (info->frameSubType != 0 && info->frameSubType != 1) {
        return;
    }
    // Start codes replace the length fields one for one, so the frame
    // never outgrows the tag and the parameter sets.
    if (m_frame.Reserve(length) != 0) {
        return;
    }
    if (info->frameSubType == 0) {
        bool parameterSets = false;
        // Only the NAL units starting in the first 256 bytes are examined; 5 bytes are needed for
        // a length field and the type byte behind it.
        const int32_t walk = length < 256 ? length : 256;
        for (int32_t p = 0; p + 5 <= walk;) {
            const uint32_t n = Bin::Be32(nals + p);
            const int type = nals[p + 4] & 0x1F;
            parameterSets = parameterSets || type == 7 || type == 8;
            if (n > static_cast<uint32_t>(length - p - 4)) {
                break;
            }
            p += 4 + static_cast<int32_t>(n);
        }
        // A key frame must be decodable by itself, so the remembered sets go in front unless the
        // tag brings an SPS (7) or PPS (8).
        if (!parameterSets) {
            if (m_frame.Reserve(static_cast<int32_t>(m_sps.size() + m_pps.size()) + length) != 0) {
                return;
            }
            m_frame.Append(m_sps.data(), static_cast<int32_t>(m_sps.size()), false);
            m_frame.Append(m_pps.data(), static_cast<int32_t>(m_pps.size()), false);
        }
    }
    for (int32_t p = 0; p < length;) {
        if (length - p < 4) {
            return;
        }
        const uint32_t n = Bin::Be32(nals + p);
        // Compared unsigned, before the cast, so that a huge length cannot turn negative and move
        // p backwards. Returning here skips KeepFrame, and the NAL units gathered so far are not
        // delivered.
        if (n > static_cast<uint32_t>(length - p - 4)) {
            return;
        }
        if (m_frame.Append(kAnnexBStart, 4, false) != 0 ||
            m_frame.Append(nals + p + 4, static_cast<int32_t>(n), false) != 0) {
            return;
        }
        p += 4 + static_cast<int32_t>(n);
    }
    if (m_frame.Length() == 0) {
        return;
    }
    // Saved because ParseFrame may overwrite the sub type.
    const uint32_t kind = info->frameSubType;
    m_es->ParseFrame(m_frame.Data(), m_frame.Length(), info);
    // The tag says whether a picture is a key frame; the slices refine the
    // other kinds (P or B).
    if (kind == 0 || static_cast<int32_t>(info->frameSubType) < 0) {
        info->frameSubType = kind;
    }
    FillVideoInfo(info);
    info->encodeType = SP_ENCODE_H264;
    if (KeepFrame(info)) {
        info->frameSeq = static_cast<int32_t>(++m_videoCount);
    }
}

// m_frame is cleared for the next tag, so the frame is given a copy that lasts until FreeAll.
bool CFlvStream::KeepFrame(SPFrameInfo* info)
{
    const uint8_t* copy = m_copies.CopyAndKeep(m_frame.Data(), m_frame.Length());
    if (copy == nullptr) {
        return false;
    }
    info->body = copy;
    info->frame = copy;
    info->bodyLength = m_frame.Length();
    info->frameLength = m_frame.Length();
    return true;
}

void CFlvStream::ParseAudioTag(const uint8_t* body, int32_t length, SPFrameInfo* info)
{
    static const int32_t kRates[4] = {5500, 11000, 22000, 44000};
    const int format = body[0] >> 4;
    // For 0xAF the format is 10, the rate index 3 (44000), the sample size 16 bits and the channel
    // count 2.
    info->samplesPerSec = kRates[(body[0] >> 2) & 3];
    info->bitsPerSample = (body[0] & 2) != 0 ? 16 : 8;
    info->channels = (body[0] & 1) != 0 ? 2 : 1;
    switch (format) {
    case 0: info->encodeType = 16; break;
    case 1: info->encodeType = 13; break;
    case 3: info->encodeType = info->bitsPerSample == 8 ? 7 : 16; break;
    case 7: info->encodeType = 14; break;
    case 8: info->encodeType = 22; break;
    case 10: info->encodeType = 26; break;
    default: info->encodeType = 0; break;
    }
    if (format != 10) {
        if (length < 2) {
            return;
        }
        info->body = body + 1;
        info->frame = body + 1;
        info->bodyLength = length - 1;
        info->frameLength = length - 1;
        info->frameSeq = static_cast<int32_t>(++m_audioCount);
        return;
    }
    if (length < 2) {
        return;
    }
    if (body[1] == 0) {
        if (length >= 4) {
            m_aacConfig[0] = body[2];
            m_aacConfig[1] = body[3];
            m_haveAacConfig = true;
            // The sampling index straddles two bytes: 0x12 0x10 gives (2 << 1) | 0 = 4, which is
            // 44100 Hz in AAC.
            const int index = ((body[2] & 7) << 1) | (body[3] >> 7);
            m_aacRate = AacSampleRate(index);
        }
        info->frameType = SP_FRAME_UNKNOWN;
        return;
    }
    if (body[1] != 1 || length < 3) {
        return;
    }
    // The rate from the sequence header replaces the coarse one from the tag's two bits.
    if (m_aacRate > 0) {
        info->samplesPerSec = m_aacRate;
    }
    const int32_t payload = length - 2;
    uint8_t adts[7];
    // Without a sequence header there is nothing to build the header from:
    // the raw payload goes out as it is.
    if (!m_haveAacConfig || MakeADTSHeader(m_aacConfig, 2, payload, adts) != 0) {
        info->body = body + 2;
        info->frame = body + 2;
        info->bodyLength = payload;
        info->frameLength = payload;
    } else {
        // The 7 header bytes go before the payload, so 200 bytes of AAC make a frame of 207. If a
        // step fails, the frame gets no sequence number.
        if (m_frame.Reserve(7 + payload) != 0 || m_frame.Append(adts, 7, false) != 0 ||
            m_frame.Append(body + 2, payload, false) != 0 || !KeepFrame(info)) {
            return;
        }
    }
    info->frameSeq = static_cast<int32_t>(++m_audioCount);
}

}  // namespace StreamParser
}  // namespace Korvex
