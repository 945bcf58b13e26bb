// The movie box, movie fragments and the file reader over them.
#include "streamparser/mp4_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mp4/mp4_bytes.h"
#include "streamparser/es_helpers.h"
#include "streamparser/index_list.h"
#include "streamparser/parser_helpers.h"

namespace Korvex {
namespace StreamParser {

using namespace Mp4;

// Movie box.

int64_t CMoovBox::ParseMvhd(const uint8_t* box, int64_t length)
{
    // Version 1 carries 64-bit times, so the fields that follow move by 12.
    const bool v1 = length > 8 && box[8] == 1;
    const int64_t shift = v1 ? 12 : 0;
    // The last field read ends at byte 108, or at 120 with 64-bit times.
    if (length < 108 + shift) {
        SP_MP4_LOG(3, "Mvhd has no enough data! \n");
        return 0;
    }
    if (v1) {
        m_creation = static_cast<uint32_t>(Be64(box + 12));
        m_timescale = Be32(box + 28);
        m_duration = Be64(box + 32);
    } else {
        m_creation = Be32(box + 12);
        m_timescale = Be32(box + 20);
        m_duration = Be32(box + 24);
    }
    m_nextTrackId = Be32(box + 104 + shift);
    return length;
}

// Returns length on success and 0 on failure. It needs an mvhd box and a track after it, while
// mvex is optional and only marks a fragmented file. A short mvhd is logged but does not stop the
// tracks from being read.
int64_t CMoovBox::Init(const uint8_t* bytes, int64_t length)
{
    if (bytes == nullptr || length < 8 || Be32(bytes + 4) != FourCC('m', 'o', 'o', 'v')) {
        SP_MP4_LOG(3, "moov box has a error tag! %x\n", length >= 8 ? Be32(bytes + 4) : 0u);
        return 0;
    }
    const BoxSpan mvhd = FindBox(FourCC('m', 'v', 'h', 'd'), bytes + 8, length - 8);
    if (mvhd.start == nullptr) {
        SP_MP4_LOG(3, "No mvhd Box! \n");
        return 0;
    }
    ParseMvhd(mvhd.start, mvhd.size);
    // FindBox matches type bytes anywhere, so the search for tracks starts past the mvhd box,
    // whose contents are thus not searched.
    const uint8_t* after = mvhd.start + mvhd.size;
    const int64_t rest = bytes + length - after;
    const BoxSpan trak = FindBox(FourCC('t', 'r', 'a', 'k'), after, rest);
    if (trak.start == nullptr) {
        SP_MP4_LOG(3, "No track Box! \n");
        return 0;
    }
    ParseTracks(trak.start, bytes + length - trak.start);
    // Searched from the front again, because mvex may stand before or after the tracks.
    const BoxSpan mvex = FindBox(FourCC('m', 'v', 'e', 'x'), bytes + 8, length - 8);
    if (mvex.start != nullptr) {
        ParseMvex(mvex.start, mvex.size);
    }
    return length;
}

void CMoovBox::ParseTracks(const uint8_t* bytes, int64_t length)
{
    // Every track box is read: writers do not always keep the next track ID
    // above the IDs in use (fragmented files with it at 2 for two tracks), so
    // it cannot bound the walk.
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + length;
    for (;;) {
        const BoxSpan trak = FindBox(FourCC('t', 'r', 'a', 'k'), p, end - p);
        if (trak.start == nullptr) {
            break;
        }
        // Steps past the box before anything can reach continue, so a track that is dropped is not
        // found again.
        p = trak.start + trak.size;
        std::unique_ptr<CTrackBox> track(new (std::nothrow) CTrackBox);
        if (!track) {
            break;
        }
        track->Parse(trak.start, trak.size);
        std::unique_ptr<CTrackBox>* slot = nullptr;
        // The first track of kind 0 and the first of kind 1 are kept. Further ones, and tracks of
        // another kind, are parsed, logged and freed with the local pointer.
        if (track->Kind() == 0 && !m_video) {
            slot = &m_video;
        } else if (track->Kind() == 1 && !m_audio) {
            slot = &m_audio;
        }
        if (slot == nullptr) {
            SP_MP4_LOG(2, "trackType %d repeated!", track->Kind());
            continue;
        }
        *slot = std::move(track);
    }
    UpdateTotal();
}

void CMoovBox::ParseMvex(const uint8_t* bytes, int64_t length)
{
    // Set even if no default entry follows, since this flag is what makes ParseMoov read the
    // fragments.
    m_fragmented = true;
    int64_t at = 8;
    while (length - at >= 8) {
        const uint8_t* child = bytes + at;
        const int64_t size = Be32(child);
        if (size < 8 || size > length - at) {
            break;
        }
        // The last value ends at byte 32. The three values are kept in the order duration, size,
        // flags, which ParseMoof relies on when it indexes them.
        if (Be32(child + 4) == FourCC('t', 'r', 'e', 'x') && size >= 32) {
            TrackDefault d = {Be32(child + 12), {Be32(child + 20), Be32(child + 24), Be32(child + 28)}};
            m_trex.push_back(d);
        }
        at += size;
    }
}

// Leaves out untouched when the track has no entry, so the zeros ParseMoof puts there remain in
// force.
bool CMoovBox::TrackDefaults(uint32_t trackId, uint32_t out[3]) const
{
    for (const TrackDefault& d : m_trex) {
        if (d.trackId == trackId) {
            std::memcpy(out, d.values, sizeof(d.values));
            return true;
        }
    }
    return false;
}

// The pointer is borrowed, as the movie box keeps ownership. Null means the track was not kept,
// and ParseMoof then passes over its runs.
CTrackBox* CMoovBox::TrackById(uint32_t id)
{
    if (m_video && m_video->TrackId() == id) {
        return m_video.get();
    }
    if (m_audio && m_audio->TrackId() == id) {
        return m_audio.get();
    }
    return nullptr;
}

// Has to run again after fragments add samples; ReadFragments does so at its end.
void CMoovBox::UpdateTotal()
{
    m_totalFrames = (m_video ? m_video->FrameCount() : 0) + (m_audio ? m_audio->FrameCount() : 0);
}

// Merges the two tracks by time, taking the one whose current time is earlier, with video first on
// a tie. Each frame returned is also entered in m_index, so a frame can be fetched by number only
// after it has come through here.
int CMoovBox::GetNextFrame(MP4FrameRecord* record)
{
    CTrackBox* first = m_video ? m_video.get() : m_audio.get();
    CTrackBox* second = m_video ? m_audio.get() : nullptr;
    if (m_video && m_audio && m_audio->GetCurTime() < m_video->GetCurTime()) {
        std::swap(first, second);
    }
    if (first == nullptr) {
        return 6;
    }
    // When the earlier track gives no frame the other one is tried. The record is cleared after
    // each failure, so a frame type of 0 below means that neither had one.
    if (first->GetCurFrame(record) != 0) {
        std::memset(record, 0, sizeof(*record));
        if (second == nullptr || second->GetCurFrame(record) != 0) {
            std::memset(record, 0, sizeof(*record));
        }
    }
    if (record->frame.frameType == 0) {
        record->frame.valid = 6;
        return 6;
    }
    try {
        // The position in this list becomes the frame's overall number; the entry leads back to
        // the track and the number within it.
        m_index.push_back({static_cast<uint8_t>(record->frame.frameType), static_cast<uint32_t>(record->frame.frameSeq)});
    } catch (const std::bad_alloc&) {
        return 13;
    }
    // The time stamp is divided down to whole seconds before the creation time is added: 61500
    // adds 61. The millisecond field is therefore set to 0.
    const SPDateTime date = Mp4TimeToDate(record->frame.timeStamp / 1000 + m_creation);
    record->frame.year = date.year;
    record->frame.month = date.month;
    record->frame.day = date.day;
    record->frame.hour = date.hour;
    record->frame.minute = date.minute;
    record->frame.second = date.second;
    record->frame.millisecond = 0;
    return 0;
}

int CMoovBox::GetFileInfo(SPFileInfo* info) const
{
    info->createTime = m_creation;
    // A zero timescale would divide by zero, so it gives a duration of 0. Otherwise 90000 units at
    // 600 per second make 150 seconds.
    info->duration = m_timescale == 0 ? 0 : static_cast<uint32_t>(m_duration / m_timescale);
    info->videoCount = m_video ? m_video->FrameCount() : 0;
    info->audioCount = m_audio ? m_audio->FrameCount() : 0;
    info->frameCount = info->videoCount + info->audioCount;
    info->maxFrameLength = std::max(m_video ? m_video->GetMaxFrameSize() : 0u, m_audio ? m_audio->GetMaxFrameSize() : 0u);
    // With no frames the result is -1, though the fields are filled. ParseMoov then skips the file
    // info callback.
    return info->frameCount == 0 ? -1 : 0;
}

int CMoovBox::GetCodecInfo(int kind, const uint8_t** bytes, int32_t* length) const
{
    // Kinds here are 0 for video and 1 for audio, unlike the frame types 1 and 2 that
    // GetFrameByIndex looks up.
    const CTrackBox* track = kind == 0 ? m_video.get() : kind == 1 ? m_audio.get() : nullptr;
    if (track == nullptr) {
        SP_MP4_LOG(3, "CMoovBox::GetCodecInfo type invailed %d\n", kind);
        return -1;
    }
    *bytes = track->Codec().data();
    *length = static_cast<int32_t>(track->Codec().size());
    return 0;
}

// Turns an overall number into a track and its own frame number through m_index. Numbers that
// GetNextFrame has not reached yet are refused.
int CMoovBox::GetFrameByIndex(int32_t number, MP4FrameRecord* record) const
{
    if (number < 0 || static_cast<size_t>(number) >= m_index.size()) {
        SP_MP4_LOG(3, "Index Invailed %d \n", number);
        return -1;
    }
    const IndexEntry& entry = m_index[static_cast<size_t>(number)];
    const CTrackBox* track = entry.type == 1 ? m_video.get() : entry.type == 2 ? m_audio.get() : nullptr;
    if (track == nullptr) {
        SP_MP4_LOG(3, "FrameType Invailed %d \n", entry.type);
        return -1;
    }
    return track->GetFrameByIndex(static_cast<int32_t>(entry.number), record) == 0 ? 0 : -1;
}

// The file reader.

namespace {

// FindMoov takes these bytes as the sign of a box start. A box of a type not listed, such as wide,
// is scanned through until a listed type turns up.
bool IsTopLevelType(uint32_t type)
{
    switch (type) {
    case FourCC('f', 'r', 'e', 'e'):
    case FourCC('f', 't', 'y', 'p'):
    case FourCC('m', 'd', 'a', 't'):
    case FourCC('m', 'e', 't', 'a'):
    case FourCC('m', 'f', 'r', 'a'):
    case FourCC('m', 'o', 'o', 'f'):
    case FourCC('m', 'o', 'o', 'v'):
    case FourCC('p', 'd', 'i', 'n'):
    case FourCC('s', 'k', 'i', 'p'):
        return true;
    default:
        return false;
    }
}

// Largest movie fragment box read into memory.
constexpr int64_t kMaxMoofSize = 64 << 20;

}  // namespace

CMP4File::~CMP4File() = default;

// Looks for a parameter set (NAL type 7) among units that each follow a 4-byte length. It must
// therefore see the bytes as stored, before ReadFrame converts them. Units beyond the given length
// are not looked at.
bool HasH264CodecInfo(const uint8_t* bytes, int32_t length)
{
    int64_t offset = 0;
    while (bytes != nullptr && offset + 5 < length) {
        const uint32_t n = Be32(bytes + offset);
        if (n < 1) {
            SP_MP4_LOG(3, "AVC NAL has error length! %d\n", static_cast<int>(n));
            return false;
        }
        // The low five bits of the first byte are the type: 0x67 & 0x1F is 7.
        if ((bytes[offset + 4] & 0x1F) == 7) {
            return true;
        }
        // The offset is 64-bit, so a huge length ends the loop instead of wrapping round.
        offset += static_cast<int64_t>(n) + 4;
    }
    return false;
}

// Runs the whole parse in order: find the movie box, read it with any fragments, then deliver the
// frames. Returns 6 for no file, 11 if it cannot be opened, 9 for a bad structure and 13 for lack
// of memory. The callback is kept in a member and used until the last frame is listed.
int32_t CMP4File::ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback)
{
    m_progress = 0;
    m_callback = callback;
    if (!file) {
        return 6;
    }
    {
        CSPAutoMutexLock lock(&m_mutex);
        // A second handle on the same path serves the frame reads, so their seeks do not go
        // through the cursor on the caller's file. ReadFrame uses it under the same lock.
        m_ownFile = CreateFileManipulate(file->GetPath(), 0);
        if (!m_ownFile->IsOpen()) {
            return 11;
        }
        m_fileLength = m_ownFile->GetSize();
    }
    if (!m_cursor) {
        m_cursor.reset(new (std::nothrow) CSPFileCursor(file));
        if (!m_cursor) {
            return 13;
        }
    }
    int64_t moovSize = 0;
    int result = FindMoov(&moovSize);
    if (result != 0) {
        SP_MP4_LOG(2, "No Moov Found \n");
        // Progress goes to 100 on failure too, so that a caller polling it sees the parse end.
        m_progress = 100;
        return result;
    }
    result = ParseMoov(moovSize);
    if (result != 0) {
        SP_MP4_LOG(2, "ParseMoov Failed \n");
        m_progress = 100;
        return result;
    }
    result = CallBackFrameList();
    m_progress = 100;
    return result != 0 ? 13 : 0;
}

// Walks the top-level boxes to moov and leaves the cursor at its first byte, where ParseMoov
// starts reading. A stop request also ends in 9.
int CMP4File::FindMoov(int64_t* moovSize)
{
    uint8_t scan[1024];
    while (!m_stop) {
        const int64_t start = m_cursor->Position();
        const int64_t n = m_cursor->Read(scan, sizeof(scan));
        // The window is only a look ahead, so the cursor goes back to its start. Fewer than 8
        // bytes cannot hold a box header.
        if (n < 8 || !m_cursor->SeekTo(start)) {
            return 9;
        }
        int64_t found = -1;
        // Starts at 4 because the size field stands before the type.
        for (int64_t i = 4; i + 4 <= n; ++i) {
            if (IsTopLevelType(Be32(scan + i))) {
                found = i - 4;
                break;
            }
        }
        // A full window of 1024 bytes moves on by 1017. The last type tested began at 1020, so the
        // next possible box starts at 1017, and the 7 bytes kept cover it.
        if (found < 0) {
            // The last bytes may hold the start of a type: look at them again.
            if (!m_cursor->Skip(n - 7)) {
                return 9;
            }
            continue;
        }
        const int64_t boxStart = start + found;
        uint64_t size = Be32(scan + found);
        const uint32_t type = Be32(scan + found + 4);
        int64_t header = 8;
        if (size == 1) {
            // The size is the 64-bit field after the type.
            uint8_t large[8];
            if (!m_cursor->SeekTo(boxStart + 8) || m_cursor->Read(large, 8) != 8) {
                return 9;
            }
            size = Be64(large);
            header = 16;
        } else if (size == 0) {
            // Runs to the end of the file: nothing can follow it.
            size = static_cast<uint64_t>(m_fileLength - boxStart);
        }
        // A size of at least its header moves the walk forward on each step, and the upper bound
        // keeps the seek within the file.
        if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(m_fileLength - boxStart)) {
            return 9;
        }
        if (type == FourCC('m', 'o', 'o', 'v')) {
            *moovSize = static_cast<int64_t>(size);
            return m_cursor->SeekTo(boxStart) ? 0 : 9;
        }
        // Jumping over the whole box keeps type bytes that happen to occur inside media data from
        // being matched.
        if (!m_cursor->SeekTo(boxStart + static_cast<int64_t>(size))) {
            return 9;
        }
    }
    return 9;
}

// Needs the cursor at the start of the box, as FindMoov leaves it. Loads the box, adds the
// fragments, then reports the file info. A movie with no frames still returns 0, but without the
// callback.
int CMP4File::ParseMoov(int64_t moovSize)
{
    if (moovSize > kMaxMoovSize) {
        return 9;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(moovSize)]);
    if (!bytes) {
        return 13;
    }
    const int64_t start = m_cursor->Position();
    if (m_cursor->Read(bytes.get(), moovSize) != moovSize) {
        return 9;
    }
    // ReadFragments starts its walk here.
    m_moovEnd = start + moovSize;
    if (m_moov.Init(bytes.get(), moovSize) == 0) {
        return 9;
    }
    // The raw box is freed before the fragments are read, so m_moov must hold no pointers into it
    // from here on.
    bytes.reset();
    if (m_moov.Fragmented()) {
        // Comes before the file info, so that the samples of fragments are in the frame counts and
        // the largest frame size.
        const int result = ReadFragments();
        if (result != 0) {
            return result;
        }
    }
    SPFileInfo info;
    std::memset(&info, 0, sizeof(info));
    if (m_moov.GetFileInfo(&info) == 0) {
        info.fileLength = static_cast<uint32_t>(m_fileLength);
        m_frameCount = info.frameCount;
        // The buffer grows later for larger frames; never reserve more than
        // the file could hold.
        const int64_t reserve = std::min<int64_t>(info.maxFrameLength, std::min<int64_t>(m_fileLength, 64 << 20));
        try {
            m_frameBuffer.resize(static_cast<size_t>(reserve));
        } catch (const std::bad_alloc&) {
            return 13;
        }
        // Runs before CallBackFrameList, so the callback gets the file info ahead of the first
        // frame.
        if (m_callback != nullptr) {
            m_callback->OnFileInfo(&info);
        }
    }
    return 0;
}

// Walks the boxes after moov and feeds each moof to ParseMoof. A damaged or cut-off box ends the
// walk with 0, so a recording that breaks off keeps the fragments before the break. Only a failed
// allocation is an error.
int CMP4File::ReadFragments()
{
    int64_t at = m_moovEnd;
    std::vector<uint8_t> moof;
    while (!m_stop && m_fileLength - at >= 8) {
        uint8_t head[16];
        if (!m_cursor->SeekTo(at) || m_cursor->Read(head, 8) != 8) {
            break;
        }
        uint64_t size = Be32(head);
        if (size == 1) {
            if (m_cursor->Read(head + 8, 8) != 8) {
                break;
            }
            size = Be64(head + 8);
        } else if (size == 0) {
            size = static_cast<uint64_t>(m_fileLength - at);
        }
        if (size < 8 || size > static_cast<uint64_t>(m_fileLength - at)) {
            break;
        }
        // Other boxes, and fragments over the limit, are stepped over by their size.
        if (Be32(head + 4) == FourCC('m', 'o', 'o', 'f') && static_cast<int64_t>(size) <= kMaxMoofSize) {
            try {
                moof.resize(static_cast<size_t>(size));
            } catch (const std::bad_alloc&) {
                return 13;
            }
            // The header bytes are already consumed, so it seeks back to have the buffer start
            // with the box itself.
            if (!m_cursor->SeekTo(at) || m_cursor->Read(moof.data(), static_cast<int64_t>(size)) !=
                                             static_cast<int64_t>(size)) {
                break;
            }
            if (ParseMoof(moof.data(), static_cast<int64_t>(size), at) != 0) {
                break;
            }
        }
        at += static_cast<int64_t>(size);
    }
    // Reached after a break as well, to count whatever samples were added.
    m_moov.UpdateTotal();
    return 0;
}

// Adds the samples of one fragment to their tracks. moof holds the whole box with its header, and
// moofPosition is its place in the file. On a malformed box it returns -1, and samples added up to
// then stay.
int CMP4File::ParseMoof(const uint8_t* moof, int64_t length, int64_t moofPosition)
{
    // Where the previous track fragment's data ended: the default base of
    // the next one.
    uint64_t previousEnd = static_cast<uint64_t>(moofPosition);
    bool firstTraf = true;
    for (int64_t at = 8; length - at >= 8;) {
        const uint8_t* traf = moof + at;
        const int64_t trafSize = Be32(traf);
        // Sizes 0 and 1, special at the top level, are refused here along with the others below 8.
        if (trafSize < 8 || trafSize > length - at) {
            return -1;
        }
        // Advanced before the type check, so that continue moves on to the next box.
        at += trafSize;
        if (Be32(traf + 4) != FourCC('t', 'r', 'a', 'f')) {
            continue;
        }
        // Track, defaults and base start afresh for each track fragment. Runs that come before its
        // header are skipped, as haveTfhd is still false.
        CTrackBox* track = nullptr;
        uint32_t defaults[3] = {0, 0, 0};  // duration, size, flags
        uint64_t base = 0;
        uint64_t dataAt = 0;
        bool haveTfhd = false;
        for (int64_t c = 8; trafSize - c >= 8;) {
            const uint8_t* box = traf + c;
            const int64_t size = Be32(box);
            if (size < 8 || size > trafSize - c) {
                return -1;
            }
            c += size;
            const uint32_t type = Be32(box + 4);
            if (type == FourCC('t', 'f', 'h', 'd')) {
                if (size < 16) {
                    return -1;
                }
                const uint32_t flags = Be32(box + 8) & 0xFFFFFF;
                const uint32_t id = Be32(box + 12);
                track = m_moov.TrackById(id);
                // Defaults from the movie box go in first, and the fragment header's own values
                // then replace them.
                m_moov.TrackDefaults(id, defaults);
                int64_t f = 16;
                // Reads the next optional field and moves f on, or fails if the box is too short.
                // The fields are packed without gaps, so they must be taken in the order below.
                const auto field = [&](int bytes, uint64_t* out) {
                    if (size - f < bytes) {
                        return false;
                    }
                    *out = bytes == 8 ? Be64(box + f) : Be32(box + f);
                    f += bytes;
                    return true;
                };
                uint64_t value = 0;
                // Without an explicit base, the first track fragment counts from the start of the
                // moof box. A later one counts from the end of the previous data, unless flag
                // 0x20000 asks for the moof start.
                base = (flags & 0x20000) != 0 || firstTraf ? static_cast<uint64_t>(moofPosition) : previousEnd;
                if ((flags & 0x01) != 0) {
                    if (!field(8, &base)) {
                        return -1;
                    }
                }
                // The value is not used, but the field must be read to reach the ones after it.
                if ((flags & 0x02) != 0 && !field(4, &value)) {
                    return -1;
                }
                // Bits 0x08, 0x10 and 0x20 stand for duration, size and flags. Flags of 0x28 read
                // a duration and sample flags, and leave the default size.
                for (int k = 0; k < 3; ++k) {
                    if ((flags & (0x08u << k)) != 0) {
                        if (!field(4, &value)) {
                            return -1;
                        }
                        defaults[k] = static_cast<uint32_t>(value);
                    }
                }
                dataAt = base;
                haveTfhd = true;
                firstTraf = false;
            } else if (type == FourCC('t', 'r', 'u', 'n') && haveTfhd && track != nullptr) {
                // Runs of tracks that are not read are passed over whole: their
                // sample count could be anything.
                if (size < 16) {
                    return -1;
                }
                const uint32_t flags = Be32(box + 8) & 0xFFFFFF;
                const uint64_t count = Be32(box + 12);
                int64_t f = 16;
                if ((flags & 0x001) != 0) {
                    if (size - f < 4) {
                        return -1;
                    }
                    // The offset is signed and counts from the base: 120 on a base of 5000 gives
                    // 5120. A run without one goes on where the previous run ended.
                    dataAt = base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Be32(box + f))));
                    f += 4;
                }
                uint32_t firstFlags = defaults[2];
                const bool haveFirstFlags = (flags & 0x004) != 0;
                if (haveFirstFlags) {
                    if (size - f < 4) {
                        return -1;
                    }
                    firstFlags = Be32(box + f);
                    f += 4;
                }
                int perSample = 0;
                // Each of the four bits adds one 4-byte field per sample, so flags of 0x300 make 8
                // bytes.
                for (uint32_t bit = 0x100; bit <= 0x800; bit <<= 1) {
                    perSample += (flags & bit) != 0 ? 4 : 0;
                }
                // Checked once here so that the loop can read its fields without further tests.
                // With 80 bytes left and 8 per sample, at most 10 samples pass. Dividing avoids
                // the overflow that a product could bring.
                if (perSample > 0 && count > static_cast<uint64_t>(size - f) / perSample) {
                    return -1;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    uint32_t duration = defaults[0];
                    uint32_t sampleSize = defaults[1];
                    // The run's first-sample flags win over the default for sample 0, and over a
                    // per-sample field below, which is still stepped over.
                    uint32_t sampleFlags = i == 0 && haveFirstFlags ? firstFlags : defaults[2];
                    if ((flags & 0x100) != 0) {
                        duration = Be32(box + f);
                        f += 4;
                    }
                    if ((flags & 0x200) != 0) {
                        sampleSize = Be32(box + f);
                        f += 4;
                    }
                    if ((flags & 0x400) != 0) {
                        sampleFlags = i == 0 && haveFirstFlags ? firstFlags : Be32(box + f);
                        f += 4;
                    }
                    int64_t compositionOffset = 0;
                    if ((flags & 0x800) != 0) {
                        const uint32_t raw = Be32(box + f);
                        // Version 1 runs carry signed offsets.
                        compositionOffset = box[8] == 1 ? static_cast<int64_t>(static_cast<int32_t>(raw))
                                                        : static_cast<int64_t>(raw);
                        f += 4;
                    }
                    // Samples must lie in the file; a track holds no more
                    // samples than the file has bytes.
                    if (dataAt + sampleSize > static_cast<uint64_t>(m_fileLength) || dataAt > INT64_MAX) {
                        return -1;
                    }
                    // A run without per-sample fields has no box size to limit its count, so this
                    // bound ends it. The fourth value is true when the flags lack 0x10000, the
                    // mark of a sample that is not a sync sample.
                    if (track->FrameCount() >= static_cast<uint64_t>(m_fileLength) ||
                        !track->AddFragmentSample(
                            {dataAt, sampleSize, duration, (sampleFlags & 0x10000) == 0, compositionOffset})) {
                        return -1;
                    }
                    dataAt += sampleSize;
                }
                // The end of this run becomes the default base of the next track fragment.
                previousEnd = dataAt;
            }
        }
    }
    return 0;
}

// Takes the frames in time order, prepares each one and hands it to the callback. Returns 13 if a
// frame cannot be read. Running out of frames before the expected count is logged and still ends
// in 0.
int CMP4File::CallBackFrameList()
{
    const uint32_t total = m_frameCount;
    for (uint32_t i = 0; i < total && !m_stop; ++i) {
        MP4FrameRecord record;
        std::memset(&record, 0, sizeof(record));
        int result = 0;
        {
            // The lock covers only this step. ReadFrame takes the same mutex itself, and OnIndex
            // is called without it.
            CSPAutoMutexLock lock(&m_mutex);
            result = m_moov.GetNextFrame(&record);
        }
        if (result != 0) {
            SP_MP4_LOG(3, "FrameCount not correctly! expect %d, actually %d", static_cast<int>(total),
                       static_cast<int>(i + 1));
            break;
        }
        // The copies list is emptied at the next read, so the bytes given to the callback last
        // only until the following frame.
        if (ReadFrame(&record, m_deliver, &m_parseCopies) != 0) {
            return 13;
        }
        record.index.indexNumber = static_cast<int32_t>(i);
        // A negative answer does not stop the listing. Later frames are still indexed and
        // reported, but their bytes are no longer asked for.
        if (m_callback != nullptr && m_callback->OnIndex(&record.index, &record.frame) < 0) {
            m_deliver = false;
        }
        // Multiplied in 64 bits, since a 32-bit product would overflow from frame 42949673 on. The
        // result stays at 99 or below inside the loop.
        m_progress = static_cast<int32_t>(static_cast<uint64_t>(i) * 100 / total);
    }
    m_progress = 100;
    return 0;
}

// Finds the bytes to put before a frame: codec data for video, a 7-byte ADTS header for audio.
// Null and 0 mean that none is needed. It runs under ReadFrame's lock, as it moves m_ownFile and
// fills m_adts.
int CMP4File::GetCodecPrefix(const MP4FrameRecord& record, const uint8_t** prefix, int32_t* length)
{
    *prefix = nullptr;
    *length = 0;
    const SPFrameInfo& frame = record.frame;
    if (frame.frameType == SP_FRAME_VIDEO) {
        if (frame.frameSubType != 0 || m_moov.GetCodecInfo(0, prefix, length) != 0 || *length == 0) {
            *prefix = nullptr;
            *length = 0;
            return 0;
        }
        if (frame.encodeType == 4 || frame.encodeType == 1) {
            // A key frame that carries its own parameter sets needs none.
            uint8_t head[256];
            // Only the start of the frame is looked at. The read moves the file position, so
            // ReadFrame seeks to the frame again.
            const int64_t want = std::min<int64_t>(sizeof(head), frame.frameLength);
            int64_t got = 0;
            if (m_ownFile && m_ownFile->Seek(record.index.frameOffset, 0)) {
                got = std::max<int64_t>(0, m_ownFile->Read(head, want));
            }
            // Type 4 is searched for a parameter set of its own, while type 1 has to begin with
            // the very same codec bytes. Codec data longer than the 256 bytes read cannot match.
            const bool own = frame.encodeType == 4
                                 ? HasH264CodecInfo(head, static_cast<int32_t>(got))
                                 : got >= *length && std::memcmp(head, *prefix, static_cast<size_t>(*length)) == 0;
            if (own) {
                *prefix = nullptr;
                *length = 0;
            }
        }
        return 0;
    }
    if (frame.frameType == SP_FRAME_AUDIO) {
        const uint8_t* config = nullptr;
        int32_t configLength = 0;
        if (m_moov.GetCodecInfo(1, &config, &configLength) == 0 && configLength >= 2) {
            // The header carries the frame length, so it is built anew for each audio frame. It
            // lies in a member, because the pointer has to outlive this call.
            if (MakeADTSHeader(config, configLength, frame.frameLength, m_adts) != 0) {
                return -1;
            }
            *prefix = m_adts;
            *length = 7;
        }
    }
    return 0;
}

// Keeps the current parser while the type stays the same. A type without a parser leaves the
// pointer null, and ReadFrame then leaves the picture size alone.
void CMP4File::MakeESParser(uint32_t encodeType)
{
    if (m_esParser && static_cast<uint32_t>(m_esParser->GetEncodeType()) == encodeType) {
        return;
    }
    m_esParser.reset();
    if (encodeType == 1) {
        m_esParser.reset(new (std::nothrow) CMPEG4ESParser);
    } else if (encodeType == 2 || encodeType == 4) {
        m_esParser.reset(new (std::nothrow) CH264ESParser);
    }
}

// Completes a record with its final length and, if wanted, its bytes: prefix, then sample, in one
// buffer. Without read it sets only the lengths and null pointers. When copies is given, what an
// earlier call put there is freed first, so older frame pointers end.
int CMP4File::ReadFrame(MP4FrameRecord* record, bool read, CSPBufferList* copies)
{
    CSPAutoMutexLock lock(&m_mutex);
    SPFrameInfo* frame = &record->frame;
    const uint8_t* prefix = nullptr;
    int32_t prefixLength = 0;
    if (GetCodecPrefix(*record, &prefix, &prefixLength) != 0) {
        return 13;
    }
    // A frame whose picture size is not known is read even if the caller did not ask for it,
    // because the size has to come from its bytes.
    const bool probe = frame->valid == 12 || frame->width == 0 || frame->height == 0;
    if (probe) {
        MakeESParser(frame->encodeType);
        read = true;
    }
    // Keeps the length in the file, since frameLength is about to grow by the prefix. In 64 bits
    // the sum cannot overflow before it is checked.
    const int64_t sample = frame->frameLength;
    const int64_t total = sample + prefixLength;
    if (total > INT32_MAX) {
        return -1;
    }
    frame->frameLength = static_cast<int32_t>(total);
    frame->bodyLength = static_cast<int32_t>(total);
    if (!read) {
        frame->frame = nullptr;
        frame->body = nullptr;
        return 0;
    }
    if (copies != nullptr) {
        copies->FreeAll();
    }
    if (!m_ownFile) {
        return -1;
    }
    const int64_t position = record->index.frameOffset;
    // Comparing with the bytes left avoids adding position and sample, which could overflow.
    if (position < 0 || position > m_fileLength || sample > m_fileLength - position) {
        return -1;
    }
    // The buffer only grows, so after the largest frame there are no more allocations.
    if (m_frameBuffer.size() < static_cast<size_t>(total)) {
        try {
            m_frameBuffer.resize(static_cast<size_t>(total));
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    uint8_t* bytes = m_frameBuffer.data();
    if (prefixLength > 0) {
        std::memcpy(bytes, prefix, static_cast<size_t>(prefixLength));
    }
    if (!m_ownFile->Seek(position, 0) || (sample > 0 && m_ownFile->Read(bytes + prefixLength, sample) != sample)) {
        return -1;
    }
    // Only the sample is converted, in place, and the prefix before it is left alone. This comes
    // before the copy, so that the copy has the converted bytes.
    if (frame->encodeType == 4 || frame->encodeType == 12) {
        ConvertLengthPrefixedNals(bytes + prefixLength, bytes + total);
    }
    // Without a copies list the record points into m_frameBuffer, which the next read overwrites.
    const uint8_t* out = bytes;
    if (copies != nullptr) {
        out = copies->CopyFrame(bytes, static_cast<int32_t>(total));
        if (out == nullptr) {
            return -1;
        }
    }
    frame->frame = out;
    frame->body = out;
    if (probe && frame->frameType == SP_FRAME_VIDEO && m_esParser) {
        // The parser fills a scratch record, so only the width and height reach the caller's frame
        // and its other fields stay.
        SPFrameInfo scratch;
        std::memset(&scratch, 0, sizeof(scratch));
        m_esParser->ParseFrame(bytes, static_cast<int32_t>(total), &scratch);
        frame->valid = 0;
        frame->width = scratch.width;
        frame->height = scratch.height;
    }
    return 0;
}

int32_t CMP4File::GetProgress(int32_t* percent)
{
    if (percent == nullptr) {
        return 6;
    }
    *percent = m_progress;
    return 0;
}

// Looks up a listed frame under the lock, without reading its bytes. The lock is released on
// return, before the callers go on to ReadFrame, which takes it again.
int CMP4File::FetchRecord(int32_t number, MP4FrameRecord* record)
{
    std::memset(record, 0, sizeof(*record));
    CSPAutoMutexLock lock(&m_mutex);
    if (m_moov.GetFrameByIndex(number, record) != 0) {
        return -1;
    }
    record->index.indexNumber = number;
    return 0;
}

// Only indexNumber is read from index; both structures are written on success and left alone on
// failure. The bytes go into a list apart from the one used while parsing, so a fetch does not
// free the frame being delivered. They last until the next fetch.
int32_t CMP4File::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr) {
        return -1;
    }
    MP4FrameRecord record;
    if (FetchRecord(index->indexNumber, &record) != 0 || ReadFrame(&record, true, &m_accessCopies) != 0) {
        return -1;
    }
    *index = record.index;
    *frame = record.frame;
    return 0;
}

int32_t CMP4File::GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame)
{
    if (index == nullptr || frame == nullptr) {
        return 14;
    }
    // Works on local structures, so the caller's are not changed when the fetch fails.
    SPIndexInfo wanted;
    std::memset(&wanted, 0, sizeof(wanted));
    wanted.indexNumber = number;
    SPFrameInfo out;
    if (GetFrameByIndexInfo(&wanted, &out) != 0) {
        return 14;
    }
    *index = wanted;
    *frame = out;
    return 0;
}

int32_t CMP4File::GetIndexCount(int32_t filter, int32_t* count)
{
    // Null arrays and the largest maximum make the list walk count matches without storing them.
    return GetIndexList(filter, nullptr, nullptr, INT32_MAX, count);
}

// Lists the frames that pass the filter, up to maximum, and either array may be null. Sample bytes
// are not read, so the lengths lack the prefix that GetFrameByIndexInfo adds.
int32_t CMP4File::GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                               int32_t* count)
{
    if (count == nullptr) {
        return 6;
    }
    int32_t copied = 0;
    for (int32_t i = 0; copied < maximum; ++i) {
        SPIndexEntry entry;
        MP4FrameRecord record;
        // The first number that cannot be fetched marks the end of the list, so this is not
        // reported as an error.
        if (FetchRecord(i, &record) != 0) {
            break;
        }
        entry.index = record.index;
        entry.frame = record.frame;
        // Frames that do not match use up a number but no slot, so the results are packed from 0.
        if (!CIndexList::MatchFilter(entry, filter)) {
            continue;
        }
        if (indexes != nullptr) {
            indexes[copied] = record.index;
        }
        if (frames != nullptr) {
            frames[copied] = record.frame;
        }
        ++copied;
    }
    *count = copied;
    return 0;
}

}  // namespace StreamParser
}  // namespace Korvex
