// Files written by ffmpeg and GStreamer muxers into a temporary folder, what
// ffprobe says about their streams and packets, and the frames our parsers
// deliver for them.
#ifndef STREAMPARSER_TESTS_MPEG2_PEER_UTIL_H
#define STREAMPARSER_TESTS_MPEG2_PEER_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "es_test_util.h"
#include "streamparser/stream_parse_base.h"
#include "testsupport/files.h"

namespace mpeg2_peer {

// One stream as ffprobe lists it; index is the key that joins it to ProbedPacket::stream.
struct ProbedStream {
    int index = -1;
    std::string codec;
    std::string type;  // "video", "audio"
    long id = -1;      // PID or stream id
};

// One packet in the order ffprobe prints them. pts is 0 both for a real zero and for a missing
// stamp, so hasPts has to be tested first.
struct ProbedPacket {
    int stream = -1;
    bool hasPts = false;
    long long pts = 0;
    long size = 0;
    bool key = false;
};

// Splits a line such as "packet|pts=3600|size=12" into a map. Parts without '=' like the leading
// "packet" are dropped, a value may itself hold '=', and a repeated key keeps its last value.
inline std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '|')) {
        const auto eq = part.find('=');
        if (eq != std::string::npos) {
            out[part.substr(0, eq)] = part.substr(eq + 1);
        }
    }
    return out;
}

inline std::vector<ProbedStream> Streams(const std::filesystem::path& file)
{
    std::vector<ProbedStream> streams;
    std::istringstream lines(testsupport::capture("ffprobe -v error -show_entries stream=index,codec_name,codec_type,id "
                                                  "-of compact '" + file.string() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        // Searched for anywhere in the line, since a program's line can carry a stream entry
        // within it. Cutting the line at the match keeps the fields before it out of the map.
        if (line.find("stream|index=") == std::string::npos) {
            continue;
        }
        auto f = Fields(line.substr(line.find("stream|index=")));
        ProbedStream s;
        s.index = std::atoi(f["index"].c_str());
        bool seen = false;
        // The first listing of an index is kept; a second entry would double that stream in the
        // count comparison.
        for (const auto& other : streams) {
            seen = seen || other.index == s.index;
        }
        if (seen) {
            continue;  // listed again under its program
        }
        s.codec = f["codec_name"];
        s.type = f["codec_type"];
        // Base 0 lets strtol read ffprobe's hexadecimal ids: "0x100" gives 256.
        s.id = std::strtol(f["id"].c_str(), nullptr, 0);
        streams.push_back(s);
    }
    return streams;
}

// Time stamps only where the stream carries them (no interpolation).
inline std::vector<ProbedPacket> Packets(const std::filesystem::path& file)
{
    std::vector<ProbedPacket> packets;
    std::istringstream lines(testsupport::capture(
        "ffprobe -v error -fflags +nofillin -show_entries packet=stream_index,pts,size,flags -of compact '" + file.string() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        // With position 0, rfind can match at the start of the line alone, so this is a prefix
        // test.
        if (line.rfind("packet|", 0) != 0) {
            continue;
        }
        auto f = Fields(line);
        ProbedPacket p;
        p.stream = std::atoi(f["stream_index"].c_str());
        // A missing stamp is printed as "N/A", which atoll below turns into 0.
        p.hasPts = f["pts"] != "N/A" && !f["pts"].empty();
        p.pts = std::atoll(f["pts"].c_str());
        p.size = std::atol(f["size"].c_str());
        // The flags field is a string like "K__", whose first character marks a key frame.
        p.key = !f["flags"].empty() && f["flags"][0] == 'K';
        packets.push_back(p);
    }
    return packets;
}

// Keeps the order of the input, so the i-th entry can be paired with the i-th frame of our parser.
inline std::vector<ProbedPacket> PacketsOf(const std::vector<ProbedPacket>& all, int stream)
{
    std::vector<ProbedPacket> out;
    for (const auto& p : all) {
        if (p.stream == stream) {
            out.push_back(p);
        }
    }
    return out;
}

// A tool's command line (run by the shell, output into the folder); the
// file's bytes, empty on failure.
inline std::vector<uint8_t> Make(const std::filesystem::path& dir, const std::string& name, const std::string& tool,
                                 const std::string& args, std::string* log)
{
    const auto out = dir / name;
    std::string command;
    if (tool == "ffmpeg") {
        // -nostdin keeps ffmpeg from reading the test's input, and 2>&1 puts its error messages
        // into the log.
        command = "ffmpeg -nostdin -v error -y " + args + " '" + out.string() + "' 2>&1";
    } else {
        command = "gst-launch-1.0 -q " + args + " ! filesink location='" + out.string() + "' 2>&1";
    }
    *log = testsupport::capture(command);
    // Success is judged by the file's content and not by the tool's exit status.
    return testsupport::readFile(out);
}

}  // namespace mpeg2_peer

#endif
