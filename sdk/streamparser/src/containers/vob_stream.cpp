/*
 * Takes 2048-byte program stream sectors apart into audio frames and MPEG-2 pictures. BuildFrame
 * cuts out a sector and ParseSector finds its payload; OnFrame then sends audio on directly and
 * collects video in a pending buffer. OnParseEnd feeds that buffer to an inner MPEG-2 parser,
 * which reports its pictures back to the same OnFrame, where they get a time stamp and go to the
 * user's callback. m_videoPackets ties the two levels together by noting where each video payload
 * begins in the inner stream.
 */
#include <cstring>

#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/es_helpers.h"
#include "streamparser/frame_info.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

namespace {

const int32_t kVobPack = 2048;
const uint32_t kVobPackStart = 0x000001BA;

// Packets a pack may hold that are passed over by their length.
bool IsVobPacket(uint32_t window)
{
    return window >= 0x000001BB && window <= 0x000001FF;
}

// The PTS of a PES packet whose fixed header is present, when it has one.
bool VobPts(const uint8_t* p, int32_t length, uint32_t* pts)
{
    // ParsePESHeader gives 0 both for a missing PTS and for a PTS of 0, so the flag bit is tested
    // here to tell them apart.
    if (length < 14 || (p[7] & 0x80) == 0) {
        return false;
    }
    PESHeaderInfo header;
    if (ParsePESHeader(p, length, &header) != 0) {
        return false;
    }
    *pts = header.timeStamp;
    return true;
}

}  // namespace

CVOBStream::CVOBStream()
{
    m_inner.Init();
}

bool CVOBStream::IsFrameHead(uint32_t window)
{
    if (window == kVobPackStart) {
        m_magic = window;
        return true;
    }
    return false;
}

// False asks for more input. True means info covers the bytes up to the next pack, either as a
// full sector or as a stretch to pass over.
bool CVOBStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    if (size - position < 100) {
        return false;
    }
    // Find where the next pack starts, passing over the packets by their
    // lengths so that a start code inside a payload does not count.
    int32_t next = -1;
    uint32_t window = 0xFFFFFFFFu;
    // The scan starts behind the 14-byte pack header. With a packet at 14 whose length field is
    // 2028, its id ends at p = 17, the skip gives 17 + 2 + 2028 = 2047, and the loop goes on at
    // 2048, where the next pack should start.
    for (int32_t p = position + 14; p < size; ++p) {
        window = (window << 8) | data->GetByte(p);
        if (window == kVobPackStart) {
            next = p - 3;
            break;
        }
        if (IsVobPacket(window)) {
            if (p + 2 >= size) {
                return false;
            }
            const int32_t length = (data->GetByte(p + 1) << 8) | data->GetByte(p + 2);
            p += 2 + length;
            window = 0xFFFFFFFFu;
        }
    }
    if (next < 0) {
        // A pack too long for a sector is not awaited any further.
        if (size - position > 2 * kVobPack) {
            // The last three bytes are left out because they may begin a start code. The length is
            // then at least 4097 - 3 = 4094, so this case always takes the branch for non-sectors
            // below.
            next = size - 3;
        } else {
            return false;
        }
    }
    info->streamType = 28;
    if (next - position != kVobPack) {
        // Not a sector: passed over, nothing delivered.
        info->frameType = SP_FRAME_UNKNOWN;
        info->frameLength = next - position;
        info->frame = data->GetData(position, 4);
        info->body = info->frame;
        info->bodyLength = 4;
        return true;
    }
    const uint8_t* pack = data->GetData(position, kVobPack);
    if (pack == nullptr) {
        return false;
    }
    info->frameLength = kVobPack;
    info->frame = pack;
    info->body = pack;
    info->bodyLength = kVobPack;
    ParseSector(pack, info);
    return true;
}

// Fills info from the E0, C0 and BD packets of one sector and steps over other packets by their
// length. info has room for one payload, so a later packet of these kinds replaces the body set by
// an earlier one.
void CVOBStream::ParseSector(const uint8_t* pack, SPFrameInfo* info)
{
    // Cleared for each sector, so that a PTS left in m_packPts by an earlier one is not credited
    // to this video.
    m_packHasPts = false;
    uint32_t window = 0xFFFFFFFFu;
    for (int32_t p = 14; p < kVobPack; ++p) {
        window = (window << 8) | pack[p];
        if (!IsVobPacket(window)) {
            continue;
        }
        const int32_t start = p - 3;
        const uint32_t id = window & 0xFF;
        if (id != 0xE0 && id != 0xC0 && id != 0xBD) {
            if (p + 2 >= kVobPack) {
                return;
            }
            p += 2 + ((pack[p + 1] << 8) | pack[p + 2]);
            window = 0xFFFFFFFFu;
            continue;
        }
        PESPayload payload;
        GetPESPayload(pack + start, kVobPack - start, &payload);
        if (payload.data == nullptr || payload.length <= 0) {
            return;
        }
        info->body = payload.data;
        info->bodyLength = payload.length;
        uint32_t pts = 0;
        const bool hasPts = VobPts(pack + start, kVobPack - start, &pts);
        if (id == 0xE0) {
            info->frameType = SP_FRAME_VIDEO;
            info->encodeType = 9;
            m_packHasPts = hasPts;
            if (hasPts) {
                m_packPts = pts;
            }
        } else if (id == 0xC0) {
            info->frameType = SP_FRAME_AUDIO;
            info->encodeType = 31;
            info->channels = 1;
            info->samplesPerSec = 16000;
            info->bitsPerSample = 16;
            // PTS counts at 90 kHz, so dividing by 90 gives milliseconds: 90000 becomes 1000.
            // Video gets its time later in OnFrame, because a picture can start in one sector and
            // end in another.
            info->timeStamp = hasPts ? pts / 90 : 0;
        } else {
            info->frameType = SP_FRAME_UNKNOWN;
        }
        // Set to the last payload byte, since the loop's own increment then lands on the first
        // byte after the packet.
        p = static_cast<int32_t>(payload.data - pack) + payload.length - 1;
        window = 0xFFFFFFFFu;
    }
}

void CVOBStream::CallBackFrame(SPFrameInfo* info)
{
    if (info != nullptr) {
        OnFrame(info);
    }
}

// Serves two sources, told apart by streamType: 28 is a sector from this class, SP_STREAM_MPEG2 a
// picture from the inner parser. Other types are ignored.
int CVOBStream::OnFrame(SPFrameInfo* info)
{
    if (info == nullptr) {
        return 6;
    }
    if (info->streamType == 28) {
        if (info->frameType == SP_FRAME_AUDIO) {
            info->frameSeq = m_audioSequence++;
            if (m_callback != nullptr) {
                m_callback->OnFrame(info);
            }
        } else if (info->frameType == SP_FRAME_VIDEO) {
            // Bounded for video that never starts a picture.
            if (m_videoPackets.size() >= 4096) {
                m_videoPackets.pop_front();
            }
            // The offset is noted before the length is added, so it is that of the payload's first
            // byte in the inner stream.
            m_videoPackets.push_back({m_innerBytes, m_packPts, m_packHasPts});
            m_innerBytes += info->bodyLength;
            auto& pending = m_pending[m_pendingIndex];
            pending.insert(pending.end(), info->body, info->body + info->bodyLength);
        }
        return 0;
    }
    if (info->streamType != SP_STREAM_MPEG2) {
        return 0;
    }
    const uint8_t* copy = m_copies.CopyAndKeep(info->frame, info->frameLength);
    if (copy == nullptr) {
        return 0;
    }
    // The picture takes the PTS of the packet it starts in, or the last one
    // before it when that packet has none.
    int64_t body = 0;
    int64_t frame = 0;
    m_inner.GetFrameOffset(&body, &frame);
    // Packets that end at or before the picture start are dropped, keeping the last PTS seen. With
    // packets at 0 (PTS 9000), 2000 (none) and 4000 (PTS 18000), a picture at 2500 drops the
    // first, finds no PTS in the second and keeps 9000, which is 100 ms.
    while (m_videoPackets.size() > 1 && m_videoPackets[1].offset <= frame) {
        if (m_videoPackets.front().hasPts) {
            m_videoPts = m_videoPackets.front().pts;
        }
        m_videoPackets.pop_front();
    }
    if (!m_videoPackets.empty() && m_videoPackets.front().offset <= frame && m_videoPackets.front().hasPts) {
        m_videoPts = m_videoPackets.front().pts;
    }
    const uint32_t pts = m_videoPts;
    // The body keeps its distance from the frame start within the copy. This must be worked out
    // before info->frame is overwritten.
    info->body = copy + (info->body - info->frame);
    info->frame = copy;
    info->streamType = 28;
    info->deinterlace = 2;
    info->timeStamp = pts / 90;
    if (m_callback != nullptr) {
        m_callback->OnFrame(info);
    }
    return 0;
}

void CVOBStream::OnParseEnd()
{
    auto& pending = m_pending[m_pendingIndex];
    // Returning without a switch matters: the other buffer is the one attached last, and switching
    // would clear it.
    if (pending.empty()) {
        return;
    }
    if (m_inner.Attach(pending.data(), static_cast<int32_t>(pending.size())) == 0) {
        m_mpeg2.ParseData(&m_inner, this);
    }
    // The other buffer was attached before this one and is free again.
    m_pendingIndex = 1 - m_pendingIndex;
    m_pending[m_pendingIndex].clear();
}

int CVOBStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return 6;
    }
    // BuildFrame only accepts a sector once it sees the next pack start, so a bare start code is
    // appended to release the last one. This has to come before the inner parser is ended, so that
    // the last video bytes can still reach it.
    static const uint8_t kEnd[4] = {0, 0, 1, 0xBA};
    if (data->Attach(kEnd, 4) == 0) {
        ParseData(data, callback);
    }
    m_callback = callback;
    m_mpeg2.ParseEnd(&m_inner, this);
    return 0;
}

int CVOBStream::Reset()
{
    m_copies.FreeAll();
    m_inner.Clear();
    m_inner.Init();
    // The packet offsets and the byte count are measured along the inner stream, so they start
    // over together with it.
    m_videoPackets.clear();
    m_innerBytes = 0;
    m_pending[0].clear();
    m_pending[1].clear();
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
