/*
 * Runs ffprobe on the selected streams of a file and returns the requested entries as a map. A
 * failed run is reported as a test failure with ffprobe's output, and parsing still goes on.
 */
#include "testsupport/ffprobe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testsupport/files.h"

namespace testsupport {

std::map<std::string, std::string> parseKeyValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first '=', so "a=b=c" gives "a" the value "b=c". Lines without one are
        // skipped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

std::map<std::string, std::string> probeStream(const std::filesystem::path& file, const std::string& select,
                                               const std::string& entries, const std::filesystem::path& out,
                                               const std::string& count)
{
    EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", count, "-select_streams", select, "-show_entries",
                             "stream=" + entries, "-of", "default=nw=1", file.string()},
                            out))
        << file << ": " << readText(out);
    return parseKeyValues(readText(out));
}

}  // namespace testsupport
