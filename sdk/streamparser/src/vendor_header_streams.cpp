#include "streamparser/vendor_header_streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/mpeg2_stream.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int64_t kHeaderMaxLength = 20971520;

int32_t HdrI32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

uint16_t HdrU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The header at position when hl bytes are there.
const uint8_t* Header(CLogicData* data, int32_t position, int32_t hl)
{
    if (static_cast<int64_t>(data->GetSize()) - position < hl) {
        return nullptr;
    }
    return data->GetData(position, hl);
}

bool BadLength(int64_t length, int64_t least) { return length < least || length > kHeaderMaxLength; }

}  // namespace

// ---- The shared video path ----

void CVendorHeaderStream::UseH264()
{
    if (!m_es) {
        m_es.reset(new (std::nothrow) CH264ESParser);
        if (m_es) {
            m_encode = 2;
        }
    }
}

void CVendorHeaderStream::ChooseCodec(const uint8_t* body, int32_t length)
{
    if (m_es || body == nullptr) {
        return;
    }
    switch (DetectVideoEncodeType(body, length)) {
    case 0:
        m_es.reset(new (std::nothrow) CMPEG4ESParser);
        if (m_es) {
            m_encode = 1;
        }
        break;
    case 1:
        UseH264();
        break;
    default:
        // H.265, MPEG-2 or nothing told: the next video frame is tested again.
        break;
    }
}

void CVendorHeaderStream::ApplyTemplate(SPFrameInfo* info)
{
    if (info->frameSubType == 0) {
        m_template = *info;
    } else {
        InheritVideoTemplate(m_template, info);
    }
}

void CVendorHeaderStream::VideoPath(SPFrameInfo* info)
{
    ChooseCodec(info->body, info->bodyLength);
    info->encodeType = static_cast<uint32_t>(m_encode);
    if (m_es && info->body != nullptr && info->bodyLength > 0) {
        const uint32_t subType = info->frameSubType;
        m_es->ParseFrame(info->body, info->bodyLength, info);
        // Only H.264 frames say their type here.
        if (m_encode != 2) {
            info->frameSubType = subType;
        }
    }
    info->deinterlace = 2;
}

void CVendorHeaderStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int64_t at = static_cast<int64_t>(position) + info->frameLength;
    if (at < 0 || at + 4 > data->GetSize()) {
        return;
    }
    const uint8_t* b = data->GetData(static_cast<int32_t>(at), 4);
    if (b == nullptr) {
        return;
    }
    const uint32_t window = (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (!IsSyncCode(window)) {
        info->frame = nullptr;
        info->body = nullptr;
        info->bodyLength = 0;
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
    }
}

// ---- SANLI ----

bool CSanliStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 32);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 143;
    const int32_t length = HdrI32(h + 4);
    const uint8_t kind = h[15];
    if (BadLength(length, 0)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, length + 32);
    if (frame == nullptr) {
        return false;
    }
    if (kind != 1) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->frame = frame;
    info->frameLength = length + 32;
    info->body = frame + 32;
    info->bodyLength = length;
    info->frameType = SP_FRAME_VIDEO;
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    ApplyTemplate(info);
    return true;
}

// ---- LVFF ----

bool CLvffStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 16);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 134;
    const int32_t length = HdrI32(h + 4);
    // The body is the length less 8: anything shorter is no frame.
    if (BadLength(length, 8)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, length + 8);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = length + 8;
    info->body = frame + 16;
    info->bodyLength = length - 8;
    info->frameType = SP_FRAME_VIDEO;
    info->timeStamp = static_cast<uint32_t>(HdrI32(h + 8));
    // Numbered once the frame is whole, so that a retry does not skip one.
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    info->frameRate = HdrU16(frame + 14);
    ApplyTemplate(info);
    return true;
}

// ---- DVR ----

bool CDvrStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 16);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 139;
    const int32_t length = HdrI32(h + 4);
    if (BadLength(length, 0)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, length + 16);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = length + 16;
    info->body = frame + 16;
    info->bodyLength = length;
    info->frameType = SP_FRAME_VIDEO;
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    ApplyTemplate(info);
    return true;
}

void CDvrStream::SetFrameLength(int32_t start, uint32_t, int32_t syncEnd, SPFrameInfo* info)
{
    info->frameLength = syncEnd - start - 3;
    info->bodyLength = std::max(info->frameLength - 16, 0);
}

// ---- HUANGHE ----

bool CHuangHeStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 44);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 130;
    const int32_t length = HdrI32(h + 4);
    if (BadLength(length, 32)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, length + 12);
    if (frame == nullptr) {
        return false;
    }
    uint8_t header[44];
    std::memcpy(header, h, sizeof(header));
    info->frame = frame;
    info->frameLength = length + 12;
    info->body = frame + 44;
    info->bodyLength = length - 32;
    info->frameType = SP_FRAME_VIDEO;
    info->timeStamp = static_cast<uint32_t>(HdrI32(header + 36));
    info->frameSeq = static_cast<int32_t>(++CFrameHelper::m_videoCount);
    VideoPath(info);
    info->frameRate = HdrU16(header + 28);
    info->width = HdrU16(header + 22);
    info->height = HdrU16(header + 24);
    FillVideoInfo(info);
    return true;
}

// ---- PU8000 ----

bool CPu8000Stream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 24);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = HdrI32(h + 16);
    if (HdrI32(h + 4) != 1 || BadLength(length, 0)) {
        // The stream type stays 0: this is no frame of the stream.
        info->frameLength = 8;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->streamType = 138;
    const uint8_t* frame = Header(data, position, length + 24);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = length + 24;
    info->body = frame + 24;
    info->bodyLength = length;
    const uint8_t kind = frame[21];
    if (kind == 5 || kind == 23 || kind == 8) {
        info->frameType = SP_FRAME_VIDEO;
        info->frameSeq = m_videoCount++;
        VideoPath(info);
        ApplyTemplate(info);
    } else if (kind == 0) {
        info->frameType = SP_FRAME_AUDIO;
    }
    return true;
}

void CPu8000Stream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 24);
    if (h != nullptr && (HdrI32(h) != 1 || HdrI32(h + 4) != 1)) {
        info->frameLength = 8;
        info->valid = SP_VALID_DAMAGED;
    }
}

// ---- H3C ----

int CH3cStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    m_copies.FreeAll();
    return CStreamParseBase::ParseData(data, callback);
}

bool CH3cStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 24);
    if (h == nullptr) {
        return false;
    }
    const int32_t length = HdrU16(h + 18);
    const uint8_t* frame = Header(data, position, length + 24);
    if (frame == nullptr) {
        return false;
    }
    info->streamType = 135;
    info->frame = frame;
    info->frameLength = length + 24;
    info->body = frame + 24;
    info->bodyLength = length;
    m_last = (frame[12] & 0x80) != 0;
    if (frame[17] == 0) {
        info->frameType = SP_FRAME_AUDIO;
        info->encodeType = 0;
    } else if (frame[17] == 6) {
        info->frameType = SP_FRAME_VIDEO;
        info->encodeType = 2;
        info->deinterlace = 2;
    }
    return true;
}

void CH3cStream::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback == nullptr || info->valid != SP_VALID_OK) {
        return;
    }
    if (info->frameType == SP_FRAME_AUDIO) {
        info->bitsPerSample = 16;
        info->channels = 1;
        info->samplesPerSec = 8000;
        info->frame = info->body;
        info->frameLength = info->bodyLength;
        info->frameSeq = m_audioCount++;
        m_callback->OnFrame(info);
        return;
    }
    if (info->frameType != SP_FRAME_VIDEO) {
        return;
    }
    if (static_cast<int64_t>(m_assembly.size()) + info->bodyLength > kHeaderMaxLength) {
        // A frame whose last fragment never comes is not gathered for ever.
        m_assembly.clear();
        return;
    }
    m_assembly.insert(m_assembly.end(), info->body, info->body + info->bodyLength);
    if (!m_last) {
        return;
    }
    const uint8_t* copy = m_copies.CopyAndKeep(m_assembly.data(), static_cast<int32_t>(m_assembly.size()));
    if (copy != nullptr) {
        if (!m_h264) {
            m_h264.reset(new (std::nothrow) CH264ESParser);
        }
        if (m_h264) {
            SPFrameInfo out = *info;
            out.frame = copy;
            out.body = copy;
            out.frameLength = static_cast<int32_t>(m_assembly.size());
            out.bodyLength = out.frameLength;
            m_h264->ParseFrame(copy, out.bodyLength, &out);
            out.frameSeq = m_videoCount++;
            m_callback->OnFrame(&out);
        }
    }
    m_assembly.clear();
}

}  // namespace StreamParser
}  // namespace Korvex
