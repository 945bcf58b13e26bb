// Encrypted device pictures through QZOpenSDK_Utils_DecryptPic (frames built
// here, bodies sealed by the openssl command), the checksums, and JPEG to PNG
// through QZOpenSDK_Utils_Jpg2Png against cjpeg, djpeg, ffmpeg and pngcheck.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/qzopensdk.h"
#include "p2p_authorize.h"
#include "picture_crypter.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using testsupport::haveProgram;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One byte buffer type serves frames, keys, pictures and files, so that `==` in the tests compares
// length as well as content.
typedef std::vector<uint8_t> Bytes;

// Overwrites four bytes in place, lowest byte first. The buffer must already reach at + 4, because
// nothing here checks or grows it.
void putLe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A picture frame as a device writes it: header, extensions, body, trailer.
Bytes frameOf(const Bytes& ext, const Bytes& body)
{
    // The header is 24 zero bytes, and only the fields set below differ from that. With the 8-byte
    // trailer the smallest frame is 32 bytes.
    Bytes f(24, 0);
    memcpy(f.data(), "KXAV", 4);
    f[4] = 0xFB;
    // The extension size is a single byte, so the records passed in may total at most 255 bytes. A
    // longer list would be cut modulo 256 and the body would seem to start too early.
    f[22] = static_cast<uint8_t>(ext.size());
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), body.begin(), body.end());
    // The literal holds nine bytes with its own terminator. Copying exactly eight keeps that ninth
    // byte out of the frame.
    const char trailer[] = "kxav\0\0\0\0";
    f.insert(f.end(), trailer, trailer + 8);
    // The length field counts the whole frame, trailer included, so it can be filled in only after
    // everything has been appended.
    putLe32(f, 12, static_cast<uint32_t>(f.size()));
    return f;
}

// An 8-byte record: tag, cipher type, the clear prefix length in two bytes and the encrypted
// length in four, both low byte first. Step 13 with 272 encrypted bytes ends as 0D 00 10 01 00 00.
Bytes encryptionRecord(uint8_t type, uint16_t step, uint32_t encrypted)
{
    return {0x95, type, uint8_t(step), uint8_t(step >> 8), uint8_t(encrypted), uint8_t(encrypted >> 8),
            uint8_t(encrypted >> 16), uint8_t(encrypted >> 24)};
}

// An 8-byte record with the checksum in bytes 1 to 4, low byte first, and the kind in the last
// byte. The kinds used here are 0 for the sum, 1 for the xor and 2 for the CRC-32.
Bytes verifyRecord(uint32_t value, uint8_t kind)
{
    return {0x88, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24), 0, 0, kind};
}

// Key check of the 16-byte picture key: CRC-32 of its upper-case MD5 hex,
// "KXAV" and two free bytes.
Bytes keyCheckRecord(const std::string& pictureKey, uint8_t a, uint8_t b)
{
    // The CRC runs over 38 bytes: 32 hex digits, the 4-letter magic, then a and b. The same two
    // bytes are stored in the record, since a reader needs them to repeat the calculation.
    std::string text = md5HexUpper(pictureKey) + "KXAV";
    text.push_back(static_cast<char>(a));
    text.push_back(static_cast<char>(b));
    const uint32_t c = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                     static_cast<uInt>(text.size())));
    // The CRC is split around the two free bytes: its low half sits in bytes 2 and 3, its high
    // half in bytes 6 and 7.
    return {0xB3, 0, uint8_t(c), uint8_t(c >> 8), a, b, uint8_t(c >> 16), uint8_t(c >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A linear congruential generator that wraps modulo 2^32, so one seed gives the same bytes on
// every run. Bits 16 to 23 are taken because the lowest bits of such a generator repeat quickly.
// Seed 7 gives 0x6C as its first byte.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

const char kUserKey[] = "ABCDEF";

// The body as the device seals it: a clear prefix, encrypted whole blocks,
// the rest clear.
Bytes sealBody(const Bytes& picture, size_t step, size_t encrypted)
{
    // The AES key is the 16-character stream key derived from the user key, not the user key
    // itself. Those 16 characters are used directly as the 16 key bytes.
    const std::string k = deriveStreamKey(kUserKey);
    const Bytes key(k.begin(), k.end());
    // step + encrypted must not exceed the picture size, or the iterators run past its end.
    // Callers also pass encrypted as a multiple of 16, since ECB works on whole blocks.
    Bytes body(picture.begin(), picture.begin() + step);
    const Bytes middle(picture.begin() + step, picture.begin() + step + encrypted);
    if (!middle.empty()) {
        const Bytes sealed = testsupport::opensslAesEcb(key, middle);
        body.insert(body.end(), sealed.begin(), sealed.end());
    }
    body.insert(body.end(), picture.begin() + step + encrypted, picture.end());
    return body;
}

// Runs the API on a destination of room bytes and returns its result code. len goes in as the
// capacity and comes back as the picture size. On failure out keeps its full size, so its content
// means something only when the result is 0.
int decrypt(const Bytes& frame, const char* key, Bytes& out, int room)
{
    // At least one byte is allocated, so that a room of 0 still passes a real pointer and is not
    // mistaken for a null destination.
    out.assign(room > 0 ? room : 1, 0);
    int len = room;
    const int r = QZOpenSDK_Utils_DecryptPic(reinterpret_cast<const char*>(frame.data()),
                                             static_cast<int>(frame.size()), key,
                                             reinterpret_cast<char*>(out.data()), &len);
    if (r == 0) {
        out.resize(len);
    }
    return r;
}

}  // namespace

TEST(PictureChecksums, Vectors)
{
    const uint8_t two[] = {0x12, 0x34};
    // 0x12 xor 0x34 is 0x26. A single byte gives 0 rather than its own value, and so does a null
    // buffer with a nonzero length.
    EXPECT_EQ(0x26, QZPicture::xor_checksum(two, 2));
    EXPECT_EQ(0, QZPicture::xor_checksum(two, 1));
    EXPECT_EQ(0, QZPicture::xor_checksum(nullptr, 5));
    const uint8_t five[] = {1, 0, 0, 0, 2};
    // Four bytes form one little-endian word, here 1, and the leftover byte adds 2.
    EXPECT_EQ(3, QZPicture::sum_checksum(five, 5));
    // The two leftover bytes join into one value, 0x0101. Added one by one they would give 3 in
    // total instead of 0x102.
    const uint8_t wrap[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0x01, 0x01};
    EXPECT_EQ(0x102, QZPicture::sum_checksum(wrap, 10));  // 0xFFFFFFFF + 2 wraps to 1, + 0x101
    EXPECT_EQ(0x352441C2u, QZPicture::crc32(reinterpret_cast<const unsigned char*>("abc"), 3));
    // Lengths below, at and just past four bytes, and a long one, are compared with zlib as the
    // reference.
    for (size_t n : {1u, 3u, 4u, 17u, 1000u}) {
        const Bytes b = pattern(n, static_cast<uint32_t>(n));
        EXPECT_EQ(static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(n))),
                  QZPicture::crc32(b.data(), static_cast<int>(n)))
            << n;
    }
}

TEST(PictureKey, RuleOneOfTheDigestIsTheStreamKey)
{
    for (const char* k : {"ABCDEF", "a much longer key with spaces", "x"}) {
        unsigned char out[16];
        int n = 16;
        // Rule 1 is given the MD5 hex of the user key, not the key. That extra digest is what
        // makes the result equal the stream key.
        ASSERT_TRUE(CBaseCrypter(1).computeSecretKey(md5Hex(k).c_str(), out, &n));
        EXPECT_EQ(16, n);
        EXPECT_EQ(deriveStreamKey(k), std::string(reinterpret_cast<char*>(out), 16)) << k;
    }
    unsigned char out[16];
    int n = 0;
    EXPECT_FALSE(CBaseCrypter(1).computeSecretKey("k", out, &n));  // no room given
    // The length is both input and output, so it is set back to 16. Otherwise the call with rule 3
    // could fail for lack of room and prove nothing about the rule.
    n = 16;
    EXPECT_FALSE(CBaseCrypter(3).computeSecretKey("k", out, &n));
    // Rule 2 upper-cases text and digest. Rule 0's word lands past the 16
    // characters kept, so rules 0 and 1 agree.
    unsigned char r0[16], r1[16], r2[16];
    int n0 = 16, n1 = 16, n2 = 16;
    ASSERT_TRUE(CBaseCrypter(0).computeSecretKey("abc", r0, &n0));
    ASSERT_TRUE(CBaseCrypter(1).computeSecretKey("abc", r1, &n1));
    ASSERT_TRUE(CBaseCrypter(2).computeSecretKey("abc", r2, &n2));
    EXPECT_EQ(0, memcmp(r0, r1, 16));
    EXPECT_NE(0, memcmp(r1, r2, 16));
    unsigned char upper[16];
    int nu = 16;
    ASSERT_TRUE(CBaseCrypter(2).computeSecretKey("ABC", upper, &nu));
    EXPECT_EQ(0, memcmp(r2, upper, 16));
}

TEST(DecryptPic, ResultsOverBuiltFrames)
{
    if (!haveProgram("openssl")) {
        QZ_SKIP_WITHOUT_PEER("openssl not installed");
    }
    const Bytes picture = pattern(301, 7);
    const std::string pictureKey = deriveStreamKey(kUserKey);
    // The key check is taken over the derived picture key, because that is what the decrypter has
    // in hand after deriving from the user key. It lets a wrong key be reported as 2 instead of
    // yielding garbage.
    const Bytes keyCheck = keyCheckRecord(pictureKey, 0x5A, 0xA5);
    const Bytes sealed = sealBody(picture, 13, 272);  // 17 blocks, 16 bytes clear after them
    const Bytes good = frameOf(concat({encryptionRecord(0, 13, 272), keyCheck}), sealed);
    // The demanded room is 16 bytes more than the picture. The frame has 24 + 16 + 301 + 8 = 349
    // bytes, so room is 317 for a picture of 301, and 316 is already refused with 5.
    const int room = static_cast<int>(good.size() - 16 - 16);  // frame - extensions - 16

    // Result codes expected here: 0 decrypted, 1 malformed frame or failed verification, 2 missing
    // or wrong key, 3 no encryption record, 4 unsupported cipher type, 5 destination too small.
    // Callers can see these numbers, so changing one changes the API.
    struct Case {
        const char* name;
        Bytes frame;
        const char* key;
        int room;
        int result;
    };
    Bytes badMagic = good;
    badMagic[0] = 'X';
    Bytes badTrailer = good;
    badTrailer[good.size() - 8] = 'X';
    Bytes badLength = good;
    putLe32(badLength, 12, static_cast<uint32_t>(good.size() + 1));
    // This frame has 40 bytes, of which 16 follow the header, so a claimed extension area of 40
    // cannot fit.
    Bytes extPastFrame = frameOf({}, Bytes(8, 0));
    extPastFrame[22] = 40;  // area longer than what follows the header
    // The last record starts inside the area but ends past it.
    Bytes recordPastArea = frameOf(concat({encryptionRecord(0, 0, 16), Bytes{0x80, 0, 0, 0}}), Bytes(32, 0));
    // The area is 12 bytes long and the second record starts at offset 8. Retagged as an 8-byte
    // encryption record, it would end at 16.
    recordPastArea[24 + 8] = 0x95;
    // The encrypted length is rounded up to whole blocks, 20 to 32. Unrounded, 8 + 20 = 28 would
    // fit in the 30-byte body, so this case fails only if the rounding comes before the bounds
    // check.
    const Bytes shortBlocks = frameOf(encryptionRecord(0, 8, 20), Bytes(30, 0));  // 8 + 32 > 30
    const Bytes stepPastBody = frameOf(encryptionRecord(0, 40, 0), Bytes(30, 0));
    // As a signed 32-bit number this length is -16, which a signed comparison with the 32-byte
    // body would let through.
    const Bytes hugeLength = frameOf(encryptionRecord(0, 0, 0xFFFFFFF0u), Bytes(32, 0));
    const Bytes plainFrame = frameOf({}, picture);
    const Bytes otherCipher = frameOf(encryptionRecord(1, 0, 16), Bytes(16, 0));
    // Nothing is encrypted here, which is legal by itself as the {0, 0} layout below shows, so the
    // refusal comes from the checksum.
    const Bytes badVerify = frameOf(concat({encryptionRecord(0, 0, 0), verifyRecord(1234, 1)}), Bytes(16, 3));

    const Case cases[] = {
        {"decrypted", good, kUserKey, room, 0},
        {"null key", good, nullptr, room, 2},
        {"wrong key", good, "ABCDEG", room, 2},
        {"not encrypted", plainFrame, kUserKey, 4096, 3},
        {"other cipher", otherCipher, kUserKey, 4096, 4},
        {"room one short", good, kUserKey, room - 1, 5},
        {"bad magic", badMagic, kUserKey, room, 1},
        {"bad trailer", badTrailer, kUserKey, room, 1},
        {"length mismatch", badLength, kUserKey, room, 1},
        {"31 bytes", Bytes(good.begin(), good.begin() + 31), kUserKey, room, 1},
        {"extension area past frame", extPastFrame, kUserKey, 4096, 1},
        {"record past area", recordPastArea, kUserKey, 4096, 1},
        {"blocks past body", shortBlocks, kUserKey, 4096, 1},
        {"step past body", stepPastBody, kUserKey, 4096, 1},
        {"encrypted length near 4 GiB", hugeLength, kUserKey, 4096, 1},
        {"verification fails", badVerify, kUserKey, 4096, 1},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(c.result, decrypt(c.frame, c.key, out, c.room)) << c.name;
        // Comparing whole vectors also checks the returned length: 301 bytes, not the 317 offered.
        if (c.result == 0) {
            EXPECT_EQ(picture, out) << c.name;
        }
    }
    int len = 100;
    char buf[100];
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic(nullptr, 40, kUserKey, buf, &len));
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic(reinterpret_cast<const char*>(good.data()),
                                             static_cast<int>(good.size()), kUserKey, nullptr, &len));
    // Not encrypted leaves the destination untouched.
    Bytes out(4096, 0xEE);
    int outLen = 4096;
    EXPECT_EQ(3, QZOpenSDK_Utils_DecryptPic(reinterpret_cast<const char*>(plainFrame.data()),
                                            static_cast<int>(plainFrame.size()), kUserKey,
                                            reinterpret_cast<char*>(out.data()), &outLen));
    EXPECT_EQ(4096, outLen);
    EXPECT_EQ(Bytes(4096, 0xEE), out);
}

TEST(DecryptPic, LayoutsAndChecks)
{
    if (!haveProgram("openssl")) {
        QZ_SKIP_WITHOUT_PEER("openssl not installed");
    }
    // 160 bytes are exactly ten AES blocks, so one layout can encrypt the whole picture with no
    // clear tail.
    const Bytes picture = pattern(160, 11);
    struct Layout {
        size_t step;
        // The layouts cover everything encrypted, a record that encrypts nothing, a clear part on
        // both sides, a prefix that leaves one byte, and an unaligned start. {1, 144} leaves 15
        // clear bytes at the end. The {0, 0} case must return 0, not 3, because the record is
        // present.
        size_t encrypted;
    } layouts[] = {{0, 160}, {0, 0}, {32, 64}, {159, 0}, {1, 144}};
    for (const Layout& l : layouts) {
        const Bytes body = sealBody(picture, l.step, l.encrypted);
        // Each verification kind over the stored body, and no key check: any key
        // of the right derivation opens it.
        const uint32_t sum = static_cast<uint32_t>(QZPicture::sum_checksum(body.data(), int(body.size())));
        const uint32_t x = static_cast<uint32_t>(QZPicture::xor_checksum(body.data(), int(body.size())));
        const uint32_t crc = static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
        const Bytes verify[] = {verifyRecord(sum, 0), verifyRecord(x, 1), verifyRecord(crc, 2)};
        for (const Bytes& v : verify) {
            // Records with the tags 0x81 and 0x42 surround the known ones. The parser has to step
            // over them by their own length, and must not stop at the first tag it has no use for.
            const Bytes frame =
                frameOf(concat({Bytes{0x81, 0, 0, 0}, encryptionRecord(0, uint16_t(l.step), uint32_t(l.encrypted)),
                                v, Bytes{0x42, 1, 2, 3}}),
                        body);
            // The extensions take 4 + 8 + 8 + 4 = 24 bytes and the frame 216, so exact is 176: the
            // 160-byte picture plus 16. It is the least room accepted.
            const int exact = static_cast<int>(frame.size() - frame[22] - 16);
            Bytes out;
            ASSERT_EQ(0, decrypt(frame, kUserKey, out, exact)) << l.step << "/" << l.encrypted;
            EXPECT_EQ(picture, out);
        }
    }
    // Without a key check another key decrypts too (to other bytes).
    const Bytes frame = frameOf(encryptionRecord(0, 0, 160), sealBody(picture, 0, 160));
    Bytes out;
    ASSERT_EQ(0, decrypt(frame, "another key", out, 4096));
    // The size comes from the frame and does not depend on the key.
    EXPECT_EQ(picture.size(), out.size());
    EXPECT_NE(picture, out);
    // The smallest frame: magics and length only.
    EXPECT_TRUE(CBaseCrypter(1).checkOneFrame(frameOf({}, {}).data(), 32));
}

namespace {

struct Pnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes pixels;
};

// P5 or P6 with maxval 255, as djpeg writes them.
bool parsePnm(const Bytes& file, Pnm& out)
{
    // Only the first 64 bytes are copied, which is ample for the header. The copy also gives
    // sscanf the terminating zero that the raw file bytes lack.
    std::string head(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
    int maxval = 0;
    int used = 0;
    char kind = 0;
    // %n is not counted in the return value, so 4 means that all fields were read. used then holds
    // the offset just past maxval.
    if (sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &out.width, &out.height, &maxval, &used) != 4 ||
        maxval != 255) {
        return false;
    }
    out.channels = kind == '5' ? 1 : 3;
    // Exactly one whitespace byte separates maxval from the pixels. For "P6", "323 197" and "255"
    // on separate lines, used is 14 and the pixels start at 15. Skipping more whitespace could
    // swallow pixels that happen to have such values.
    const size_t at = static_cast<size_t>(used) + 1;
    out.pixels.assign(file.begin() + std::min(at, file.size()), file.end());
    return out.pixels.size() == size_t(out.width) * out.height * out.channels;
}

// Converts in memory and returns an empty buffer on failure. ok must not be null and is written on
// each call, so a value left from an earlier conversion cannot leak into the next check.
Bytes jpg2png(const Bytes& jpg, bool* ok, int room = 64 << 20)
{
    Bytes png(static_cast<size_t>(room));
    int len = room;
    *ok = QZOpenSDK_Utils_Jpg2Png(reinterpret_cast<const char*>(jpg.data()), static_cast<int>(jpg.size()),
                                  reinterpret_cast<char*>(png.data()), &len) != 0;
    png.resize(*ok ? len : 0);
    return png;
}

class Jpg2Png : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* p : {"cjpeg", "djpeg", "pngcheck", "ffmpeg"}) {
            if (!haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely
        // on the directory and the source picture.
        ASSERT_TRUE(m_dir.make("qz_jpg2png"));
        // Odd sizes: partial blocks and chroma rows at both edges.
        m_source = (m_dir.path() / "source.ppm").string();
        // The conversion to rgb24 comes before the crop, because crop rounds sizes to the chroma
        // grid in subsampled formats and the odd size would be lost. 323 x 197 leaves 3 columns
        // and 5 rows beyond the last full 8 x 8 block.
        ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=324x198:rate=1",
                                "-frames:v", "1", "-vf", "format=rgb24,crop=323:197:0:0", "-pix_fmt", "rgb24", "-y", m_source}));
    }

    TempDir m_dir;
    std::string m_source;
};

}  // namespace

// Each JPEG is decoded along two paths, by djpeg directly and by the converter with ffmpeg reading
// its PNG back, and the pixels must match exactly. There is no tolerance, so a different inverse
// DCT or chroma upsampling in the converter shows up here.
TEST_F(Jpg2Png, PixelsEqualDjpegAndPngIsValid)
{
    struct Variant {
        const char* name;
        std::vector<std::string> make;  // the source path and the output follow
    } variants[] = {
        {"420", {"cjpeg", "-sample", "2x2", "-quality", "85"}},
        {"422", {"cjpeg", "-sample", "2x1"}},
        {"444", {"cjpeg", "-sample", "1x1"}},
        {"grey", {"cjpeg", "-grayscale"}},
        {"progressive", {"cjpeg", "-progressive"}},
        {"restarts", {"cjpeg", "-restart", "1", "-optimize"}},
        {"ffmpeg", {"ffmpeg"}},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string jpg = (m_dir.path() / (std::string(v.name) + ".jpg")).string();
        std::vector<std::string> argv = v.make;
        // ffmpeg takes its input and output in another order than cjpeg, so its entry only marks
        // the variant and the full command is built here.
        if (argv[0] == "ffmpeg") {
            argv = {"ffmpeg", "-v", "error", "-i", m_source, "-y", jpg};
        } else {
            argv.insert(argv.end(), {"-outfile", jpg, m_source});
        }
        ASSERT_TRUE(runProgram(argv));
        bool ok = false;
        const Bytes png = jpg2png(readFile(jpg), &ok);
        ASSERT_TRUE(ok);
        const std::string pngPath = (m_dir.path() / (std::string(v.name) + ".png")).string();
        writeFile(pngPath, png);
        EXPECT_TRUE(runProgram({"pngcheck", "-q", pngPath}));
        const std::string pnm = (m_dir.path() / (std::string(v.name) + ".pnm")).string();
        ASSERT_TRUE(runProgram({"djpeg", "-pnm", "-outfile", pnm, jpg}));
        Pnm want;
        ASSERT_TRUE(parsePnm(readFile(pnm), want));
        const std::string raw = (m_dir.path() / (std::string(v.name) + ".raw")).string();
        // The raw format follows djpeg's channel count, so both buffers have the same layout:
        // 63631 bytes for grey and 190893 for colour.
        ASSERT_TRUE(runProgram({"ffmpeg", "-v", "error", "-i", pngPath, "-f", "rawvideo", "-pix_fmt",
                                want.channels == 1 ? "gray" : "rgb24", "-y", raw}));
        const Bytes got = readFile(raw);
        EXPECT_EQ(size_t(323) * 197 * want.channels, got.size());
        EXPECT_TRUE(got == want.pixels) << "pixels differ from djpeg's";
    }
}

TEST_F(Jpg2Png, SmallBufferReportsTheSizeAndBadInputIsRefused)
{
    const std::string jpg = (m_dir.path() / "p.jpg").string();
    ASSERT_TRUE(runProgram({"cjpeg", "-outfile", jpg, m_source}));
    const Bytes data = readFile(jpg);
    bool ok = false;
    const Bytes full = jpg2png(data, &ok);
    ASSERT_TRUE(ok);
    // Sixteen bytes cannot hold the PNG. The call returns 0 but stores the needed size in len, and
    // a second call with exactly that room must succeed with the same bytes.
    char small[16];
    int len = sizeof(small);
    EXPECT_EQ(0, QZOpenSDK_Utils_Jpg2Png(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                         small, &len));
    EXPECT_EQ(static_cast<int>(full.size()), len);
    const Bytes exact = jpg2png(data, &ok, len);
    EXPECT_TRUE(ok);
    EXPECT_EQ(full, exact);

    // Truncated, not a JPEG, empty, and a header claiming 65000 x 65000.
    Bytes huge = data;
    // Looks for the baseline frame header, FF C0. Two length bytes and the precision follow the
    // marker, then height at i + 5 and width at i + 7, high byte first. 0xFDE8 is 65000. The loop
    // bound keeps i + 8 inside the buffer.
    for (size_t i = 0; i + 9 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xFD;
            huge[i + 6] = 0xE8;
            huge[i + 7] = 0xFD;
            huge[i + 8] = 0xE8;
            break;
        }
    }
    // Half a file must be refused outright. libjpeg by itself only warns about an early end of
    // data and fills in the rest, so the converter has to treat that warning as a failure.
    const Bytes bad[] = {Bytes(data.begin(), data.begin() + data.size() / 2),
                         Bytes(data.begin(), data.begin() + 200), Bytes{'h', 'e', 'l', 'l', 'o'}, huge,
                         pattern(5000, 3)};
    for (const Bytes& b : bad) {
        // One MiB is more than the 190893 raw bytes of the real picture, so the truncated files
        // are refused for their content and not for lack of room.
        jpg2png(b, &ok, 1 << 20);
        EXPECT_FALSE(ok);
    }
    int zero = 100;
    char out[100];
    EXPECT_EQ(0, QZOpenSDK_Utils_Jpg2Png(nullptr, 10, out, &zero));
    EXPECT_EQ(0, QZOpenSDK_Utils_Jpg2Png(reinterpret_cast<const char*>(data.data()), 0, out, &zero));
}
