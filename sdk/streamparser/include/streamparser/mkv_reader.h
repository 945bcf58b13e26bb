// Readers of Matroska elements held in memory: the EBML primitives, the
// EBML header, the SeekHead, the Tracks element and one Cluster at a time.
// The Matroska file parser reads each element into a buffer and hands it
// here; nothing is ever read beyond the bytes given, and an element whose
// size runs past them ends the walk over its parent.
#ifndef STREAMPARSER_MKV_READER_H
#define STREAMPARSER_MKV_READER_H

#include <cstdint>
#include <vector>

namespace Korvex {
namespace StreamParser {

// Element IDs keep their length marker bits, as written.
enum : uint32_t {
    MKV_ID_EBML = 0x1A45DFA3,
    MKV_ID_SEGMENT = 0x18538067,
    MKV_ID_SEEKHEAD = 0x114D9B74,
    MKV_ID_TRACKS = 0x1654AE6B,
    MKV_ID_CLUSTER = 0x1F43B675
};

// The ID at data (1 to 4 bytes meaningful; longer ones keep their low 32
// bits) and its length in *length. 0 with *length 0 for a null pointer, a
// first byte 0, or an ID longer than available.
uint32_t ReadEbmlId(const uint8_t* data, uint64_t available, int* length = nullptr);
// A variable-length integer without its marker: its length (1 to 8), or 0
// for a null pointer, a first byte 0 or a length beyond available (value
// then untouched).
int ReadEbmlVint(const uint8_t* data, uint64_t available, uint64_t* value);
// A signed lace size: the unsigned value less 2^(7n-1) - 1.
int ReadEbmlSignedVint(const uint8_t* data, uint64_t available, int64_t* value);

// Calls handle(id, childData, childSize, childOffset) for each child of an
// element whose data is bytes (size bytes, already bounded by the buffer);
// a child that runs past them, or an unreadable ID or size, ends the walk.
template <class Handle>
void WalkEbmlChildren(const uint8_t* data, uint64_t size, Handle handle)
{
    uint64_t at = 0;
    while (data != nullptr && at < size) {
        int idLength = 0;
        const uint32_t id = ReadEbmlId(data + at, size - at, &idLength);
        if (idLength == 0) {
            return;
        }
        uint64_t childSize = 0;
        const int sizeLength = ReadEbmlVint(data + at + idLength, size - at - idLength, &childSize);
        if (sizeLength == 0) {
            return;
        }
        const uint64_t start = at + static_cast<uint64_t>(idLength) + static_cast<uint64_t>(sizeLength);
        if (childSize > size - start) {
            return;
        }
        handle(id, data + start, childSize, start);
        at = start + childSize;
    }
}

class CMKVEbmlHeader {
public:
    virtual ~CMKVEbmlHeader() = default;
    // data: the EBML header's children. 0.
    int Parse(const uint8_t* data, uint64_t size);
    // Not terminated when all 10 bytes are used.
    char docType[10] = {};
};

class CMKVSeekHead {
public:
    struct Entry {
        uint32_t position;  // from the Segment's data start
        uint32_t id;
    };
    virtual ~CMKVSeekHead() = default;
    // data: the SeekHead's children. 0, or 13 when an entry cannot be kept.
    int Parse(const uint8_t* data, uint64_t size);
    // The position of the first entry for id, -1 when there is none.
    int64_t FindPosition(uint32_t id) const;
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
    Entry m_scratch = {0, 0};
};

struct MKVTrackInfo {
    uint8_t trackNumber;
    uint8_t trackType;   // 1 video, 2 audio, 0 unknown
    uint8_t encodeType;  // internal encode type, 0 unknown
    uint32_t pixelHeight;
    uint32_t pixelWidth;
    double samplingFrequency;
    int32_t channels;
    int32_t bitDepth;
    uint32_t codecPrivateLength;
    uint64_t codecPrivateOffset;  // from the Tracks element's ID
};

class CMKVTrackObject {
public:
    virtual ~CMKVTrackObject() = default;
    // data: the Tracks element from its ID, available bytes of it. 3 when
    // the ID is not Tracks's, 13 when a record cannot be kept, else 0.
    // Records are appended.
    int ParseTracks(const uint8_t* data, uint64_t available);
    int ParseTrackEntryChild(uint32_t id, const uint8_t* data, uint64_t size, MKVTrackInfo* record);
    // A copy of the first record with this number, or an all-zero one.
    MKVTrackInfo FindTrack(uint8_t number) const;
    const std::vector<MKVTrackInfo>& Tracks() const { return m_tracks; }

private:
    std::vector<MKVTrackInfo> m_tracks;
    uint8_t m_float[8] = {};
};

struct MKVFrameRecord {
    uint32_t reserved;  // always 0
    int32_t timecode;   // relative to the Cluster
    uint8_t trackNumber;
    uint32_t size;
    uint64_t position;  // from the first byte of the Cluster's data
};

class CMKVCluster {
public:
    // data: the Cluster's children. Clears the frames and collects those of
    // this Cluster. 0.
    int Parse(const uint8_t* data, uint64_t size);
    // offset: where data lies in the Cluster's data. 0, or 13 when a frame
    // cannot be kept.
    int ParseBlockGroup(const uint8_t* data, uint64_t size, uint64_t offset);
    int ParseSimpleBlock(const uint8_t* data, uint64_t size, uint64_t offset);

    uint32_t Timecode() const { return m_timecode; }
    const std::vector<MKVFrameRecord>& Frames() const { return m_frames; }

private:
    uint32_t m_timecode = 0;
    std::vector<MKVFrameRecord> m_frames;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
