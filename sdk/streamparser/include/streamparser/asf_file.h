// ASF files: the header's stream descriptions, then the data packets one
// after the other at the fixed packet size. Every payload is taken from its
// packet in memory; the payloads of one media object are joined into a
// frame, emitted when the object is complete. Frames are read back from the
// payload positions kept for them.
#ifndef STREAMPARSER_ASF_FILE_H
#define STREAMPARSER_ASF_FILE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/index_list.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/zev_private_stream.h"
#include "streamparser/zev_ps_stream.h"

namespace Korvex {
namespace StreamParser {

// One payload as its packet describes it.
struct ASFPayloadInfo {
    int64_t position;  // of the payload's first byte in the file
    uint32_t presentationTime;  // ms, preroll included
    uint32_t mediaObjectNumber;
    uint32_t offsetIntoMediaObject;
    uint32_t mediaObjectSize;
    uint32_t payloadLength;
    uint32_t streamNumber;
    uint32_t keyFrame;
};

// The payloads of one data packet of size bytes (the file's packet size)
// that starts at position; false for a packet that breaks its own layout
// (what was found before the break is kept). Compressed payloads end the
// packet's walk.
bool ParseAsfPacket(const uint8_t* packet, uint32_t size, int64_t position, std::vector<ASFPayloadInfo>* payloads);

class CASFFile : public IFileAnalzyer {
public:
    CASFFile() = default;
    ~CASFFile() override;
    CASFFile(const CASFFile&) = delete;
    CASFFile& operator=(const CASFFile&) = delete;

    // 0; 6 no file; 9 no ASF header, a header larger than the file, no
    // Data Object or an unusable packet size; 11 the file does not open
    // again by its path; 13 no memory.
    int32_t ParseFile(CSPSmartPtr<IFileManipulate> file, IIndexCallBack* callback) override;
    int32_t ParseFileRange(CSPSmartPtr<IFileManipulate>, IIndexCallBack*, int64_t, int64_t) override { return 0; }
    int32_t GetProgress(int32_t* percent) override;
    // 6 null record; the index's codes; 10 when the file no longer holds
    // the frame; 13 no memory.
    int32_t GetFrameByIndexInfo(SPIndexInfo* index, SPFrameInfo* frame) override;
    void Stop() override { m_stop = true; }
    int32_t GetFrameByIndex(int32_t number, SPIndexInfo* index, SPFrameInfo* frame) override;
    int32_t GetIndexCount(int32_t filter, int32_t* count) override;
    int32_t GetIndexList(int32_t filter, SPIndexInfo* indexes, SPFrameInfo* frames, int32_t maximum,
                         int32_t* count) override;

    // Largest header read into memory.
    static constexpr int64_t kMaxHeaderSize = 16 << 20;

private:
    struct Fragment {
        int64_t position;
        uint32_t length;
    };
    struct Pending {
        bool active = false;
        uint8_t objectNumber = 0;
        uint32_t objectSize = 0;
        uint32_t time = 0;
        bool key = false;
        uint32_t gathered = 0;
        std::vector<Fragment> fragments;
    };

    int ParseHeader(const uint8_t* header, uint32_t length);
    void OnPayload(const ASFPayloadInfo& payload);
    int Emit(uint32_t stream, Pending& pending);
    // Camera payloads of "HKH4" and "N264" streams: the kind is learnt from
    // the first video frame with data.
    enum { kPayloadUndecided = 0, kPayloadPlain = 9, kPayloadPrivate = 144, kPayloadPs = 145, kPayloadNal = 147 };
    // Rewrites a frame read by ReadFrame (under m_mutex) for the private
    // header and NAL kinds; false when the frame does not hold what its
    // kind says. copies keeps the re-framed bytes.
    bool RewriteVendorFrame(int32_t kind, SPFrameInfo* frame, CSPBufferList* copies);
    // Reads the fragments into m_buffer and applies the codec fix-up; the
    // frame in *out (valid until the next call). 10 for a short read.
    // sets: -1 while indexing (a small H.264 key frame may be kept as the
    // parameter sets, and those kept so far are used); 0 or 1 on read-back
    // (whether the entry had them when indexed), so the order of reads
    // does not matter.
    int ReadFrame(const std::vector<Fragment>& fragments, const SPFrameInfo& frame, int sets, const uint8_t** out,
                  int32_t* length);

    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_progress{0};
    IIndexCallBack* m_callback = nullptr;
    int64_t m_fileLength = 0;
    // Header.
    uint32_t m_packetSize = 0;
    uint64_t m_preroll = 0;  // ms
    int32_t m_videoStream = -1;
    int32_t m_audioStream = -1;
    int32_t m_videoEncode = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint16_t m_formatTag = 0;
    int32_t m_channels = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bitsPerSample = 0;
    uint32_t m_bytesPerSecond = 0;
    std::vector<uint8_t> m_codecPrivate;
    // Walk.
    Pending m_pending[128];
    int32_t m_rate = -1;
    uint32_t m_lastVideoTime = 0;
    bool m_haveVideoTime = false;
    int32_t m_videoCount = 0;
    int32_t m_audioCount = 0;
    int32_t m_keyCount = 0;
    uint32_t m_largest = 0;
    int32_t m_indexed = 0;
    std::unique_ptr<CESParser> m_es;
    CIndexList m_index;
    // Read-back, under m_mutex.
    CSPMutex m_mutex;
    CSPSmartPtr<IFileManipulate> m_ownFile;
    std::vector<std::vector<Fragment>> m_frames;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_parameterSets;  // a small H.264 key frame kept for those after it
    CSPBufferList m_parseCopies;
    CSPBufferList m_accessCopies;
    // Camera payloads. The private-header parser and the re-framing buffer
    // are used under m_mutex.
    int32_t m_payloadKind = kPayloadUndecided;
    std::unique_ptr<CZevPrivateStream> m_private;
    std::vector<uint8_t> m_reframe;
    // Program streams: a picture is taken apart by a demultiplexer of its
    // own that has first seen the start of the last picture with a stream
    // map (up to the map's end), so indexing and read-back in any order
    // give the same.
    struct CameraEntry {
        int32_t kind;   // as the picture was indexed
        int32_t mapOf;  // the entry of its map picture, -1 none
        bool sets;      // H.264 parameter sets were kept when it was indexed
    };
    std::vector<CameraEntry> m_camera;  // per entry, under m_mutex
    int32_t m_psLastMap = -1;
    std::vector<uint8_t> m_psMapStart;  // indexing thread only
    std::unique_ptr<CZevPsStream> m_psIndexing;  // indexing thread only
    std::unique_ptr<CZevPsStream> m_psReading;   // under m_mutex
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
