// Test streams: video made by ffmpeg at test time and wrapped in private
// frames by the kit's frame builder.
#ifndef TESTSUPPORT_TEST_STREAM_H
#define TESTSUPPORT_TEST_STREAM_H

#include <stdint.h>

#include <string>
#include <vector>

namespace testsupport {

struct PrivateStream {
    std::vector<std::vector<uint8_t>> frames;  // whole private frames, in order
    int width = 0;
    int height = 0;
    int keyFrames = 0;

    std::vector<uint8_t> bytes() const;
};

// A fresh directory under the temporary directory, removed by removeTree.
std::string makeTempDir();
void removeTree(const std::string& dir);

// Encodes `frames` pictures of testsrc at width x height and fps with ffmpeg
// ("h264" or "hevc"; no B frames, a key frame every gop pictures) and wraps
// each access unit. firstIndex numbers the frames (sequence and time).
bool makeStream(const std::string& dir, const std::string& codec, int width, int height, int frames, int fps,
                int gop, PrivateStream& out, std::string* error, int firstIndex = 0);

// Splits an Annex B stream whose access units begin with a delimiter.
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& data, bool hevc);

// One access unit as a private frame; the running millisecond stamp and the
// date advance with index at fps.
std::vector<uint8_t> wrapFrame(const std::vector<uint8_t>& accessUnit, bool hevc, bool key, int index, int fps,
                               int width, int height);

// Width and height of a picture or video file as ffprobe reads them.
bool probeSize(const std::string& path, int* width, int* height, std::string* codec = nullptr);

bool readFile(const std::string& path, std::vector<uint8_t>& out);

}  // namespace testsupport

#endif
