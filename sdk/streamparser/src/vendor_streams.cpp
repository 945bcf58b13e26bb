/*
 * Splits buffered bytes into frames for two packet layouts and reports them through a callback.
 * The KAER parser joins packets that carry the same leading number, so a frame ends when another
 * number arrives or ParseEnd flushes. The LIYUAN parser supplies head test, trailer test and frame
 * building to the loop of its base class. Video frames go out as one kept block, raw bytes first
 * and extracted stream behind; m_copies is emptied at the next ParseData, so a callback must not
 * use those pointers past that point.
 */
#include "streamparser/vendor_streams.h"

#include <algorithm>
#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kNwjkHead = 0x4E574A4Bu;   // "NWJK"
constexpr uint32_t kNwjkTrail = 0x6E776A6Bu;  // "nwjk"
constexpr int32_t kVendorMaxLength = 20971520;
constexpr int32_t kKaerHeader = 16;
const uint8_t kNothing[1] = {0};

uint16_t VendorLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t VendorLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool IsKaerPacket(const uint8_t* h) { return h[12] == 0 && h[13] == 0 && h[14] == 0 && h[15] == 1; }

}  // namespace

// Needs four readable bytes. 00 00 01 BA, the pack start code of an MPEG program stream, gives
// 145; a little-endian 1, the first word that CZevPrivateStream::IsGroupHeader demands, gives 144.
int DetectZevFrameKind(const uint8_t* frame)
{
    if (frame == nullptr) {
        return -1;
    }
    if (frame[0] == 0 && frame[1] == 0 && frame[2] == 1 && frame[3] == 0xBA) {
        return 145;
    }
    if (frame[0] == 1 && frame[1] == 0 && frame[2] == 0 && frame[3] == 0) {
        return 144;
    }
    return 0;
}

// Appends to out without clearing it, so a caller can place other bytes in front. data must not
// point into out, since the insert may reallocate its storage.
int ExtractH264Nalus(const uint8_t* data, int32_t length, std::vector<uint8_t>* out)
{
    if (data == nullptr || out == nullptr) {
        return -1;
    }
    int64_t p = 0;
    while (p < static_cast<int64_t>(length) - 5) {
        const uint8_t* s = data + p;
        if (!(s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1)) {
            ++p;
            continue;
        }
        const int type = s[4] & 0x1F;
        int32_t unit = 0;
        // The unit lengths stand in the bytes before the start code.
        if (p >= 4) {
            // Both readings count from the start code on. With 2C 01 at s - 3 and s[5] at most 128
            // the unit is 300 + 1 = 301 bytes; with s[5] above 128 the two bytes at s - 4 are the
            // length as they stand.
            if (type == 1 || type == 5) {
                unit = s[5] <= 128 ? VendorLe16(s - 3) + 1 : VendorLe16(s - 4);
            } else if (type == 7) {
                unit = 16;
            } else if (type == 8) {
                unit = VendorLe16(s - 4);
            }
        }
        if (unit <= 0 || unit > length - p) {
            ++p;
            continue;
        }
        out->insert(out->end(), s, s + unit);
        p += unit;
    }
    return 0;
}

// ---- KAER ----

CKaerStream::CKaerStream()
{
    std::memset(m_header, 0, sizeof(m_header));
    std::memset(m_previous, 0, sizeof(m_previous));
}

bool CKaerStream::IsNewFrame(const uint8_t* header, const uint8_t* previous)
{
    return header != nullptr && previous != nullptr && VendorLe16(header) != VendorLe16(previous);
}

void CKaerStream::ClearFrame()
{
    m_payload.clear();
    m_raw.clear();
}

// m_raw takes the packet whole, m_payload the stream bytes. The length at offset 10 counts from
// offset 12 and so includes the start code. With a length of 100, a packet with 0x50 or the top
// bit set in byte 9 gives 96 bytes from offset 16, without the start code; another gives 100 bytes
// from offset 12.
void CKaerStream::Append(const uint8_t* packet, int32_t length)
{
    m_raw.insert(m_raw.end(), packet, packet + length);
    const int32_t payloadLength = VendorLe16(packet + 10);
    int32_t from = 12;
    int32_t count = payloadLength;
    if (packet[9] == 0x50 || (packet[9] & 0x80) != 0) {
        from = 16;
        count = payloadLength - 4;
    }
    // Short packets give no payload rather than a negative one.
    count = std::min(count, length - from);
    if (count > 0) {
        m_payload.insert(m_payload.end(), packet + from, packet + from + count);
    }
}

// Returns 0 once the packet is added and 1 when ParseData must stop. A new leading number closes
// the gathered frame, which has to be built and reported before this packet is appended, or two
// frames would mix.
int CKaerStream::ProcessPacket(CLogicData* data, int32_t position)
{
    // A packet holds at least its header with the start code.
    const int32_t length = std::max<int32_t>(12 + VendorLe16(m_header + 10), kKaerHeader);
    if (static_cast<int64_t>(position) + length > data->GetSize()) {
        return 1;
    }
    const uint8_t* packet = data->GetData(position, length);
    if (packet == nullptr) {
        return 1;
    }
    if (!IsNewFrame(m_header, m_previous)) {
        Append(packet, length);
        return 0;
    }
    SPFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    if (!BuildFrame(data, m_frameStart, &info)) {
        return 1;
    }
    CheckFrame(data, m_frameStart, &info);
    CallBackFrame(&info);
    ClearFrame();
    m_frameStart = position;
    data->SetFramePos(position, position);
    // The packet may have moved when the frame's bytes were gathered.
    packet = data->GetData(position, length);
    if (packet == nullptr) {
        return 1;
    }
    Append(packet, length);
    return 0;
}

// Gathered packets do not outlive a call: an unfinished frame stays in data from its first packet
// on, and the next call reads it again from there.
int CKaerStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    m_copies.FreeAll();
    OnParseBegin();
    const int32_t size = data->GetSize();
    int32_t c = 0;
    while (static_cast<int64_t>(c) + kKaerHeader < size) {
        const uint8_t* h = data->GetData(c, kKaerHeader);
        if (h == nullptr || !IsKaerPacket(h)) {
            ++c;
            continue;
        }
        std::memcpy(m_header, h, kKaerHeader);
        // The first packet is compared with itself, so it opens a frame instead of ending one that
        // does not exist.
        if (!m_first) {
            m_first = true;
            std::memcpy(m_previous, m_header, kKaerHeader);
            m_frameStart = c;
            data->SetFramePos(c, c);
        }
        if (ProcessPacket(data, c) != 0) {
            break;
        }
        std::memcpy(m_previous, m_header, kKaerHeader);
        c += std::max<int32_t>(12 + VendorLe16(m_header + 10), kKaerHeader);
    }
    // At the end of input no later packet will close the last frame, so it is reported here from
    // the packets that were whole.
    if (m_atEnd && m_first && !m_raw.empty()) {
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        if (BuildFrame(data, m_frameStart, &info)) {
            CallBackFrame(&info);
        }
    }
    OnParseEnd();
    ClearFrame();
    // Without a packet nothing before the last unexamined bytes can start one.
    const int32_t keep = m_first ? m_frameStart : std::min(c, size);
    m_first = false;
    return data->Consume(keep);
}

int CKaerStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // The zero-length block adds no bytes; m_atEnd makes this pass report the pending frame and is
    // reset so that later calls wait for a closing packet again.
    if (data->Attach(kNothing, 0) == SP_OK) {
        m_atEnd = true;
        ParseData(data, callback);
        m_atEnd = false;
        data->Consume(data->GetSize());
    }
    return SP_OK;
}

bool CKaerStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* first = data->GetData(position, kKaerHeader);
    if (first == nullptr) {
        return false;
    }
    uint8_t header[kKaerHeader];
    std::memcpy(header, first, kKaerHeader);
    info->timeStamp = header[8];
    const bool audio = header[9] == 0x50;
    info->frameType = audio ? SP_FRAME_AUDIO : SP_FRAME_VIDEO;
    info->encodeType = audio ? 14 : SP_ENCODE_H264;
    info->streamType = 148;
    info->frameLength = static_cast<int32_t>(m_raw.size());
    info->bodyLength = static_cast<int32_t>(m_payload.size());
    // Both parts go into one block, so a single copy serves both pointers. With 1000 raw and 952
    // payload bytes, body starts at copy + 1000.
    m_work.assign(m_raw.begin(), m_raw.end());
    m_work.insert(m_work.end(), m_payload.begin(), m_payload.end());
    const uint8_t* copy = m_copies.CopyAndKeep(m_work.data(), static_cast<int32_t>(m_work.size()));
    if (copy == nullptr) {
        return false;
    }
    info->frame = copy;
    info->body = copy + info->frameLength;
    if (audio) {
        info->frameSeq = static_cast<int32_t>(++m_audioCount);
        info->samplesPerSec = 8000;
        info->bitsPerSample = 8;
        info->channels = 1;
        return true;
    }
    info->deinterlace = 2;
    m_es.ParseFrame(info->body, info->bodyLength, info);
    info->frameSeq = static_cast<int32_t>(++m_videoCount);
    // The rate is the number of frames whose hundredths of a second add up
    // to a second.
    if (m_havePreviousVideo) {
        int32_t step = static_cast<int32_t>(header[8]) - m_previousVideoByte8;
        if (header[8] < m_previousVideoByte8) {
            step += 100;
        }
        m_rateSum += step;
        ++m_rateFrames;
        if (m_rateSum > 99) {
            m_rate = m_rateFrames;
            m_rateSum = 0;
            m_rateFrames = 0;
        }
    } else {
        m_rateSum = 0;
    }
    m_havePreviousVideo = true;
    m_previousVideoByte8 = header[8];
    FillVideoInfo(info);
    // Assigned after FillVideoInfo so the measured rate stands; 25 serves until a first second has
    // been summed.
    info->frameRate = m_rate > 0 ? m_rate : 25;
    return true;
}

void CKaerStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // If the packets lay back to back, the next one starts exactly frameLength bytes after the
    // first.
    const int64_t after = static_cast<int64_t>(position) + info->frameLength;
    if (after + kKaerHeader > data->GetSize()) {
        return;
    }
    const uint8_t* next = data->GetData(static_cast<int32_t>(after), kKaerHeader);
    if (next != nullptr && !IsKaerPacket(next)) {
        // Bytes were skipped between the packets: the frame is not whole.
        info->valid = SP_VALID_DAMAGED;
        info->frameLength = std::min(info->frameLength, kKaerHeader);
        info->body = info->frame;
        info->bodyLength = std::min(info->frameLength, 4);
    }
}

// ---- LIYUAN ----

int CLiyuanStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    m_copies.FreeAll();
    return CStreamParseBase::ParseData(data, callback);
}

bool CLiyuanStream::IsFrameHead(uint32_t window)
{
    if (window == kNwjkHead) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CLiyuanStream::IsSyncCode(uint32_t window) { return window == kNwjkTrail; }

// False means the bytes are not all available yet; a length out of range returns true with the
// frame marked damaged. The layout is 16 header bytes, the data and a 4-byte trailer: a length of
// 100 makes a 120-byte frame with the trailer at 116.
bool CLiyuanStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (static_cast<int64_t>(data->GetSize()) - position < 16) {
        return false;
    }
    const uint8_t* h = data->GetData(position, 16);
    if (h == nullptr) {
        return false;
    }
    const int32_t dataLength = static_cast<int32_t>(VendorLe32(h + 4));
    const bool video = h[11] == 0x40;
    info->streamType = 147;
    if (dataLength < 0 || dataLength > kVendorMaxLength) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const int32_t frameLength = dataLength + 20;
    if (static_cast<int64_t>(data->GetSize()) - position < frameLength) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, frameLength);
    if (frame == nullptr) {
        return false;
    }
    info->frameLength = frameLength;
    info->bodyLength = dataLength;
    info->frame = frame;
    info->body = frame + 16;
    if (!video) {
        return true;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->encodeType = SP_ENCODE_H264;
    // ExtractH264Nalus appends behind the raw frame, so the size of m_work less frameLength is the
    // stream length, 0 when no unit was found.
    m_work.assign(frame, frame + frameLength);
    ExtractH264Nalus(frame + 16, dataLength, &m_work);
    const uint8_t* copy = m_copies.CopyAndKeep(m_work.data(), static_cast<int32_t>(m_work.size()));
    if (copy == nullptr) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->frame = copy;
    info->body = copy + frameLength;
    info->bodyLength = static_cast<int32_t>(m_work.size()) - frameLength;
    m_es.ParseFrame(info->body, info->bodyLength, info);
    info->deinterlace = 2;
    info->frameSeq = static_cast<int32_t>(++m_videoCount);
    FillVideoInfo(info);
    return true;
}

void CLiyuanStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // A frameLength below 4 puts the tail before position; such a frame has no trailer to check
    // and is left as it is.
    const int64_t tail = static_cast<int64_t>(position) + info->frameLength - 4;
    if (tail < position || tail + 4 > data->GetSize()) {
        return;
    }
    const uint8_t* t = data->GetData(static_cast<int32_t>(tail), 4);
    if (t == nullptr || (t[0] == 'n' && t[1] == 'w' && t[2] == 'j' && t[3] == 'k')) {
        return;
    }
    info->frame = nullptr;
    info->body = nullptr;
    info->bodyLength = 0;
    info->frameLength = 4;
    info->valid = SP_VALID_DAMAGED;
}

}  // namespace StreamParser
}  // namespace Korvex
