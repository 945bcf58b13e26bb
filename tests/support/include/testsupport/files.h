// Files and programs of the peer tests: whole-file reads and writes, a
// program run without a shell, the output of a test's own command line, and
// the openssl command as the reference cipher.
#ifndef TESTSUPPORT_FILES_H
#define TESTSUPPORT_FILES_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir() = default;
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Makes <tmp>/<prefix>_XXXXXX; false when it could not.
    bool make(const std::string& prefix);
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
// Every regular file below dir, one after another (a log folder, say); empty
// when there is none.
std::string readTree(const std::filesystem::path& dir);
// The lines of text that hold any of the words, at most limit bytes of them.
std::string linesWith(const std::string& text, const std::vector<std::string>& words, size_t limit);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Runs argv (found on PATH) without a shell; true when it exits with 0.
bool runProgram(const std::vector<std::string>& argv);
// Runs argv without a shell with stdout and stderr to output; the exit code,
// or -1 when it did not end normally.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& output);

// Standard output of a command line the test wrote itself (run by the shell).
std::string capture(const std::string& command);

// What `openssl enc -aes-<bits>-ecb -nopad` makes of plain (a whole number of
// blocks) with key (16, 24 or 32 bytes); empty when the command failed.
std::vector<uint8_t> opensslAesEcb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain);

}  // namespace testsupport

#endif
