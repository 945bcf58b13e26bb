// Peer tests of the file packagers: the pictures and sound ffmpeg makes for
// one codec pair, fed to a packager in time order, and ffprobe's view of the
// packets written.
#ifndef TESTSUPPORT_PACKAGE_PEER_H
#define TESTSUPPORT_PACKAGE_PEER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/files.h"
#include "testsupport/package_sink.h"
#include "testsupport/process.h"

namespace testsupport {

struct PackagerPeerCase {
    const char* name;
    const char* videoCodec;  // ffmpeg encoder and its options
    const char* probedVideo;
    int32_t videoEncode;
    const char* audioSource;  // "aac", "alaw", "mulaw" or "s16le"
    const char* probedAudio;
    int32_t audioEncode;
    int32_t sampleRate;
    int32_t channels;
};

inline void PrintTo(const PackagerPeerCase& c, std::ostream* os) { *os << c.name; }

// Three seconds of 320x240 pictures at 25 a second (each packet of the source
// file as it stands, with ffprobe's key flags) and of sound (ADTS frames of
// 1024 samples, else 40 ms pieces of the samples).
struct PackagerPeerInput {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<bool> keys;
    std::vector<std::vector<uint8_t>> sounds;
    uint32_t soundMs = 40;
};

inline std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The key flags of a stream's packets as ffprobe reads them.
inline std::vector<bool> probeKeyFlags(const std::filesystem::path& file, const std::string& select,
                                       const std::filesystem::path& out)
{
    EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "packet=flags",
                             "-of", "csv=p=0", file.string()},
                            out));
    std::vector<bool> keys;
    std::istringstream lines(readText(out));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            keys.push_back(line[0] == 'K');
        }
    }
    return keys;
}

// Fills in with what ffmpeg makes for the case in dir (a transport stream
// keeps the codec headers in the pictures, as a camera sends them).
inline void makePackagerPeerInput(const std::filesystem::path& dir, const PackagerPeerCase& c,
                                  PackagerPeerInput& in)
{
    const bool mjpeg = std::string(c.probedVideo) == "mjpeg";
    const std::string sourceName = mjpeg ? "v.mkv" : "v.ts";
    const std::filesystem::path source = dir / sourceName;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt",
                                     mjpeg ? "yuvj420p" : "yuv420p", "-c:v"};
    const auto codec = words(c.videoCodec);
    args.insert(args.end(), codec.begin(), codec.end());
    ffmpegMake(dir, args, sourceName);
    ffmpegMake(dir, {"-i", source.string(), "-map", "0:v", "-c", "copy", "-f", "image2", "-start_number", "0"},
               "p%04d.bin");
    in.keys = probeKeyFlags(source, "v", dir / "keys.txt");
    for (size_t i = 0; i < in.keys.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "p%04zu.bin", i);
        in.pictures.push_back(readFile(dir / name));
        ASSERT_FALSE(in.pictures.back().empty()) << name;
    }
    ASSERT_EQ(75u, in.pictures.size());

    const std::string a = c.audioSource;
    std::vector<std::string> audioArgs = {
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(c.sampleRate) + ":duration=3", "-ac",
        std::to_string(c.channels)};
    if (a == "aac") {
        audioArgs.insert(audioArgs.end(), {"-c:a", "aac", "-f", "adts"});
    } else {
        audioArgs.insert(audioArgs.end(), {"-f", a});
    }
    const std::vector<uint8_t> samples = ffmpegMake(dir, audioArgs, "a.raw");
    if (a == "aac") {
        in.sounds = splitAdts(samples);
        in.soundMs = 1024 * 1000 / uint32_t(c.sampleRate);
    } else {
        const size_t bytesPerSample = (a == "s16le" ? 2u : 1u) * size_t(c.channels);
        const size_t piece = size_t(c.sampleRate) / 25 * bytesPerSample;
        for (size_t at = 0; at < samples.size(); at += piece) {
            in.sounds.emplace_back(samples.begin() + long(at),
                                   samples.begin() + long(std::min(samples.size(), at + piece)));
        }
    }
    ASSERT_FALSE(in.sounds.empty());
}

// Feeds the input in time order; the first result other than 0, else 0.
inline int feedPackagerPeerInput(PackageSink& sink, const PackagerPeerCase& c, const PackagerPeerInput& in)
{
    using namespace Korvex::StreamPackage;
    size_t v = 0;
    size_t s = 0;
    while (v < in.pictures.size() || s < in.sounds.size()) {
        SGFrameInfo f;
        if (v < in.pictures.size() && (s >= in.sounds.size() || v * 40 <= s * in.soundMs)) {
            f = frameRecord(in.pictures[v], SG_FRAME_VIDEO, c.videoEncode);
            f.frameSubType = in.keys[v] ? 0 : 1;
            f.frameRate = 25;
            f.width = 320;
            f.height = 240;
            ++v;
        } else {
            f = frameRecord(in.sounds[s], SG_FRAME_AUDIO, c.audioEncode);
            f.samplesPerSec = c.sampleRate;
            f.channels = c.channels;
            f.bitsPerSample = 16;
            ++s;
        }
        const int result = sink.feed(f);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// A packager of a file type whose output records land at their positions in
// one file image.
class FileImageSink : public PackageSink {
public:
    FileImageSink(int type, void (*registerPackagers)())
        : PackageSink(type, registerPackagers, [this](Korvex::StreamPackage::SGOutputInfo& o) {
              if (file.size() < o.position + o.length) file.resize(o.position + o.length);
              std::copy(o.data, o.data + o.length, file.begin() + long(o.position));
          })
    {
        EXPECT_EQ(0, Korvex::StreamPackage::stream_package_open(handle, nullptr));
    }
    ~FileImageSink() { release(); }
    std::vector<uint8_t> file;
};

// Where the last sound packet ends, in seconds, as ffprobe reads the file.
inline void probeSoundEnd(const std::filesystem::path& file, const std::filesystem::path& out, double& end)
{
    ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                             "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()},
                            out));
    const auto lines = words(readText(out));
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    const size_t comma = last.find(',');
    ASSERT_NE(std::string::npos, comma) << last;
    end = std::stod(last) + std::stod(last.substr(comma + 1));
}

}  // namespace testsupport

#endif
