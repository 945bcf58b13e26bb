// The fragments of a fragmented MP4 file: samples are held per track until a
// fragment is due, then written as one moof box and one mdat box. A file cut
// anywhere still reads up to its last whole fragment, since the movie box
// (with no samples, only the track descriptions and mvex) comes first.
#ifndef STREAMPACKAGE_MP4_SRC_MP4_FRAGMENTS_H
#define STREAMPACKAGE_MP4_SRC_MP4_FRAGMENTS_H

#include <cstdint>
#include <vector>

namespace Korvex {
namespace StreamPackage {

class CMp4Fragments {
public:
    // A fragment is due at a picture once the held video spans this long.
    enum : uint32_t { FRAGMENT_MS = 1000, MAX_HELD_BYTES = 16 * 1024 * 1024 };

    // frameRate gives a picture without a time stamp its length (ms).
    void setVideo(int32_t frameRate);
    // Audio: timescale = sample rate, every sample lasts samplesPerFrame.
    void setAudio(uint32_t timescale, uint32_t samplesPerFrame);

    // True when the held samples should go out before this picture: one
    // fragment's worth is held and no picture still to come can show
    // before those held (the picture shows after all of them).
    bool dueBefore(bool key, uint32_t stamp);
    // Payloads in their file form (length-prefixed, no ADTS header).
    void addVideo(const uint8_t* data, uint32_t length, bool key, uint32_t stamp);
    // The first sound sample starts at its stamp on the pictures' timeline;
    // a stamp that is not within a second of the latest picture is on
    // another clock, and the sample then starts where the pictures it came
    // with are, less its own length. The others follow it without gaps.
    void addAudio(const uint8_t* data, uint32_t length, uint32_t stamp);
    bool empty() const { return m_video.empty() && m_audio.empty(); }

    // Appends moof + mdat for what is held (video track 1 when set up,
    // audio track 2) to out and forgets it. False when out cannot grow.
    bool take(std::vector<uint8_t>* out);
    // The mvex box for the tracks set up.
    std::vector<uint8_t> mvex() const;

private:
    struct Sample {
        uint32_t offset;  // into m_data
        uint32_t length;
        bool key;
        int64_t time;  // presentation time (ms) for video
    };
    int64_t pictureTime(uint32_t stamp);
    // A stamp on the pictures' timeline, as it stands (no jump handling).
    int64_t stampTime(uint32_t stamp) const;

    bool m_haveVideo = false;
    bool m_haveAudio = false;
    uint32_t m_frameMs = 40;
    uint32_t m_audioScale = 0;
    uint32_t m_audioDelta = 1024;
    std::vector<uint8_t> m_data;
    std::vector<Sample> m_video;
    std::vector<Sample> m_audio;
    uint32_t m_sequence = 0;
    // Video timeline (ms): stamps unwrapped, rebased onto the file's start.
    bool m_anyPicture = false;
    uint32_t m_lastStamp = 0;
    int64_t m_shift = 0;
    int64_t m_lastTime = 0;
    int64_t m_lastDecode = -1;
    int64_t m_heldMax = 0;
    int64_t m_heldMin = 0;
    int64_t m_latestTime = 0;
    // Pictures show this long after the time their stamps give, so that no
    // picture shows before it is decoded (set by the first fragment; -1
    // before it).
    int64_t m_delay = -1;
    uint64_t m_audioDecode = 0;
    bool m_anyAudio = false;
    bool m_audioPlaced = false;
    int64_t m_audioStart = 0;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
