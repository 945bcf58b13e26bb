// Private frames as the devices write them, for the stream source suites.
#ifndef RTSPSVR_SOURCE_TESTS_PRIVATE_FRAMES_H
#define RTSPSVR_SOURCE_TESTS_PRIVATE_FRAMES_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"

namespace rtspsvrtest {

// Builds byte-exact private frames for tests and converts them to and from media frames. A
// FrameSpec, usually from videoSpec or audioSpec, describes the header; privateFrame combines it
// with a body, often from patternBody, into one buffer. mediaFrame wraps such bytes for the code
// under test, and bytesOf takes the result back out for comparison.
typedef std::vector<uint8_t> Bytes;

// Video ('I', 'P', 'J') carries code, rate and size; audio ('A') code,
// channels, rate code and, with trackCount above 0, the track block.
struct FrameSpec {
    int letter = 'I';
    int code = 2;
    int fps = 25;
    int width = 640;
    int height = 360;
    int channels = 1;
    int rateCode = 2;
    int trackCount = 0;
    int track = 0;
    uint32_t sequence = 0;
};

inline FrameSpec videoSpec(int letter, int code, int fps = 25, int width = 640, int height = 360)
{
    FrameSpec s;
    s.letter = letter;
    s.code = code;
    s.fps = fps;
    s.width = width;
    s.height = height;
    return s;
}

inline FrameSpec audioSpec(int code, int channels, int rateCode, int trackCount = 0, int track = 0)
{
    FrameSpec s;
    s.letter = 'A';
    s.code = code;
    s.channels = channels;
    s.rateCode = rateCode;
    s.trackCount = trackCount;
    s.track = track;
    return s;
}

inline Bytes privateFrame(const FrameSpec& spec, const Bytes& body)
{
    Korvex::StreamSvr::KxFrameBuilder b;
    Korvex::StreamSvr::kxframe_build_header(&b);
    Korvex::StreamSvr::kxframe_type_from_frame(&b, spec.letter);
    Korvex::StreamSvr::kxframe_set_sequence(&b, spec.sequence);
    Korvex::StreamSvr::kxframe_set_encode(&b, spec.code);
    if (spec.letter == 'A') {
        Korvex::StreamSvr::kxframe_set_audio(&b, spec.channels, spec.rateCode);
        // With a count of zero the track block is left out, and the track number is ignored.
        if (spec.trackCount > 0) {
            Korvex::StreamSvr::kxframe_set_audio_track(&b, spec.trackCount, spec.track);
        }
    } else {
        Korvex::StreamSvr::kxframe_set_frame_rate(&b, spec.fps);
        Korvex::StreamSvr::kxframe_set_size(&b, spec.width, spec.height);
    }
    int headerLength = 0;
    // The lengths are computed from the builder, so every header field has to be set before this
    // call.
    const uint32_t total = Korvex::StreamSvr::expand_len(&b, static_cast<int>(body.size()), &headerLength);
    // Starts zeroed and is sized for the whole frame, which can be more than header plus body.
    Bytes f(total);
    std::copy(body.begin(), body.end(), f.begin() + headerLength);
    Korvex::StreamSvr::kxframe_write_header(&b, f.data(), total);
    return f;
}

// A body of n bytes that differ from each other.
inline Bytes patternBody(size_t n, uint8_t seed)
{
    Bytes body(n);
    for (size_t i = 0; i < n; ++i) {
        // Wraps at 256: seed 3 gives 3, 10, 17 and so on, and the sequence repeats only after 256
        // bytes because 7 is odd.
        body[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return body;
}

inline Korvex::StreamSvr::CMediaFrame mediaFrame(const Bytes& bytes, int letter)
{
    Korvex::StreamSvr::CMediaFrame f(static_cast<int>(bytes.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    f.putBuffer(bytes.data(), static_cast<int>(bytes.size()));
    // The type comes from the caller, not from the bytes, so the letter must match the one the
    // frame was built with.
    f.setType(letter);
    return f;
}

// Returns a copy, which stays usable after the frame is gone.
inline Bytes bytesOf(Korvex::StreamSvr::CMediaFrame& f) { return Bytes(f.getBuffer(), f.getBuffer() + f.size()); }

}  // namespace rtspsvrtest

#endif
