// ffprobe's view of a file the suites wrote: one stream's fields read back
// as the peer prints them.
#ifndef TESTSUPPORT_FFPROBE_H
#define TESTSUPPORT_FFPROBE_H

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// "key=value" lines as a map; lines without '=' are skipped.
std::map<std::string, std::string> parseKeyValues(const std::string& text);

// The fields `entries` ("codec_name,width,...") of the stream `select` picks
// ("v:0", "a:0"), with the frames counted by decoding them (nb_read_frames),
// or the packets with count "-count_packets" (nb_read_packets). ffprobe's
// output goes to `out`; the test fails when ffprobe cannot read the file.
std::map<std::string, std::string> probeStream(const std::filesystem::path& file, const std::string& select,
                                               const std::string& entries, const std::filesystem::path& out,
                                               const std::string& count = "-count_frames");

}  // namespace testsupport

#endif
