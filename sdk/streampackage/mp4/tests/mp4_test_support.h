// Helpers of the MP4 writer tests: a packager behind the handle interface
// whose output lands in a file image at the positions it names, frame
// records, and a box walker over the image.
#ifndef STREAMPACKAGE_MP4_TESTS_MP4_TEST_SUPPORT_H
#define STREAMPACKAGE_MP4_TESTS_MP4_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streampackage_base/stream_package.h"
#include "streampackage_mp4/mp4_packager.h"
#include "testsupport/es_bytes.h"
#include "testsupport/package_sink.h"

namespace mp4_test {

using namespace Korvex::StreamPackage;
using testsupport::concat;
using testsupport::nal;

// Output records applied to a file image as a seeking sink would.
class FileImage : public testsupport::PackageSink {
public:
    explicit FileImage(int type, const SGStreamInfo* info = nullptr, bool open = true)
        : PackageSink(type, registerMp4Packager, [this](SGOutputInfo& output) {
              writes.push_back({output.position, output.length});
              put(output.position, output.data, output.length);
          })
    {
        if (handle != nullptr && open) {
            openCode = stream_package_open(handle, info);
        }
    }
    ~FileImage() { release(); }

    void put(uint64_t position, const uint8_t* data, uint32_t length)
    {
        if (bytes.size() < position + length) {
            bytes.resize(position + length);
        }
        std::memcpy(bytes.data() + position, data, length);
    }

    struct Write {
        uint64_t position;
        uint32_t length;
    };
    int openCode = -1;
    std::vector<uint8_t> bytes;
    std::vector<Write> writes;
};

inline uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint64_t be64(const uint8_t* p)
{
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

struct Box {
    std::string type;
    uint64_t at = 0;      // position of the header
    uint64_t size = 0;    // whole box
    uint32_t header = 8;  // 8, or 16 with a 64-bit size
};

// The boxes that follow each other from begin to end; stops at a size that
// does not fit (the last entry then has size 0).
inline std::vector<Box> walk(const std::vector<uint8_t>& b, uint64_t begin, uint64_t end)
{
    std::vector<Box> boxes;
    uint64_t at = begin;
    while (at + 8 <= end) {
        Box box;
        box.at = at;
        box.type.assign(reinterpret_cast<const char*>(&b[at + 4]), 4);
        box.size = be32(&b[at]);
        if (box.size == 1 && at + 16 <= end) {
            box.size = be64(&b[at + 8]);
            box.header = 16;
        }
        if (box.size < box.header || at + box.size > end) {
            box.size = 0;
            boxes.push_back(box);
            break;
        }
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

// The box at a path such as "moov/trak/mdia/minf/stbl/stsd", taking the n-th
// trak for "trak" (0 first). Containers with fields before their children
// (stsd: 8 bytes; avc1/hev1: 78; mp4a: 28 or 44) are stepped through by name.
inline bool find(const std::vector<uint8_t>& b, const std::string& path, Box* out, int trak = 0)
{
    uint64_t begin = 0;
    uint64_t end = b.size();
    size_t from = 0;
    Box current;
    while (from <= path.size()) {
        const size_t slash = path.find('/', from);
        const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        bool found = false;
        int seen = 0;
        for (const Box& box : walk(b, begin, end)) {
            if (box.type == name && box.size > 0) {
                if (name == "trak" && seen++ != trak) {
                    continue;
                }
                current = box;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        uint32_t skip = 0;
        if (name == "stsd") {
            skip = 8;
        } else if (name == "avc1" || name == "hev1" || name == "mp4v") {
            skip = 78;
        } else if (name == "mp4a") {
            skip = be16(&b[current.at + 16]) == 1 ? 44 : 28;
        } else if (name == "dref") {
            skip = 8;
        }
        begin = current.at + current.header + skip;
        end = current.at + current.size;
        if (slash == std::string::npos) {
            break;
        }
        from = slash + 1;
    }
    *out = current;
    return true;
}

// The payload of a box (after its header).
inline const uint8_t* payload(const std::vector<uint8_t>& b, const Box& box)
{
    return &b[box.at + box.header];
}

inline SGFrameInfo videoFrame(const std::vector<uint8_t>& data, int32_t encode, int32_t subtype, int32_t rate = 25)
{
    SGFrameInfo f = testsupport::frameRecord(data, SG_FRAME_VIDEO, encode);
    f.frameSubType = subtype;
    f.frameRate = rate;
    f.width = 320;
    f.height = 240;
    return f;
}

inline SGFrameInfo audioFrame(const std::vector<uint8_t>& data, int32_t encode = SG_ENC_AAC, int32_t rate = 48000,
                              int32_t channels = 2)
{
    SGFrameInfo f = testsupport::frameRecord(data, SG_FRAME_AUDIO, encode);
    f.samplesPerSec = rate;
    f.bitsPerSample = 16;
    f.channels = channels;
    return f;
}

// An ADTS frame (no CRC) of the given total length at 48 kHz, 2 channels.
inline std::vector<uint8_t> adts(uint32_t length, uint8_t fill = 0x21)
{
    std::vector<uint8_t> v(length, fill);
    v[0] = 0xFF;
    v[1] = 0xF1;
    v[2] = static_cast<uint8_t>((1 << 6) | (3 << 2) | 0);
    v[3] = static_cast<uint8_t>((2 << 6) | ((length >> 11) & 3));
    v[4] = static_cast<uint8_t>(length >> 3);
    v[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    v[6] = 0xFC;
    return v;
}

}  // namespace mp4_test

#endif
