/*
 * Indexes the frames of a Matroska file and reads single frames back by index number. ParseFile
 * finds the EBML header, walks the Segment's children, loads the tracks and hands Clusters to
 * ParseCluster, which adds an index entry per usable block and reports it to the callback.
 * GetFrameByIndexInfo later reads the same raw bytes and puts them through the same Rebuild step.
 * m_mutex guards the tracks and entries that the parse and the read-backs share, and m_readMutex
 * guards the read-back file and its buffers.
 */
#include "streamparser/mkv_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "streamparser/es_helpers.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

namespace {

const int64_t kMkvFileSearchBlock = 0x100000;
const int64_t kMkvFileHeaderRead = 0x100000;
const uint8_t kMkvFileStartCode[4] = {0, 0, 0, 1};
const uint64_t kMkvFileUnknownSize = UINT64_MAX;

enum : uint32_t {
    kMkvFileIdInfo = 0x1549A966,
    kMkvFileIdCues = 0x1C53BB6B,
    kMkvFileIdTags = 0x1254C367,
    kMkvFileIdChapters = 0x1043A770,
    kMkvFileIdAttachments = 0x1941A469
};

// Used to find the end of a Cluster of unknown size: an element with one of these ids does not
// belong inside it.
bool MkvTopLevel(uint32_t id) {
    return id == MKV_ID_CLUSTER || id == MKV_ID_SEEKHEAD || id == MKV_ID_TRACKS || id == kMkvFileIdInfo ||
           id == kMkvFileIdCues || id == kMkvFileIdTags || id == kMkvFileIdChapters ||
           id == kMkvFileIdAttachments;
}

// n must not exceed 4, or the first bytes would be shifted out.
uint32_t MkvBe(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// An all-ones size of its length means "unknown".
bool MkvIsUnknown(uint64_t value, int length) { return value == (1ULL << (7 * length)) - 1; }

// Turns length-prefixed NAL units into start-code form. Two passes are needed because the stored
// parameter sets go in front, and whether they are wanted depends on what comes later in the
// block. With four-byte lengths, 00 00 00 05 65 becomes 00 00 00 01 65, and p moves on by 9. Both
// passes stop at the same zero or oversized length, so units after it are dropped.
void MkvRebuildH264(const CMKVFile::Track& track, const uint8_t* raw, uint32_t length,
                    std::vector<uint8_t>* out, uint32_t* subType, bool* indexable) {
    const uint32_t n = static_cast<uint32_t>(track.nalLengthSize);
    // First pass: what the block holds, every length bounded by the block.
    int firstSlice = 0;
    bool spsBeforeSlice = false;
    for (uint32_t p = 0; length - p >= n + 1 && p < length;) {
        const uint32_t size = MkvBe(raw + p, static_cast<int>(n));
        if (size == 0 || size > length - p - n) {
            break;
        }
        const int type = raw[p + n] & 0x1F;
        // Types 7, 5 and 1 are an SPS, an IDR slice and a non-IDR slice. An SPS after the first
        // slice does not count, as a decoder needs it before.
        if (type == 7 && firstSlice == 0) {
            spsBeforeSlice = true;
        }
        if ((type == 1 || type == 5) && firstSlice == 0) {
            firstSlice = type;
        }
        p += n + size;
    }
    // A block without a slice is no picture and gets no index entry.
    if (firstSlice == 0) {
        *indexable = false;
        return;
    }
    *indexable = true;
    *subType = firstSlice == 5 ? 0 : 1;
    // The stored sets go in front of an IDR picture that lacks its own SPS, so that decoding can
    // start there.
    if (firstSlice == 5 && !spsBeforeSlice) {
        out->insert(out->end(), track.parameterSets.begin(), track.parameterSets.end());
    }
    for (uint32_t p = 0; length - p >= n + 1 && p < length;) {
        const uint32_t size = MkvBe(raw + p, static_cast<int>(n));
        if (size == 0 || size > length - p - n) {
            break;
        }
        out->insert(out->end(), kMkvFileStartCode, kMkvFileStartCode + 4);
        out->insert(out->end(), raw + p + n, raw + p + n + size);
        p += n + size;
    }
}

void MkvRebuildMpeg4(const CMKVFile::Track& track, const uint8_t* raw, uint32_t length,
                     std::vector<uint8_t>* out, uint32_t* subType) {
    // The coding type of the first VOP; a VOL already in the block keeps
    // the stored one out.
    bool haveVol = false;
    *subType = 1;
    // The bound keeps the byte after the start code readable. Its top two bits are the coding
    // type, 0 for an intra VOP: a byte of 0x10 makes a key frame and 0x50 does not.
    for (uint32_t p = 0; p + 4 < length; ++p) {
        if (raw[p] != 0 || raw[p + 1] != 0 || raw[p + 2] != 1) {
            continue;
        }
        const uint8_t code = raw[p + 3];
        if (code >= 0x20 && code <= 0x2F) {
            haveVol = true;
        } else if (code == 0xB6) {
            if ((raw[p + 4] >> 6) == 0) {
                *subType = 0;
            }
            break;
        }
    }
    // The stored configuration goes in front of intra VOPs alone; the block's own bytes follow
    // unchanged in either case.
    if (*subType == 0 && !haveVol) {
        out->insert(out->end(), track.codecPrivate.begin(), track.codecPrivate.end());
    }
    out->insert(out->end(), raw, raw + length);
}

}  // namespace

CMKVFile::CMKVFile() { std::memset(&m_fileInfo, 0, sizeof(m_fileInfo)); }

CMKVFile::~CMKVFile() = default;

// Keeps the raw bytes and prepares what Rebuild needs from them. A record cut short returns early
// and leaves the parameter sets read so far in place.
void CMKVFile::LoadCodecPrivate(Track* track, const uint8_t* data, uint64_t length) {
    track->codecPrivate.assign(data, data + length);
    if (track->info.encodeType == 4) {
        // AVCDecoderConfigurationRecord: version 1, then the NAL length
        // size, the SPS count and list, the PPS count and list.
        if (length < 7 || data[0] != 1) {
            return;
        }
        // Low bits of 3 mean four-byte lengths.
        track->nalLengthSize = (data[4] & 3) + 1;
        uint64_t p = 5;
        for (int list = 0; list < 2 && p < length; ++list) {
            // The SPS count shares its byte with three reserved bits, so 0xE1 means one SPS; the
            // PPS count uses the whole byte.
            const int count = list == 0 ? (data[p] & 0x1F) : data[p];
            ++p;
            for (int i = 0; i < count; ++i) {
                // p does not pass length, so these unsigned differences cannot wrap.
                if (length - p < 2) {
                    return;
                }
                const uint32_t size = MkvBe(data + p, 2);
                p += 2;
                if (size > length - p) {
                    return;
                }
                track->parameterSets.insert(track->parameterSets.end(), kMkvFileStartCode,
                                            kMkvFileStartCode + 4);
                track->parameterSets.insert(track->parameterSets.end(), data + p, data + p + size);
                p += size;
            }
        }
    } else if (track->info.encodeType == 26 && length >= 2) {
        track->aac[0] = data[0];
        track->aac[1] = data[1];
        track->haveAac = true;
    }
}

// Makes the bytes handed to users from a raw block. The result depends on the track and the block
// alone, so a read-back gives the same bytes as the indexing pass. False means that the block is
// not to be used. raw must not point into out, which is cleared first, and std::bad_alloc is left
// for the callers to catch.
bool CMKVFile::Rebuild(const Track& track, const uint8_t* raw, uint32_t length, std::vector<uint8_t>* out,
                       uint32_t* subType) {
    out->clear();
    *subType = 0;
    if (raw == nullptr || length == 0) {
        return false;
    }
    if (track.info.trackType == 1 && track.info.encodeType == 4) {
        bool indexable = false;
        MkvRebuildH264(track, raw, length, out, subType, &indexable);
        return indexable;
    }
    if (track.info.trackType == 1 && track.info.encodeType == 1) {
        MkvRebuildMpeg4(track, raw, length, out, subType);
        return true;
    }
    if (track.info.trackType == 2 && track.info.encodeType == 26 && track.haveAac) {
        uint8_t adts[7];
        // If no header can be made, the sound goes out without one; otherwise 300 bytes become
        // 307.
        if (MakeADTSHeader(track.aac, 2, static_cast<int32_t>(length), adts) == 0) {
            out->assign(adts, adts + 7);
        }
    }
    out->insert(out->end(), raw, raw + length);
    return true;
}

int32_t CMKVFile::ParseFileRange(CSPSmartPtr<IFileManipulate>, IIndexCallBack*, int64_t, int64_t) {
    return SP_OK;
}

int32_t CMKVFile::GetProgress(int32_t* percent) {
    if (percent == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *percent = m_progress;
    return SP_OK;
}

// True means at least one byte, not the full length: a range past the end of the file is cut and a
// short read shrinks the buffer, so callers must go by the buffer's size.
bool CMKVFile::ReadAt(int64_t offset, std::vector<uint8_t>* buffer, int64_t length) {
    buffer->clear();
    if (offset < 0 || length <= 0 || offset >= m_length) {
        return false;
    }
    length = std::min(length, m_length - offset);
    try {
        buffer->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!m_file->Seek(offset, 0)) {
        buffer->clear();
        return false;
    }
    const int64_t got = m_file->Read(buffer->data(), length);
    buffer->resize(got > 0 ? static_cast<size_t>(got) : 0);
    return !buffer->empty();
}

bool CMKVFile::ReadHeader(int64_t offset, uint32_t* id, int* headerLength, uint64_t* size) {
    std::vector<uint8_t> bytes;
    // Twelve bytes hold a four-byte id and an eight-byte size; near the end of the file fewer may
    // do. The local buffer leaves the content of m_read alone.
    if (!ReadAt(offset, &bytes, 12)) {
        return false;
    }
    int idLength = 0;
    *id = ReadEbmlId(bytes.data(), bytes.size(), &idLength);
    if (idLength == 0) {
        return false;
    }
    uint64_t value = 0;
    const int sizeLength = ReadEbmlVint(bytes.data() + idLength, bytes.size() - idLength, &value);
    if (sizeLength == 0) {
        return false;
    }
    *headerLength = idLength + sizeLength;
    *size = MkvIsUnknown(value, sizeLength) ? kMkvFileUnknownSize : value;
    return true;
}

int32_t CMKVFile::FindEbmlHeader(int64_t* at) {
    std::vector<uint8_t> block;
    for (int64_t start = 0; !m_stop && start < m_length; start += kMkvFileSearchBlock) {
        if (!ReadAt(start, &block, kMkvFileSearchBlock)) {
            return SP_ERR_FILE_READ;
        }
        uint32_t window = 0;
        for (size_t i = 0; i < block.size(); ++i) {
            // window holds the last four bytes, so a match at i began at i - 3; for a header at
            // the very start that is 3 - 3 = 0.
            window = (window << 8) | block[i];
            if (i < 3) {
                continue;
            }
            if (window == MKV_ID_EBML) {
                *at = start + static_cast<int64_t>(i) - 3;
                return SP_OK;
            }
            if (window == MKV_ID_SEGMENT) {
                break;  // a Segment before any header: this block holds none
            }
        }
    }
    return SP_ERR_FILE_READ;
}

// offset is that of the element's header, not of its data, so headerLength is added to the amount
// read.
int32_t CMKVFile::ReadTracks(int64_t offset, uint64_t size, int headerLength) {
    // Set before the read, so a failed attempt is not repeated when the walk meets a Tracks
    // element later.
    m_tracksRead = true;
    const int64_t whole = static_cast<int64_t>(std::min<uint64_t>(size, kMkvFileHeaderRead)) + headerLength;
    if (!ReadAt(offset, &m_read, whole)) {
        return SP_OK;
    }
    CMKVTrackObject tracks;
    const int result = tracks.ParseTracks(m_read.data(), m_read.size());
    if (result == SP_ERR_MEMORY) {
        return result;
    }
    // The list is built aside and moved in under the lock, so a read-back sees the old list or the
    // complete new one.
    std::vector<std::shared_ptr<const Track>> made;
    try {
        for (const MKVTrackInfo& info : tracks.Tracks()) {
            auto track = std::make_shared<Track>();
            track->info = info;
            // The second test subtracts instead of adding, so a huge length cannot wrap round and
            // pass.
            if (info.codecPrivateLength > 0 && info.codecPrivateOffset <= m_read.size() &&
                info.codecPrivateLength <= m_read.size() - info.codecPrivateOffset) {
                LoadCodecPrivate(track.get(), m_read.data() + info.codecPrivateOffset,
                                 info.codecPrivateLength);
            }
            made.push_back(track);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tracks = std::move(made);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    return SP_OK;
}

// The position is what m_entries stores, so the order of m_tracks must not change once blocks are
// indexed. The shared pointer keeps the track alive after the lock is released.
std::shared_ptr<const CMKVFile::Track> CMKVFile::TrackByNumber(uint8_t number, uint32_t* position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        if (m_tracks[i]->info.trackNumber == number) {
            *position = static_cast<uint32_t>(i);
            return m_tracks[i];
        }
    }
    return nullptr;
}

// Indexes the blocks of one Cluster. consumed tells ParseFile how far to move: the declared size,
// even if less was read, or for an unknown size the length found by walking the children. It is 0
// when nothing could be read.
int32_t CMKVFile::ParseCluster(int64_t dataStart, uint64_t size, bool unknownSize, int64_t* consumed) {
    m_progress = m_length > 0 ? static_cast<int32_t>(dataStart * 100 / m_length) : 100;
    const int64_t left = m_length - dataStart;
    int64_t want =
        unknownSize ? left : static_cast<int64_t>(std::min<uint64_t>(size, static_cast<uint64_t>(left)));
    want = std::min<int64_t>(want, int64_t{kMaxClusterRead});
    if (want <= 0 || !ReadAt(dataStart, &m_read, want)) {
        *consumed = 0;
        return SP_OK;
    }
    uint64_t length = m_read.size();
    if (unknownSize) {
        // The Cluster ends where the next top-level element begins.
        uint64_t at = 0;
        // A child of 100 bytes with a 3-byte header moves at by 103. One that claims more than was
        // read ends the walk, with the whole buffer taken as Cluster data.
        while (at < length) {
            int idLength = 0;
            const uint32_t id = ReadEbmlId(m_read.data() + at, length - at, &idLength);
            uint64_t childSize = 0;
            const int sizeLength = idLength == 0 ? 0
                                                 : ReadEbmlVint(m_read.data() + at + idLength,
                                                                length - at - idLength, &childSize);
            if (idLength == 0 || sizeLength == 0 || MkvTopLevel(id)) {
                break;
            }
            const uint64_t next = at + static_cast<uint64_t>(idLength + sizeLength);
            if (childSize > length - next) {
                at = length;
                break;
            }
            at = next + childSize;
        }
        length = at;
    }
    *consumed = static_cast<int64_t>(unknownSize ? length : size);
    m_cluster.Parse(m_read.data(), length);
    for (const MKVFrameRecord& block : m_cluster.Frames()) {
        // Positions and sizes are checked against the bytes in use before raw data is touched; a
        // block that does not fit is left out.
        if (block.position > length || block.size > length - block.position) {
            continue;
        }
        uint32_t position = 0;
        const std::shared_ptr<const Track> track = TrackByNumber(block.trackNumber, &position);
        if (!track || (track->info.trackType != 1 && track->info.trackType != 2)) {
            continue;
        }
        uint32_t subType = 0;
        try {
            if (!Rebuild(*track, m_read.data() + block.position, block.size, &m_work, &subType)) {
                continue;
            }
        } catch (const std::bad_alloc&) {
            return SP_ERR_MEMORY;
        }
        const bool video = track->info.trackType == 1;
        SPFrameInfo frame;
        std::memset(&frame, 0, sizeof(frame));
        frame.frameType = video ? SP_FRAME_VIDEO : SP_FRAME_AUDIO;
        frame.frameSubType = video ? subType : 0;
        frame.encodeType = track->info.encodeType;
        frame.streamType = SP_STREAM_MKV;
        frame.frame = m_work.data();
        frame.body = m_work.data();
        frame.frameLength = static_cast<int32_t>(m_work.size());
        frame.bodyLength = frame.frameLength;
        // Block timecodes are signed and relative to the Cluster: 5000 and -40 give 4960. A
        // negative sum becomes 0, since timeStamp is unsigned.
        const int64_t time = static_cast<int64_t>(m_cluster.Timecode()) + block.timecode;
        frame.timeStamp = time > 0 ? static_cast<uint32_t>(time) : 0;
        frame.deinterlace = 2;
        if (video) {
            frame.width = static_cast<int32_t>(track->info.pixelWidth);
            frame.height = static_cast<int32_t>(track->info.pixelHeight);
            frame.frameRate = 25;
            frame.frameSeq = static_cast<int32_t>(m_videoCount + 1);
        } else {
            frame.frameSeq = static_cast<int32_t>(m_audioCount + 1);
            frame.channels = track->info.channels;
            // The file's float may be anything, NaN included.
            const double rate = track->info.samplingFrequency;
            // NaN fails the comparisons and gives 0; the bounds also keep the conversion to int32
            // defined.
            frame.samplesPerSec = rate >= 1.0 && rate <= 1000000.0 ? static_cast<int32_t>(rate) : 0;
            frame.bitsPerSample = track->info.bitDepth;
        }
        SPIndexInfo index;
        std::memset(&index, 0, sizeof(index));
        // The offset is that of the raw block data in the file, while frameLength is the rebuilt
        // size. The raw size needed for reading back is kept in m_entries.
        index.frameOffset = dataStart + static_cast<int64_t>(block.position);
        index.bodyOffset = index.frameOffset;
        // The entry's block is noted before the entry becomes visible to
        // read-backs on other threads.
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(Entry{block.size, position});
        } catch (const std::bad_alloc&) {
            return SP_ERR_MEMORY;
        }
        const int32_t added = m_index.AddIndex(&index, &frame);
        // m_entries and m_index are looked up by the same number, so a failed add takes the entry
        // out again to keep them in step.
        if (added != SP_OK) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.pop_back();
            return added;
        }
        if (video) {
            ++m_videoCount;
            if (subType == 0) {
                ++m_keyCount;
            }
        } else {
            ++m_audioCount;
        }
        m_maxFrame = std::max(m_maxFrame, static_cast<uint32_t>(frame.frameLength));
        // Neither mutex is held by the parse during the callback. frame points into m_work, which
        // the next block overwrites.
        if (m_callback != nullptr) {
            m_callback->OnIndex(&index, &frame);
        }
    }
    return SP_OK;
}

int32_t CMKVFile::ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) {
    if (!file) {
        return SP_ERR_ARGUMENT;
    }
    m_progress = 0;
    m_callback = callback;
    m_file = file;
    m_length = file->GetSize();
    {
        // Read-backs use a second handle, so their seeks do not move the position the parse is
        // reading from.
        CSPSmartPtr<IFileManipulate> own = CreateFileManipulate(file->GetPath(), 0);
        if (!own || !own->IsOpen()) {
            return SP_ERR_OPEN;
        }
        std::lock_guard<std::mutex> lock(m_readMutex);
        m_ownFile = own;
    }
    int64_t at = 0;
    if (FindEbmlHeader(&at) != SP_OK) {
        m_progress = 100;
        return SP_ERR_FILE_READ;
    }
    int32_t result = SP_OK;
    uint32_t id = 0;
    int headerLength = 0;
    uint64_t size = 0;
    if (ReadHeader(at, &id, &headerLength, &size) && size != kMkvFileUnknownSize &&
        size <= static_cast<uint64_t>(m_length - at - headerLength)) {
        at += headerLength + static_cast<int64_t>(size);
    } else {
        // One past the end marks a file that cannot be walked; the comparison at the end of this
        // method then fails.
        at = m_length + 1;
    }
    if (at <= m_length && ReadHeader(at, &id, &headerLength, &size) && id == MKV_ID_SEGMENT) {
        const int64_t segmentData = at + headerLength;
        const int64_t left = m_length - segmentData;
        // A Segment of unknown size is taken to run to the end of the file.
        const bool bounded = size != kMkvFileUnknownSize && size <= static_cast<uint64_t>(left);
        const int64_t segmentEnd = bounded ? segmentData + static_cast<int64_t>(size) : m_length;
        at = segmentData;
        while (at < segmentEnd && !m_stop && result == SP_OK) {
            int childHeader = 0;
            uint64_t childSize = 0;
            if (!ReadHeader(at, &id, &childHeader, &childSize)) {
                break;
            }
            const int64_t data = at + childHeader;
            const bool unknown = childSize == kMkvFileUnknownSize;
            if (id == MKV_ID_CLUSTER) {
                int64_t consumed = 0;
                result = ParseCluster(data, childSize, unknown, &consumed);
                if (unknown && consumed == 0) {
                    break;
                }
                at = data + consumed;
                continue;
            }
            if (unknown || childSize > static_cast<uint64_t>(m_length - data)) {
                at = m_length + 1;  // cannot be passed over
                break;
            }
            if (id == MKV_ID_SEEKHEAD && !m_tracksRead) {
                // The Tracks may lie after the Clusters: read them first.
                if (ReadAt(data, &m_read,
                           static_cast<int64_t>(std::min<uint64_t>(childSize, kMkvFileHeaderRead)))) {
                    CMKVSeekHead seek;
                    seek.Parse(m_read.data(), m_read.size());
                    // Seek positions count from the start of the Segment's data, not from the
                    // start of the file.
                    const int64_t tracks = seek.FindPosition(MKV_ID_TRACKS);
                    uint32_t tracksId = 0;
                    int tracksHeader = 0;
                    uint64_t tracksSize = 0;
                    if (tracks >= 0 &&
                        ReadHeader(segmentData + tracks, &tracksId, &tracksHeader, &tracksSize) &&
                        tracksId == MKV_ID_TRACKS && tracksSize != kMkvFileUnknownSize) {
                        result = ReadTracks(segmentData + tracks, tracksSize, tracksHeader);
                    }
                }
            } else if (id == MKV_ID_TRACKS && !m_tracksRead) {
                // Pass at, not data: ReadTracks expects the position of the header.
                result = ReadTracks(at, childSize, childHeader);
            }
            at = data + static_cast<int64_t>(childSize);
        }
        // A Segment that claims more than the file holds was cut short.
        if ((!bounded && at < m_length) || (size != kMkvFileUnknownSize && !bounded)) {
            at = m_length + 1;
        }
    } else {
        at = m_length + 1;
    }
    // The totals are reported even when the walk failed, and then cover the frames indexed so far.
    m_fileInfo.fileLength = static_cast<uint32_t>(m_length);
    m_fileInfo.videoCount = m_videoCount;
    m_fileInfo.audioCount = m_audioCount;
    m_fileInfo.frameCount = m_videoCount + m_audioCount;
    m_fileInfo.duration = m_videoCount / 25;
    m_fileInfo.keyFrameCount = m_keyCount;
    m_fileInfo.maxFrameLength = m_maxFrame;
    if (m_callback != nullptr) {
        m_callback->OnFileInfo(&m_fileInfo);
    }
    m_progress = 100;
    if (result != SP_OK) {
        return result;
    }
    // Success needs the walk to end exactly at the end of the file. Trailing bytes or an early
    // break give SP_ERR_FORMAT, although the frames found before stay indexed.
    return at == m_length ? SP_OK : SP_ERR_FORMAT;
}

// The frame data lies in m_out, so it is good until the next call on this object, even one that
// fails. m_readMutex is taken first and m_mutex inside it; keep that order, or two threads could
// block each other.
int32_t CMKVFile::GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) {
    std::lock_guard<std::mutex> readLock(m_readMutex);
    m_out.clear();
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t found = m_index.GetIndex(index->indexNumber, index, frame);
    if (found != SP_OK) {
        return found;
    }
    // Cleared so that a failure further down leaves null pointers and not an address from another
    // buffer.
    frame->frame = nullptr;
    frame->body = nullptr;
    Entry entry{0, 0};
    std::shared_ptr<const Track> track;
    {
        // Entry and track are copied out, so m_mutex is not held during the file access and a
        // running parse can go on adding entries.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index->indexNumber < 0 || static_cast<size_t>(index->indexNumber) >= m_entries.size()) {
            return SP_ERR_INDEX_RANGE;
        }
        entry = m_entries[static_cast<size_t>(index->indexNumber)];
        if (entry.track >= m_tracks.size()) {
            return SP_ERR_FORMAT;
        }
        track = m_tracks[entry.track];
    }
    if (!m_ownFile) {
        return SP_ERR_MEMORY;
    }
    try {
        m_raw.resize(entry.rawLength);
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // A file cut short since it was indexed must not hand out stale bytes.
    if (!m_ownFile->Seek(index->frameOffset, 0) ||
        m_ownFile->Read(m_raw.data(), entry.rawLength) != static_cast<int64_t>(entry.rawLength)) {
        return SP_ERR_READ;
    }
    uint32_t subType = 0;
    try {
        if (!Rebuild(*track, m_raw.data(), entry.rawLength, &m_out, &subType)) {
            return SP_ERR_FORMAT;
        }
    } catch (const std::bad_alloc&) {
        return SP_ERR_MEMORY;
    }
    // A different picture type means that the bytes are no longer those that were indexed.
    if (frame->frameType == SP_FRAME_VIDEO && subType != frame->frameSubType) {
        return SP_ERR_FORMAT;
    }
    frame->frame = m_out.data();
    frame->body = m_out.data();
    frame->frameLength = static_cast<int32_t>(m_out.size());
    frame->bodyLength = frame->frameLength;
    return SP_OK;
}

// index is both input and output: the number goes in, and the lookup uses the same object for its
// result.
int32_t CMKVFile::GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) {
    if (index == nullptr || frame == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    index->indexNumber = number;
    return GetFrameByIndexInfo(index, frame);
}

int32_t CMKVFile::GetIndexCount(int32_t filter, int32_t* count) {
    return m_index.GetIndexCount(filter, count);
}

int32_t CMKVFile::GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                               int32_t* count) {
    return m_index.GetIndexList(filter, indexes, frames, maximum, count);
}

}  // namespace StreamParser
}  // namespace Korvex
