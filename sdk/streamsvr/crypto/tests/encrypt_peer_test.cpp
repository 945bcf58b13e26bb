// The encrypted body equals what the openssl command makes of the body
// padded with zeros.
#include <gtest/gtest.h>

#include <string>

#include "crypto_test_util.h"
#include "streamsvr_crypto/encrypt.h"
#include "testsupport/files.h"

using namespace cryptotest;
using Korvex::StreamSvr::CMediaFrame;

// The cipher is checked against a separate implementation, so an error that encryption and
// decryption share cannot hide.
TEST(EncryptPeerTest, BodyEqualsOpensslEcbOfTheZeroPaddedBody)
{
    // 16 needs no padding; 100 grows to 112, 1000 to 1008 and 65537 to 65552.
    for (size_t body : {16, 100, 1000, 65537}) {
        const Bytes plain = kxFrame(0xFD, body, 12);
        CMediaFrame in = frameOf(plain);
        CMediaFrame out;
        ASSERT_EQ(private_frame_encrypt(in, out, testKey(), 0), 0);
        const Bytes enc = bytesOf(out);
        // The body starts at 36, after 24 fixed header bytes and 12 extension bytes.
        Bytes padded(plain.begin() + 36, plain.end());
        padded.resize((padded.size() + 15) / 16 * 16, 0);
        const Bytes reference = testsupport::opensslAesEcb(Bytes(testKey(), testKey() + 16), padded);
        ASSERT_EQ(reference.size(), padded.size()) << "openssl failed";
        EXPECT_EQ(Bytes(enc.begin() + 36, enc.end()), reference) << body;
    }
}
