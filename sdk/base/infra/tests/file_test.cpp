/*
 * Runs the file classes and the file system wrapper against real files: open flags, tracked
 * position and length, lines, whole-file loads, sizes beyond 32 bits and directory listings. The
 * fixture gives each test a directory of its own, and path() places names inside it. put() and
 * get() go through standard streams, so what a test prepares or finds on disk does not depend on
 * the classes being tested. A file must be closed before get() looks at it, because written bytes
 * may still sit in the stream buffer.
 */
#include "infra/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "infra/file_system.h"
#include "testsupport/log_capture.h"

using Korvex::Ravud::CFile;
using Korvex::Ravud::CLfsFile;
using Korvex::Ravud::FileDefaultOpt;
using Korvex::Ravud::FileInfo;

namespace {

// A fresh directory per test, removed with everything in it.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the final name over the X characters, so it needs this modifiable string.
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qzfile.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
        // Set only once the directory exists. If mkdtemp fails, the assertion leaves SetUp, m_dir
        // stays empty and TearDown runs no rm. The fixed umask makes the permission test
        // independent of the caller's environment.
        m_dir = pattern;
        ::umask(022);
    }
    void TearDown() override
    {
        if (!m_dir.empty()) {
            const std::string command = "rm -rf '" + m_dir + "'";
            EXPECT_EQ(0, std::system(command.c_str()));
        }
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    void put(const std::string& name, const std::string& content) const
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // it, so the content is on disk when put() returns.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string get(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }

    std::string m_dir;
};

// One row of the open table. When opens is false, length is ignored and after only tells whether
// the file must exist afterwards; its content is not compared.
struct FlagCase {
    unsigned int flags;
    bool existing;       // "hello" is there before the open
    bool opens;
    uint32_t length;     // right after the open
    const char* after;   // content after writing "XY" at the start position; null: no file
};

// Google Test finds this by argument-dependent lookup and uses it to print a failing row, in place
// of a dump of the raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os)
{
    *os << "flags 0x" << std::hex << c.flags << (c.existing ? " on an existing file" : "");
}

class FileFlags : public FileTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FileFlags, OpenModes)
{
    const FlagCase& c = GetParam();
    if (c.existing) {
        put("f", "hello");
    }
    CFile file;
    ASSERT_EQ(c.opens, file.open(path("f").c_str(), c.flags)) << std::hex << c.flags;
    if (!c.opens) {
        EXPECT_FALSE(file.isOpen());
        // A refused open must neither create a missing file nor remove an existing one.
        EXPECT_EQ(c.after != nullptr, exists("f"));
        return;
    }
    EXPECT_EQ(c.length, file.getLength());
    (void)file.write("XY", 2);  // refused on a read-only file
    // Flushes the two bytes; get() reads the file through another stream and could miss them
    // otherwise.
    file.close();
    EXPECT_EQ(c.after, get("f")) << std::hex << c.flags;
}

// The rows show how the bits combine. The low digit selects read (0), write (1) or read-write (2),
// while 3 and f are refused. 0x1000 creates a missing file and empties an existing one; adding
// 0x2000 keeps the content and sends writes to the end, so 0x3002 turns "hello" into "helloXY".
// Plain write (1) creates and truncates without 0x1000, and 0x2001 stops it from truncating.
INSTANTIATE_TEST_SUITE_P(
    Table, FileFlags,
    ::testing::Values(FlagCase{0x0000, false, false, 0, nullptr},       // read: never creates
                      FlagCase{0x0002, false, false, 0, nullptr},       // read-write without create
                      FlagCase{0x1002, false, true, 0, "XY"},           // create
                      FlagCase{0x0001, false, true, 0, "XY"},           // write always creates
                      FlagCase{0x0000, true, true, 5, "hello"},         // read-only: write refused
                      FlagCase{0x0001, true, true, 0, "XY"},            // write truncates
                      FlagCase{0x2001, true, true, 5, "helloXY"},       // write, keep: appends
                      FlagCase{0x0002, true, true, 5, "XYllo"},         // read-write in place
                      FlagCase{0x1002, true, true, 0, "XY"},            // create truncates
                      FlagCase{0x3002, true, true, 5, "helloXY"},       // read and append
                      FlagCase{0x3082, true, true, 5, "helloXY"},       // same, not inherited
                      FlagCase{0x0003, true, false, 0, "hello"},        // no such access
                      FlagCase{0x000f, false, false, 0, nullptr}),
    [](const ::testing::TestParamInfo<FlagCase>& info) {
        // Test names must be unique within the suite, and flags such as 0x1002 occur both with and
        // without a file, so the name carries both parts, as in flags1002_existing. That is 18
        // characters, well within the buffer.
        char name[32];
        std::snprintf(name, sizeof(name), "flags%04x_%s", info.param.flags,
                      info.param.existing ? "existing" : "missing");
        return std::string(name);
    });

TEST_F(FileTest, ReadAndAppendReadsFromTheStart)
{
    put("f", "hello");
    CFile file;
    ASSERT_TRUE(file.open(path("f").c_str(), 0x3002));
    char buf[8] = {};
    // Eight bytes are asked for and five exist. The three left over keep their zeros, which end
    // the string for the next check.
    EXPECT_EQ(5, file.read(buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(5u, file.getPosition());
}

TEST_F(FileTest, CreatedFilesAreOwnerOnly)
{
    CFile a;
    ASSERT_TRUE(a.open(path("a").c_str(), 0x1002));
    CLfsFile b;
    ASSERT_TRUE(b.open(path("b").c_str(), 0x1001));
    // The third way to create a file, through the file system wrapper and a mode string instead of
    // flags.
    FILE* c = FileDefaultOpt::instance()->fopen(path("c").c_str(), "ab");
    ASSERT_NE(nullptr, c);
    FileDefaultOpt::instance()->fclose(c);
    for (const char* name : {"a", "b", "c"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat(path(name).c_str(), &st));
        // Under the fixture's umask of 022 a plain fopen would give 0644, so 0600 has to come from
        // the classes themselves.
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
}

TEST_F(FileTest, NoInheritFlagSetsCloseOnExec)
{
    put("f", "x");
    // "wb+e" empties the file, which does not matter here: only the descriptor flag is looked at.
    for (const char* mode : {"rb", "rbe", "wb+e"}) {
        FILE* stream = FileDefaultOpt::instance()->fopen(path("f").c_str(), mode);
        ASSERT_NE(nullptr, stream) << mode;
        const int flags = ::fcntl(::fileno(stream), F_GETFD);
        // The expectation comes from the mode string itself: close-on-exec must be set exactly
        // when it contains an 'e'.
        EXPECT_EQ(std::strchr(mode, 'e') != nullptr, (flags & FD_CLOEXEC) != 0) << mode;
        FileDefaultOpt::instance()->fclose(stream);
    }
}

TEST_F(FileTest, PositionAndLengthAreTrackedWithoutAsking)
{
    CFile file;
    ASSERT_TRUE(file.open(path("f").c_str(), 0x1002));
    EXPECT_EQ(0u, file.getLength());
    EXPECT_EQ(10, file.write("0123456789", 10));
    EXPECT_EQ(10u, file.getPosition());
    EXPECT_EQ(10u, file.getLength()) << "grown by the write, the bytes still in the stream buffer";
    // The second argument is the origin: 0 for the start, 1 for the current position, 2 for the
    // end. From position 4, seek(2, 1) below gives 6, and reading "6789" brings the position back
    // to 10.
    EXPECT_EQ(10u, file.seek(0, 1));
    EXPECT_EQ(10u, file.seek(0, 2));
    EXPECT_EQ(4u, file.seek(4, 0));
    EXPECT_EQ(6u, file.seek(2, 1));
    char buf[4] = {};
    EXPECT_EQ(4, file.read(buf, 4));
    EXPECT_EQ(0, std::memcmp(buf, "6789", 4));
    EXPECT_EQ(10u, file.getPosition());
    // A refused seek leaves the position.
    EXPECT_EQ(0u, file.seek(-100, 0));
    EXPECT_EQ(10u, file.getPosition());
    // An unknown origin is refused as well. The 0 returned by a refused seek is also a valid
    // position, so getPosition() is what shows that nothing moved.
    EXPECT_EQ(0u, file.seek(0, 7));
    EXPECT_EQ(10u, file.getPosition());
}

TEST_F(FileTest, LinesInAndOut)
{
    CFile file;
    ASSERT_TRUE(file.open(path("f").c_str(), 0x1002));
    EXPECT_GE(file.puts("first\n"), 0);
    EXPECT_GE(file.puts("second\n"), 0);
    EXPECT_EQ(13u, file.getPosition());
    EXPECT_EQ(13u, file.getLength());
    // C streams need a flush or a seek between writing and reading, so this does more than go back
    // to the start.
    file.seek(0, 0);
    char line[32];
    ASSERT_NE(nullptr, file.gets(line, sizeof(line)));
    EXPECT_STREQ("first\n", line);
    EXPECT_EQ(6u, file.getPosition());
    ASSERT_NE(nullptr, file.gets(line, sizeof(line)));
    EXPECT_STREQ("second\n", line);
    // At the end of the file gets() gives null and leaves the position at 13, which is 6
    // characters for "first\n" plus 7 for "second\n".
    EXPECT_EQ(nullptr, file.gets(line, sizeof(line)));
    EXPECT_EQ(13u, file.getPosition());
}

TEST_F(FileTest, ClosedFilesAnswerFailureValues)
{
    CFile file;
    char buf[4];
    EXPECT_FALSE(file.isOpen());
    // Without an open file, read, write and transfer answer -1, the position and length calls 0,
    // gets null and puts 0.
    EXPECT_EQ(-1, file.read(buf, 4));
    EXPECT_EQ(-1, file.write(buf, 4));
    EXPECT_EQ(0u, file.seek(1, 0));
    EXPECT_EQ(0u, file.getPosition());
    EXPECT_EQ(0u, file.getLength());
    EXPECT_EQ(nullptr, file.gets(buf, 4));
    EXPECT_EQ(0, file.puts("x"));
    EXPECT_EQ(-1, file.transfer(0, 4));
    // flush() and close() have no result to check; they only have to return when no file is open.
    file.flush();
    file.close();
    CLfsFile lfs;
    EXPECT_EQ(-1, lfs.read(buf, 4));
    EXPECT_EQ(0u, lfs.getLength());
}

TEST_F(FileTest, TransferIsNotSupported)
{
    put("f", "abcdef");
    CFile file;
    ASSERT_TRUE(file.open(path("f").c_str(), 0x0002));
    file.seek(2, 0);
    // Refused even on an open file, and the refusal must leave both the position set by the seek
    // and the length as they were.
    EXPECT_EQ(-1, file.transfer(0, 4));
    EXPECT_EQ(2u, file.getPosition());
    EXPECT_EQ(6u, file.getLength());
}

TEST_F(FileTest, LoadReadsTheWholeFile)
{
    put("empty", "");
    put("ten", "0123456789");
    CFile file;
    // An empty file and a missing one both give null, so the pointer alone does not tell them
    // apart. Neither failure keeps the same object from loading the next file.
    EXPECT_EQ(nullptr, file.load(path("empty").c_str()));
    EXPECT_EQ(nullptr, file.load(path("missing").c_str()));
    const uint8_t* bytes = file.load(path("ten").c_str());
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(0, std::memcmp(bytes, "0123456789", 10));
    // The file stays open while its content is loaded; unload() is what closes it.
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(10u, file.getLength());
    file.unload();
    EXPECT_FALSE(file.isOpen());
    // Loading again after unload works; so does a 64-bit file.
    EXPECT_NE(nullptr, file.load(path("ten").c_str()));
    CLfsFile lfs;
    bytes = lfs.load(path("ten").c_str());
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ('9', bytes[9]);
}

TEST_F(FileTest, LoadWhileLoadedEndsTheProcess)
{
    // In this style the child starts the test program anew and runs this test from its beginning,
    // instead of going on from a fork. Google Test restores the flag after the test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("ten", "0123456789");
    // The first load leaves its buffer in place, and the second trips the assertion whose
    // condition is matched here. unload() has to come between two loads.
    EXPECT_DEATH(
        {
            CFile file;
            file.load(path("ten").c_str());
            file.load(path("ten").c_str());
        },
        "!m_internal->m_buffer");
}

TEST_F(FileTest, LargeFileGetsRefusesHugeSizes)
{
    put("f", "line\n");
    CLfsFile file;
    ASSERT_TRUE(file.open(path("f").c_str(), 0));
    testsupport::LogCapture log;
    char line[8];
    // 1 << 31 is 2147483648, one more than an int can hold. The cast makes the shift 64 bits wide.
    // As line has only 8 bytes, the refusal must come before anything is read.
    EXPECT_EQ(nullptr, file.gets(line, size_t(1) << 31));
    EXPECT_TRUE(log.contains("KORVEX_MAX_INT_VALUE"));
    // The refused call took nothing from the file, so the next gets() still finds the whole line.
    EXPECT_EQ(0u, file.getPosition());
    ASSERT_NE(nullptr, file.gets(line, sizeof(line)));
    EXPECT_STREQ("line\n", line);
}

TEST_F(FileTest, FiveGibibyteSparseFile)
{
    const uint64_t kSize = 5ull << 30;
    CLfsFile file;
    ASSERT_TRUE(file.open(path("big").c_str(), 0x1002));
    // Seeking past the end allocates nothing. The three bytes written next end exactly at kSize,
    // and the gap before them stays a hole.
    ASSERT_EQ(kSize - 3, file.seek(int64_t(kSize - 3), 0));
    ASSERT_EQ(3, file.write("end", 3));
    EXPECT_EQ(kSize, file.getLength());
    EXPECT_EQ(kSize, file.seek(0, 2));
    // This is 4294967303. Cut to 32 bits it would be 7, so a narrowed offset would put "mid" near
    // the start of the file.
    const uint64_t middle = (4ull << 30) + 7;  // beyond 32 bits
    EXPECT_EQ(middle, file.seek(int64_t(middle), 0));
    EXPECT_EQ(3, file.write("mid", 3));
    EXPECT_EQ(middle + 3, file.getPosition());
    file.close();

    struct stat st;
    ASSERT_EQ(0, ::stat(path("big").c_str(), &st));
    EXPECT_EQ(off_t(kSize), st.st_size);
    // st_blocks counts units of 512 bytes. Less than 1 MiB may be in use, although the file is 5
    // GiB long.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20) << "the file should stay sparse";

    ASSERT_TRUE(file.open(path("big").c_str(), 0));
    // The tracked length of the first open ended with close(), so this one has to be found anew.
    EXPECT_EQ(kSize, file.getLength()) << "length from stat";
    char buf[4] = {};
    file.seek(int64_t(middle), 0);
    EXPECT_EQ(3, file.read(buf, 3));
    EXPECT_STREQ("mid", buf);
    file.seek(-3, 2);
    EXPECT_EQ(3, file.read(buf, 8));
    EXPECT_STREQ("end", buf);
    EXPECT_EQ(kSize, file.getPosition());
    EXPECT_EQ(0, file.read(buf, 8)) << "nothing after the end";

    FileInfo info;
    const long handle = FileDefaultOpt::instance()->findfirst(path("bi?").c_str(), info);
    ASSERT_GE(handle, 0);
    // The directory search must report the size in 64 bits too.
    EXPECT_EQ(int64_t(kSize), info.size);
    FileDefaultOpt::instance()->findclose(handle);
}

// Collects the names matching a pattern. A set makes the result independent of the directory's
// order. findfirst() already delivers an entry, so the loop stores before it asks for the next
// one, and a negative handle means there is nothing to close.
std::set<std::string> list(const std::string& pattern)
{
    std::set<std::string> names;
    FileDefaultOpt* fs = FileDefaultOpt::instance();
    FileInfo info;
    const long handle = fs->findfirst(pattern.c_str(), info);
    if (handle < 0) {
        return names;
    }
    do {
        names.insert(info.name);
    } while (fs->findnext(handle, info) == 0);
    EXPECT_EQ(0, fs->findclose(handle));
    return names;
}

TEST_F(FileTest, DirectoryListingMatchesLikeFnmatch)
{
    put("a.txt", "1");
    put("b.txt", "22");
    put("c.log", "333");
    put(".hidden.txt", "");
    ASSERT_EQ(0, FileDefaultOpt::instance()->mkdir(path("sub").c_str()));
    struct Case {
        const char* pattern;
        std::set<std::string> names;
    };
    // A leading dot is not special, unlike in a shell: "*.txt" finds .hidden.txt and "*" also
    // gives "." and "..". A missing directory yields the same empty result as a pattern without a
    // match.
    const Case cases[] = {
        {"*.txt", {"a.txt", "b.txt", ".hidden.txt"}},
        {"?.txt", {"a.txt", "b.txt"}},
        {"[ac].*", {"a.txt", "c.log"}},
        {"c.log", {"c.log"}},
        {"*", {".", "..", "a.txt", "b.txt", "c.log", ".hidden.txt", "sub"}},
        {"s*", {"sub"}},
        {"nothing*", {}},
        {"missing/*", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.names, list(path(c.pattern))) << c.pattern;
    }
    FileInfo info;
    const long handle = FileDefaultOpt::instance()->findfirst(path("b.*").c_str(), info);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(2, info.size);
    EXPECT_TRUE(S_ISREG(info.attrib));
    // Only b.txt matches "b.*", so the search is already used up after findfirst().
    EXPECT_EQ(-1, FileDefaultOpt::instance()->findnext(handle, info));
    FileDefaultOpt::instance()->findclose(handle);
    EXPECT_EQ(1u, list(path("su?")).size());
    // The comma operator runs stat() first and then yields the attrib it has just filled in.
    // attrib holds the mode bits that the S_IS macros expect.
    EXPECT_TRUE(S_ISDIR((FileDefaultOpt::instance()->stat(path("sub").c_str(), info), info.attrib)));
}

TEST_F(FileTest, FileSystemOperations)
{
    FileDefaultOpt* fs = FileDefaultOpt::instance();
    put("f", "abc");
    FileInfo info;
    ASSERT_EQ(0, fs->stat(path("f").c_str(), info));
    // stat() reports the path it was given, while the listing above reports bare names.
    EXPECT_EQ(path("f"), info.name);
    EXPECT_EQ(3, info.size);
    EXPECT_GT(info.timeWrite, 0);
    EXPECT_EQ(-1, fs->stat(path("none").c_str(), info));

    // A long path is cut to 259 characters in the entry's name.
    std::string deep = m_dir;
    // mkdir makes one level at a time, so each longer path is created before the next is built on
    // it. The loop ends at 300 characters or more, past the 259 that the entry can show.
    while (deep.size() < 300) {
        deep += "/dddddddddddddddddddddddddddddd";
        ASSERT_EQ(0, fs->mkdir(deep.c_str()));
    }
    // The lookup itself must use the full path; only the copy in info.name is cut.
    ASSERT_EQ(0, fs->stat(deep.c_str(), info));
    EXPECT_EQ(deep.substr(0, 259), info.name);

    EXPECT_EQ(0, fs->rename(path("f").c_str(), path("g").c_str()));
    EXPECT_EQ(0, fs->access(path("g").c_str(), F_OK));
    EXPECT_NE(0, fs->access(path("f").c_str(), F_OK));
    EXPECT_EQ(0, fs->remove(path("g").c_str()));
    EXPECT_EQ(0, fs->mkdir(path("d").c_str()));
    EXPECT_NE(0, fs->mkdir(path("d").c_str()));
    EXPECT_EQ(0, fs->rmdir(path("d").c_str()));

    uint64_t userFree = 0, total = 0, free = 0;
    ASSERT_EQ(0, fs->statfs(m_dir.c_str(), &userFree, &total, &free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // A file system can hold back blocks from ordinary users, so their free space may be smaller
    // than the total free space.
    EXPECT_LE(userFree, free);
    EXPECT_EQ(-1, fs->statfs(path("none").c_str(), &userFree, &total, &free));
    EXPECT_EQ(-1, fs->transfer(0, 0, 1));
}

TEST_F(FileTest, ThirtyTwoBitPositionsStopAtTheirLimit)
{
    CLfsFile big;
    // Made with the 64-bit class, since CFile refuses positions this far out. One byte at 3 GiB
    // gives a length of 3221225473.
    ASSERT_TRUE(big.open(path("big").c_str(), 0x1002));
    big.seek(int64_t(3ull << 30), 0);
    EXPECT_EQ(1, big.write("x", 1));
    big.close();
    CFile file;
    ASSERT_TRUE(file.open(path("big").c_str(), 0));
    EXPECT_EQ(0u, file.seek(0, 2)) << "a position beyond 31 bits is refused";
    EXPECT_EQ(0u, file.getPosition());
    // The length still fits in 32 unsigned bits and is reported, although seeking to it is
    // refused: positions end at 2147483647.
    EXPECT_EQ(uint32_t((3ull << 30) + 1), file.getLength());
}

}  // namespace
