// Files of the network storage through the storage adapter stand-in, which
// this program finds in its own folder: the same index as the local path,
// credentials and paths checked, cached size, slow adapters.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_util.h"
#include "streamparser/file_analyzer.h"
#include "streamparser/file_manipulate.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

using namespace Korvex::StreamParser;
using filetest::Bytes;

namespace {

class LumoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.make("qz_lumo"));
        setenv("LUMO_ADAPTER_ROOT", m_dir.path().c_str(), 1);
        setenv("LUMO_ADAPTER_USER", "viewer", 1);
        setenv("LUMO_ADAPTER_PASSWORD", "s3cr@t", 1);
        unsetenv("LUMO_ADAPTER_TRICKLE");
        m_written = filetest::kxavFrames(m_file, 20, {400000, 60000, 5000});
        testsupport::writeFile(m_dir.path() / "a.kav", m_file);
    }
    void TearDown() override { unsetenv("LUMO_ADAPTER_TRICKLE"); }

    std::string local() const { return (m_dir.path() / "a.kav").string(); }

    testsupport::TempDir m_dir;
    Bytes m_file;
    std::vector<filetest::Written> m_written;
};

// The password holds '@': the address splits at the last one.
const char kUrl[] = "lumo://viewer:s3cr@t@127.0.0.1:9000/a.kav";

int64_t adapterCalls(const char* function)
{
    char dir[1024];
    if (!GetModuleDir(dir, sizeof(dir))) {
        return -1;
    }
    void* library = dlopen((std::string(dir) + CLumoFile::kLibraryName).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return -1;
    }
    auto count = reinterpret_cast<int64_t (*)(const char*)>(dlsym(library, "lumoTestCallCount"));
    const int64_t n = count != nullptr ? count(function) : -1;
    dlclose(library);
    return n;
}

}  // namespace

TEST_F(LumoTest, StoragePathGivesTheSameIndexAsTheLocalPath)
{
    auto index = [](const char* path, std::vector<Bytes>* readBack) {
        std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_KXAV));
        filetest::CIndexCollector c;
        CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path, 0);
        EXPECT_TRUE(file->IsOpen()) << path;
        EXPECT_EQ(SP_OK, parser->ParseFile(file, &c));
        for (size_t k = 0; k < c.indexed.size(); ++k) {
            SPIndexInfo i;
            SPFrameInfo f;
            EXPECT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(k), &i, &f));
            readBack->push_back(Bytes(f.frame, f.frame + f.frameLength));
        }
        return std::move(c.indexed);
    };
    std::vector<Bytes> localBytes, storageBytes;
    const auto fromLocal = index(local().c_str(), &localBytes);
    const auto fromStorage = index(kUrl, &storageBytes);
    ASSERT_EQ(m_written.size() + 1, fromLocal.size());
    ASSERT_EQ(fromLocal.size(), fromStorage.size());
    for (size_t k = 0; k < fromLocal.size(); ++k) {
        EXPECT_EQ(0, std::memcmp(&fromLocal[k].index, &fromStorage[k].index, sizeof(SPIndexInfo))) << k;
        EXPECT_EQ(fromLocal[k].frame.frameLength, fromStorage[k].frame.frameLength) << k;
        EXPECT_EQ(fromLocal[k].frame.frameSeq, fromStorage[k].frame.frameSeq) << k;
        EXPECT_EQ(fromLocal[k].bytes, fromStorage[k].bytes) << k;
        EXPECT_EQ(localBytes[k], storageBytes[k]) << k;
    }

    // The engine detects and indexes through the adapter as well.
    struct Count {
        std::atomic<int> frames{0};
        std::atomic<bool> ended{false};
    } count;
    CFileAnalyzer engine;
    ASSERT_EQ(SP_OK, engine.Start(0, kUrl,
                                  [](CFileAnalyzer*, SPFrameInfo* f, SPIndexInfo*, int32_t, void* user) -> int32_t {
                                      Count* c = static_cast<Count*>(user);
                                      if (f != nullptr) {
                                          ++c->frames;
                                      } else {
                                          c->ended = true;
                                      }
                                      return 0;
                                  },
                                  nullptr, &count));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count.ended.load(); }));
    engine.Stop();
    EXPECT_EQ(static_cast<int>(fromLocal.size()), count.frames.load());
}

TEST_F(LumoTest, CredentialsAndPathsAreChecked)
{
    for (const char* url : {"lumo://viewer:wrong@127.0.0.1:9000/a.kav", "lumo://other:s3cr@t@127.0.0.1:9000/a.kav",
                            "lumo://viewer:s3cr@t@127.0.0.1:9000/../a.kav", "lumo://viewer:s3cr@t@127.0.0.1:9000/b.kav",
                            "lumo://viewer:s3cr@t@127.0.0.1:9000/", "lumo://not-an-address"}) {
        CSPSmartPtr<IFileManipulate> f = CreateFileManipulate(url, 0);
        EXPECT_FALSE(f->IsOpen()) << url;
        EXPECT_STREQ("Null", f->GetPath()) << url;
    }
}

TEST_F(LumoTest, SizeIsAskedOnceAndLeavesThePosition)
{
    CSPSmartPtr<IFileManipulate> f = CreateFileManipulate(kUrl, 0);
    ASSERT_TRUE(f->IsOpen());
    EXPECT_STREQ(kUrl, f->GetPath());
    EXPECT_EQ(0, f->Write("x", 1));
    Bytes head(10);
    ASSERT_EQ(10, f->Read(head.data(), 10));
    const int64_t tells = adapterCalls("lumoTell");
    ASSERT_GE(tells, 0);
    EXPECT_EQ(static_cast<int64_t>(m_file.size()), f->GetSize());
    EXPECT_EQ(tells + 2, adapterCalls("lumoTell"));
    EXPECT_EQ(static_cast<int64_t>(m_file.size()), f->GetSize());
    EXPECT_EQ(tells + 2, adapterCalls("lumoTell"));
    Bytes next(10);
    ASSERT_EQ(10, f->Read(next.data(), 10));
    EXPECT_EQ(Bytes(m_file.begin() + 10, m_file.begin() + 20), next);
    EXPECT_TRUE(f->Seek(-4, 2));
    Bytes tail(10);
    EXPECT_EQ(4, f->Read(tail.data(), 10));
    // The adapter reported the end as -1: the file is closed.
    EXPECT_FALSE(f->IsOpen());
    EXPECT_EQ(0, f->Read(tail.data(), 10));
    EXPECT_TRUE(f->Close());
}

TEST_F(LumoTest, ASlowAdapterIsWaitedFor)
{
    setenv("LUMO_ADAPTER_TRICKLE", "1", 1);
    CSPSmartPtr<IFileManipulate> f = CreateFileManipulate(kUrl, 0);
    ASSERT_TRUE(f->IsOpen());
    Bytes got(5000);
    ASSERT_EQ(5000, f->Read(got.data(), 5000));
    EXPECT_EQ(Bytes(m_file.begin(), m_file.begin() + 5000), got);
}
