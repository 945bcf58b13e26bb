// ffmpeg run by a test to make its input: the arguments, then the output
// file in the test's folder; the test fails with ffmpeg's words when it
// cannot.
#ifndef TESTSUPPORT_FFMPEG_MAKE_H
#define TESTSUPPORT_FFMPEG_MAKE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/files.h"

namespace testsupport {

// The bytes of dir/out as ffmpeg made them from args (quiet, overwriting).
inline std::vector<uint8_t> ffmpegMake(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       const std::string& out)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / out).string());
    EXPECT_EQ(0, runProgram(argv, dir / "ffmpeg.txt")) << readText(dir / "ffmpeg.txt");
    return readFile(dir / out);
}

}  // namespace testsupport

#endif
