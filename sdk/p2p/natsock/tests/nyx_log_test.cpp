/*
 * Checks what becomes of a log call: whether its level passes the threshold, which base name and
 * text reach the sink, and which level word the default output prints. One test captures that
 * default output, while the others install recordSink and inspect g_entries. The tests share the
 * threshold, the sink, the entries and the foundation's print level, so the fixture sets a known
 * state before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "infra/print_log.h"
#include "p2p_natsock/nyx_log.h"
#include "testsupport/log_capture.h"

using namespace Korvex::Nyx;

namespace {

struct SinkEntry {
    int level;
    std::string base;
    int line;
    std::string message;
};
std::vector<SinkEntry> g_entries;

// Both texts are copied into std::string members, so an entry stays readable after the logging
// call has returned.
void recordSink(int level, const char* base, int line, const char* message)
{
    g_entries.push_back({level, base, line, message});
}

class NyxLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedPrint = Korvex::Ravud::getPrintLogLevel();
        // The foundation filters by its own level too; at debug it also lets the level 5 case
        // through.
        Korvex::Ravud::setPrintLogLevel(Korvex::Ravud::logLevelDebug);
        setNyxLogLevel(5);
        g_entries.clear();
    }
    void TearDown() override
    {
        // Back to the default output, which the capturing test needs; a sink left over from
        // another test would take its messages.
        setNyxLogSink(nullptr);
        setNyxLogLevel(5);
        Korvex::Ravud::setPrintLogLevel(m_savedPrint);
    }
    int m_savedPrint = 0;
};

TEST_F(NyxLogTest, EachLevelReachesItsFoundationFunction)
{
    struct Case {
        int level;
        const char* word;
    };
    // Levels outside 1 to 5 are still printed: 0 and -3 are expected under the word trace.
    const Case cases[] = {{1, "error"}, {2, "warn"}, {3, "info"}, {4, "trace"}, {5, "debug"},
                          {0, "trace"}, {-3, "trace"}};
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        NyxLog("/a/b/proxy_client.cpp", 50, "Ns::Cls::fn", c.level, "Enable Ipv6\n");
        ASSERT_EQ(capture.texts().size(), 1u) << c.level;
        std::string text = capture.text();
        // The foundation's level word, then its thread label, then our text.
        const std::regex line(std::string("\\] ") + c.word + " +tid:[0-9]+ <proxy_client\\.cpp:50>Enable Ipv6\n");
        EXPECT_TRUE(std::regex_search(text, line)) << c.level << ": " << text;
        EXPECT_EQ(text.find("Cls::fn"), std::string::npos) << "the function is never printed";
    }
}

TEST_F(NyxLogTest, ThresholdFiltersBeforeFormatting)
{
    setNyxLogSink(recordSink);
    // A message passes when its level is not above the threshold: with 0, level 1 is dropped while
    // 0 and -1 arrive.
    setNyxLogLevel(0);
    NyxLog("f.cpp", 1, "", 1, "%s", "error");
    NyxLog("f.cpp", 2, "", 0, "zero\n");
    NyxLog("f.cpp", 3, "", -1, "negative\n");
    ASSERT_EQ(g_entries.size(), 2u);
    EXPECT_EQ(g_entries[0].message, "zero\n");
    EXPECT_EQ(g_entries[1].message, "negative\n");
    // The threshold is not limited to 5, or level 7 would be dropped here.
    setNyxLogLevel(9);
    NyxLog("f.cpp", 4, "", 7, "seven\n");
    EXPECT_EQ(g_entries.size(), 3u);
}

TEST_F(NyxLogTest, BaseNameOfAnySeparator)
{
    setNyxLogSink(recordSink);
    NyxLog("C:\\src\\nat\\Socket.cpp", 1, "", 1, "x");
    NyxLog("plain.cpp", 2, "", 1, "x");
    NyxLog("dir/", 3, "", 1, "x");
    // The last separator of either kind counts, so the mixed path still gives c.cpp.
    NyxLog("a\\b/c.cpp", 4, "", 1, "x");
    ASSERT_EQ(g_entries.size(), 4u);
    EXPECT_EQ(g_entries[0].base, "Socket.cpp");
    EXPECT_EQ(g_entries[1].base, "plain.cpp");
    EXPECT_EQ(g_entries[2].base, "");
    EXPECT_EQ(g_entries[3].base, "c.cpp");
}

TEST_F(NyxLogTest, LongMessageIsCutAt10239Characters)
{
    setNyxLogSink(recordSink);
    // Well over the limit: of 20000 characters 10239 are kept and 9761 dropped.
    std::string big(20000, 'x');
    NyxLog("f.cpp", 1, "", 1, "%s", big.c_str());
    ASSERT_EQ(g_entries.size(), 1u);
    EXPECT_EQ(g_entries[0].message.size(), static_cast<size_t>(kNyxLogTextMax));
    EXPECT_EQ(kNyxLogTextMax, 10239);
}

}  // namespace
