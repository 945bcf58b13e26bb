// The decryptor against the openssl command on the same random data.
#include "streamparser/sp_aes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using Korvex::StreamParser::CSPAes;

namespace {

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

// Runs argv without a shell; true when it exits with 0.
bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(CSPAesPeer, EqualsOpensslEncForEachKeySize)
{
    char pattern[] = "/tmp/sp_aes_peer_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::filesystem::path dir(pattern);
    std::mt19937 rng(4242);
    for (int keyLength : {16, 24, 32}) {
        std::vector<uint8_t> key(keyLength), plain(16 * 97);
        for (uint8_t& b : key) {
            b = static_cast<uint8_t>(rng());
        }
        for (uint8_t& b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        const std::filesystem::path in = dir / "plain", out = dir / "cipher";
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), plain.size());
        const std::string cipherName = "-aes-" + std::to_string(keyLength * 8) + "-ecb";
        ASSERT_TRUE(run({"openssl", "enc", cipherName, "-nopad", "-K", toHex(key), "-in", in.string(), "-out",
                         out.string()}))
            << cipherName;
        const std::vector<uint8_t> expected = readFile(out);

        CSPAes aes;
        ASSERT_TRUE(aes.SetKey(key.data(), keyLength));
        std::vector<uint8_t> cipher(plain.size());
        int capacity = static_cast<int>(cipher.size());
        ASSERT_TRUE(aes.Encrypt(plain.data(), static_cast<int>(plain.size()), cipher.data(), &capacity));
        EXPECT_EQ(expected, cipher) << cipherName;

        // And what openssl encrypted decrypts back.
        std::vector<uint8_t> back(expected.size());
        capacity = static_cast<int>(back.size());
        ASSERT_TRUE(aes.Decrypt(expected.data(), static_cast<int>(expected.size()), back.data(), &capacity));
        EXPECT_EQ(plain, back) << cipherName;
    }
    std::filesystem::remove_all(dir);
}
