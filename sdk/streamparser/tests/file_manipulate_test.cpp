// Local files, the null file and the choice by path; this program has no
// storage adapter next to it, so storage paths give the null file.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/file_manipulate.h"
#include "testsupport/files.h"

using namespace Korvex::StreamParser;

TEST(FileManipulate, NullFileForEverythingThatDoesNotOpen)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_fm"));
    const std::string missing = (dir.path() / "missing.bin").string();
    for (const char* path : {static_cast<const char*>(nullptr), missing.c_str(),
                             "lumo://user:pw@127.0.0.1:9000/a.kav"}) {
        CSPSmartPtr<IFileManipulate> f = CreateFileManipulate(path, 0);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->IsOpen());
        EXPECT_STREQ("Null", f->GetPath());
        EXPECT_EQ(1, f->GetSize());
        char buffer[4];
        EXPECT_EQ(0, f->Read(buffer, 4));
        EXPECT_EQ(0, f->Write(buffer, 4));
        EXPECT_FALSE(f->Seek(0, 0));
        EXPECT_FALSE(f->Close());
        EXPECT_FALSE(f->Open(missing.c_str(), 0));
    }
    // Storage paths are served for reading only.
    EXPECT_STREQ("Null", CreateFileManipulate("lumo://u:p@h:1/x", 1)->GetPath());
}

TEST(FileManipulate, LocalFileModesSeekAndClose)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_fm"));
    const std::string path = (dir.path() / "f.bin").string();
    {
        CSPSmartPtr<IFileManipulate> w = CreateFileManipulate(path.c_str(), 3);
        ASSERT_TRUE(w->IsOpen());
        EXPECT_EQ(10, w->Write("0123456789", 10));
    }
    CSPFile f;
    EXPECT_FALSE(f.Open(path.c_str(), 7));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(0, f.GetSize());
    EXPECT_FALSE(f.Seek(0, 0));
    ASSERT_TRUE(f.Open(path.c_str(), 0));
    EXPECT_EQ(path, f.GetPath());
    EXPECT_EQ(10, f.GetSize());
    EXPECT_TRUE(f.Seek(4, 0));
    // An unknown origin leaves the position.
    EXPECT_TRUE(f.Seek(2, 5));
    char b[3] = {0};
    EXPECT_EQ(3, f.Read(b, 3));
    EXPECT_EQ(std::string("456"), std::string(b, 3));
    EXPECT_TRUE(f.Seek(-2, 2));
    EXPECT_EQ(2, f.Read(b, 3));
    EXPECT_EQ(0, f.Read(b, 3));
    EXPECT_TRUE(f.Seek(1, 0));
    EXPECT_TRUE(f.Seek(1, 1));
    EXPECT_EQ(1, f.Read(b, 1));
    EXPECT_EQ('2', b[0]);
    // Mode 0 does not write.
    EXPECT_EQ(0, f.Write("x", 1));
    EXPECT_TRUE(f.Close());
    EXPECT_STREQ("", f.GetPath());
    EXPECT_FALSE(f.Close());
    // Mode 2 needs an existing file; 4 makes one.
    const std::string other = (dir.path() / "g.bin").string();
    EXPECT_FALSE(f.Open(other.c_str(), 2));
    EXPECT_TRUE(f.Open(other.c_str(), 4));
    EXPECT_EQ(3, f.Write("abc", 3));
    EXPECT_TRUE(f.Open(other.c_str(), 2));
    EXPECT_EQ(3, f.GetSize());
}

TEST(FileManipulate, LibraryLoadingRules)
{
    char dir[1024];
    ASSERT_TRUE(GetModuleDir(dir, sizeof(dir)));
    const std::string d(dir);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ('/', d.back());
    EXPECT_EQ('/', d.front());
    char tiny[4];
    EXPECT_FALSE(GetModuleDir(tiny, sizeof(tiny)));
    EXPECT_EQ(nullptr, LoadModuleLibrary(nullptr));
    EXPECT_EQ(nullptr, LoadModuleLibrary("libc.so.6"));
    EXPECT_EQ(nullptr, LoadModuleLibrary("libLumoAdapter.so"));
    EXPECT_EQ(nullptr, LoadModuleLibrary("/lib/x86_64-linux-gnu/libc.so.6"));
    EXPECT_EQ(nullptr, LoadModuleLibrary("/no/such/lib.so"));
    EXPECT_EQ(nullptr, LoadLibraryFromModuleDir(CLumoFile::kLibraryName));
    EXPECT_EQ(nullptr, LoadLibraryFromModuleDir(std::string(2000, 'a').append(".so").c_str()));
    // Without the adapter a storage file is not ready and fails softly.
    SPLumoCreateRecord record;
    std::memset(&record, 0, sizeof(record));
    record.host = "127.0.0.1";
    CLumoFile file(&record);
    EXPECT_FALSE(file.IsReady());
    EXPECT_FALSE(file.Open("lumo://u:p@127.0.0.1:1/a", 0));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(-1, file.GetSize());
    EXPECT_FALSE(file.Close());
}
