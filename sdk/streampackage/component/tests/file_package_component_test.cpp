// The "FilePackage" component over a small packager made here: a header at
// the start, frames appended, and the header rewritten at close. It checks
// where the blocks land in a file and what the callback receives.
#include "streampackage_component/file_package_component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "infra/error.h"
#include "streampackage_avi/avi_packager.h"

using namespace Korvex;
using namespace Korvex::StreamPackage;

namespace {

// "HDR" + frame count at position 0; frames appended.
class CCountingPacket : public CPackage {
public:
    CCountingPacket(int type, const SGPackageCallbacks* callbacks) : CPackage(type, callbacks) {}
    int open() override { return 0; }
    int close() override { return 0; }
    // Writes the count as 0 to reserve its byte; the header keeps its 4 bytes, so writeTail can
    // replace it without moving the frames.
    int writeHeader(const SGStreamInfo*, Memory::CPacket*) override
    {
        const uint8_t h[4] = {'H', 'D', 'R', 0};
        outputBytes(h, 4);
        return 0;
    }
    int inputFrame(const SGFrameInfo* frame, void*) override
    {
        // Refusing other kinds gives the tests a way to reach the component's errPackageRefused
        // path.
        if (frame->frameType != SG_FRAME_AUDIO) {
            return SG_REFUSED;
        }
        // Counted only after the type check, so a refused frame does not show in the header. As a
        // byte, the count returns to 0 after 255.
        ++m_count;
        outputBytesAppend(frame->data, frame->length);
        return 0;
    }
    int writeTail(void*, void*) override
    {
        const uint8_t h[4] = {'H', 'D', 'R', m_count};
        outputBytesAt(h, 4, 0);
        return 0;
    }
    bool isSupported(const SGFrameInfo*) override { return true; }
    int getEncodeTypes(int, const SGEncodeTypeInfo**, uint32_t*) override { return SG_BAD_ARGUMENT; }
    int getSupportedEncodeTypes(int, const SGEncodeTypeInfo**, uint32_t*) override { return SG_BAD_ARGUMENT; }

private:
    uint8_t m_count = 0;
};

CPackage* makeCounting(int type, const SGPackageCallbacks* callbacks)
{
    return new CCountingPacket(type, callbacks);
}

Component::TComPtr<IFilePackage> make(const char* name)
{
    // init() goes first because its registrations run once, on the first call; the counting
    // packager set afterwards then takes the PACKAGER_WAV place. Other formats keep their real
    // packagers.
    init();
    setPackageCreator(PACKAGER_WAV, makeCounting);
    return Component::createComponentObject<IFilePackage>(Component::ClassID(), Component::defaultServerInfo(),
                                                          std::string(name));
}

PropertyMap audioMap()
{
    PropertyMap m;
    m["frametype"] = 'A';
    // The component translates 28 to 14, but the counting packager looks only at the frame type.
    m["encodetype"] = 28;
    return m;
}

// Copies what the callback receives, since the map and the block are gone once the callback
// returns.
struct Received {
    std::vector<std::pair<int64_t, int64_t>> where;
    std::vector<std::string> blocks;
    void onBlock(PropertyMap& map, IStreamPackageData& data)
    {
        where.emplace_back(map["fileoffset"], map["offsettype"]);
        blocks.emplace_back(reinterpret_cast<const char*>(data.getData()), data.getLength());
    }
};

}  // namespace

TEST(FilePackageComponent, FileGetsAppendsAndTheRewrittenHeader)
{
    auto c = make("wav");
    ASSERT_TRUE(c);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a literal pointer.
    char pattern[] = "/tmp/file_package_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::filesystem::path path = std::filesystem::path(pattern) / "out.bin";
    ASSERT_TRUE(c->open(path.c_str()));
    const std::string frames[] = {"one", "two", "three"};
    for (const std::string& f : frames) {
        PropertyMap m = audioMap();
        ASSERT_TRUE(c->inputFrame(reinterpret_cast<const uint8_t*>(f.data()), static_cast<uint32_t>(f.size()), m));
    }
    PropertyMap video;
    video["frametype"] = 'V';
    // The refused frame comes after three accepted ones, so the file content below also shows that
    // it left no trace.
    EXPECT_FALSE(c->inputFrame(reinterpret_cast<const uint8_t*>("x"), 1, video));
    EXPECT_EQ(errPackageRefused, Ravud::getLastError());
    ASSERT_TRUE(c->close());
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four header bytes plus 3, 3 and 5 make 15. The count is 3 because close() rewrote the header
    // that open() had stored with 0.
    EXPECT_EQ(std::string("HDR\x03onetwothree", 15), content);
    std::filesystem::remove_all(pattern);
}

TEST(FilePackageComponent, CallbackGetsPositions)
{
    auto c = make("WAV");
    Received got;
    ASSERT_TRUE(c->setCallback(FilePackageCallback(&Received::onBlock, &got)));
    PropertyMap m = audioMap();
    ASSERT_TRUE(c->inputFrame(reinterpret_cast<const uint8_t*>("ab"), 2, m));
    ASSERT_TRUE(c->close());
    // One block each from setCallback(), which writes the header, from the frame, and from
    // close(), which rewrites the header.
    ASSERT_EQ(3u, got.where.size());
    EXPECT_EQ(std::make_pair(int64_t(0), int64_t(0)), got.where[0]);
    // An appended block has position 0 as well; only the second value, 1, tells it from a write at
    // the start.
    EXPECT_EQ(std::make_pair(int64_t(0), int64_t(1)), got.where[1]);
    EXPECT_EQ(std::make_pair(int64_t(0), int64_t(0)), got.where[2]);
    EXPECT_EQ("ab", got.blocks[1]);
    EXPECT_EQ(std::string("HDR\x01", 4), got.blocks[2]);
}

TEST(FilePackageComponent, WithoutPackagerOrPath)
{
    // Without the AVI packager registered the component has none.
    make("wav");  // the registrations are done
    // Cleared after make() has used up the one-time registration; otherwise the first init() would
    // put the AVI creator back.
    setPackageCreator(PACKAGER_AVI, nullptr);
    // The destructor runs even when an ASSERT leaves the test early, so later tests in the process
    // find the AVI packager again.
    struct Restore {
        ~Restore() { registerAviPackager(); }
    } restore;
    auto none = make("avi");
    // Creation succeeds without a packager; the lack shows in the calls that follow.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->open("/tmp/never"));
    EXPECT_EQ(errPackageNone, Ravud::getLastError());
    PropertyMap m = audioMap();
    EXPECT_FALSE(none->inputFrame(reinterpret_cast<const uint8_t*>("a"), 1, m));
    EXPECT_EQ(errPackageNone, Ravud::getLastError());
    EXPECT_FALSE(none->close());
    Received got;
    EXPECT_FALSE(none->setCallback(FilePackageCallback(&Received::onBlock, &got)));
    EXPECT_EQ(-1, CFilePackage::packageTypeOf("Wav"));
    EXPECT_EQ(PACKAGE_3GP, CFilePackage::packageTypeOf("3gp"));

    auto c = make("wav");
    // No last error is checked here, because an empty callback is rejected before one is set.
    EXPECT_FALSE(c->setCallback(FilePackageCallback()));
    EXPECT_FALSE(c->open(nullptr));
    EXPECT_EQ(errPackageFile, Ravud::getLastError());
    // The missing directory makes the file open itself fail, a different path from the null check
    // above with the same error code.
    EXPECT_FALSE(c->open("/nonexistent-directory/out.bin"));
    EXPECT_EQ(errPackageFile, Ravud::getLastError());
    StreamPackageDataPtr out;
    PropertyMap where;
    EXPECT_FALSE(c->getIndexData(out, where));
}

TEST(FilePackageComponent, Mp4FileGetsItsIndexAtClose)
{
    char pattern[] = "/tmp/file_package_mp4_XXXXXX";
    ASSERT_NE(-1, mkstemp(pattern));
    const std::string path = pattern;
    auto c = make("mp4");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->open(path.c_str()));
    // SPS, PPS and an IDR slice, then a P slice.
    const uint8_t key[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xAB, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    const uint8_t p[] = {0, 0, 0, 1, 0x41, 0x9A, 0x22};
    PropertyMap m;
    m["frametype"] = 'V';
    // Subtype 1 is translated to SG_SUBTYPE_I; the same map is reused for the second frame with 2,
    // which gives SG_SUBTYPE_P.
    m["framesubtype"] = 1;
    m["encodetype"] = 2;
    m["width"] = 64;
    m["height"] = 48;
    m["rate"] = 25;
    ASSERT_TRUE(c->inputFrame(key, sizeof(key), m));
    m["framesubtype"] = 2;
    ASSERT_TRUE(c->inputFrame(p, sizeof(p), m));
    ASSERT_TRUE(c->close());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    std::vector<std::string> order;
    size_t at = 0;
    // Walks the top-level boxes, each a 4-byte big-endian size followed by a 4-character name; the
    // size includes those 8 bytes.
    while (at + 8 <= bytes.size()) {
        const uint32_t size = (uint32_t(bytes[at]) << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
        order.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        // A size below 8 cannot cover its own header, and 0 would keep the loop on the same box
        // forever.
        if (size < 8) {
            break;
        }
        at += size;
    }
    // Landing exactly on the end shows that the box sizes add up to the whole file.
    EXPECT_EQ(bytes.size(), at);
    // The media data size was patched: 8 + (5 + 4) + (4 + 4) + (4 + 3) + (4 + 3).
    EXPECT_EQ((std::vector<std::string>{"ftyp", "free", "mdat", "moov"}), order);
    // The mdat box starts at offset 40, so byte 43 is the lowest byte of its size. The sum is 39
    // and fits in that byte; each 4-byte start code has become a 4-byte length.
    EXPECT_EQ(8u + 9 + 8 + 7 + 7, bytes[43]);
}
