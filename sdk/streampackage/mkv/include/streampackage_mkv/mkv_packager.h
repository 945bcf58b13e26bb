// The Matroska packager (package type 13): one H.264 or MPEG-4 video track
// and, once video has started, one AAC track. A fixed head region of 1059
// bytes (EBML header, Segment, SeekHead, Info, Tracks and a Void) is
// reserved at the header, clusters of one second of video follow, and the
// tail fills in the track entries, seek positions, cues and sizes. Every
// output goes to its absolute position. One lock serialises the entry
// points, so several threads may feed one packager.
#ifndef STREAMPACKAGE_MKV_MKV_PACKAGER_H
#define STREAMPACKAGE_MKV_MKV_PACKAGER_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CMkvPacket : public CPackage {
public:
    enum {
        WORK_BUFFER_SIZE = 2097152,
        SEGMENT_START = 47,
        SEEKHEAD_POSITION = 59,
        INFO_POSITION = 559,
        TRACKS_POSITION = 621,
        FIRST_CLUSTER = 1059,
        TRACKS_ROOM = 417  // for the track entries, between Tracks and the first cluster
    };

    CMkvPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CMkvPacket() override;

    int open() override;
    int close() override { return SG_OK; }
    // The head region; 3 before open or without a work buffer.
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // Track entries, seek positions, cues and sizes; 3 before open.
    int writeTail(void* first, void* second) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

private:
    struct Cue {
        uint32_t time;
        uint64_t clusterPosition;  // from the segment data start
        uint16_t relative;
    };

    int inputVideo(const SGFrameInfo& frame);
    int inputAudio(const SGFrameInfo& frame);
    // Builds the video track entry from a key frame; false when it would not
    // fit the room the head keeps for the entries.
    bool setVideoTrack(const SGFrameInfo& frame, const uint8_t* codecPrivate, uint32_t privateLength);
    void startCluster();
    // Writes one SimpleBlock into the current cluster.
    void writeBlock(uint8_t track, int64_t time, bool key, const uint8_t* payload, uint32_t length);

    std::mutex m_lock;
    uint8_t* m_work = nullptr;
    bool m_opened = false;
    bool m_headerDone = false;
    uint64_t m_position = FIRST_CLUSTER;  // next output
    int32_t m_videoEncode = 0;
    int32_t m_rate = 25;
    bool m_videoSet = false;
    bool m_audioSet = false;
    int32_t m_audioEncode = 0;
    int32_t m_sampleRate = 0;
    std::vector<uint8_t> m_videoEntry;
    std::vector<uint8_t> m_audioEntry;
    std::vector<uint8_t> m_units;  // a picture with lengths instead of start codes
    uint64_t m_videoFrames = 0;
    uint64_t m_audioFrames = 0;
    int64_t m_audioBase = 0;  // ms: the key frame's time when sound began
    int64_t m_lastKeyTime = 0;
    int64_t m_clusterIndex = -1;
    uint64_t m_clusterPosition = FIRST_CLUSTER;
    uint64_t m_clusterContent = 0;  // bytes after its Timecode
    uint64_t m_clusterBytes = 0;    // all clusters before the current one
    std::vector<Cue> m_cues;
};

// Registers the Matroska creator; after it stream_package_create makes
// package type 13.
void registerMkvPackager();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
