// Frame cipher: AES-128 per block over the body of a private frame.
#include <gtest/gtest.h>

#include <string>

#include "crypto_test_util.h"
#include "testsupport/svrlog_capture.h"
#include "streamsvr_crypto/encrypt.h"

using namespace cryptotest;
using Korvex::StreamSvr::CMediaFrame;

namespace {

// Googletest builds a new fixture object for each test, so every test has its own log capture.
class EncryptTest : public ::testing::Test {
protected:
    bool logged(const std::string& text) const { return m_log.contains(text); }
    testsupport::SvrLogCapture m_log;
};

}  // namespace

// Encrypts and decrypts each mix of extension and body length, checking the sealed size and the
// clear header on the way.
TEST_F(EncryptTest, RoundTripGivesThePlainFrameBack)
{
    // 0 and 255 are the ends of the one-byte extension length. With 30 the body starts at offset
    // 54, which is not a multiple of 16.
    for (uint8_t ext : {0, 4, 30, 255}) {
        // The sizes sit on both sides of a block edge, and 0 leaves nothing to encrypt. Below 8
        // bytes kxFrame writes no trailer.
        for (size_t body : {0, 1, 8, 15, 16, 17, 100, 1000, 4099}) {
            const Bytes plain = kxFrame(0xFD, body, ext);
            CMediaFrame in = frameOf(plain);
            CMediaFrame sealed;
            ASSERT_EQ(private_frame_encrypt(in, sealed, testKey(), 0), 0);
            const Bytes enc = bytesOf(sealed);
            const size_t header = 24 + ext;
            // The body is rounded up to whole blocks: 17 bytes become 32, while 16 stay 16 and 0
            // stay 0, so a full last block gets no extra padding block.
            ASSERT_EQ(enc.size(), header + (body + 15) / 16 * 16) << int(ext) << "/" << body;
            // Header unchanged: its total length still says the plain size.
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + header, enc.begin()));
            // An empty body would compare equal to itself, and a very short one could match its
            // cipher bytes by chance, so the difference is checked from one full block on.
            if (body >= 16) {
                EXPECT_NE(Bytes(plain.begin() + header, plain.end()),
                          Bytes(enc.begin() + header, enc.begin() + header + body));
            }
            CMediaFrame opened;
            ASSERT_EQ(private_frame_decrypt(sealed, opened, testKey(), 0), 0);
            // The padding must be gone again. For a 17-byte body, 15 zeros were added, and the
            // plain length left in the header tells how many bytes to keep.
            EXPECT_EQ(bytesOf(opened), plain) << int(ext) << "/" << body;
        }
    }
}

// SP 800-38A F.1.1: the first ECB block of the AES-128 example.
TEST_F(EncryptTest, BodyBlocksAreAes128Ecb)
{
    const Bytes block = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                         0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    const Bytes expected = {0x3a, 0xd7, 0x7b, 0xb4, 0x0d, 0x7a, 0x36, 0x60,
                            0xa8, 0x9e, 0xca, 0xf3, 0x24, 0x66, 0xef, 0x97};
    // With no extension the body starts at 24, so its two blocks lie at 24 and 40. The copies
    // below also overwrite the trailer, so the test shows that encryption does not depend on it.
    Bytes plain = kxFrame(0xFB, 32, 0);
    std::copy(block.begin(), block.end(), plain.begin() + 24);
    std::copy(block.begin(), block.end(), plain.begin() + 40);  // same block, same output
    CMediaFrame in = frameOf(plain);
    CMediaFrame out;
    ASSERT_EQ(private_frame_encrypt(in, out, testKey(), 0), 0);
    const Bytes enc = bytesOf(out);
    EXPECT_EQ(Bytes(enc.begin() + 24, enc.begin() + 40), expected);
    // The second block gives the same output as the first, so no block depends on its position or
    // on the one before it.
    EXPECT_EQ(Bytes(enc.begin() + 40, enc.begin() + 56), expected);
}

TEST_F(EncryptTest, HundredByteBodyBecomesHeaderPlus112)
{
    const Bytes plain = kxFrame(0xFD, 100, 4);
    CMediaFrame in = frameOf(plain);
    CMediaFrame out;
    ASSERT_EQ(private_frame_encrypt(in, out, testKey(), 0), 0);
    // The header is 24 + 4 = 28 bytes, and 100 body bytes fill seven blocks, 112 bytes.
    EXPECT_EQ(out.size(), 28u + 112u);
    const uint8_t* p = out.getBuffer();
    // The total length is little-endian at offset 12; its low two bytes are enough for 28 + 100 =
    // 128.
    EXPECT_EQ(p[12] | (p[13] << 8), 128);  // still the plain length
    CMediaFrame back;
    ASSERT_EQ(private_frame_decrypt(out, back, testKey(), 0), 0);
    EXPECT_EQ(bytesOf(back), plain);
}

TEST_F(EncryptTest, FrameTypesAndForce)
{
    // Types 0xFD and 0xFB are encrypted without force, 0xFC and 0xF0 only with it, and 0xF1 not
    // even then.
    struct Case {
        uint8_t type;
        int force;
        bool encrypted;
    } cases[] = {
        {0xFD, 0, true},  {0xFB, 0, true},  {0xFC, 0, false}, {0xFC, 1, true},
        {0xF0, 0, false}, {0xF0, 1, true},  {0xF1, 0, false}, {0xF1, 1, false},
    };
    for (const Case& c : cases) {
        const Bytes plain = kxFrame(c.type, 64);
        CMediaFrame in = frameOf(plain);
        CMediaFrame out;
        ASSERT_EQ(private_frame_encrypt(in, out, testKey(), c.force), 0);
        // A 64-byte body is already four whole blocks, so the size cannot differ and only changed
        // bytes make the frames unequal.
        EXPECT_EQ(bytesOf(out) != plain, c.encrypted) << std::hex << int(c.type) << " " << c.force;
        if (!c.encrypted) {
            EXPECT_EQ(out.getBuffer(), in.getBuffer()) << "passed on, not copied";
        }
    }
    // Decryption of an assist frame happens only when forced.
    Bytes plain = kxFrame(0xFD, 64);
    CMediaFrame in = frameOf(plain);
    CMediaFrame sealed;
    ASSERT_EQ(private_frame_encrypt(in, sealed, testKey(), 0), 0);
    // The type byte lies in the unencrypted header, so it can be changed after sealing without
    // harming the body. The expected frame gets the same type for the final comparison.
    sealed.getBuffer()[4] = 0xF1;
    plain[4] = 0xF1;
    CMediaFrame out;
    ASSERT_EQ(private_frame_decrypt(sealed, out, testKey(), 0), 0);
    // Without force the call still returns 0 but hands on the sealed packet itself, so a caller
    // cannot tell from the result alone that nothing was decrypted.
    EXPECT_EQ(out.getBuffer(), sealed.getBuffer());
    ASSERT_EQ(private_frame_decrypt(sealed, out, testKey(), 1), 0);
    EXPECT_EQ(bytesOf(out), plain);
}

TEST_F(EncryptTest, FrameDetailsGoWithEncryptionOnly)
{
    CMediaFrame in = frameOf(kxFrame(0xFD, 40));
    in.setType('I');
    in.setMediaIndex(3);
    in.setSequence(77);
    in.setUserWord(0x55);
    // Each stage gets its own value, 1000 to 1005, so a stage that is dropped or swapped shows up.
    for (int stage = 0; stage < 6; ++stage) {
        in.setTimeStamp(1000 + stage, stage);
    }
    CMediaFrame sealed;
    ASSERT_EQ(private_frame_encrypt(in, sealed, testKey(), 0), 0);
    EXPECT_EQ(sealed.getType(), 'I');
    EXPECT_EQ(sealed.getMediaIndex(), 3);
    EXPECT_EQ(sealed.getSequence(), 77);
    EXPECT_EQ(sealed.getUserWord(), 0x55);
    for (int stage = 0; stage < 6; ++stage) {
        EXPECT_EQ(sealed.getTimeStamp(stage), 1000u + stage);
    }
    CMediaFrame opened;
    ASSERT_EQ(private_frame_decrypt(sealed, opened, testKey(), 0), 0);
    // An untouched frame supplies the default values, so the test need not know them. The
    // decrypted frame must match it rather than the sealed one.
    const CMediaFrame fresh(1, Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    EXPECT_EQ(opened.getMediaIndex(), fresh.getMediaIndex());
    EXPECT_EQ(opened.getSequence(), fresh.getSequence());
    EXPECT_EQ(opened.getTimeStamp(0), fresh.getTimeStamp(0));
}

// A frame shared with another holder (a second session, a recorder) is never
// changed in place: in and out may be the same frame, and the other holder
// keeps the plain bytes and header.
TEST_F(EncryptTest, EncryptingASharedFrameLeavesTheOtherHolderUnchanged)
{
    const Bytes plain = kxFrame(0xFD, 100);
    CMediaFrame frame = frameOf(plain);
    frame.setSequence(9);
    frame.setTimeStamp(1234, 0);
    // Copying a frame shares its packet, which is why neither holder may write to it until they
    // part.
    const CMediaFrame other = frame;
    EXPECT_FALSE(frame.isWritable());

    ASSERT_EQ(private_frame_encrypt(frame, frame, testKey(), 0), 0);
    EXPECT_NE(bytesOf(frame), plain);
    EXPECT_EQ(bytesOf(other), plain);
    EXPECT_EQ(other.getSequence(), 9);
    EXPECT_EQ(other.getTimeStamp(0), 1234u);
    // Encryption moved this frame to a packet of its own, which leaves each holder alone with its
    // packet, so both are writable again.
    EXPECT_TRUE(frame.isWritable());
    EXPECT_TRUE(other.isWritable());

    // Sharing the sealed packet repeats the check for decryption in place.
    const CMediaFrame sealed = frame;
    ASSERT_EQ(private_frame_decrypt(frame, frame, testKey(), 0), 0);
    EXPECT_EQ(bytesOf(frame), plain);
    EXPECT_NE(bytesOf(sealed), plain);
}

TEST_F(EncryptTest, MakeWritableGivesASharedFrameItsOwnPacket)
{
    const Bytes plain = kxFrame(0xFB, 32);
    CMediaFrame frame = frameOf(plain);
    frame.setSequence(5);
    const CMediaFrame other = frame;
    ASSERT_TRUE(frame.makeWritable());
    // The header takes 28 bytes here, so offset 30 is inside the body. The write must reach only
    // this holder's new packet.
    frame.getBuffer()[30] ^= 0xff;
    frame.setSequence(6);
    EXPECT_EQ(bytesOf(other), plain);
    EXPECT_EQ(other.getSequence(), 5);
    EXPECT_EQ(frame.getSequence(), 6);
    // A raw-memory frame cannot be given its own packet this way, and a frame without a buffer is
    // not writable.
    EXPECT_FALSE(CMediaFrame(16, Korvex::StreamSvr::MEDIA_MEMORY_RAW).makeWritable());
    EXPECT_FALSE(CMediaFrame().isWritable());
}

// Frames too short for their own header are refused before any field is
// read past them.
TEST_F(EncryptTest, ShortFramesAreRefused)
{
    // These 24 bytes are the smallest complete frame; cutting off one byte below makes the fixed
    // header incomplete.
    const Bytes noExt = kxFrame(0xFD, 0, 0);
    // The header claims 24 + 40 = 64 bytes, so the copy cut to 40 bytes ends inside its extension.
    const Bytes longExt = kxFrame(0xFD, 0, 40);
    const Bytes cases[] = {
        Bytes(),
        Bytes{'K', 'X', 'A', 'V', 0xFD},
        Bytes(noExt.begin(), noExt.begin() + 23),
        Bytes(longExt.begin(), longExt.begin() + 40),  // extension beyond the frame
        [] { Bytes b = kxFrame(0xFD, 32); b[0] = 'k'; return b; }(),
    };
    for (const Bytes& bytes : cases) {
        CMediaFrame in = bytes.empty() ? CMediaFrame() : frameOf(bytes);
        CMediaFrame out;
        // Force is on so that no frame can get the 0 of a type that is merely passed on; the
        // refusal must come from the header check.
        EXPECT_EQ(private_frame_encrypt(in, out, testKey(), 1), -1) << bytes.size();
        EXPECT_EQ(private_frame_decrypt(in, out, testKey(), 1), -1) << bytes.size();
        EXPECT_FALSE(out.valid());
    }
    EXPECT_TRUE(logged("invalid KX frame."));
}

TEST_F(EncryptTest, DecryptionChecksLengths)
{
    struct Case {
        const char* name;
        Bytes frame;
        const char* logged;
    };
    // Overwrites the little-endian total at offset 12 and leaves the real size alone, so the two
    // disagree.
    auto withTotal = [](Bytes f, uint32_t total) {
        for (int i = 0; i < 4; ++i) {
            f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
        }
        return f;
    };
    // The last three frames are 28 + 32 = 60 bytes long. A total of 44 would mean 16 padding
    // bytes, one more than padding can ever need, and 61 claims a byte that is not there. A
    // 30-byte body fails earlier, as it is not a multiple of 16.
    const Case cases[] = {
        {"body not whole blocks", kxFrame(0xFD, 30, 4), "raw_size is 30"},
        {"total below header", withTotal(kxFrame(0xFD, 32, 4), 20),
         "head->frame_len=20, head_len=28"},
        {"16 bytes beyond total", withTotal(kxFrame(0xFD, 32, 4), 44), "not equal ro the real"},
        {"total beyond size", withTotal(kxFrame(0xFD, 32, 4), 61), "not equal ro the real"},
    };
    for (const Case& c : cases) {
        CMediaFrame in = frameOf(c.frame);
        CMediaFrame out;
        EXPECT_EQ(private_frame_decrypt(in, out, testKey(), 0), -1) << c.name;
        EXPECT_TRUE(logged(c.logged)) << c.name;
    }
}
