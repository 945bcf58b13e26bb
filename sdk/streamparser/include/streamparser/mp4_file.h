// The MP4 and MOV file reader. It finds the movie box, reads it whole,
// builds one reader per track from the sample tables (at most one video and
// one audio track), adds the samples of movie fragments that follow the
// movie box, and then delivers every sample as a frame, both tracks merged
// by decode time: H.264 and H.265 samples in start-code form with the
// codec configuration in front of key frames, AAC samples behind a 7-byte
// ADTS header. Frames can be fetched again by number afterwards.
//
// Every size and count comes from the file, so each is checked against the
// bytes that hold it; hostile values end a walk with an error result.
#ifndef STREAMPARSER_MP4_FILE_H
#define STREAMPARSER_MP4_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/file_cursor.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/sp_runtime.h"

namespace Korvex {
namespace StreamParser {

// An index record and a frame record side by side: what the track readers
// fill for one frame.
struct MP4FrameRecord {
    SPIndexInfo index;
    SPFrameInfo frame;
};

// Frames one track may hold at most (hours of video at any usual rate).
constexpr uint32_t kMP4MaxTrackFrames = 1u << 24;

// Chunk offsets, from stco (32-bit) or co64.
class CStcoBox {
public:
    // box: the box from its size field; available: bytes from there on.
    // The bytes to move on by.
    int64_t Parse(const uint8_t* box, int64_t available);
    // The next offset, -1 past the end.
    int64_t GetCurItem();
    uint32_t EntryCount() const { return static_cast<uint32_t>(m_entries.size()); }

private:
    size_t m_cursor = 0;
    std::vector<uint64_t> m_entries;
};

// Sample sizes: one constant size or a table.
class CStszBox {
public:
    int64_t Parse(const uint8_t* box, int64_t available);
    // The next size, -1 past the sample count.
    int64_t GetCurItem();
    // Takes up to n further sizes at once: how many were taken, their sum
    // in *sum.
    uint64_t Take(uint64_t n, uint64_t* sum);
    uint32_t SampleCount() const { return m_sampleCount; }
    uint32_t MaxSize() const { return m_maxSize; }

private:
    uint32_t m_constantSize = 0;
    uint32_t m_sampleCount = 0;
    uint32_t m_cursor = 0;
    std::vector<uint32_t> m_entries;
    uint32_t m_maxSize = 0;
};

// Samples per chunk, as runs of chunks.
class CStscBox {
public:
    int64_t Parse(const uint8_t* box, int64_t available);
    // The samples of the next chunk, -1 when none is left.
    int64_t GetCurItem();
    bool Empty() const { return m_runs.empty(); }

private:
    struct Run {
        uint32_t chunks;  // 0xFFFFFFFF for the last run
        uint32_t samplesPerChunk;
        uint32_t descriptionIndex;
    };
    std::vector<Run> m_runs;
    size_t m_run = 0;
    uint32_t m_chunksInRun = 0;
};

// Composition offsets (presentation time - decoding time), as runs.
class CCttsBox {
public:
    int64_t Parse(const uint8_t* box, int64_t available);
    // The next sample's offset, 0 past the last run.
    int64_t GetCurItem();

private:
    struct Run {
        uint32_t count;
        int64_t offset;
    };
    std::vector<Run> m_runs;
    size_t m_run = 0;
    uint32_t m_usedInRun = 0;
};

// Sync (key) sample numbers, 1-based.
class CStssBox {
public:
    int64_t Parse(const uint8_t* box, int64_t available);
    // The next number, 0 past the end.
    uint32_t GetCurItem();

private:
    size_t m_cursor = 0;
    std::vector<uint32_t> m_entries;
};

// Decoding time deltas, as runs.
class CSttsBox {
public:
    int64_t Parse(const uint8_t* box, int64_t available);
    // The next sample's delta, -1 past the last run.
    int64_t GetCurItem();
    // The deltas of the next n samples summed; they count as used.
    uint64_t Skip(uint64_t n);
    // The deltas of samples first .. end - 1 (1-based) summed; -1 when
    // end - first is not positive.
    int64_t GetDurationByIndex(uint32_t first, uint32_t end) const;
    uint64_t TotalDuration() const { return m_totalDuration; }
    uint64_t SampleCount() const { return m_sampleCount; }

private:
    // Sum of the deltas of the first n samples.
    uint64_t DurationBefore(uint64_t n) const;

    struct Run {
        uint32_t count;
        uint32_t delta;
    };
    std::vector<Run> m_runs;
    std::vector<uint64_t> m_samplesBefore;   // per run
    std::vector<uint64_t> m_durationBefore;  // per run
    uint64_t m_totalDuration = 0;
    uint64_t m_sampleCount = 0;
    uint64_t m_used = 0;
};

// The first sample description: codec, picture or sound parameters and
// the codec configuration in start-code form (video) or as decoder-specific
// information (audio).
class CStsdBox {
public:
    // kind: 0 video, 1 audio.
    int64_t Parse(const uint8_t* box, int64_t available, int32_t kind);
    // 0 and the decoder-specific information appended; -1 when the
    // descriptors are malformed. objectType gets the object type indication
    // when it was reached.
    int GetESDSInfo(const uint8_t* box, int64_t length, int32_t* objectType);
    int GetAVCCInfo(const uint8_t* box, int64_t length);
    int GetHVCCInfo(const uint8_t* box, int64_t length);

    uint32_t encodeType = 0;
    int32_t kind = -1;
    int32_t width = 0;
    int32_t height = 0;
    int32_t samplesPerSec = 0;
    int32_t bitsPerSample = 0;
    int32_t channels = 0;
    std::vector<uint8_t> codec;
};

// One sample of a movie fragment.
struct MP4FragmentSample {
    uint64_t position;
    uint32_t size;
    uint32_t duration;
    bool key;
    int64_t compositionOffset;
};

class CTrackBox {
public:
    CTrackBox() = default;
    CTrackBox(const CTrackBox&) = delete;
    CTrackBox& operator=(const CTrackBox&) = delete;

    // trak: the box from its size field. The bytes consumed, 0 on failure.
    int64_t Parse(const uint8_t* trak, int64_t length);
    // The next frame into record; 0, or -1 when there is none.
    int GetCurFrame(MP4FrameRecord* record);
    // Frame number (1-based) again from the cache: 0, -1 out of range or
    // unusable kind, -2 no record.
    int GetFrameByIndex(int32_t number, MP4FrameRecord* record) const;
    // Current decode time in milliseconds.
    uint64_t GetCurTime() const;
    uint32_t GetMaxFrameSize() const;

    // Appends a fragment sample (fragment samples follow the tables'
    // samples). False when the track is full.
    bool AddFragmentSample(const MP4FragmentSample& sample);

    int32_t Kind() const { return m_kind; }
    uint32_t TrackId() const { return m_trackId; }
    uint32_t Timescale() const { return m_timescale; }
    uint32_t FrameCount() const { return m_frameCount; }
    uint32_t EncodeType() const { return m_encodeType; }
    const std::vector<uint8_t>& Codec() const;

private:
    struct CacheEntry {
        int32_t subType;
        int32_t rate;
        uint64_t position;
        uint32_t size;  // top bit set for sync samples
        uint32_t timeStamp;
        int32_t date[6];
    };

    bool ParseTkhd(const uint8_t* box, int64_t length);
    bool ParseMdia(const uint8_t* box, int64_t length);
    bool ParseMdhd(const uint8_t* box, int64_t length);
    bool ParseHdlr(const uint8_t* box, int64_t length);
    void ParseEdts(const uint8_t* box, int64_t length);
    void ParseStbl(const uint8_t* box, int64_t length);
    void FinishParse();
    void FillCommon(SPFrameInfo* frame) const;
    int NextTableSample(uint32_t* size, uint64_t* position, uint64_t* duration);
    void SetVideoKind(SPFrameInfo* frame, uint64_t duration, bool key, bool keyKnown);

    uint32_t m_current = 1;
    uint64_t m_decodeTime = 0;
    uint32_t m_timescale = 0;
    uint32_t m_creation = 0;
    uint32_t m_duration = 0;
    int32_t m_kind = -1;
    uint32_t m_trackId = 0;
    uint64_t m_chunkPosition = 0;
    int64_t m_usedInChunk = 0;
    int64_t m_samplesPerChunk = 0;
    uint32_t m_frameCount = 0;
    uint32_t m_tableFrames = 0;
    uint32_t m_nextSync = 0;
    bool m_hasSync = false;
    std::vector<CacheEntry> m_cache;  // entry n - 1 for frame n
    std::unique_ptr<CStsdBox> m_stsd;
    std::unique_ptr<CSttsBox> m_stts;
    std::unique_ptr<CStssBox> m_stss;
    std::unique_ptr<CStscBox> m_stsc;
    std::unique_ptr<CStszBox> m_stsz;
    std::unique_ptr<CStcoBox> m_stco;
    std::unique_ptr<CCttsBox> m_ctts;
    // Media time that the edit list shows first: presentation times start
    // there.
    int64_t m_editStart = 0;
    std::vector<MP4FragmentSample> m_fragments;
    size_t m_nextFragment = 0;
    uint32_t m_maxFragmentSize = 0;
    uint32_t m_encodeType = 0;
    uint32_t m_rate = 0;
};

class CMoovBox {
public:
    // The movie box whole. Non-zero on success.
    int64_t Init(const uint8_t* bytes, int64_t length);
    int GetNextFrame(MP4FrameRecord* record);
    int GetFileInfo(SPFileInfo* info) const;
    int GetCodecInfo(int kind, const uint8_t** bytes, int32_t* length) const;
    int GetFrameByIndex(int32_t number, MP4FrameRecord* record) const;

    // The track with this ID, or null.
    CTrackBox* TrackById(uint32_t id);
    // mvex seen: the file may carry movie fragments.
    bool Fragmented() const { return m_fragmented; }
    // The defaults of the track's trex box (duration, size, flags).
    bool TrackDefaults(uint32_t trackId, uint32_t out[3]) const;
    // Recounts the frames after fragment samples were added.
    void UpdateTotal();
    uint32_t TotalFrames() const { return m_totalFrames; }

private:
    int64_t ParseMvhd(const uint8_t* box, int64_t length);
    void ParseTracks(const uint8_t* bytes, int64_t length);
    void ParseMvex(const uint8_t* bytes, int64_t length);

    struct IndexEntry {
        uint8_t type;
        uint32_t number;
    };
    uint32_t m_creation = 0;
    uint32_t m_timescale = 0;
    uint64_t m_duration = 0;
    uint32_t m_nextTrackId = 0;
    std::unique_ptr<CTrackBox> m_video;
    std::unique_ptr<CTrackBox> m_audio;
    std::vector<IndexEntry> m_index;
    uint32_t m_totalFrames = 0;
    bool m_fragmented = false;
    struct TrackDefault {
        uint32_t trackId;
        uint32_t values[3];
    };
    std::vector<TrackDefault> m_trex;
};

class CMP4File : public IFileAnalzyer {
public:
    CMP4File() = default;
    ~CMP4File() override;
    CMP4File(const CMP4File&) = delete;
    CMP4File& operator=(const CMP4File&) = delete;

    // 0; 9 no movie box or one that cannot be read; 11 the file does not
    // open again by its path; 13 no memory or a frame that cannot be read.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) override;
    // Ranges are not supported: 0, nothing done.
    int32_t ParseFileRange(CSPSmartPtr<IFileManipulate>, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int32_t GetProgress(int32_t* percent) override;
    // -1 on failure.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    void Stop() override { m_stop = true; }
    // 14 on failure.
    int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t GetIndexCount(int32_t filter, int32_t* count) override;
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count) override;

    // Largest movie box read into memory.
    static constexpr int64_t kMaxMoovSize = 256 << 20;

private:
    int FindMoov(int64_t* moovSize);
    int ParseMoov(int64_t moovSize);
    int ReadFragments();
    int ParseMoof(const uint8_t* moof, int64_t length, int64_t moofPosition);
    int CallBackFrameList();
    int ReadFrame(MP4FrameRecord* record, bool read, CSPBufferList* copies);
    int GetCodecPrefix(const MP4FrameRecord& record, const uint8_t** prefix, int32_t* length);
    void MakeESParser(uint32_t encodeType);
    int FetchRecord(int32_t number, MP4FrameRecord* record);

    std::atomic<bool> m_deliver{true};
    std::atomic<bool> m_stop{false};
    int64_t m_fileLength = 0;
    std::unique_ptr<CSPFileCursor> m_cursor;
    IIndexCallBack* m_callback = nullptr;
    CMoovBox m_moov;
    int64_t m_moovEnd = 0;
    CSPMutex m_mutex;
    CSPSmartPtr<IFileManipulate> m_ownFile;
    uint8_t m_adts[32] = {};
    std::vector<uint8_t> m_frameBuffer;
    CSPBufferList m_parseCopies;
    CSPBufferList m_accessCopies;
    std::atomic<uint32_t> m_frameCount{0};
    std::atomic<int32_t> m_progress{0};
    std::unique_ptr<CESParser> m_esParser;
};

// True when an SPS (type 7) is among the length-prefixed units of bytes.
bool HasH264CodecInfo(const uint8_t* bytes, int32_t length);

}  // namespace StreamParser
}  // namespace Korvex

#endif
