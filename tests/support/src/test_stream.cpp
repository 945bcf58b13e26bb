/*
 * Makes H.264 or HEVC test video with ffmpeg and wraps each access unit in a kxframe header. Data
 * goes from makeStream through readFile and splitAccessUnits, then isKey and wrapFrame for each
 * unit, into PrivateStream::frames. The split relies on the access unit delimiters that the ffmpeg
 * command inserts. The other helpers make and remove temporary directories and read a video's size
 * back with ffprobe. Failures come back as false or an empty value.
 */
#include "testsupport/test_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "streamsvr_streamparser/kxframe.h"

namespace testsupport {

using namespace Korvex::StreamSvr;

std::vector<uint8_t> PrivateStream::bytes() const
{
    std::vector<uint8_t> all;
    for (const auto& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

std::string makeTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kxplay_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in
    // NUL.
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

void removeTree(const std::string& dir)
{
    // The name check limits deletion to paths that contain the makeTempDir prefix. The empty
    // string makeTempDir gives on failure is ignored.
    if (dir.size() > 5 && dir.find("kxplay_test_") != std::string::npos) {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
}

bool readFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // istreambuf_iterator takes raw bytes without skipping whitespace. assign replaces earlier
    // contents, and an empty file gives an empty vector and true.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

namespace {

// Start of the NAL unit header after a start code at i, or -1.
int startCodeAt(const std::vector<uint8_t>& d, size_t i)
{
    // The strict bound means a header byte exists after the start code. For 00 00 00 01 67 at i =
    // 0 this test fails on the third byte, and the four-byte test below returns 4.
    if (i + 3 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        return static_cast<int>(i + 3);
    }
    if (i + 4 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
        return static_cast<int>(i + 4);
    }
    return -1;
}

// HEVC keeps the type in six bits above the lowest one, so 0x46 gives 35. H.264 keeps it in the
// low five bits, so 0x09 gives 9.
bool isDelimiter(uint8_t header, bool hevc) { return hevc ? ((header >> 1) & 0x3F) == 35 : (header & 0x1F) == 9; }

bool isKey(const std::vector<uint8_t>& au, bool hevc)
{
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        const int h = startCodeAt(au, i);
        if (h < 0) {
            continue;
        }
        if (hevc) {
            const int t = (au[h] >> 1) & 0x3F;
            // Types 16 to 21 are the HEVC random access pictures, so CRA (21) counts as a key
            // frame as well as IDR (19 and 20).
            if (t >= 16 && t <= 21) {
                return true;
            }
        } else if ((au[h] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Cuts the stream at each delimiter's start code, which stays at the front of its unit. Delimiters
// at 0 and 40 in 90 bytes give units 0..39 and 40..89. Bytes before the first delimiter are
// dropped, and a stream without delimiters gives no units.
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& data, bool hevc)
{
    std::vector<std::vector<uint8_t>> units;
    size_t begin = 0;
    bool started = false;
    for (size_t i = 0; i + 3 < data.size(); ++i) {
        const int h = startCodeAt(data, i);
        if (h < 0 || static_cast<size_t>(h) >= data.size() || !isDelimiter(data[h], hevc)) {
            continue;
        }
        if (started && i > begin) {
            units.emplace_back(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(i));
        }
        begin = i;
        started = true;
        // Jumps past the start code. Otherwise the last three bytes of a four-byte code would
        // match again at i + 1 and cut off a one-byte unit.
        i = static_cast<size_t>(h);
    }
    if (started && begin < data.size()) {
        units.emplace_back(data.begin() + static_cast<long>(begin), data.end());
    }
    return units;
}

// Builds the header fields first, because expand_len gives the total size and the payload offset
// from them and the payload length. The result is empty if the header cannot be written. fps must
// not be zero.
std::vector<uint8_t> wrapFrame(const std::vector<uint8_t>& au, bool hevc, bool key, int index, int fps, int width,
                               int height)
{
    KxFrameBuilder b;
    kxframe_build_header(&b);
    kxframe_type_from_frame(&b, key ? 'I' : 'P');
    kxframe_set_sequence(&b, static_cast<uint32_t>(index));
    // Time follows from the index alone, so equal input gives equal stamps. At 25 fps index 1650
    // is 66000 ms: the 16-bit stamp wraps to 464 and the seconds field is the base plus 66. The
    // cast keeps index * 1000 from overflowing int.
    const int64_t ms = static_cast<int64_t>(index) * 1000 / fps;
    kxframe_set_ms_stamp(&b, static_cast<uint16_t>(ms & 0xFFFF));
    kxframe_set_time(&b, 1700000000u + static_cast<uint64_t>(ms / 1000));
    kxframe_set_encode(&b, hevc ? 12 : 2);
    kxframe_set_frame_rate(&b, fps);
    kxframe_set_size(&b, width, height);
    int headerLength = 0;
    const uint32_t total = expand_len(&b, static_cast<int>(au.size()), &headerLength);
    std::vector<uint8_t> out(total);
    memcpy(out.data() + headerLength, au.data(), au.size());
    if (kxframe_write_header(&b, out.data(), total) < 0) {
        out.clear();
    }
    return out;
}

// firstIndex offsets the sequence numbers and times, so a second stream can carry on where another
// ended. A codec other than "hevc" is encoded as H.264. The encoded source file stays in dir.
bool makeStream(const std::string& dir, const std::string& codec, int width, int height, int frames, int fps,
                int gop, PrivateStream& out, std::string* error, int firstIndex)
{
    const bool hevc = codec == "hevc";
    std::ostringstream name;
    name << dir << "/src_" << codec << "_" << width << "x" << height << "_" << frames << (hevc ? ".h265" : ".h264");
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" << width << "x" << height
        << ":rate=" << fps << " -frames:v " << frames << " -pix_fmt yuv420p ";
    // Without B-frames the coded order is the display order, which the rising index in wrapFrame
    // depends on. Equal keyframe limits and no scene cuts put key frames exactly gop apart: 60
    // frames with gop 25 have them at 0, 25 and 50.
    if (hevc) {
        cmd << "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=" << gop << ":min-keyint=" << gop
            << ":scenecut=0 -bsf:v hevc_metadata=aud=insert -f hevc ";
    } else {
        cmd << "-c:v libx264 -bf 0 -g " << gop << " -keyint_min " << gop
            << " -sc_threshold 0 -bsf:v h264_metadata=aud=insert -f h264 ";
    }
    cmd << "'" << name.str() << "'";
    if (system(cmd.str().c_str()) != 0) {
        if (error != nullptr) {
            *error = "ffmpeg failed: " + cmd.str();
        }
        return false;
    }
    std::vector<uint8_t> es;
    if (!readFile(name.str(), es)) {
        if (error != nullptr) {
            *error = "cannot read " + name.str();
        }
        return false;
    }
    const auto units = splitAccessUnits(es, hevc);
    // out is replaced from here on, so it holds the frames found even when the count check below
    // returns false.
    out.frames.clear();
    out.width = width;
    out.height = height;
    out.keyFrames = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const bool key = isKey(units[i], hevc);
        out.keyFrames += key ? 1 : 0;
        out.frames.push_back(wrapFrame(units[i], hevc, key, firstIndex + static_cast<int>(i), fps, width, height));
    }
    if (static_cast<int>(out.frames.size()) != frames) {
        if (error != nullptr) {
            *error = "expected " + std::to_string(frames) + " access units, found " + std::to_string(units.size());
        }
        return false;
    }
    return true;
}

// ffprobe prints one key=value pair per line, such as width=1280, and atoi stops at the line end.
// codec may be null. The outputs may already be changed when this returns false.
bool probeSize(const std::string& path, int* width, int* height, std::string* codec)
{
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                            "-of default=noprint_wrappers=1 '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char line[256];
    bool gotW = false, gotH = false;
    while (fgets(line, sizeof(line), p) != nullptr) {
        if (strncmp(line, "width=", 6) == 0) {
            *width = atoi(line + 6);
            gotW = true;
        } else if (strncmp(line, "height=", 7) == 0) {
            *height = atoi(line + 7);
            gotH = true;
        } else if (strncmp(line, "codec_name=", 11) == 0 && codec != nullptr) {
            *codec = std::string(line + 11);
            while (!codec->empty() && (codec->back() == '\n' || codec->back() == '\r')) {
                codec->pop_back();
            }
        }
    }
    // pclose comes first so that the pipe is closed and the exit status collected whatever was
    // parsed.
    return pclose(p) == 0 && gotW && gotH;
}

}  // namespace testsupport
