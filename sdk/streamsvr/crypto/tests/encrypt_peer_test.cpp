// The encrypted body equals what the openssl command makes of the body
// padded with zeros.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "crypto_test_util.h"
#include "streamsvr_crypto/encrypt.h"

using namespace cryptotest;
using Korvex::StreamSvr::CMediaFrame;

namespace {

Bytes opensslEcb(const Bytes& input)
{
    char path[] = "/tmp/encpeerXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return Bytes();
    }
    const ssize_t written = write(fd, input.data(), input.size());
    close(fd);
    std::string key;
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex, sizeof(hex), "%02x", testKey()[i]);
        key += hex;
    }
    const std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + key + " -in " + path;
    Bytes out;
    FILE* p = popen(cmd.c_str(), "r");
    uint8_t buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    unlink(path);
    return written == static_cast<ssize_t>(input.size()) ? out : Bytes();
}

}  // namespace

TEST(EncryptPeerTest, BodyEqualsOpensslEcbOfTheZeroPaddedBody)
{
    for (size_t body : {16, 100, 1000, 65537}) {
        const Bytes plain = kxFrame(0xFD, body, 12);
        CMediaFrame in = frameOf(plain);
        CMediaFrame out;
        ASSERT_EQ(private_frame_encrypt(in, out, testKey(), 0), 0);
        const Bytes enc = bytesOf(out);
        Bytes padded(plain.begin() + 36, plain.end());
        padded.resize((padded.size() + 15) / 16 * 16, 0);
        const Bytes reference = opensslEcb(padded);
        ASSERT_EQ(reference.size(), padded.size()) << "openssl failed";
        EXPECT_EQ(Bytes(enc.begin() + 36, enc.end()), reference) << body;
    }
}
