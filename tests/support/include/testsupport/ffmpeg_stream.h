// Elementary streams made by ffmpeg into a temporary folder, and what
// ffprobe says about their packets and frames.
#ifndef TESTSUPPORT_FFMPEG_STREAM_H
#define TESTSUPPORT_FFMPEG_STREAM_H

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/files.h"

namespace testsupport {

namespace fs = std::filesystem;

struct ProbedPacket {
    long pos = -1;
    long size = 0;
    bool key = false;
};

struct ProbedFrame {
    long pktPos = -1;
    char pictType = '?';
    int width = 0;
    int height = 0;
};

// ffmpeg's arguments for a 3-second clip of test pictures into out: 320x240,
// 25 a second, a key frame every 25, no B frames, a delimiter before each
// picture, as a raw H.264 or H.265 stream.
inline std::vector<std::string> clipVideoArgs(bool hevc, const std::string& out)
{
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt", "yuv420p"};
    if (hevc) {
        args.insert(args.end(), {"-c:v", "libx265", "-x265-params", "aud=1:bframes=0:keyint=25:log-level=error"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-g", "25", "-x264-params", "aud=1"});
    }
    args.insert(args.end(), {"-f", hevc ? "hevc" : "h264", out});
    return args;
}

// The same clip's sound into out: a 440 Hz tone at 48 kHz as AAC in ADTS,
// in channels channels (0: as ffmpeg chooses).
inline std::vector<std::string> clipAudioArgs(const std::string& out, int channels = 0)
{
    std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=3"};
    if (channels > 0) {
        args.insert(args.end(), {"-ac", std::to_string(channels)});
    }
    args.insert(args.end(), {"-c:a", "aac", "-f", "adts", out});
    return args;
}

// A temporary folder removed with the object.
class TempStreams {
public:
    TempStreams() { m_tmp.make("qz_es"); }
    bool Ok() const { return !m_tmp.path().empty(); }
    // The folder the streams are made in.
    const fs::path& Dir() const { return m_tmp.path(); }

    // ffmpeg with args and the output file name; the bytes, empty on failure.
    std::vector<uint8_t> Encode(const std::string& name, const std::string& args, std::string* log = nullptr)
    {
        const fs::path out = m_tmp.path() / name;
        std::string text = capture("ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "' 2>&1");
        if (log != nullptr) {
            *log = text;
        }
        std::ifstream in(out, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Packets in file order (format forces the demuxer, e.g. "h264").
    std::vector<ProbedPacket> Packets(const std::string& name, const std::string& format)
    {
        std::vector<ProbedPacket> packets;
        std::istringstream lines(capture("ffprobe -v error -f " + format +
                                         " -show_entries packet=pos,size,flags -of csv=p=0 '" +
                                         (m_tmp.path() / name).string() + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            ProbedPacket p;
            char flags[16] = {0};
            if (std::sscanf(line.c_str(), "%ld,%ld,%15s", &p.size, &p.pos, flags) >= 2) {
                // csv order follows the entries' order in ffprobe's output: size, pos, flags
                p.key = flags[0] == 'K';
                packets.push_back(p);
            }
        }
        return packets;
    }

    // Decoded frames by the position of their packet.
    std::map<long, ProbedFrame> Frames(const std::string& name, const std::string& format)
    {
        std::map<long, ProbedFrame> frames;
        std::istringstream lines(capture("ffprobe -v error -f " + format +
                                         " -show_entries frame=pkt_pos,pict_type,width,height -of csv=p=0 '" +
                                         (m_tmp.path() / name).string() + "'"));
        std::string line;
        while (std::getline(lines, line)) {
            ProbedFrame f;
            if (std::sscanf(line.c_str(), "%ld,%d,%d,%c", &f.pktPos, &f.width, &f.height, &f.pictType) == 4) {
                frames[f.pktPos] = f;
            }
        }
        return frames;
    }

private:
    TempDir m_tmp;
};

}  // namespace testsupport

#endif
