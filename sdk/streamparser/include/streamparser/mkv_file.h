// Matroska files: the EBML header and the Segment are walked element by
// element; every block of every Cluster of a video or audio track becomes
// one index entry, and a frame read back is rebuilt from its block into a
// decodable elementary-stream frame: H.264 in start-code form with the
// parameter sets in front of key frames that lack them, MPEG-4 with its VOL
// in front of I-VOPs, AAC behind an ADTS header, other codecs as stored.
#ifndef STREAMPARSER_MKV_FILE_H
#define STREAMPARSER_MKV_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "streamparser/file_parse_base.h"
#include "streamparser/index_list.h"
#include "streamparser/mkv_reader.h"

namespace Korvex {
namespace StreamParser {

class CMKVFile : public IFileAnalzyer {
public:
    // A Cluster is read whole up to this size; blocks past it are lost.
    static const int64_t kMaxClusterRead = 64LL << 20;

    CMKVFile();
    ~CMKVFile() override;
    CMKVFile(const CMKVFile&) = delete;
    CMKVFile& operator=(const CMKVFile&) = delete;

    // 6 null file; 11 the file does not open by its path; 8 no EBML header;
    // 13 no memory; 9 when the header and the Segment do not end exactly at
    // the end of the file (frames found before stay indexed); else 0.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) override;
    // Matroska is not read by ranges: 0, nothing parsed.
    int32_t ParseFileRange(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback, int64_t start,
                           int64_t length) override;
    int32_t GetProgress(int32_t* percent) override;
    // 6 null record; the index's code for an unknown number; 13 no memory;
    // 10 when the file no longer holds the block; 9 when the bytes there no
    // longer make the frame that was indexed. The frame points into this
    // parser's buffer, valid until the next read-back.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    // Ends a running parse after its current Cluster.
    void Stop() override { m_stop = true; }
    // Reads the frame back as GetFrameByIndexInfo does.
    int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t GetIndexCount(int32_t filter, int32_t* count) override;
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count) override;

    const SPFileInfo& FileInfo() const { return m_fileInfo; }

    // What a track's CodecPrivate gives the rebuild.
    struct Track {
        MKVTrackInfo info;
        std::vector<uint8_t> codecPrivate;
        std::vector<uint8_t> parameterSets;  // H.264, start-code form
        int nalLengthSize = 4;
        uint8_t aac[2] = {0, 0};
        bool haveAac = false;
    };
    // Reads a track's CodecPrivate; for H.264 every length in the
    // configuration record is bounded by it.
    static void LoadCodecPrivate(Track* track, const uint8_t* data, uint64_t length);
    // Rebuilds the frame of one block into out; false when the block holds
    // nothing to index (an H.264 block without a picture slice). subType is
    // 0 for key frames, 1 for the others.
    static bool Rebuild(const Track& track, const uint8_t* raw, uint32_t length, std::vector<uint8_t>* out,
                        uint32_t* subType);

private:
    struct Entry {
        uint32_t rawLength;
        uint32_t track;  // position in m_tracks
    };

    int32_t FindEbmlHeader(int64_t* at);
    bool ReadAt(int64_t offset, std::vector<uint8_t>* buffer, int64_t length);
    // Element header at offset: ID, header length and data size; false
    // when unreadable. Unknown sizes come back as UINT64_MAX.
    bool ReadHeader(int64_t offset, uint32_t* id, int* headerLength, uint64_t* size);
    int32_t ReadTracks(int64_t offset, uint64_t size, int headerLength);
    int32_t ParseCluster(int64_t dataStart, uint64_t size, bool unknownSize, int64_t* consumed);
    std::shared_ptr<const Track> TrackByNumber(uint8_t number, uint32_t* position);

    CSPSmartPtr<IFileManipulate> m_file;
    IIndexCallBack* m_callback = nullptr;
    int64_t m_length = 0;
    std::atomic<int32_t> m_progress{0};
    std::atomic<bool> m_stop{false};
    bool m_tracksRead = false;
    std::vector<uint8_t> m_read;
    std::vector<uint8_t> m_work;
    CMKVCluster m_cluster;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    uint32_t m_keyCount = 0;
    uint32_t m_maxFrame = 0;
    SPFileInfo m_fileInfo;

    // Written by the parse, read by read-backs.
    std::mutex m_mutex;
    std::vector<std::shared_ptr<const Track>> m_tracks;
    std::vector<Entry> m_entries;  // by index number

    // Read-back: one at a time.
    std::mutex m_readMutex;
    CSPSmartPtr<IFileManipulate> m_ownFile;
    std::vector<uint8_t> m_raw;
    std::vector<uint8_t> m_out;

    CIndexList m_index;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
