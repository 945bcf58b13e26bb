// The file parse base over private-frame files: offsets across read blocks,
// summary, read-back, ranges past 4 GiB, stop, and the file factory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_aes.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;
using filetest::Bytes;

namespace {

class FileParseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.make("qz_fp")); }
    std::string path(const char* name) const { return (m_dir.path() / name).string(); }

    testsupport::TempDir m_dir;
};

std::unique_ptr<IFileAnalzyer> kxavParser()
{
    return std::unique_ptr<IFileAnalzyer>(CreateFileAnalyzerByType(SP_STREAM_KXAV));
}

}  // namespace

TEST_F(FileParseTest, EveryFrameInFileOrderWithTrueOffsetsAcrossReadBlocks)
{
    Bytes file;
    // Bodies around 300 KB: several frames straddle a 1 MiB block border.
    const auto written = filetest::kxavFrames(file, 24, {310000, 150000, 420000, 90000});
    const std::string p = path("a.kav");
    testsupport::writeFile(p, file);

    auto parser = kxavParser();
    ASSERT_TRUE(parser);
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &collector));
    // The end marker is a data frame of its own.
    ASSERT_EQ(written.size() + 1, collector.indexed.size());
    int straddling = 0;
    uint32_t video = 0, audio = 0, keys = 0;
    for (size_t k = 0; k < written.size(); ++k) {
        SCOPED_TRACE(k);
        const filetest::Indexed& got = collector.indexed[k];
        EXPECT_EQ(written[k].offset, got.index.frameOffset);
        EXPECT_EQ(written[k].offset + written[k].headerLength, got.index.bodyOffset);
        EXPECT_EQ(static_cast<int32_t>(k), got.index.indexNumber);
        EXPECT_EQ(written[k].length, got.frame.frameLength);
        EXPECT_EQ(Bytes(file.begin() + written[k].offset, file.begin() + written[k].offset + written[k].length),
                  got.bytes);
        if (written[k].offset / CFileParseBase::kBlockSize !=
            (written[k].offset + written[k].length - 1) / CFileParseBase::kBlockSize) {
            ++straddling;
        }
        video += written[k].video;
        audio += !written[k].video;
        keys += written[k].key;
    }
    EXPECT_GE(straddling, 2);

    ASSERT_EQ(1, collector.infoCalls);
    const SPFileInfo& info = collector.fileInfo;
    EXPECT_EQ(file.size(), info.fileLength);
    EXPECT_EQ(written.size() + 1, info.frameCount);
    EXPECT_EQ(video, info.videoCount);
    EXPECT_EQ(audio, info.audioCount);
    EXPECT_EQ(keys, info.keyFrameCount);
    int32_t longest = 0;
    for (const auto& w : written) {
        longest = std::max(longest, w.length);
    }
    EXPECT_EQ(static_cast<uint32_t>(longest), info.maxFrameLength);
    // 25 frames per second from the first I frame on: 40 ms per video frame.
    EXPECT_EQ(video * 40 / 1000, info.duration);
    int32_t progress = -1;
    EXPECT_EQ(SP_OK, parser->GetProgress(&progress));
    EXPECT_EQ(100, progress);
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->GetProgress(nullptr));

    // Read-back gives the file's bytes at the recorded offset.
    for (size_t k = 0; k < written.size(); ++k) {
        SPIndexInfo index;
        SPFrameInfo frame;
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(k), &index, &frame));
        ASSERT_EQ(written[k].length, frame.frameLength);
        EXPECT_EQ(0, std::memcmp(frame.frame, file.data() + written[k].offset, written[k].length)) << k;
        EXPECT_EQ(frame.frame + written[k].headerLength, frame.body);
    }
    int32_t count = 0;
    EXPECT_EQ(SP_OK, parser->GetIndexCount(SP_FILTER_I, &count));
    EXPECT_EQ(static_cast<int32_t>(keys), count);
    std::vector<SPIndexInfo> keyIndexes(keys);
    EXPECT_EQ(SP_OK, parser->GetIndexList(SP_FILTER_I, keyIndexes.data(), nullptr, static_cast<int32_t>(keys), &count));
    EXPECT_EQ(written[0].offset, keyIndexes[0].frameOffset);
}

TEST_F(FileParseTest, ReadBackErrors)
{
    Bytes file;
    const auto written = filetest::kxavFrames(file, 3, {1000});
    const std::string p = path("b.kav");
    testsupport::writeFile(p, file);
    auto parser = kxavParser();
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_ERR_NO_FRAME, parser->GetFrameByIndexInfo(&index, &frame));
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(p.c_str(), 0), nullptr));
    index.indexNumber = 5;
    EXPECT_EQ(SP_ERR_INDEX_RANGE, parser->GetFrameByIndexInfo(&index, &frame));
    EXPECT_EQ(SP_ERR_INDEX_RANGE, parser->GetFrameByIndex(-1, &index, &frame));
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->GetFrameByIndexInfo(nullptr, &frame));
    EXPECT_EQ(SP_ERR_ARGUMENT, parser->GetFrameByIndex(0, &index, nullptr));
    // A file cut short after indexing: the frame is not handed out.
    ASSERT_EQ(0, truncate(p.c_str(), written[2].offset + 10));
    EXPECT_EQ(SP_OK, parser->GetFrameByIndex(1, &index, &frame));
    EXPECT_EQ(SP_ERR_READ, parser->GetFrameByIndex(2, &index, &frame));
}

TEST_F(FileParseTest, EmptyFileStopAndNullFile)
{
    const std::string p = path("empty.kav");
    testsupport::writeFile(p, {});
    {
        auto parser = kxavParser();
        filetest::CIndexCollector c;
        EXPECT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &c));
        EXPECT_EQ(1, c.infoCalls);
        EXPECT_EQ(0u, c.fileInfo.fileLength);
        EXPECT_EQ(0u, c.fileInfo.frameCount);
        int32_t progress = 0;
        parser->GetProgress(&progress);
        EXPECT_EQ(100, progress);
        EXPECT_EQ(SP_ERR_ARGUMENT, parser->ParseFile(CSPSmartPtr<IFileManipulate>(), &c));
    }
    Bytes file;
    filetest::kxavFrames(file, 10, {5000});
    const std::string q = path("c.kav");
    testsupport::writeFile(q, file);
    auto parser = kxavParser();
    parser->Stop();
    filetest::CIndexCollector c;
    EXPECT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(q.c_str(), 0), &c));
    EXPECT_EQ(0u, c.indexed.size());
    int32_t progress = 0;
    parser->GetProgress(&progress);
    EXPECT_EQ(100, progress);
}

TEST_F(FileParseTest, RangesWithOffsetsPastFourGiB)
{
    // A sparse file: frames start 5 GiB in.
    const int64_t base = 5LL << 30;
    Bytes frames;
    const auto written = filetest::kxavFrames(frames, 12, {200000, 30000}, base);
    const std::string p = path("big.kav");
    filetest::writeBytes(p, frames, base);
    struct stat st;
    ASSERT_EQ(0, stat(p.c_str(), &st));
    ASSERT_EQ(base + static_cast<int64_t>(frames.size()), st.st_size);

    auto parser = kxavParser();
    filetest::CIndexCollector c;
    // From 100 bytes before the frames to past the end of the file.
    ASSERT_EQ(SP_OK, parser->ParseFileRange(CreateFileManipulate(p.c_str(), 0), &c, base - 100, 1LL << 40));
    ASSERT_EQ(written.size() + 1, c.indexed.size());
    EXPECT_EQ(0, c.infoCalls);
    for (size_t k = 0; k < written.size(); ++k) {
        EXPECT_EQ(written[k].offset, c.indexed[k].index.frameOffset) << k;
        SPIndexInfo index;
        SPFrameInfo frame;
        ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(k), &index, &frame));
        EXPECT_EQ(0, std::memcmp(frame.frame, frames.data() + (written[k].offset - base), written[k].length)) << k;
    }

    // A range of length 0 reads nothing.
    auto empty = kxavParser();
    filetest::CIndexCollector none;
    EXPECT_EQ(SP_OK, empty->ParseFileRange(CreateFileManipulate(p.c_str(), 0), &none, 1000, 0));
    EXPECT_EQ(0u, none.indexed.size());
}

TEST_F(FileParseTest, DamagedFramesAreCountedButNotIndexed)
{
    Bytes file;
    kxav::Spec good;
    good.type = 0xFD;
    good.ext = {0x81, 0, 2, 0};
    good.body = kxav::body(100);
    kxav::Spec badSum = good;
    badSum.ext = {0x81, 0, 2, 0, 0x88, 1, 0, 0, 0, 0, 0, 0};
    badSum.seq = 1;
    kxav::Spec next = good;
    next.seq = 2;
    for (const kxav::Spec& s : {good, badSum, next, good}) {
        const Bytes f = kxav::make(s);
        file.insert(file.end(), f.begin(), f.end());
    }
    const std::string p = path("d.kav");
    testsupport::writeFile(p, file);
    auto parser = kxavParser();
    filetest::CIndexCollector c;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &c));
    // The checksum failure is indexed (valid 4); the sequence step back to
    // 0 adds a lost-frames record, which is not. Rate 0: no duration.
    ASSERT_EQ(4u, c.indexed.size());
    EXPECT_EQ(4u, c.indexed[1].frame.valid);
    EXPECT_EQ(3u, c.fileInfo.frameCount);
    EXPECT_EQ(0u, c.fileInfo.duration);
    EXPECT_EQ(3, c.indexed[3].index.indexNumber);
}

TEST(FileParserFactory, CodesWithAndWithoutFileParser)
{
    for (int code : {1, 21, 8, 22, 23, 25, 26, 144, 9, 18}) {
        std::unique_ptr<IFileAnalzyer> p(CreateFileAnalyzerByType(code));
        EXPECT_NE(nullptr, p) << code;
    }
    for (int code : {0, 7, 12, 20, 28, 30, 145, 149, -1}) {
        EXPECT_EQ(nullptr, CreateFileAnalyzerByType(code)) << code;
    }
}

TEST_F(FileParseTest, ProtectedBodiesReadBackDecryptedOnlyWithTheKey)
{
    const uint8_t key[24] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4};
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key, 24));
    Bytes file;
    std::vector<Bytes> plains;
    for (uint32_t k = 0; k < 6; ++k) {
        kxav::Spec s;
        s.type = k == 0 ? 0xFD : 0xFC;
        s.seq = k;
        const Bytes plain = kxav::body(100 + 30 * k, static_cast<uint8_t>(k));
        s.body = plain;
        // 64 bytes from offset 8: four blocks encrypted.
        s.ext = {0x95, 0, 8, 0, 64, 0, 0, 0};
        int capacity = 64;
        ASSERT_TRUE(aes.Encrypt(plain.data() + 8, 64, s.body.data() + 8, &capacity));
        const Bytes f = kxav::make(s);
        file.insert(file.end(), f.begin(), f.end());
        plains.push_back(plain);
    }
    const std::string p = path("secret.kav");
    testsupport::writeFile(p, file);

    for (bool withKey : {false, true}) {
        SCOPED_TRACE(withKey);
        auto parser = kxavParser();
        if (withKey) {
            ASSERT_EQ(SP_OK, parser->SetKey(1, key, 24));
        }
        filetest::CIndexCollector c;
        ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(p.c_str(), 0), &c));
        ASSERT_EQ(6u, c.indexed.size());
        for (int32_t k = 0; k < 6; ++k) {
            SPIndexInfo index;
            SPFrameInfo frame;
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(k, &index, &frame));
            const Bytes body(frame.body, frame.body + frame.bodyLength);
            const Bytes inFile(file.begin() + (index.bodyOffset), file.begin() + index.bodyOffset + frame.bodyLength);
            EXPECT_EQ(withKey ? plains[k] : inFile, body) << k;
            EXPECT_NE(plains[k], inFile);
        }
    }
}
