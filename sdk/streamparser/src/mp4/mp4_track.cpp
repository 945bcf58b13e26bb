// One track: its boxes, the walk over its sample tables and fragment
// samples, and the cache that serves frames again by number.
#include <algorithm>
#include <cstring>
#include <new>

#include "mp4/mp4_bytes.h"
#include "streamparser/mp4_file.h"
#include "streamparser/parser_helpers.h"

namespace Korvex {
namespace StreamParser {

using namespace Mp4;

namespace {

// Splits the time into whole seconds and a rest, so that time * 1000 is never formed and cannot
// overflow for long times. With a timescale of 90000, a time of 100000 gives 1 * 1000 + 10000 *
// 1000 / 90000 = 1111. A timescale of zero yields 0 instead of a division by zero.
uint64_t ToMilliseconds(uint64_t time, uint32_t timescale)
{
    if (timescale == 0) {
        return 0;
    }
    return time / timescale * 1000 + time % timescale * 1000 / timescale;
}

// The size of a box whose start is known, bounded by length; the rest of
// the bytes when its size field says less than a header.
int64_t BoundedSize(const uint8_t* box, int64_t length)
{
    const int64_t size = Be32(box);
    // Size fields of 0 (the box runs to the end) and 1 (a 64-bit size follows) are below 8 too, so
    // such a box takes all of length.
    return size < 8 || size > length ? length : size;
}

// Codec() returns a reference, so a track without an stsd box needs an empty vector that outlives
// the call.
const std::vector<uint8_t> kNoCodec;

}  // namespace

// Returns the bytes the box takes up, or 0 when the data is short, the tag is wrong or there is no
// mdia box. A missing tkhd is logged and tolerated. The result of ParseMdia is not looked at: a
// track with incomplete tables still counts as parsed, and FinishParse works with the boxes that
// were found.
int64_t CTrackBox::Parse(const uint8_t* trak, int64_t length)
{
    if (trak == nullptr || length < 8) {
        SP_MP4_LOG(3, "trak box has no emough data! %x\n", static_cast<unsigned>(length));
        return 0;
    }
    if (Be32(trak + 4) != FourCC('t', 'r', 'a', 'k')) {
        SP_MP4_LOG(3, "trak box has a error tag! %x\n", Be32(trak + 4));
        return 0;
    }
    const int64_t size = BoundedSize(trak, length);
    const uint8_t* p = trak + 8;
    const uint8_t* end = trak + size;
    const BoxSpan tkhd = FindBox(FourCC('t', 'k', 'h', 'd'), p, end - p);
    if (tkhd.start == nullptr) {
        SP_MP4_LOG(3, "No tkhd Box! \n");
    } else {
        ParseTkhd(tkhd.start, tkhd.size);
        // The later searches start behind tkhd; without one they start at the first child of trak.
        p = tkhd.start + tkhd.size;
    }
    const BoxSpan mdia = FindBox(FourCC('m', 'd', 'i', 'a'), p, end - p);
    if (mdia.start == nullptr) {
        SP_MP4_LOG(3, "No mdia Box! \n");
        return 0;
    }
    // The search range ends where mdia starts, so an edit list has to lie before it to be used.
    const BoxSpan elst = FindBox(FourCC('e', 'l', 's', 't'), p, mdia.start - p);
    if (elst.start != nullptr) {
        ParseEdts(elst.start, elst.size);
    }
    ParseMdia(mdia.start, mdia.size);
    // Needs the timescale and the sample tables, so it has to follow ParseMdia.
    FinishParse();
    return size;
}

bool CTrackBox::ParseTkhd(const uint8_t* box, int64_t length)
{
    if (length < 92) {
        SP_MP4_LOG(3, "Tkhd has no enough data! \n");
    }
    // Version 1 stores the creation and modification times in 8 bytes each instead of 4, which
    // moves the track id from 12 + 4 + 4 = 20 to 12 + 8 + 8 = 28. The length test above does not
    // return, so the read below has its own.
    const bool v1 = length > 8 && box[8] == 1;
    const int64_t idAt = v1 ? 28 : 20;
    if (length >= idAt + 4) {
        m_trackId = Be32(box + idAt);
    }
    return true;
}

void CTrackBox::ParseEdts(const uint8_t* box, int64_t length)
{
    // The first edit that is not empty tells where presentation starts.
    if (length < 16) {
        return;
    }
    const bool v1 = box[8] == 1;
    // An entry is a duration, a media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 + 4
    // + 4 otherwise.
    const int64_t width = v1 ? 20 : 12;
    // The count field is capped by what the box can hold: a version 0 box of 40 bytes has room for
    // (40 - 16) / 12 = 2 entries, whatever its count says.
    const uint64_t count = std::min<uint64_t>(Be32(box + 12), static_cast<uint64_t>(length - 16) / width);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = box + 16 + i * width;
        // The signed casts matter: an empty edit has media time -1, stored as 0xFFFFFFFF in
        // version 0, and would otherwise pass the test below as a huge start.
        const int64_t mediaTime = v1 ? static_cast<int64_t>(Be64(e + 8)) : static_cast<int32_t>(Be32(e + 4));
        if (mediaTime >= 0) {
            m_editStart = mediaTime;
            return;
        }
    }
}

// Reads mdhd, hdlr and then the sample tables inside minf. The handler has to come before stbl
// because ParseStbl hands m_kind to the stsd parser. A missing box ends the method with false, but
// what was read before it stays in the track.
bool CTrackBox::ParseMdia(const uint8_t* box, int64_t length)
{
    if (length < 8 || Be32(box + 4) != FourCC('m', 'd', 'i', 'a')) {
        SP_MP4_LOG(3, "Mdia box has no emough data! %x\n", static_cast<unsigned>(length));
        return false;
    }
    const BoxSpan mdhd = FindBox(FourCC('m', 'd', 'h', 'd'), box + 8, length - 8);
    if (mdhd.start == nullptr) {
        SP_MP4_LOG(3, "No mdhd Box! \n");
        return false;
    }
    ParseMdhd(mdhd.start, mdhd.size);
    const BoxSpan hdlr = FindBox(FourCC('h', 'd', 'l', 'r'), box + 8, length - 8);
    if (hdlr.start == nullptr) {
        SP_MP4_LOG(3, "No hdlr Box! \n");
        return false;
    }
    ParseHdlr(hdlr.start, hdlr.size);
    const BoxSpan minf = FindBox(FourCC('m', 'i', 'n', 'f'), box + 8, length - 8);
    if (minf.start == nullptr || Be32(minf.start + 4) != FourCC('m', 'i', 'n', 'f')) {
        SP_MP4_LOG(3, "No minf Box! \n");
        return false;
    }
    const BoxSpan stbl = FindBox(FourCC('s', 't', 'b', 'l'), minf.start + 8, minf.size - 8);
    if (stbl.start == nullptr) {
        SP_MP4_LOG(3, "No stbl Box! \n");
        return false;
    }
    ParseStbl(stbl.start, stbl.size);
    return true;
}

bool CTrackBox::ParseMdhd(const uint8_t* box, int64_t length)
{
    // Version 1 carries 64-bit times, so the fields that follow move.
    const bool v1 = length > 8 && box[8] == 1;
    if (length < (v1 ? 44 : 32)) {
        SP_MP4_LOG(3, "Mdhd has no enough data! \n");
        return false;
    }
    if (v1) {
        m_creation = static_cast<uint32_t>(Be64(box + 12));
        m_timescale = Be32(box + 28);
        const uint64_t duration = Be64(box + 32);
        // A duration beyond 32 bits is held at the maximum rather than wrapped to a small value.
        // It still counts timescale ticks here; FinishParse replaces it by seconds when there is
        // an stts box.
        m_duration = duration > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(duration);
    } else {
        m_creation = Be32(box + 12);
        m_timescale = Be32(box + 20);
        m_duration = Be32(box + 24);
    }
    return true;
}

bool CTrackBox::ParseHdlr(const uint8_t* box, int64_t length)
{
    if (length < 32) {
        SP_MP4_LOG(3, "Hdlr has no enough data! \n");
        return false;
    }
    switch (Be32(box + 16)) {
    case FourCC('v', 'i', 'd', 'e'):
        m_kind = 0;
        break;
    case FourCC('s', 'o', 'u', 'n'):
        m_kind = 1;
        break;
    case FourCC('h', 'i', 'n', 't'):
        m_kind = 2;
        break;
    // Other handlers leave m_kind as it was. GetCurFrame reads samples for kinds 0 and 1 and
    // refuses the rest.
    default:
        break;
    }
    return true;
}

// Walks the direct children of stbl and builds one object per known tag. A tag that turns up again
// replaces the earlier object, so the last one counts. A failed allocation leaves a null pointer,
// which FinishParse and GetCurFrame test for.
void CTrackBox::ParseStbl(const uint8_t* box, int64_t length)
{
    if (length < 8 || Be32(box + 4) != FourCC('s', 't', 'b', 'l')) {
        SP_MP4_LOG(3, "Stbl box has no emough data! %x\n", static_cast<unsigned>(length));
        return;
    }
    int64_t at = 8;
    while (length - at >= 8) {
        const uint8_t* child = box + at;
        const int64_t rest = length - at;
        int64_t size = Be32(child);
        // A child below a header's size would never move the walk on.
        if (size < 8) {
            break;
        }
        // A child that claims more than is left gets the rest; the walk then reaches length and
        // ends.
        size = std::min(size, rest);
        switch (Be32(child + 4)) {
        case FourCC('s', 't', 's', 'd'):
            m_stsd.reset(new (std::nothrow) CStsdBox);
            if (m_stsd) {
                m_stsd->Parse(child, size, m_kind);
            }
            break;
        case FourCC('s', 't', 't', 's'):
            m_stts.reset(new (std::nothrow) CSttsBox);
            if (m_stts) {
                m_stts->Parse(child, size);
            }
            break;
        case FourCC('c', 't', 't', 's'):
            m_ctts.reset(new (std::nothrow) CCttsBox);
            if (m_ctts) {
                m_ctts->Parse(child, size);
            }
            break;
        case FourCC('s', 't', 's', 's'):
            m_stss.reset(new (std::nothrow) CStssBox);
            if (m_stss) {
                m_stss->Parse(child, size);
            }
            break;
        case FourCC('s', 't', 's', 'c'):
            m_stsc.reset(new (std::nothrow) CStscBox);
            if (m_stsc) {
                m_stsc->Parse(child, size);
            }
            break;
        case FourCC('s', 't', 's', 'z'):
            m_stsz.reset(new (std::nothrow) CStszBox);
            if (m_stsz) {
                m_stsz->Parse(child, size);
            }
            break;
        case FourCC('s', 't', 'c', 'o'):
        // Both kinds of offset box fill m_stco, so later code has one source of chunk positions
        // whichever the track carries.
        case FourCC('c', 'o', '6', '4'):
            m_stco.reset(new (std::nothrow) CStcoBox);
            if (m_stco) {
                m_stco->Parse(child, size);
            }
            break;
        default:
            break;
        }
        at += size;
    }
}

void CTrackBox::FinishParse()
{
    m_encodeType = m_stsd ? m_stsd->encodeType : 0;
    uint64_t frames = 0;
    if (m_stts) {
        // Ticks become whole seconds: 450000 ticks at 90000 per second give 5.
        m_duration = m_timescale == 0 ? 0 : static_cast<uint32_t>(m_stts->TotalDuration() / m_timescale);
        const uint64_t times = m_stts->SampleCount();
        uint64_t sizes = m_stsz ? m_stsz->SampleCount() : 0;
        // For this type GetCurFrame hands out one chunk per frame, so frames are counted by chunk
        // offsets and not by sample sizes.
        if (m_encodeType == 9) {
            sizes = m_stco ? m_stco->EntryCount() : 0;
        }
        // The shorter table decides: 100 times with 98 sizes give 98 frames.
        frames = std::min(times, sizes);
    }
    m_tableFrames = static_cast<uint32_t>(std::min<uint64_t>(frames, kMP4MaxTrackFrames));
    m_frameCount = m_tableFrames;
    // Kept apart from m_stss because NextTableSample may free that table while GetFrameByIndex
    // still needs the answer.
    m_hasSync = m_stss != nullptr;
    if (m_stss) {
        // The first key sample's number, compared with m_current later; both count from 1.
        m_nextSync = m_stss->GetCurItem();
    }
    m_current = 1;
}

// Appends a fragment sample behind the table samples; its frame number is m_tableFrames plus its
// place in m_fragments, counted from 1. Returns false and leaves the track unchanged when the
// track is full, the size is too large or memory runs out.
bool CTrackBox::AddFragmentSample(const MP4FragmentSample& sample)
{
    // Bit 31 of a cached size marks key frames, so a sample size has to stay below it.
    if (m_frameCount >= kMP4MaxTrackFrames || sample.size >= 0x80000000u) {
        return false;
    }
    try {
        m_fragments.push_back(sample);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_maxFragmentSize = std::max(m_maxFragmentSize, sample.size);
    ++m_frameCount;
    return true;
}

const std::vector<uint8_t>& CTrackBox::Codec() const { return m_stsd ? m_stsd->codec : kNoCodec; }

uint64_t CTrackBox::GetCurTime() const { return ToMilliseconds(m_decodeTime, m_timescale); }

uint32_t CTrackBox::GetMaxFrameSize() const
{
    // The larger of the table and fragment maximums, plus room that depends on the kind: video
    // adds the codec bytes, audio 7 bytes. A largest audio sample of 1000 bytes gives 1007.
    uint32_t largest = std::max(m_stsz ? m_stsz->MaxSize() : 0u, m_maxFragmentSize);
    if (m_kind == 0) {
        return largest + static_cast<uint32_t>(Codec().size());
    }
    return m_kind == 1 ? largest + 7 : largest;
}

// Sets what is the same for each frame of the track. GetCurFrame and GetFrameByIndex share it, so
// a frame served again carries the same values. Without an stsd box the format fields are 0.
void CTrackBox::FillCommon(SPFrameInfo* frame) const
{
    frame->streamType = 15;
    if (m_kind == 0) {
        frame->frameType = SP_FRAME_VIDEO;
        frame->width = m_stsd ? m_stsd->width : 0;
        frame->height = m_stsd ? m_stsd->height : 0;
        frame->deinterlace = 2;
    } else if (m_kind == 1) {
        frame->frameType = SP_FRAME_AUDIO;
        frame->samplesPerSec = m_stsd ? m_stsd->samplesPerSec : 0;
        frame->bitsPerSample = m_stsd ? m_stsd->bitsPerSample : 0;
        frame->channels = m_stsd ? m_stsd->channels : 0;
    } else {
        frame->frameType = SP_FRAME_DATA;
    }
    frame->encodeType = m_encodeType;
}

// Size, position and duration of the next sample (or chunk) of the tables.
int CTrackBox::NextTableSample(uint32_t* size, uint64_t* position, uint64_t* duration)
{
    const int64_t first = m_stsz->GetCurItem();
    // A negative size means the table has run out. The tables are freed, and the null check in
    // GetCurFrame then refuses further table frames.
    if (first < 0) {
        m_stco.reset();
        m_stts.reset();
        m_stss.reset();
        m_stsz.reset();
        m_stsc.reset();
        return -1;
    }
    uint64_t bytes = static_cast<uint64_t>(first);
    if (m_encodeType == 9) {
        // One frame per chunk: all of its samples.
        const int64_t n = m_stsc->GetCurItem();
        const int64_t offset = m_stco->GetCurItem();
        if (n <= 0 || offset < 0) {
            return -1;
        }
        uint64_t more = 0;
        // The first size is already in bytes, so n - 1 more are taken: a chunk of three samples of
        // 160 gives 160 + 320 = 480.
        m_stsz->Take(static_cast<uint64_t>(n) - 1, &more);
        bytes += more;
        *duration = m_stts->Skip(static_cast<uint64_t>(n));
        *position = static_cast<uint64_t>(offset);
    } else {
        const int64_t delta = m_stts->GetCurItem();
        *duration = delta < 0 ? 0 : static_cast<uint64_t>(delta);
        // Chunks without samples are passed over; each step uses one offset.
        while (m_usedInChunk >= m_samplesPerChunk) {
            m_samplesPerChunk = m_stsc->GetCurItem();
            const int64_t offset = m_stco->GetCurItem();
            if (m_samplesPerChunk < 0 || offset < 0) {
                return -1;
            }
            m_chunkPosition = static_cast<uint64_t>(offset);
            m_usedInChunk = 0;
        }
        *position = m_chunkPosition;
        // Samples lie back to back in a chunk: in one at offset 1000, samples of 300 and 200 bytes
        // get positions 1000 and 1300.
        m_chunkPosition += bytes;
        ++m_usedInChunk;
    }
    if (bytes >= 0x80000000u) {
        return -1;
    }
    *size = static_cast<uint32_t>(bytes);
    return 0;
}

// Type 3 works out its rate from each sample's own duration. The other types take m_rate as it
// stands, so GetCurFrame has to update it before this call.
void CTrackBox::SetVideoKind(SPFrameInfo* frame, uint64_t duration, bool key, bool keyKnown)
{
    if (m_encodeType == 3) {
        frame->frameSubType = 8;
        // The division truncates: 90000 / 3600 is 25 and 90000 / 3003 is 29. A sample longer than
        // a second gives 0, and 25 stands in for it.
        m_rate = duration != 0 ? static_cast<uint32_t>(m_timescale / duration) : 0;
        if (m_rate == 0) {
            m_rate = 25;
        }
        frame->frameRate = static_cast<int32_t>(m_rate);
        return;
    }
    // Without an stss box the tables do not tell which samples are key frames, and valid passes
    // that on.
    if (!keyKnown) {
        frame->valid = 12;
    }
    frame->frameSubType = key ? 0 : 1;
    frame->frameRate = static_cast<int32_t>(m_rate);
}

// Reads the next frame in decoding order, table samples first and fragment samples after them. The
// table cursors move forward as samples are read, so an earlier frame can only come from the
// cache. m_current advances as the last step, after the cache entry is stored, which keeps frame k
// at entry k - 1.
int CTrackBox::GetCurFrame(MP4FrameRecord* record)
{
    if (record == nullptr || m_current > m_frameCount || m_current > kMP4MaxTrackFrames) {
        return -1;
    }
    SPFrameInfo* frame = &record->frame;
    const bool fromTables = m_current <= m_tableFrames;
    if (fromTables && (!m_stsd || !m_stts || !m_stsz || !m_stco || !m_stsc || m_stsc->Empty())) {
        SP_MP4_LOG(2, "Lost Box %p, %p, %p, %p, %p\n", static_cast<void*>(m_stsd.get()),
                   static_cast<void*>(m_stts.get()), static_cast<void*>(m_stsz.get()),
                   static_cast<void*>(m_stco.get()), static_cast<void*>(m_stsc.get()));
        return -1;
    }
    if (m_kind != 0 && m_kind != 1) {
        FillCommon(frame);
        return -1;
    }
    FillCommon(frame);
    uint32_t size = 0;
    uint64_t position = 0;
    uint64_t duration = 0;
    bool key = false;
    bool keyKnown = true;
    int64_t compositionOffset = 0;
    if (fromTables) {
        if (NextTableSample(&size, &position, &duration) != 0) {
            return -1;
        }
        if (m_ctts) {
            compositionOffset = m_ctts->GetCurItem();
        }
        if (m_encodeType != 3 && m_kind == 0) {
            keyKnown = m_hasSync;
            // Frames count from 1, so an m_nextSync of 0 stands for no key sample ahead.
            key = m_nextSync != 0 && m_nextSync == m_current;
        }
    } else {
        // With 100 table frames, frame 101 is entry 0 of m_fragments.
        const size_t n = m_current - m_tableFrames - 1;
        if (n >= m_fragments.size()) {
            return -1;
        }
        const MP4FragmentSample& sample = m_fragments[n];
        size = sample.size;
        position = sample.position;
        duration = sample.duration;
        key = sample.key;
        compositionOffset = sample.compositionOffset;
    }
    // The frame's time is when it is shown, counted from the start of
    // presentation; frames come in decoding order.
    const int64_t shown = static_cast<int64_t>(m_decodeTime) + compositionOffset - m_editStart;
    // At 90000 ticks per second, a decode time of 3600, an offset of 3000 and an edit start of
    // 3000 leave 3600 ticks, so 40 ms. A frame that falls before the edit start gets 0.
    const uint64_t timeStamp = ToMilliseconds(shown < 0 ? 0 : static_cast<uint64_t>(shown), m_timescale);
    // Moved on after the time was worked out, since a frame's own duration does not count toward
    // its start. GetCurTime then tells where the last frame read ends in decoding time.
    m_decodeTime += duration;
    frame->timeStamp = static_cast<uint32_t>(timeStamp);
    if (m_encodeType != 9) {
        // The date is the creation time plus whole seconds of the 64-bit time stamp, so it does
        // not jump back when the frame's 32-bit time stamp wraps after 2^32 ms, about 49.7 days.
        const SPDateTime date = Mp4TimeToDate(static_cast<uint32_t>(timeStamp / 1000 + m_creation));
        frame->year = date.year;
        frame->month = date.month;
        frame->day = date.day;
        frame->hour = date.hour;
        frame->minute = date.minute;
        frame->second = date.second;
        frame->millisecond = 0;
    }
    frame->frameLength = static_cast<int32_t>(size);
    frame->bodyLength = static_cast<int32_t>(size);
    record->index.bodyOffset = static_cast<int64_t>(position);
    record->index.frameOffset = static_cast<int64_t>(position);
    frame->frameSeq = static_cast<int32_t>(m_current);
    if (m_kind == 0) {
        if (key && fromTables) {
            // The rate over the group of pictures this key frame opens.
            m_nextSync = m_stss ? m_stss->GetCurItem() : 0;
            uint64_t n = 1;
            int64_t d = m_stts ? m_stts->GetDurationByIndex(m_current, m_current + 1) : -1;
            // With frame 1 current, the next key frame at 26 and 90000 ticks between them, a
            // timescale of 90000 gives 90000 * 25 / 90000 = 25. With no later key frame, the
            // duration of this one sample serves.
            if (m_stts && m_current < m_nextSync) {
                n = m_nextSync - m_current;
                d = m_stts->GetDurationByIndex(m_current, m_nextSync);
            }
            // Without a usable duration the rate of the group before stays in force.
            if (d > 0) {
                m_rate = static_cast<uint32_t>(static_cast<uint64_t>(m_timescale) * n / static_cast<uint64_t>(d));
            }
            if (m_rate == 0) {
                m_rate = 25;
            }
        } else if (key && duration != 0) {
            // A fragment key frame has no table to look ahead in, so its own duration sets the
            // rate until the next key frame.
            m_rate = static_cast<uint32_t>(m_timescale / duration);
            if (m_rate == 0) {
                m_rate = 25;
            }
        }
        SetVideoKind(frame, duration, key, keyKnown);
    }
    CacheEntry entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.subType = static_cast<int32_t>(frame->frameSubType);
    entry.rate = frame->frameRate;
    entry.position = position;
    // Bit 31 marks a video key frame: 1000 bytes are stored as 0x800003E8.
    entry.size = size | (frame->frameType == SP_FRAME_VIDEO && frame->frameSubType == 0 ? 0x80000000u : 0u);
    entry.timeStamp = frame->timeStamp;
    entry.date[0] = static_cast<int32_t>(frame->year);
    entry.date[1] = static_cast<int32_t>(frame->month);
    entry.date[2] = static_cast<int32_t>(frame->day);
    entry.date[3] = static_cast<int32_t>(frame->hour);
    entry.date[4] = static_cast<int32_t>(frame->minute);
    entry.date[5] = static_cast<int32_t>(frame->second);
    try {
        m_cache.push_back(entry);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ++m_current;
    return 0;
}

// Serves a frame that GetCurFrame has already read, without touching the table cursors. A number
// not reached yet gives -1.
int CTrackBox::GetFrameByIndex(int32_t number, MP4FrameRecord* record) const
{
    if (number < 1 || static_cast<size_t>(number) > m_cache.size()) {
        SP_MP4_LOG(3, "index is invailed [%d] \n", number);
        return -1;
    }
    if (record == nullptr) {
        SP_MP4_LOG(2, "pFrameInfo is NULL \n");
        return -2;
    }
    const CacheEntry& entry = m_cache[static_cast<size_t>(number) - 1];
    SPFrameInfo* frame = &record->frame;
    FillCommon(frame);
    if (m_kind != 0 && m_kind != 1) {
        return -1;
    }
    frame->frameSeq = number;
    if (m_kind == 0) {
        frame->frameSubType = static_cast<uint32_t>(entry.subType);
        frame->frameRate = entry.rate;
        // Works out again what GetCurFrame knew as keyKnown, which is not cached. Fragment samples
        // carry their own key flag, so the mark stops at m_tableFrames.
        if (m_encodeType != 3 && !m_hasSync && static_cast<uint32_t>(number) <= m_tableFrames) {
            frame->valid = 12;
        }
    }
    record->index.bodyOffset = static_cast<int64_t>(entry.position);
    record->index.frameOffset = static_cast<int64_t>(entry.position);
    frame->frameLength = static_cast<int32_t>(entry.size & 0x7FFFFFFFu);
    frame->bodyLength = frame->frameLength;
    frame->timeStamp = entry.timeStamp;
    frame->year = static_cast<uint32_t>(entry.date[0]);
    frame->month = static_cast<uint32_t>(entry.date[1]);
    frame->day = static_cast<uint32_t>(entry.date[2]);
    frame->hour = static_cast<uint32_t>(entry.date[3]);
    frame->minute = static_cast<uint32_t>(entry.date[4]);
    frame->second = static_cast<uint32_t>(entry.date[5]);
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
