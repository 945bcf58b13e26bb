/*
 * Checks that CVersion reads a revision number and a build date from text, cuts long names and
 * prints a banner, and that safeSnprintf cuts and terminates its output. The banner test works
 * through the shared print log: it sets the level and attaches a hook before printing, then undoes
 * both.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "infra/print_log.h"
#include "infra/safe_format.h"
#include "infra/version.h"

using Korvex::Ravud::CVersion;
using Korvex::Ravud::safeSnprintf;

TEST(Version, ParsingTable)
{
    // Text without digits gives revision 0. An unknown month gives 13 while day and year are still
    // read; a null date gives 0 for all three.
    const struct {
        const char* revision;
        const char* date;
        int svn;
        int year;
        int month;
        int day;
    } cases[] = {
        {"$Rev: 0 $", "Sep 13 2017", 0, 2017, 9, 13},
        {"$Rev: 23572 $", "Dec  4 2017", 23572, 2017, 12, 4},
        {"123", "Feb 29 2016", 123, 2016, 2, 29},
        {"$Rev$", "Jan  1 2000", 0, 2000, 1, 1},
        {"$Version$", "Nov  4 2016", 0, 2016, 11, 4},
        {"Windows", "Dec  4 2017", 0, 2017, 12, 4},
        {"$Rev:77$", "Xyz 10 2020", 77, 2020, 13, 10},
        {"", "jan 10 2020", 0, 2020, 13, 10},  // month names are case sensitive
        {nullptr, nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const CVersion v("Lib", 5, 3, 1, c.revision, c.date);
        // A std::string must not be built from a null pointer, which the last row passes.
        const std::string what = std::string(c.revision ? c.revision : "null") + " / " + (c.date ? c.date : "null");
        EXPECT_EQ(c.svn, v.svnRevision) << what;
        EXPECT_EQ(c.year, v.year) << what;
        EXPECT_EQ(c.month, v.month) << what;
        EXPECT_EQ(c.day, v.day) << what;
        EXPECT_EQ(5, v.major);
        EXPECT_EQ(3, v.minor);
        EXPECT_EQ(1, v.revision);
    }
}

TEST(Version, NameIsCutTo31Characters)
{
    // Of the 36 characters, the 26 letters and 01234 remain.
    const CVersion v("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 1, 0, 0, "1", "Sep 13 2017");
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", std::string(v.name));
    const CVersion none(nullptr, 1, 0, 0, "1", "Sep 13 2017");
    EXPECT_STREQ("", none.name);
}

namespace {
std::string g_printed;
void collect(const char* text)
{
    g_printed += text;
}
}  // namespace

TEST(Version, PrintLogsTheBanner)
{
    using namespace Korvex::Ravud;
    const int level = getPrintLogLevel();
    setPrintLogLevel(logLevelInfo);
    const PrintHook hook(&collect);
    ASSERT_TRUE(attachPrintHook(hook));
    g_printed.clear();
    CVersion("StreamApp", 1, 0, 0, "$Rev: 0 $", "Sep 13 2017").print();
    detachPrintHook(hook);
    setPrintLogLevel(level);
    // The month is padded to two places with a space, hence "/ 9/".
    EXPECT_NE(std::string::npos, g_printed.find("[*] StreamApp 1.0.0.0 Built in 2017/ 9/13 [*]\n")) << g_printed;
}

TEST(SafeFormat, CutsAndTerminates)
{
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    // Returns the characters stored, 8 - 1 = 7, where snprintf would return the full 20.
    EXPECT_EQ(7, safeSnprintf(buf, sizeof(buf), "%s", "abcdefghijklmnopqrst"));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(7, safeSnprintf(buf, sizeof(buf), "%d", 12345678));
    EXPECT_STREQ("1234567", buf);
    EXPECT_EQ(3, safeSnprintf(buf, sizeof(buf), "%s", "abc"));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(7, safeSnprintf(buf, sizeof(buf), "%s", "1234567"));  // exactly fits
    EXPECT_STREQ("1234567", buf);
    // Size 0 writes nothing, not even a terminator, so the '1' of the previous call remains.
    EXPECT_EQ(0, safeSnprintf(buf, 0, "%s", "abc"));
    EXPECT_EQ('1', buf[0]);
    EXPECT_EQ(0, safeSnprintf(nullptr, 8, "%s", "abc"));
    char one[1] = {'X'};
    EXPECT_EQ(0, safeSnprintf(one, 1, "%s", "abc"));
    EXPECT_EQ('\0', one[0]);
}
