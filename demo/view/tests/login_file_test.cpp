/*
 * Checks how the demo's login file is read and written, and how the port field's text becomes a
 * number. Table rows go through parseLoginFile, formatLoginFile's output is compared byte for byte
 * and then parsed again, and portNumber is tried alone.
 */
#include <gtest/gtest.h>

#include "demo_settings/login_file.h"

namespace {

// The two flags tell a value that was read from one that is absent, as the port is 0 and the
// secret empty in both cases.
struct FileCase {
    const char* bytes;
    const char* host;
    bool hasPort;
    int port;
    const char* appId;
    const char* secret;
    bool secretInFile;
};

TEST(LoginFile, ReadsFourTokensSeparatedByWhiteSpace)
{
    const FileCase cases[] = {
        {"h.example\n443\nid-1\n\n", "h.example", true, 443, "id-1", "", false},
        {"h.example\n8443\nid-1\nold-secret\n", "h.example", true, 8443, "id-1", "old-secret", true},
        // Tokens, not lines: a value with a space is cut, the rest moves on.
        {"h.example 80\tid two\n", "h.example", true, 80, "id", "two", true},
        {"h.example\nabc\nid-1\n", "h.example", false, 0, "id-1", "", false},
        {"h.example\n", "h.example", false, 0, "", "", false},
        {"", "", false, 0, "", "", false},
        {"   \n\n\t", "", false, 0, "", "", false},
        {"h\n99999999999999999999\nid\n", "h", false, 0, "id", "", false},
        {"h\n-5\nid\n\n", "h", true, -5, "id", "", false},
        {"h\n1\nid\ns\nextra tokens\n", "h", true, 1, "id", "s", true},
    };
    for (const FileCase& c : cases) {
        // The checks below don't stop the loop, so the trace names the input that failed.
        SCOPED_TRACE(c.bytes);
        const LoginFileContent r = parseLoginFile(QByteArray(c.bytes));
        EXPECT_EQ(QString::fromLatin1(c.host), r.host);
        EXPECT_EQ(c.hasPort, r.hasPort);
        EXPECT_EQ(c.port, r.port);
        EXPECT_EQ(QString::fromLatin1(c.appId), r.appId);
        EXPECT_EQ(QString::fromLatin1(c.secret), r.appSecret);
        EXPECT_EQ(c.secretInFile, r.secretInFile);
    }
}

TEST(LoginFile, WritesThreeValuesAndAnEmptyFourthLine)
{
    EXPECT_EQ(QByteArray("h.example\n443\nid-1\n\n"), formatLoginFile(QStringLiteral("h.example"), 443, QStringLiteral("id-1")));
    // What is written reads back the same, an empty fourth line being no secret.
    const LoginFileContent back = parseLoginFile(formatLoginFile(QStringLiteral("h"), 0, QStringLiteral("i")));
    // A written 0 is still a port: hasPort is true here, unlike for "abc" in the table.
    EXPECT_EQ(0, back.port);
    EXPECT_TRUE(back.hasPort);
    EXPECT_FALSE(back.secretInFile);
}

TEST(LoginFile, PortFieldIsDecimalOrZero)
{
    EXPECT_EQ(443, portNumber(QStringLiteral("443")));
    EXPECT_EQ(0, portNumber(QStringLiteral("abc")));
    EXPECT_EQ(0, portNumber(QStringLiteral("")));
    // 0x1bb is 443 in hexadecimal, so a 0 here shows that the prefix isn't honoured.
    EXPECT_EQ(0, portNumber(QStringLiteral("0x1bb")));
    EXPECT_EQ(0, portNumber(QStringLiteral("12ab")));
}

}  // namespace
