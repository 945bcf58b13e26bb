/*
 * File and process helpers for tests: temporary directories, whole-file reads and writes, text
 * filtering and running programs. Both runProgram() forms go through runChild(), which forks,
 * executes and waits; opensslAesEcb() combines them with files in a directory of its own. Most
 * failures come back as an empty or false result, so callers must check what they get.
 */
#include "testsupport/files.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>

namespace testsupport {

namespace {

// Runs argv in a child; output, when set, takes its stdout and stderr.
int runChild(const std::vector<std::string>& args, const std::filesystem::path* output)
{
    // The pointers lead into args, which must stay unchanged until the exec; execvp needs the
    // closing null.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (output != nullptr) {
            FILE* f = std::freopen(output->c_str(), "w", stdout);
            // stderr joins stdout on the same open file, so neither overwrites the other.
            if (f == nullptr || dup2(fileno(stdout), 2) < 0) {
                _exit(126);
            }
        }
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and buffered output copied from the parent. 127 means the
        // program could not be started, 126 that the output could not be set up.
        _exit(127);
    }
    int status = 0;
    // -1 covers a failed fork or wait and a child ended by a signal, and cannot be mistaken for an
    // exit code of 0 to 255.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

}  // namespace

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

bool TempDir::make(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name. m_path is set only
    // on success, and the destructor removes nothing otherwise.
    if (mkdtemp(pattern.data()) == nullptr) {
        return false;
    }
    m_path = pattern;
    return true;
}

// A file that cannot be opened gives an empty result, just like an empty file.
std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Joins the files in directory order, which is unspecified, so callers can search the text but not
// rely on its sequence.
std::string readTree(const std::filesystem::path& dir)
{
    std::string text;
    std::error_code error;
    if (!std::filesystem::exists(dir, error)) return text;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, error)) {
        if (e.is_regular_file()) text += readText(e.path());
    }
    return text;
}

std::string linesWith(const std::string& text, const std::vector<std::string>& words, size_t limit)
{
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        for (const std::string& w : words) {
            if (line.find(w) != std::string::npos) {
                out += line + "\n";
                // A line that contains several of the words is still taken once.
                break;
            }
        }
    }
    // The limit counts bytes and may cut the last line short.
    return out.substr(0, limit);
}

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool runProgram(const std::vector<std::string>& argv)
{
    return runChild(argv, nullptr) == 0;
}

int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& output)
{
    return runChild(argv, &output);
}

// The command goes through the shell; only its stdout is returned, not its exit status.
std::string capture(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p.get())) > 0) {
        out.append(buf, n);
    }
    return out;
}

std::vector<uint8_t> opensslAesEcb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain)
{
    char pattern[] = "/tmp/qz_openssl_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return {};
    }
    const std::filesystem::path dir(pattern);
    writeFile(dir / "plain", plain);
    // The key length picks the cipher: 16 bytes give -aes-128-ecb. With -nopad, plain must be a
    // multiple of 16 bytes, and the result has the same length.
    const std::string cipher = "-aes-" + std::to_string(key.size() * 8) + "-ecb";
    std::vector<uint8_t> out;
    if (runProgram({"openssl", "enc", cipher, "-nopad", "-K", toHex(key), "-in", (dir / "plain").string(), "-out",
                    (dir / "cipher").string()})) {
        out = readFile(dir / "cipher");
    }
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace testsupport
