/*
 * Cuts vendor streams into frames that open with a marker and a small header. BuildFrame gets a
 * marker's position: false means that bytes are still missing, true that info holds either a frame
 * or SP_VALID_DAMAGED with a short length to step over. The frame and body pointers it sets point
 * into the data. Video bodies go through VideoPath, which picks an elementary stream parser once
 * and reuses it for later frames. H3C fragments are joined before the callback, and the HENGYI
 * file header is read before the first frame.
 */
#include "streamparser/vendor_header_streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/mpeg2_stream.h"
#include "streamparser/parser_helpers.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// 20 MiB. It also keeps length plus header size far inside int32_t, so the sums in the BuildFrame
// methods cannot overflow.
constexpr int64_t kHeaderMaxLength = 20971520;

// Little-endian and signed: a length field with its top bit set comes out negative and fails
// BadLength.
int32_t HdrI32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

uint16_t HdrU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The header at position when hl bytes are there.
const uint8_t* Header(CLogicData* data, int32_t position, int32_t hl)
{
    // Subtracts in 64 bits, so neither a large position nor a large hl can wrap the comparison.
    if (static_cast<int64_t>(data->GetSize()) - position < hl) {
        return nullptr;
    }
    return data->GetData(position, hl);
}

// Called before waiting for the whole frame; otherwise an absurd length would keep the parser
// waiting for bytes that may not come.
bool BadLength(int64_t length, int64_t least) { return length < least || length > kHeaderMaxLength; }

// Big-endian counterpart of HdrI32, needed for the DALI header fields.
uint32_t HdrBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The first byte of the next window at or after from that accepts, or -1.
template <typename Accept>
int64_t FindWindow(CLogicData* data, int64_t from, Accept accept)
{
    const int32_t size = data->GetSize();
    uint32_t window = 0xFFFFFFFFu;
    for (int64_t j = std::max<int64_t>(from, 0); j < size; ++j) {
        window = (window << 8) | data->GetByte(static_cast<int32_t>(j));
        // Three bytes after from must have been read first, so a match lies wholly at or behind
        // from and never includes earlier bytes.
        if (j - from >= 3 && accept(window)) {
            return j - 3;
        }
    }
    return -1;
}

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

// Looks at the body only until a parser exists. A header that names its codec can call UseH264
// beforehand and so bypass the detection.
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

// A frame of sub type 0 becomes the template, and other frames inherit from the latest one. It has
// to run after VideoPath, which may still change the sub type.
void CVendorHeaderStream::ApplyTemplate(SPFrameInfo* info)
{
    if (info->frameSubType == 0) {
        m_template = *info;
    } else {
        InheritVideoTemplate(m_template, info);
    }
}

// Expects body, bodyLength and, for codecs other than H.264, frameSubType to be set already.
// Without a parser the frame still goes out, with m_encode as its codec.
void CVendorHeaderStream::VideoPath(SPFrameInfo* info)
{
    ChooseCodec(info->body, info->bodyLength);
    info->encodeType = static_cast<uint32_t>(m_encode);
    if (m_es && info->body != nullptr && info->bodyLength > 0) {
        // Saved because ParseFrame writes into the same info and could replace the type that came
        // from the vendor header.
        const uint32_t subType = info->frameSubType;
        m_es->ParseFrame(info->body, info->bodyLength, info);
        // Only H.264 frames say their type here.
        if (m_encode != 2) {
            info->frameSubType = subType;
        }
    }
    // Set after ParseFrame, so the value holds whatever the parser wrote.
    info->deinterlace = 2;
}

// Verifies a length by looking for a sync code right behind the frame: a frame at 100 with length
// 532 is checked at 632. When those four bytes are not there yet, the frame passes unchecked.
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
        // Only the marker is stepped over and not the claimed length, so a real frame inside that
        // span can still be found.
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
    // Byte 15 must be 1; another kind is stepped over by its marker only.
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
    // Counted only after the checks and once all bytes are there, so a repeated call does not use
    // up a number.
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
    // The length includes the last 8 of the 16 header bytes: 108 means a frame of 116 bytes with a
    // body of 100.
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
    // Written after VideoPath, so the header's rate replaces the parser's, and before
    // ApplyTemplate, so the template carries it on.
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
    // Unlike LVFF, the length here leaves the 16-byte header out.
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
    // syncEnd is the last byte of the next sync code, so 3 is taken off to reach its first: start
    // 100 and syncEnd 403 give 300 bytes, 284 of them body.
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
    // The length counts 32 of the 44 header bytes, so 1032 means a frame of 1044 bytes with a body
    // of 1000. The minimum of 32 in BadLength keeps the body from going negative.
    const uint8_t* frame = Header(data, position, length + 12);
    if (frame == nullptr) {
        return false;
    }
    uint8_t header[44];
    // The fields used after VideoPath are read from this copy and not from the data again.
    std::memcpy(header, h, sizeof(header));
    info->frame = frame;
    info->frameLength = length + 12;
    info->body = frame + 44;
    info->bodyLength = length - 32;
    info->frameType = SP_FRAME_VIDEO;
    info->timeStamp = static_cast<uint32_t>(HdrI32(header + 36));
    // Takes the CFrameHelper counter and increments it first, unlike the classes here that number
    // with m_videoCount++.
    info->frameSeq = static_cast<int32_t>(++CFrameHelper::m_videoCount);
    VideoPath(info);
    // Rate and picture size from the header replace what the parser found, and must be in place
    // before FillVideoInfo runs.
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
    // The second word of the header must be 1, as the detector also demands; the step of 8 passes
    // both leading words.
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
    // Kinds 5, 23 and 8 are video and 0 is audio. Any other kind is returned with its body but
    // without a frame type being set.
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

// Replaces the look at the following frame: it tests this frame's own two leading words, which
// both have to be 1.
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
    // Frees the joined frames that earlier calls passed to the callback, so those pointers are
    // good only until the next ParseData.
    m_copies.FreeAll();
    return CStreamParseBase::ParseData(data, callback);
}

bool CH3cStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 24);
    if (h == nullptr) {
        return false;
    }
    // A 16-bit length ends at 65535, so no BadLength test is needed.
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
    // The top bit of byte 12 marks the last fragment of a video frame. CallBackFrame reads m_last,
    // so it must run for this fragment before the next BuildFrame.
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

// Audio goes out at once, while video bodies are collected in m_assembly until the last fragment:
// parts of 1400, 1400 and 600 bytes become one frame of 3400.
void CH3cStream::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback == nullptr || info->valid != SP_VALID_OK) {
        return;
    }
    if (info->frameType == SP_FRAME_AUDIO) {
        info->bitsPerSample = 16;
        info->channels = 1;
        info->samplesPerSec = 8000;
        // The vendor header is cut off, so frame and body both point at the samples.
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
    // m_assembly is cleared and refilled for the next frame, so the callback gets a copy that
    // outlives it.
    const uint8_t* copy = m_copies.CopyAndKeep(m_assembly.data(), static_cast<int32_t>(m_assembly.size()));
    if (copy != nullptr) {
        if (!m_h264) {
            m_h264.reset(new (std::nothrow) CH264ESParser);
        }
        if (m_h264) {
            // Fields not set below come from the last fragment of the frame.
            SPFrameInfo out = *info;
            out.frame = copy;
            out.body = copy;
            out.frameLength = static_cast<int32_t>(m_assembly.size());
            out.bodyLength = out.frameLength;
            m_h264->ParseFrame(copy, out.bodyLength, &out);
            // Joined frames are numbered, not fragments.
            out.frameSeq = m_videoCount++;
            m_callback->OnFrame(&out);
        }
    }
    // Also reached when the copy or the parser could not be made; the frame is then dropped and
    // the next one starts empty.
    m_assembly.clear();
}

// ---- HENGYI ----

int CHengYiStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Runs until the first file header or frame marker has been seen. Nothing is consumed on
    // success, so the base parser starts on the same data.
    if (!m_found) {
        const int32_t size = data->GetSize();
        uint32_t window = 0xFFFFFFFFu;
        for (int32_t i = 0; i < size && !m_found; ++i) {
            window = (window << 8) | data->GetByte(i);
            if (window == 0x000001C6u) {
                const uint8_t* h = Header(data, i - 3, 19);
                if (h == nullptr) {
                    // The file header is cut: wait for the rest.
                    return data->Consume(i - 3);
                }
                std::memcpy(m_fileHeader, h, sizeof(m_fileHeader));
                m_found = true;
            } else if (window == 0x000001C7u) {
                // A frame came before a file header, so m_fileHeader keeps its earlier content,
                // and the rates are read from that.
                m_found = true;
            }
        }
        if (!m_found) {
            OnParseEnd();
            // Keeps three bytes in case a marker is cut by the end of the data.
            return data->Consume(std::max(size - 3, 0));
        }
    }
    return CStreamParseBase::ParseData(data, callback);
}

bool CHengYiStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 22);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 129;
    // Read as unsigned and summed in 64 bits, so a huge field fails the range test instead of
    // wrapping. The field counts from offset 18: 1004 gives a frame of 1022 bytes with a body of
    // 1000 behind the 22-byte header.
    const int64_t length = static_cast<int64_t>(static_cast<uint32_t>(HdrI32(h + 14))) + 18;
    const uint8_t kind = h[4];
    if (BadLength(length, 22) || !(kind == 1 || kind == 2 || kind == 8)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, static_cast<int32_t>(length));
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = static_cast<int32_t>(length);
    info->body = frame + 22;
    info->bodyLength = info->frameLength - 22;
    if (kind == 8) {
        info->frameType = SP_FRAME_AUDIO;
        // Audio frames take their sample rate from the file header, at offset 12.
        info->samplesPerSec = HdrU16(m_fileHeader + 12);
        info->channels = 1;
        info->bitsPerSample = 16;
        info->frameSeq = m_audioCount++;
        return true;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    const uint16_t rate = HdrU16(m_fileHeader + 10);
    // A rate of 0 in the file header says nothing, so the value left by VideoPath stays.
    if (rate != 0) {
        info->frameRate = rate;
    }
    ApplyTemplate(info);
    return true;
}

// ---- LANGCHI ----

bool CLangChiStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // Asks for the longest header even though the short one has 28 bytes, because the fields that
    // tell them apart lie beyond those 28.
    const uint8_t* h = Header(data, position, 88);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 131;
    uint8_t header[88];
    std::memcpy(header, h, sizeof(header));
    const bool audio = HdrI32(header + 12) == 16;
    // The length sits at offset 24 for audio and at 20 for video, so the kind has to be known
    // first.
    const int32_t payload = HdrI32(header + (audio ? 24 : 20));
    const bool extended = !audio && std::memcmp(header + 28, "LAUNCHDIGITAL", 13) == 0;
    // Audio always has the 28-byte header; video has 88 bytes when the text at offset 28 is there.
    // A payload of 1000 thus makes 1028 or 1088 bytes.
    const int32_t headerLength = extended ? 88 : 28;
    if (BadLength(payload, 0)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, payload + headerLength);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = payload + headerLength;
    info->body = frame + headerLength;
    info->bodyLength = payload;
    info->timeStamp = static_cast<uint32_t>(HdrI32(header + 4));
    if (audio) {
        info->frameType = SP_FRAME_AUDIO;
        info->frameSeq = static_cast<int32_t>(++CFrameHelper::m_audioCount);
        return true;
    }
    info->frameType = SP_FRAME_VIDEO;
    if (extended && std::memcmp(header + 48, "H264", 4) == 0) {
        // Must come before VideoPath, which would otherwise guess the codec from the body.
        UseH264();
    }
    info->frameSeq = static_cast<int32_t>(++CFrameHelper::m_videoCount);
    VideoPath(info);
    // Only the long header carries a picture size, and it replaces the parser's.
    if (extended) {
        info->width = static_cast<int16_t>(HdrU16(header + 56));
        info->height = static_cast<int16_t>(HdrU16(header + 58));
    }
    FillVideoInfo(info);
    return true;
}

// ---- TDWY ----

bool CTdwyStream::IsFrameHead(uint32_t window)
{
    if (window == 0x00000002u || window == 0x00011600u || window == 0x0001A000u) {
        // BuildFrame chooses the layout by m_magic, so the last marker accepted here must be the
        // one of the frame being built.
        m_magic = window;
        return true;
    }
    return false;
}

bool CTdwyStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    info->streamType = 132;
    if (m_magic == 0x0001A000u) {
        // 328 is the 324-byte frame plus the four bytes behind it, where
        // CVendorHeaderStream::CheckFrame looks for the next marker.
        if (Header(data, position, 328) == nullptr) {
            return false;
        }
        const uint8_t* frame = Header(data, position, 324);
        info->frame = frame;
        info->frameLength = 324;
        info->body = frame + 4;
        info->bodyLength = 320;
        info->frameType = SP_FRAME_AUDIO;
        info->samplesPerSec = 8000;
        info->bitsPerSample = 16;
        info->channels = 1;
        info->encodeType = 14;
        return true;
    }
    if (m_magic == 0x00011600u) {
        // Carries no frame; reported with its 48 bytes.
        const uint8_t* frame = Header(data, position, 48);
        if (frame == nullptr) {
            return false;
        }
        info->frame = frame;
        info->frameLength = 48;
        info->body = frame + 4;
        info->bodyLength = 44;
        return true;
    }
    const uint8_t* h = Header(data, position, 32);
    if (h == nullptr) {
        return false;
    }
    // The unsigned field is widened before 32 is added, so the largest value cannot wrap to a
    // small length.
    const int64_t length = static_cast<int64_t>(static_cast<uint32_t>(HdrI32(h + 20))) + 32;
    if (BadLength(length, 32)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    // Waits for four bytes more than the frame, as in the audio case.
    if (Header(data, position, static_cast<int32_t>(length) + 4) == nullptr) {
        return false;
    }
    const uint8_t* frame = Header(data, position, static_cast<int32_t>(length));
    info->frame = frame;
    info->frameLength = static_cast<int32_t>(length);
    info->body = frame + 32;
    info->bodyLength = info->frameLength - 32;
    info->frameType = SP_FRAME_VIDEO;
    // The sequence number comes from the stream itself, so a gap in it remains visible.
    info->frameSeq = HdrI32(frame + 12);
    info->timeStamp = static_cast<uint32_t>(HdrI32(frame + 16));
    VideoPath(info);
    ApplyTemplate(info);
    return true;
}

// ---- DALI ----

bool CDaliStream::IsFrameHead(uint32_t window)
{
    if (window == 0x55AAAA55u || window == 0x44414C49u) {  // "DALI"
        m_magic = window;
        return true;
    }
    return false;
}

// Two markers arrive here: the DALI text chooses the codec for the frames after it, and 55 AA AA
// 55 opens a frame whose header layout depends on that choice.
bool CDaliStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // Cleared on every call, because CheckFrame and CallBackFrame use it to tell a text marker
    // from a frame.
    m_selector = false;
    if (m_magic == 0x44414C49u) {
        const uint8_t* text = Header(data, position, 7);
        if (text == nullptr) {
            return false;
        }
        // When neither text matches, the earlier choice stays.
        if (std::memcmp(text, "DALI264", 7) == 0) {
            m_h264 = true;
        } else if (std::memcmp(text, "DALIMP4", 7) == 0) {
            m_h264 = false;
        }
        // Not a frame: the scan goes on after the seven bytes.
        m_selector = true;
        info->frameLength = 7;
        return true;
    }
    info->streamType = 133;
    const int32_t headerLength = m_h264 ? 24 : 16;
    const uint8_t* h = Header(data, position, headerLength);
    if (h == nullptr) {
        return false;
    }
    uint8_t header[24];
    std::memcpy(header, h, static_cast<size_t>(headerLength));
    const uint8_t kind = m_h264 ? header[14] : header[13];
    // The H.264 layout has a 32-bit big-endian length at 20, the other a 16-bit one at 14: bytes
    // 01 F4 mean 500, a frame of 516 with its 16-byte header.
    const int64_t length = m_h264 ? static_cast<int64_t>(static_cast<int32_t>(HdrBe32(header + 20))) + 24
                                  : static_cast<int64_t>((header[14] << 8) | header[15]) + 16;
    if (kind > 1 || BadLength(length, headerLength)) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, static_cast<int32_t>(length));
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = static_cast<int32_t>(length);
    info->body = frame + headerLength;
    info->bodyLength = info->frameLength - headerLength;
    info->frameType = SP_FRAME_VIDEO;
    if (!m_es) {
        if (m_h264) {
            m_es.reset(new (std::nothrow) CH264ESParser);
        } else {
            m_es.reset(new (std::nothrow) CMPEG4ESParser);
        }
    }
    info->encodeType = m_h264 ? 2 : 1;
    if (m_h264) {
        // The header byte counts in steps of ten, so 37 becomes 370.
        info->timeStamp = header[15] * 10u;
        const SPDateTime date = TimeToDate(HdrBe32(header + 16));
        info->year = static_cast<uint32_t>(date.year);
        info->month = static_cast<uint32_t>(date.month);
        info->day = static_cast<uint32_t>(date.day);
        info->hour = static_cast<uint32_t>(date.hour);
        info->minute = static_cast<uint32_t>(date.minute);
        info->second = static_cast<uint32_t>(date.second);
    }
    if (m_es && info->bodyLength > 0) {
        // The MPEG-4 type is asked for separately and kept across ParseFrame; a negative answer
        // becomes 0, which makes the frame a template.
        if (!m_h264) {
            const int type = m_es->GetFrameType(info->body, info->bodyLength);
            info->frameSubType = type < 0 ? 0 : static_cast<uint32_t>(type);
        }
        const uint32_t subType = info->frameSubType;
        m_es->ParseFrame(info->body, info->bodyLength, info);
        if (!m_h264) {
            info->frameSubType = subType;
        }
    }
    info->frameSeq = m_videoCount++;
    info->deinterlace = 2;
    ApplyTemplate(info);
    return true;
}

void CDaliStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // The seven text bytes need no sync code behind them, so the check would wrongly mark them as
    // damaged.
    if (!m_selector) {
        CVendorHeaderStream::CheckFrame(data, position, info);
    }
}

void CDaliStream::CallBackFrame(SPFrameInfo* info)
{
    // The text marker only changes state and is not handed on as a frame.
    if (!m_selector) {
        CStreamParseBase::CallBackFrame(info);
    }
}

void CDaliStream::SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info)
{
    CStreamParseBase::SetFrameLength(start, window, syncEnd, info);
    // Needs the frameLength that the base has just set; max keeps the body at 0 when the frame is
    // shorter than its header.
    info->bodyLength = std::max(info->frameLength - (m_h264 ? 24 : 16), 0);
}

// ---- MDVRX ----

bool CMdvrxStream::IsFrameHead(uint32_t window)
{
    if (window == 0x30306463u || window == 0x30316463u) {  // "00dc", "01dc"
        m_magic = window;
        return true;
    }
    return false;
}

// Wider than IsFrameHead: a 03wb chunk ends a video frame but does not start one. It also leaves
// m_magic alone.
bool CMdvrxStream::IsSyncCode(uint32_t window)
{
    return window == 0x30306463u || window == 0x30316463u || window == 0x30337762u;  // "03wb"
}

bool CMdvrxStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = Header(data, position, 168);
    if (h == nullptr) {
        return false;
    }
    info->streamType = 137;
    const bool h264 = std::memcmp(h + 4, "H264", 4) == 0;
    // A 00dc chunk has 168 bytes before the body and sub type 0, a 01dc chunk 64 bytes and sub
    // type 1.
    const int32_t bodyAt = m_magic == 0x30306463u ? 168 : 64;
    const uint32_t subType = m_magic == 0x30306463u ? 0 : 1;
    // No length is read from the header; the frame ends where the next sync code begins. Starting
    // 100 bytes in skips the frame's own marker.
    const int64_t end = FindWindow(data, static_cast<int64_t>(position) + 100,
                                   [this](uint32_t w) { return IsSyncCode(w); });
    if (end < 0) {
        return false;
    }
    const int32_t length = static_cast<int32_t>(end - position);
    // The search makes length at least 100, so only a 00dc frame of 100 to 167 bytes can fail
    // here.
    if (length < bodyAt) {
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const uint8_t* frame = Header(data, position, length);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = length;
    info->body = frame + bodyAt;
    info->bodyLength = length - bodyAt;
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = subType;
    if (h264) {
        UseH264();
    }
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    ApplyTemplate(info);
    return true;
}

// ---- ZWSJ ----

bool CZwsjStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (Header(data, position, 8) == nullptr) {
        return false;
    }
    bool skip = false;
    // The frame runs to the next frame marker, with the search starting behind the 8-byte header.
    // SKIP ends the search too, but then the bytes before it are not delivered as a frame.
    const int64_t end = FindWindow(data, static_cast<int64_t>(position) + 8, [this, &skip](uint32_t w) {
        if (w == 0x534B4950u) {  // "SKIP"
            skip = true;
            return true;
        }
        return IsFrameHead(w);
    });
    // Without a following marker the end is unknown, so the frame waits for more data.
    if (end < 0) {
        return false;
    }
    if (skip) {
        // The stream type stays 0: the base searches on for the next marker.
        info->frameLength = 4;
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->streamType = 142;
    const int32_t length = static_cast<int32_t>(end - position);
    const uint8_t* frame = Header(data, position, length);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->frameLength = length;
    info->body = frame + 8;
    info->bodyLength = length - 8;
    info->frameType = SP_FRAME_VIDEO;
    info->frameSeq = m_videoCount++;
    VideoPath(info);
    ApplyTemplate(info);
    return true;
}

}  // namespace StreamParser
}  // namespace Korvex
