// The MP4 and MOV writer (package types 0 MP4, 6 MOV, 14 MP464, 15 MOV64,
// 12 MP4NOSEEK; any other type is written as MP4). Every frame's payload goes
// straight to the output function at its absolute file position; the index
// grows in memory and the movie box is written at the tail, into the space
// reserved by the header when it fits, else after the media data. The tail
// rewrites three blocks at earlier positions, so the sink must be able to
// seek. A file cut before the tail has no index.
//
// Video starts at the first key frame (subtypes 0, 8, 18, 20); audio and data
// frames before it are dropped. H.264 (2, 4) and H.265 (12) frames are stored
// length-prefixed, AAC (26) without its ADTS header, MPEG-4 video (1) and MPEG
// audio (31) as they come. The 32-bit variants refuse (5) a frame that would
// place data past 4 GiB - 1, and every variant refuses a frame larger than
// the 3 MB work buffer.
//
// MP4FRAG (21) writes a fragmented file instead: ftyp at the header, the movie
// box (track descriptions, no samples) once the first fragment is due, then a
// moof and mdat pair about every second, cut before a picture that shows
// after all those held (a key frame, or any such picture once a second is
// held). Fragments are only appended, so a file cut off (the recording
// process killed) reads up to its last whole fragment. A movie box written
// without sound keeps a free box of room behind it: sound that starts later
// gets its track by one positioned write of the movie box into that room
// (the sink must be able to seek then); without room the sound is dropped.
// Sound starts on the pictures' timeline by its time stamps. Data frames are
// dropped.
#ifndef STREAMPACKAGE_MP4_MP4_PACKAGER_H
#define STREAMPACKAGE_MP4_MP4_PACKAGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "streampackage_base/package.h"
#include "streampackage_base/sg_mutex.h"

namespace Korvex {
namespace StreamPackage {

class CBox_ftyp;
class CBox_free;
class CBox_moov;
class CBox_mdat;
class CMp4Fragments;

class CMp4Packet : public CPackage {
public:
    enum : uint32_t { WORK_BUFFER_SIZE = 3145728, NOSEEK_CAPACITY = 3145720, INDEX_QUERY_LIMIT = 3145729 };
    // The free box behind a fragmented file's movie box written without sound.
    enum : uint32_t { LATE_TRACK_ROOM = 2048 };

    CMp4Packet(int packageType, const SGPackageCallbacks* callbacks);
    ~CMp4Packet() override;

    int open() override;
    int close() override;
    // Writes ftyp, the reserve (8 + info->indexReserve bytes) and, unless
    // MP4NOSEEK, the media data header. 3 when the reserve does not fit a
    // 32-bit box size.
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    int writeTail(void* first, void* second) override;
    // The current movie box (valid until the next call); 0 when there is
    // none or it is 3 MB or larger.
    int getIndexData(SGIndexData* out) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    int variant() const { return m_variant; }

private:
    int inputVideo(const SGFrameInfo& frame);
    int inputAudio(const SGFrameInfo& frame);
    int inputData(const SGFrameInfo& frame);
    // Outputs the payload at the running position (behind an 8-byte media
    // data header in MP4NOSEEK); the payload is already in the work buffer
    // at payloadOffset().
    void outputPayload(uint32_t length);
    uint32_t payloadOffset() const;
    uint32_t payloadCapacity() const;
    // False when a payload of length at the running position would not fit
    // the variant's 32-bit offsets.
    bool fitsOffsets(uint32_t length) const;
    // Emits length zero bytes at position in work-buffer-sized pieces; the
    // bytes the output function took.
    uint64_t outputZeros(uint64_t position, uint64_t length, bool advance);
    bool growBuffer(uint8_t** buffer, uint32_t* size, uint32_t needed);
    // Fragmented files: writes the movie box when not yet written, then the
    // held samples as one fragment. False when the output failed.
    bool outputFragment();
    // The movie box with its mvex, as a fragmented file has it.
    bool movieBytes(std::vector<uint8_t>* out);
    // Fragmented files: sound that begins after the movie box went out gets
    // its track by writing the movie box again into the room kept behind it.
    bool addLateAudioTrack(const SGFrameInfo& frame);

    int m_variant = 0;
    uint8_t* m_work = nullptr;
    uint8_t* m_query = nullptr;
    uint32_t m_querySize = 0;
    uint8_t* m_tail = nullptr;
    uint32_t m_tailSize = 0;
    uint64_t m_reservePosition = 0;
    uint64_t m_mdatPosition = 0;
    uint64_t m_moovPosition = 0;
    bool m_videoStarted = false;
    int32_t m_videoEncode = 0;
    bool m_audioStarted = false;
    int32_t m_audioEncode = 0;
    bool m_dataStarted = false;
    std::unique_ptr<CBox_ftyp> m_ftyp;
    std::unique_ptr<CBox_free> m_free;
    std::unique_ptr<CBox_moov> m_moov;
    std::unique_ptr<CBox_mdat> m_mdat;
    std::unique_ptr<CMp4Fragments> m_fragments;
    bool m_moovWritten = false;
    // Bytes from m_moovPosition that the movie box may take when written
    // again (0: no room kept, or used).
    uint32_t m_movieRoom = 0;
    CSGMutex m_mutex;
};

// Registers the MP4 creator with setPackageCreator; after it
// stream_package_create makes CMp4Packet for the five types. Any thread.
void registerMp4Packager();

}  // namespace StreamPackage
}  // namespace Korvex

#endif
