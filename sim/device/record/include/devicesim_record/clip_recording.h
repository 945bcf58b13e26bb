// A recording made at test time from an ffmpeg clip: test pictures encoded
// with libx264's defaults (B frames included) and a key picture every gop
// pictures (a second by default) and, when asked, a tone in AAC
// (ADTS, 1024 samples a frame), wrapped frame by frame into private frames
// stamped from a given UTC second on. For tests only (runs ffmpeg and
// ffprobe through the test support).
#ifndef DEVICESIM_RECORD_CLIP_RECORDING_H
#define DEVICESIM_RECORD_CLIP_RECORDING_H

#include <stdint.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "devicesim_record/sim_record_stream.h"
#include "streamsvr/sdpparser.h"
#include "testsupport/es_bytes.h"
#include "testsupport/files.h"

namespace qzsim {

struct ClipRecording {
    std::string path;      // the recording
    std::string clip;      // ffmpeg's clip (Matroska)
    int videoFrames = 0;
    int audioFrames = 0;
    int width = 320;
    int height = 240;
    int fps = 25;
    int sampleRate = 44100;
    // The UTC second of the recording's last frame.
    uint64_t endUtc = 0;
    // Key pictures: decode index and presentation time in seconds.
    std::vector<std::pair<int, double>> keys;
};

// Access units of an Annex B stream that has a delimiter before each.
inline std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& es)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < es.size(); ++i) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] & 0x1F) == 9) {
            starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        units.emplace_back(es.begin() + static_cast<long>(starts[k]), es.begin() + static_cast<long>(end));
    }
    return units;
}

// false (with ffmpeg's words in dir/ffmpeg.txt) when a step fails.
inline bool makeClipRecording(const std::filesystem::path& dir, int seconds, uint64_t startUtc, bool audio,
                              ClipRecording& out, int gop = 25)
{
    const std::string clip = (dir / "clip.mkv").string();
    const std::string d = std::to_string(seconds);
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=" + d};
    if (audio) {
        make.insert(make.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
    }
    make.insert(make.end(),
                {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", std::to_string(gop), "-x264-params", "aud=1"});
    if (audio) {
        make.insert(make.end(), {"-c:a", "aac", "-ac", "1"});
    }
    make.push_back(clip);
    if (testsupport::runProgram(make, dir / "ffmpeg.txt") != 0) return false;
    const std::string h264 = (dir / "clip.h264").string();
    if (testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-c", "copy", "-bsf:v",
                                 "h264_mp4toannexb", "-f", "h264", h264},
                                dir / "ffmpeg.txt") != 0) {
        return false;
    }
    // Pictures in decode order with their presentation times and key flags.
    if (testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "packet=pts_time,flags", "-of", "csv=p=0", clip},
                                dir / "packets.txt") != 0) {
        return false;
    }
    std::vector<double> pts;
    std::vector<bool> keys;
    {
        std::istringstream in(testsupport::readText(dir / "packets.txt"));
        std::string line;
        while (std::getline(in, line)) {
            const size_t comma = line.find(',');
            if (comma == std::string::npos) continue;
            pts.push_back(std::stod(line.substr(0, comma)));
            keys.push_back(line.find('K', comma) != std::string::npos);
        }
    }
    const auto units = splitAccessUnits(testsupport::readFile(h264));
    if (units.size() != pts.size() || units.empty()) return false;

    std::vector<std::vector<uint8_t>> aac;
    if (audio) {
        const std::string adts = (dir / "clip.aac").string();
        if (testsupport::runProgram({"ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:a", "-c", "copy", "-f",
                                     "adts", adts},
                                    dir / "ffmpeg.txt") != 0) {
            return false;
        }
        aac = testsupport::splitAdts(testsupport::readFile(adts));
    }
    int rateCode = 0;
    for (int code = 1; Korvex::StreamSvr::sdp_sample_rate_from_code(code) > 0; ++code) {
        if (Korvex::StreamSvr::sdp_sample_rate_from_code(code) == out.sampleRate) rateCode = code;
    }

    // Interleaved by decode time: picture k is decoded at k / 25 s.
    std::vector<RecordFrame> frames;
    const uint64_t base = startUtc * 1000;
    size_t a = 0;
    for (size_t k = 0; k < units.size(); ++k) {
        const uint64_t decodeMs = k * 1000 / 25;
        // A picture goes before the sound of its own moment, so that a seek
        // to a key frame leaves no sound of the same time behind it.
        while (a < aac.size() && a * 1024 * 1000 / static_cast<size_t>(out.sampleRate) < decodeMs) {
            RecordFrame f;
            f.letter = 'A';
            f.code = 26;
            f.channels = 1;
            f.rateCode = rateCode;
            f.timeMs = base + a * 1024 * 1000 / static_cast<size_t>(out.sampleRate);
            f.body = aac[a++];
            frames.push_back(f);
        }
        RecordFrame f;
        f.letter = keys[k] ? 'I' : 'P';
        f.code = 2;
        f.fps = 25;
        f.width = out.width;
        f.height = out.height;
        f.timeMs = base + static_cast<uint64_t>(std::llround(pts[k] * 1000));
        f.body = units[k];
        frames.push_back(f);
    }
    while (a < aac.size()) {
        RecordFrame f;
        f.letter = 'A';
        f.code = 26;
        f.channels = 1;
        f.rateCode = rateCode;
        f.timeMs = base + a * 1024 * 1000 / static_cast<size_t>(out.sampleRate);
        f.body = aac[a++];
        frames.push_back(f);
    }
    out.endUtc = frames.back().timeMs / 1000;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k]) out.keys.emplace_back(static_cast<int>(k), pts[k]);
    }
    out.path = (dir / "recording.kav").string();
    out.clip = clip;
    out.videoFrames = static_cast<int>(units.size());
    out.audioFrames = static_cast<int>(aac.size());
    return writeRecording(out.path, frames);
}

}  // namespace qzsim

#endif
