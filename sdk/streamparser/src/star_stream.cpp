/*
 * Parses blocks that start with "FGGF": an index of entries, then the bytes of the frames one
 * after another. ParseData searches for a head, ReadIndexBlock queues the entries in m_pending and
 * sets m_remaining, and BuildFrame then serves one frame per turn until that count runs out.
 * CallBackFrame unpacks some stream types before reporting, while the frames inside a type 145
 * unit come back through OnFrame one by one. Queue and count last across calls, so a block may be
 * spread over several inputs.
 */
#include "streamparser/star_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/sp_result.h"
#include "streamparser/vendor_streams.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kFggf = 0x46474746u;  // "FGGF"
constexpr int32_t kStarMaxFrame = 20971520;

// The shifts are unsigned, so a set top bit ends up as a negative value; BuildFrame marks entries
// with such a length as damaged.
int32_t StarLe32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

uint16_t StarLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Codes are four bytes without a terminator, so string functions cannot be used on them.
bool CodeIs(const char* code, const char* what) { return std::memcmp(code, what, 4) == 0; }

bool IsVideoKind(int16_t kind) { return kind == 2 || kind == 3 || kind == 10 || kind == 11; }

}  // namespace

// With m_saved.frame null, OnFrame reports nothing until CallBackFrame has saved a frame.
CStarStream::CStarStream()
{
    std::memset(&m_template, 0, sizeof(m_template));
    std::memset(&m_saved, 0, sizeof(m_saved));
}

bool CStarStream::IsFrameHead(uint32_t window)
{
    return window == kFggf;
}

int CStarStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Ends the life of the copies handed out during the previous call.
    m_copies.FreeAll();
    m_callback = callback;
    OnParseBegin();
    const int32_t size = data->GetSize();
    int32_t position = 0;
    int32_t framesEnd = 0;
    uint32_t window = 0xFFFFFFFFu;
    for (int64_t i = 0; i < size; ++i) {
        // While frames are outstanding no head is searched for: the bytes at position belong to
        // the next entry, even if they look like a head.
        if (m_remaining <= 0) {
            window = (window << 8) | data->GetByte(static_cast<int32_t>(i));
            if (window != kFggf) {
                continue;
            }
            // The window matches on the fourth byte of the head, which therefore began three bytes
            // earlier.
            position = static_cast<int32_t>(i - 3);
            // On an incomplete index position still points at the head, so only the bytes before
            // it are consumed and the head is found again next time.
            if (!ReadIndexBlock(data, &position)) {
                OnParseEnd();
                return data->Consume(position);
            }
            framesEnd = position;
            // The loop's increment brings i back to position. The window is reset so that bytes
            // from before the jump cannot form a head with those after it.
            i = static_cast<int64_t>(position) - 1;
            window = 0xFFFFFFFFu;
            continue;
        }
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        // m_remaining is not yet lowered, so the next call resumes with this same entry at the
        // start of its data.
        if (!BuildFrame(data, position, &info)) {
            OnParseEnd();
            return data->Consume(position);
        }
        data->SetFramePos(position, position);
        --m_remaining;
        // Damaged entries have frameLength 0 and so take up no bytes.
        position += std::max<int32_t>(info.frameLength, 0);
        framesEnd = position;
        i = static_cast<int64_t>(position) - 1;
        window = 0xFFFFFFFFu;
        CallBackFrame(&info);
    }
    OnParseEnd();
    // A head may be split over two inputs; bytes of delivered frames are
    // never looked at again.
    return data->Consume(std::min(size, std::max(size - 3, framesEnd)));
}

// Returns false with position unmoved until the whole index is buffered. On true, position is past
// the index, at the first frame if there is one.
bool CStarStream::ReadIndexBlock(CLogicData* data, int32_t* position)
{
    const int64_t size = data->GetSize();
    if (*position + static_cast<int64_t>(kBlockHeader) > size) {
        return false;
    }
    const uint8_t* h = data->GetData(*position, kBlockHeader);
    if (h == nullptr) {
        return false;
    }
    const int16_t count = static_cast<int16_t>(StarLe16(h + 16));
    if (count <= 0) {
        // Announces nothing (a negative count too): passed over.
        *position += kBlockHeader;
        return true;
    }
    const int32_t entriesLength = count * kEntrySize;
    if (*position + static_cast<int64_t>(kBlockHeader) + entriesLength > size) {
        return false;
    }
    const int32_t baseTime = StarLe32(h + 8);
    const uint8_t* e = data->GetData(*position + kBlockHeader, entriesLength);
    if (e == nullptr) {
        return false;
    }
    int32_t videos = 0;
    int32_t first = 0;
    int32_t last = 0;
    for (int32_t k = 0; k < count; ++k, e += kEntrySize) {
        Entry entry;
        entry.length = StarLe32(e);
        entry.timeOffset = StarLe32(e + 4);
        std::memcpy(entry.code, e + 8, 4);
        // Upper-cased so that BuildFrame matches "h264" and "H264" alike.
        for (char& c : entry.code) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        entry.width = StarLe16(e + 14);
        entry.height = StarLe16(e + 16);
        entry.kind = static_cast<int16_t>(StarLe16(e + 18));
        if (IsVideoKind(entry.kind)) {
            if (videos == 0) {
                first = entry.timeOffset;
            }
            last = entry.timeOffset;
            ++videos;
        }
        // Entries of length zero have no bytes to fetch and are not queued, but they still count
        // in m_remaining below.
        if (entry.length != 0) {
            m_pending.push_back(entry);
        }
    }
    const int64_t span = static_cast<int64_t>(last) - first;
    // Average rate over the gaps between video entries: 26 of them spanning 1000 ms give 25 * 1000
    // / 1000 = 25. Without a positive span the earlier rate stays.
    if (span > 0) {
        m_rate = static_cast<int32_t>((static_cast<int64_t>(videos) - 1) * 1000 / span);
    }
    m_baseTime = baseTime;
    m_remaining = count;
    *position += kBlockHeader + entriesLength;
    return true;
}

bool CStarStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    // Happens when the count is larger than the queue, as after zero-length entries; the turn is
    // used up without taking bytes.
    if (m_pending.empty()) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    const Entry entry = m_pending.front();
    info->streamType = 146;
    if (entry.length < 0 || entry.length > kStarMaxFrame) {
        // No bytes can be taken for it.
        info->valid = SP_VALID_DAMAGED;
        m_pending.pop_front();
        return true;
    }
    // The frame is not all here yet, so the entry stays at the front of the queue for the next
    // try.
    if (position + static_cast<int64_t>(entry.length) > data->GetSize()) {
        return false;
    }
    const uint8_t* frame = data->GetData(position, entry.length);
    if (frame == nullptr) {
        return false;
    }
    info->frame = frame;
    info->body = frame;
    info->frameLength = entry.length;
    info->bodyLength = entry.length;
    if (IsVideoKind(entry.kind)) {
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = (entry.kind == 3 || entry.kind == 11) ? 0 : 1;
        info->width = entry.width;
        info->height = entry.height;
        info->frameRate = m_rate;
        // Stamps are 32-bit milliseconds: a base near the end of the range wraps.
        info->timeStamp = static_cast<uint32_t>(m_baseTime) + static_cast<uint32_t>(entry.timeOffset);
        info->frameSeq = m_videoCounter++;
        info->deinterlace = 2;
        if (CodeIs(entry.code, "X264") || CodeIs(entry.code, "H264")) {
            info->encodeType = SP_ENCODE_H264;
        } else if (CodeIs(entry.code, "SVM4") || CodeIs(entry.code, "M4S2")) {
            info->encodeType = SP_ENCODE_MPEG4;
        } else if (CodeIs(entry.code, "HKH4")) {
            // The stream type depends on the content here, and frames too short for a four-byte
            // look get 0.
            info->streamType = entry.length >= 4 ? static_cast<uint32_t>(DetectZevFrameKind(frame)) : 0;
        } else if (CodeIs(entry.code, "KXM4") || CodeIs(entry.code, "KXH4")) {
            info->streamType = 8;
        } else if (CodeIs(entry.code, "SVH4")) {
            info->encodeType = 131;
            info->streamType = 147;
        }
    } else {
        info->frameType = SP_FRAME_AUDIO;
    }
    m_pending.pop_front();
    return true;
}

// m_work is refilled for each unpacked frame, so the callback gets a copy from m_copies instead.
// Null when m_work is empty or memory is short.
const uint8_t* CStarStream::KeepWork()
{
    return m_copies.CopyAndKeep(m_work.data(), static_cast<int32_t>(m_work.size()));
}

void CStarStream::CallBackFrame(SPFrameInfo* info)
{
    if (m_callback == nullptr) {
        return;
    }
    // OnFrame needs the packed frame as it was before any unpacking.
    m_saved = *info;
    if (info->valid != SP_VALID_OK || info->frame == nullptr) {
        m_callback->OnFrame(info);
        return;
    }
    switch (info->streamType) {
    case 145:
        if (!m_zevPs) {
            m_zevPs.reset(new (std::nothrow) CZevPsStream);
        }
        if (m_zevPs) {
            // Saved before the unit is demuxed, so that a reader starting from this state can
            // unpack the same frames again.
            m_zevPsBefore = m_zevPs->SaveDemuxState();
            ++m_zevPsUnit;
            m_zevPsPlace = 0;
            m_zevPs->DemuxFrame(info, this);
        }
        // The frames inside have already gone out through OnFrame, so the packed one is not
        // reported itself.
        return;
    case 144: {
        if (!m_zevPrivate) {
            m_zevPrivate.reset(new (std::nothrow) CZevPrivateStream);
        }
        SPIndexInfo context;
        std::memset(&context, 0, sizeof(context));
        if (m_zevPrivate) {
            m_zevPrivate->ParseFrameInPlace(&context, info);
        }
        break;
    }
    case 8: {
        if (!m_kxav) {
            m_kxav.reset(new (std::nothrow) CKXAVStream);
        }
        SPIndexInfo context;
        std::memset(&context, 0, sizeof(context));
        if (m_kxav) {
            m_kxav->ParseFrameInfo(&context, info);
        }
        // A video frame of subtype 0 becomes the template that later ones of other subtypes are
        // given to InheritVideoTemplate with.
        if (info->frameType == SP_FRAME_VIDEO) {
            if (info->frameSubType == 0) {
                m_template = *info;
            } else {
                InheritVideoTemplate(m_template, info);
            }
        }
        break;
    }
    case 147: {
        // The frame comes first and the extracted bytes follow: 1000 frame bytes and 1900 in
        // m_work give a 900-byte body at offset 1000. The copy is made once m_work is complete,
        // since growing it may move its storage.
        m_work.assign(info->frame, info->frame + info->frameLength);
        ExtractH264Nalus(info->frame, info->frameLength, &m_work);
        const uint8_t* copy = KeepWork();
        if (copy == nullptr) {
            // Not reported with pointers that are not its own.
            return;
        }
        info->frame = copy;
        info->body = copy + info->frameLength;
        info->bodyLength = static_cast<int32_t>(m_work.size()) - info->frameLength;
        info->encodeType = SP_ENCODE_H264;
        break;
    }
    default:
        break;
    }
    m_callback->OnFrame(info);
}

// Answers only while OnFrame is inside the outer callback; otherwise it returns false and leaves
// the outputs alone. The place counter has already been raised for the current frame, so its
// zero-based place is one less.
bool CStarStream::ZevPsReport(CMPEG2PSDemux::UnitState* before, int64_t* unit, int32_t* place) const
{
    if (!m_inZevPsReport) {
        return false;
    }
    *before = m_zevPsBefore;
    *unit = m_zevPsUnit;
    *place = m_zevPsPlace - 1;
    return true;
}

int CStarStream::OnFrame(SPFrameInfo* info)
{
    // Every frame the sub-parser gives counts for its place, reported or not.
    ++m_zevPsPlace;
    if (info == nullptr || m_callback == nullptr || m_saved.frame == nullptr) {
        return 0;
    }
    // Packed frame and inner body go into one buffer, the same layout that the type 147 case uses.
    m_work.assign(m_saved.frame, m_saved.frame + m_saved.frameLength);
    if (info->body != nullptr && info->bodyLength > 0) {
        m_work.insert(m_work.end(), info->body, info->body + info->bodyLength);
    }
    const uint8_t* copy = KeepWork();
    if (copy == nullptr) {
        return 0;
    }
    SPFrameInfo out = *info;
    out.frame = copy;
    // Length and stream type are those of the packed frame, which is what has to be found in the
    // file again; the other fields not set here come from the inner frame.
    out.frameLength = m_saved.frameLength;
    out.body = copy + m_saved.frameLength;
    out.bodyLength = std::max<int32_t>(info->bodyLength, 0);
    out.streamType = m_saved.streamType;
    m_inZevPsReport = true;
    m_callback->OnFrame(&out);
    m_inZevPsReport = false;
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
