#ifndef API_TESTS_TEST_DIR_H
#define API_TESTS_TEST_DIR_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Makes a fresh temporary directory and enters it; "" on failure.
inline std::string enterTempDir()
{
    char path[] = "/tmp/qz_api_test_XXXXXX";
    if (mkdtemp(path) == nullptr || chdir(path) != 0) {
        return std::string();
    }
    return path;
}

// Leaves and removes a directory made by enterTempDir.
inline void leaveTempDir(const std::string& dir)
{
    (void)!chdir("/");
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
}

inline std::string readTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the test inside a fresh temporary directory (the logger writes under
// "./log" of the current directory).
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = enterTempDir();
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { leaveTempDir(m_dir); }

    static std::string readFile(const std::string& path) { return readTextFile(path); }
    static bool exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string m_dir;
};

#endif
