// The file engine and the "FileParser" component: detection, callbacks on
// the indexing thread in file order with the end notice, Stop joining the
// thread (ThreadSanitizer), refusals, and read-back through the component.
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/component.h"
#include "file_test_util.h"
#include "infra/error.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/file_parser.h"
#include "streamparser/sp_aes.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_parser.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamParser;
using filetest::Bytes;

namespace {

struct Call {
    bool hasFrame;
    bool hasIndex;
    int32_t progress;
    int64_t offset;
    int32_t length;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    int infoCalls = 0;
    SPFileInfo info{};
    std::atomic<int> count{0};
    // When set, the first frame's callback waits here.
    testsupport::Gate* hold = nullptr;
    std::atomic<bool> afterStop{false};
    std::atomic<int> lateCalls{0};
};

int32_t onIndex(CFileAnalyzer*, SPFrameInfo* frame, SPIndexInfo* index, int32_t progress, void* user)
{
    Recorder* r = static_cast<Recorder*>(user);
    if (r->afterStop) {
        ++r->lateCalls;
    }
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->calls.push_back({frame != nullptr, index != nullptr, progress, index != nullptr ? index->frameOffset : -1,
                            frame != nullptr ? frame->frameLength : 0});
    }
    if (++r->count == 1 && r->hold != nullptr) {
        r->hold->wait();
    }
    return 0;
}

int32_t onInfo(CFileAnalyzer*, SPFileInfo* info, void* user)
{
    Recorder* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->infoCalls;
    r->info = *info;
    return 0;
}

class FileEngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.make("qz_fa")); }
    std::string path(const char* name) const { return (m_dir.path() / name).string(); }
    std::string kxavFile(const char* name, int frames, std::vector<filetest::Written>* written = nullptr)
    {
        Bytes file;
        auto w = filetest::kxavFrames(file, frames, {70000, 20000, 150000});
        if (written != nullptr) {
            *written = w;
        }
        const std::string p = path(name);
        testsupport::writeFile(p, file);
        return p;
    }

    testsupport::TempDir m_dir;
};

}  // namespace

TEST_F(FileEngineTest, DetectsIndexesInFileOrderAndEndsWithANotice)
{
    std::vector<filetest::Written> written;
    const std::string p = kxavFile("a.kav", 40, &written);
    Recorder r;
    CFileAnalyzer engine;
    ASSERT_EQ(SP_OK, engine.Start(0, p.c_str(), onIndex, onInfo, &r));
    ASSERT_TRUE(testsupport::waitUntil([&] { return engine.GetLastError() == SP_OK && r.count == 42; }));
    EXPECT_EQ(SP_OK, engine.Stop());
    EXPECT_EQ(SP_STREAM_KXAV, engine.StreamType());
    ASSERT_EQ(42u, r.calls.size());
    int32_t lastProgress = 0;
    for (size_t k = 0; k < written.size(); ++k) {
        EXPECT_TRUE(r.calls[k].hasFrame);
        EXPECT_EQ(written[k].offset, r.calls[k].offset) << k;
        EXPECT_EQ(written[k].length, r.calls[k].length) << k;
        EXPECT_GE(r.calls[k].progress, lastProgress);
        lastProgress = r.calls[k].progress;
    }
    EXPECT_FALSE(r.calls.back().hasFrame);
    EXPECT_FALSE(r.calls.back().hasIndex);
    EXPECT_EQ(100, r.calls.back().progress);
    EXPECT_EQ(1, r.infoCalls);
    EXPECT_EQ(41u, r.info.frameCount);
    int32_t percent = 0;
    EXPECT_EQ(SP_OK, engine.GetProgress(&percent));
    EXPECT_EQ(100, percent);
}

TEST_F(FileEngineTest, Refusals)
{
    Recorder r;
    CFileAnalyzer engine;
    EXPECT_EQ(SP_ERR_OPEN, engine.Start(0, path("missing").c_str(), onIndex, onInfo, &r));
    EXPECT_FALSE(engine.IsStarted());
    EXPECT_EQ(SP_ERR_OPEN, engine.GetLastError());
    SPIndexInfo index{};
    SPFrameInfo frame{};
    EXPECT_EQ(SP_ERR_ARGUMENT, engine.GetFrameByIndexInfo(&index, &frame));

    // Random bytes: read to the end in 1 MiB blocks, nothing found.
    Bytes noise(3 * 1024 * 1024 + 77);
    std::mt19937 random(11);
    for (auto& b : noise) {
        b = static_cast<uint8_t>(random());
    }
    const std::string n = path("noise.bin");
    testsupport::writeFile(n, noise);
    EXPECT_EQ(SP_ERR_NO_PARSER, engine.Start(0, n.c_str(), onIndex, onInfo, &r));
    EXPECT_FALSE(engine.IsStarted());
    int32_t percent = 0;
    EXPECT_EQ(SP_OK, engine.GetProgress(&percent));
    EXPECT_EQ(100, percent);

    // A type without a file parser.
    const std::string p = kxavFile("b.kav", 4);
    EXPECT_EQ(SP_ERR_NO_PARSER, engine.Start(SP_STREAM_TS, p.c_str(), onIndex, onInfo, &r));
    EXPECT_EQ(0, r.count.load());
}

TEST_F(FileEngineTest, StopDuringIndexingJoinsAndNoCallbackRunsAfterwards)
{
    const std::string p = kxavFile("c.kav", 400);
    Recorder r;
    testsupport::Gate gate;
    r.hold = &gate;
    CFileAnalyzer engine;
    ASSERT_EQ(SP_OK, engine.Start(SP_STREAM_KXAV, p.c_str(), onIndex, onInfo, &r));
    // The indexing thread waits inside the first frame's callback.
    ASSERT_TRUE(gate.waitForWaiters(1));
    ASSERT_NE(nullptr, engine.FileParser());
    engine.FileParser()->Stop();
    gate.open();
    EXPECT_EQ(SP_OK, engine.Stop());
    r.afterStop = true;
    EXPECT_FALSE(engine.IsStarted());
    const int seen = r.count;
    // Stopped after the current block: far from all 401 frames, and the end
    // notice came before Stop returned.
    EXPECT_LT(seen, 200);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_FALSE(r.calls.back().hasFrame);
        EXPECT_EQ(100, r.calls.back().progress);
    }
    EXPECT_EQ(0, r.lateCalls.load());
    int32_t percent = 0;
    EXPECT_EQ(SP_OK, engine.GetProgress(&percent));
    EXPECT_EQ(100, percent);

    // Stop straight after Start, without any help: joined, nothing later.
    Recorder again;
    ASSERT_EQ(SP_OK, engine.Start(SP_STREAM_KXAV, p.c_str(), onIndex, onInfo, &again));
    EXPECT_EQ(SP_OK, engine.Stop());
    again.afterStop = true;
    EXPECT_FALSE(engine.IsStarted());
    EXPECT_EQ(0, again.lateCalls.load());
}

TEST_F(FileEngineTest, AStartWhileIndexingStopsTheRunningOneFirst)
{
    const std::string p = kxavFile("d.kav", 200);
    Recorder first;
    Recorder second;
    CFileAnalyzer engine;
    ASSERT_EQ(SP_OK, engine.Start(0, p.c_str(), onIndex, onInfo, &first));
    ASSERT_EQ(SP_OK, engine.Start(0, p.c_str(), onIndex, onInfo, &second));
    ASSERT_TRUE(testsupport::waitUntil([&] { return second.count == 202; }));
    engine.Stop();
}

TEST_F(FileEngineTest, ComponentIndexesAndReadsBack)
{
    std::vector<filetest::Written> written;
    const std::string p = kxavFile("e.kav", 30, &written);
    const Bytes file = testsupport::readFile(p);
    registerStreamParserComponents();
    Component::TComPtr<IFileParser> parser = Component::createComponentObject<IFileParser>(
        Component::ClassID(), Component::defaultServerInfo(), "UNKNOWN");
    ASSERT_FALSE(parser.empty());
    EXPECT_FALSE(parser->open(nullptr));
    EXPECT_EQ(1u, Ravud::getLastError());
    EXPECT_FALSE(parser->open(path("missing").c_str()));
    EXPECT_EQ(5u, Ravud::getLastError());
    ASSERT_TRUE(parser->open(p.c_str()));
    const char key[16] = {0};
    EXPECT_TRUE(parser->setKey("encryptkey", key, 16));
    EXPECT_FALSE(parser->setKey(nullptr, key, 16));
    EXPECT_TRUE(parser->setKey("encryptkey_aes", key, 16));

    struct Seen {
        std::mutex mutex;
        std::vector<PropertyMap> bags;
        std::vector<Bytes> bytes;
    } seen;
    struct Sink {
        Seen* seen;
        bool proc(PropertyMap& bag, Memory::TSharedPtr<IStreamParserData>& data)
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->bags.push_back(bag);
            seen->bytes.push_back(data.get() != nullptr ? Bytes(data->getData(), data->getData() + data->getLength())
                                                        : Bytes());
            return true;
        }
    } sink{&seen};
    ASSERT_TRUE(parser->startIndex(IFileParser::IndexProc(&Sink::proc, &sink)));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.bags.empty() && seen.bags.back().get("process") == 100 &&
               seen.bags.back().get("frametype", -1) == -1;
    }));
    EXPECT_TRUE(parser->close());
    ASSERT_EQ(written.size() + 2, seen.bags.size());
    // The end notice: "process" and the file keys only.
    const PropertyMap& end = seen.bags.back();
    EXPECT_EQ(-1, end.get("fileoffset", -1));
    for (size_t k = 0; k < written.size(); ++k) {
        EXPECT_EQ(written[k].offset, seen.bags[k].get("fileoffset")) << k;
        EXPECT_EQ(static_cast<int64_t>(k), seen.bags[k].get("fileindex")) << k;
        EXPECT_EQ(Bytes(file.begin() + written[k].offset, file.begin() + written[k].offset + written[k].length),
                  seen.bytes[k]);
    }
    PropertyMap info;
    EXPECT_TRUE(parser->getFileInfo(info));
    EXPECT_EQ(static_cast<int64_t>(written.size() + 1), info.get("framecount"));

    // Read back needs an index: start again and wait for the end.
    seen.bags.clear();
    seen.bytes.clear();
    ASSERT_TRUE(parser->startIndex(IFileParser::IndexProc(&Sink::proc, &sink)));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.bags.empty() && seen.bags.back().get("frametype", -1) == -1;
    }));
    int32_t percent = 0;
    EXPECT_TRUE(parser->getProgress(percent));
    PropertyMap bag = seen.bags[7];
    Memory::TSharedPtr<IStreamParserData> data;
    ASSERT_TRUE(parser->getFrameByOffset(bag, data));
    ASSERT_NE(nullptr, data.get());
    EXPECT_EQ(Bytes(file.begin() + written[7].offset, file.begin() + written[7].offset + written[7].length),
              Bytes(data->getData(), data->getData() + data->getLength()));
    PropertyMap missing;
    missing["fileindex"] = 1000;
    EXPECT_FALSE(parser->getFrameByOffset(missing, data));
    EXPECT_TRUE(parser->close());

    // A name without a file parser fails with public code 2.
    Component::TComPtr<IFileParser> ts = Component::createComponentObject<IFileParser>(
        Component::ClassID(), Component::defaultServerInfo(), "TS");
    ASSERT_FALSE(ts.empty());
    ASSERT_TRUE(ts->open(p.c_str()));
    EXPECT_FALSE(ts->startIndex(IFileParser::IndexProc(&Sink::proc, &sink)));
    EXPECT_EQ(2u, Ravud::getLastError());
    EXPECT_FALSE(ts->reserved3());
}

TEST_F(FileEngineTest, AKeySetWhileIndexingCountsFromTheNextStart)
{
    const uint8_t key[16] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key, 16));
    Bytes file;
    const Bytes plain = kxav::body(96, 5);
    for (uint32_t k = 0; k < 8; ++k) {
        kxav::Spec s;
        s.type = k == 0 ? 0xFD : 0xFC;
        s.seq = k;
        s.ext = {0x95, 0, 0, 0, 96, 0, 0, 0};
        s.body = plain;
        int capacity = 96;
        ASSERT_TRUE(aes.Encrypt(plain.data(), 96, s.body.data(), &capacity));
        const Bytes f = kxav::make(s);
        file.insert(file.end(), f.begin(), f.end());
    }
    const std::string p = path("secret.kav");
    testsupport::writeFile(p, file);

    struct Bodies {
        std::mutex mutex;
        std::vector<Bytes> bodies;
        std::atomic<bool> ended{false};
        testsupport::Gate* hold = nullptr;
    };
    auto proc = [](CFileAnalyzer*, SPFrameInfo* frame, SPIndexInfo*, int32_t, void* user) -> int32_t {
        Bodies* b = static_cast<Bodies*>(user);
        if (frame == nullptr) {
            b->ended = true;
            return 0;
        }
        bool first;
        {
            std::lock_guard<std::mutex> lock(b->mutex);
            b->bodies.push_back(Bytes(frame->body, frame->body + frame->bodyLength));
            first = b->bodies.size() == 1;
        }
        if (first && b->hold != nullptr) {
            b->hold->wait();
        }
        return 0;
    };
    CFileAnalyzer engine;
    Bodies before;
    testsupport::Gate gate;
    before.hold = &gate;
    ASSERT_EQ(SP_OK, engine.Start(SP_STREAM_KXAV, p.c_str(), proc, nullptr, &before));
    ASSERT_TRUE(gate.waitForWaiters(1));
    EXPECT_EQ(SP_OK, engine.SetKey(1, key, 16));
    gate.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return before.ended.load(); }));
    engine.Stop();
    ASSERT_EQ(8u, before.bodies.size());
    for (const Bytes& b : before.bodies) {
        EXPECT_NE(plain, b);
    }

    Bodies after;
    ASSERT_EQ(SP_OK, engine.Start(SP_STREAM_KXAV, p.c_str(), proc, nullptr, &after));
    ASSERT_TRUE(testsupport::waitUntil([&] { return after.ended.load(); }));
    engine.Stop();
    ASSERT_EQ(8u, after.bodies.size());
    for (const Bytes& b : after.bodies) {
        EXPECT_EQ(plain, b);
    }
}
