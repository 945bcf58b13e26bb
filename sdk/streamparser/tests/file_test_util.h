// Files of private frames for the file parser tests, and a collector of
// what an indexing run reports.
#ifndef STREAMPARSER_TESTS_FILE_TEST_UTIL_H
#define STREAMPARSER_TESTS_FILE_TEST_UTIL_H

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kxav_frames.h"
#include "streamparser/file_parse_base.h"

namespace filetest {

using kxav::Bytes;

struct Written {
    int64_t offset;
    int32_t length;
    int32_t headerLength;
    uint32_t seq;
    bool video;
    bool key;
};

// count frames, video with an I frame every fourth (rate 25) and audio
// after every third video frame; body sizes cycle through sizes. Appends to
// out and returns what it wrote, with offsets from base.
inline std::vector<Written> kxavFrames(Bytes& out, int count, const std::vector<size_t>& sizes, int64_t base = 0)
{
    std::vector<Written> written;
    uint32_t videoSeq = 0;
    for (int i = 0; i < count; ++i) {
        kxav::Spec s;
        const bool audio = i % 4 == 3;
        if (audio) {
            s.type = 0xF0;
            s.seq = static_cast<uint32_t>(i);
            s.ext = {0x83, 1, 14, 0};
            s.body = kxav::body(320, static_cast<uint8_t>(i));
        } else {
            const bool key = videoSeq % 4 == 0;
            s.type = key ? 0xFD : 0xFC;
            s.seq = videoSeq++;
            s.ext = key ? Bytes{0x80, 1, 88, 72, 0x81, 0, 2, 25} : Bytes{};
            s.body = kxav::body(sizes[i % sizes.size()], static_cast<uint8_t>(i));
        }
        const Bytes f = kxav::make(s);
        written.push_back({base + static_cast<int64_t>(out.size()), static_cast<int32_t>(f.size()),
                           static_cast<int32_t>(24 + s.ext.size()), s.seq, !audio, !audio && s.type == 0xFD});
        out.insert(out.end(), f.begin(), f.end());
    }
    // An end marker lets the last frame complete.
    kxav::Spec end;
    end.type = 0xF1;
    end.body = kxav::body(40);
    const Bytes e = kxav::make(end);
    out.insert(out.end(), e.begin(), e.end());
    return written;
}

inline void writeBytes(const std::string& path, const Bytes& bytes, int64_t at = 0)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!f.is_open()) {
        f.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    }
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Indexed {
    Korvex::StreamParser::SPIndexInfo index;
    Korvex::StreamParser::SPFrameInfo frame;
    Bytes bytes;
};

// Collects OnIndex and OnFileInfo calls (from the indexing thread).
class CIndexCollector : public Korvex::StreamParser::IIndexCallBack {
public:
    int32_t OnIndex(Korvex::StreamParser::SPIndexInfo* index, Korvex::StreamParser::SPFrameInfo* frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Indexed i{*index, *frame, Bytes(frame->frame, frame->frame + frame->frameLength)};
        indexed.push_back(i);
        return 0;
    }
    int32_t OnFileInfo(Korvex::StreamParser::SPFileInfo* info) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++infoCalls;
        fileInfo = *info;
        return 0;
    }
    std::mutex mutex;
    std::vector<Indexed> indexed;
    int infoCalls = 0;
    Korvex::StreamParser::SPFileInfo fileInfo{};
};

}  // namespace filetest

#endif
