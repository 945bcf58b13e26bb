/*
 * Exercises a text parser that keeps its own copy of the text and a cursor into it. Reading and
 * skipping calls move the cursor forward on success, so most tests are sequences in which each
 * expected value depends on where the previous call stopped. A search or skip that finds nothing
 * returns -1 and leaves the cursor in place. Number readers return a plain value, so GetStatus
 * tells a failed read from a real result. Tables cover the edge cases of number and address
 * parsing.
 */
#include "varedovuradi/str_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using Korvex::VarEdovuradi::CStrParser;

namespace {

TEST(StrParser, CopyIsPrivateAndTerminated) {
    // Not zero-terminated and with a zero inside, so the length must be passed; the parser adds
    // its own terminator at index 4.
    char source[] = {'a', 'b', '\0', 'c'};
    CStrParser p(source, 4);
    source[0] = 'X';
    ASSERT_EQ(4, p.GetLength());
    EXPECT_EQ('a', p.GetText()[0]);
    EXPECT_EQ('c', p.GetText()[3]);
    EXPECT_EQ('\0', p.GetText()[4]);
    // A zero byte inside the text is part of it, not its end.
    EXPECT_EQ(3, p.SkipToChar('c'));
}

// A text set after a longer one reuses its memory: nothing of the longer
// text shows through (readers stop at the new end), and a text taken from
// the parser's own copy is copied correctly.
TEST(StrParser, ShorterTextAfterALongerOneSeesNothingOfIt) {
    CStrParser p;
    const std::string longer = "first line with words 12345 and more\r\nsecond: 6789 tail\r\n";
    ASSERT_EQ(0, p.SetText(longer.c_str(), static_cast<int>(longer.size())));
    // Moves the cursor off the start, so the check for position 0 below proves that SetText
    // rewinds it.
    EXPECT_GT(p.SkipToChar('6'), 0);
    ASSERT_EQ(0, p.SetText("ab 12", 5));
    EXPECT_EQ(5, p.GetLength());
    EXPECT_EQ(0, p.GetCurPos());
    EXPECT_EQ(std::string("ab 12"), std::string(p.GetText()));
    for (int i = 5; i < 15; ++i) EXPECT_EQ('\0', p.GetText()[i]) << i;
    EXPECT_EQ(-1, p.SkipToChar('\n')) << "no line end in the new text";
    p.Reset();
    char word[16] = {};
    EXPECT_EQ(2, p.ReadToken(word, sizeof(word)));
    EXPECT_STREQ("ab", word);
    p.SkipLineSpaces();
    EXPECT_EQ(12u, p.ReadUint64()) << "the number ends with the text, not in the old bytes";
    EXPECT_EQ(0, p.PeekChar());

    // From the parser's own copy: "12" out of "ab 12".
    ASSERT_EQ(0, p.SetText(p.GetText() + 3, 2));
    EXPECT_EQ(std::string("12"), std::string(p.GetText()));
    // Longer again: a new copy.
    ASSERT_EQ(0, p.SetText(longer.c_str(), static_cast<int>(longer.size())));
    EXPECT_EQ(longer, std::string(p.GetText()));
    EXPECT_EQ(-1, p.SetText(nullptr));
    EXPECT_EQ(nullptr, p.GetText());
}

// A refused text does not bring back the old one: "abc" is gone and the status stays -1 until a
// valid text is set. An empty text is valid and clears the status.
TEST(StrParser, NullTextIsRefused) {
    CStrParser p("abc");
    EXPECT_EQ(-1, p.SetText(nullptr));
    EXPECT_EQ(-1, p.GetStatus());
    EXPECT_EQ(0, p.GetLength());
    EXPECT_EQ(0, p.PeekChar());
    EXPECT_EQ(-1, p.SetText("x", -1));
    EXPECT_EQ(0, p.SetText(""));
    EXPECT_EQ(0, p.GetStatus());
}

TEST(StrParser, CursorBasics) {
    CStrParser p("ab\ncd\n");
    // Counts line ends, so the final '\n' does not begin a third line.
    EXPECT_EQ(2, p.CountLines());
    EXPECT_EQ(0, p.PrevChar());
    // A mismatch leaves the cursor where it was, which is why 'a' still matches next.
    EXPECT_EQ(-1, p.ExpectChar('b'));
    EXPECT_EQ(1, p.ExpectChar('a'));
    EXPECT_EQ('a', p.PrevChar());
    p.SetCurPos(100);
    // The text has 6 bytes, so 100 is cut to 5, the last byte and not the end behind it.
    EXPECT_EQ(5, p.GetCurPos());
    p.SetCurPos(-3);
    EXPECT_EQ(0, p.GetCurPos());
    CStrParser empty("");
    empty.SetCurPos(4);
    EXPECT_EQ(0, empty.GetCurPos());
}

TEST(StrParser, CompareNoCase) {
    CStrParser p("Content-Length: 5");
    // Compares only as many characters as the argument has, so the ": 5" that follows does not
    // matter.
    EXPECT_EQ(0, p.CompareNoCase("content-length"));
    EXPECT_NE(0, p.CompareNoCase("content-type"));
    EXPECT_EQ(0, p.GetCurPos());
    p.SetCurPos(16);
    // Index 16 is the final '5'; one byte is left, too few for "55".
    EXPECT_EQ(-1, p.CompareNoCase("55"));
}

TEST(StrParser, Skipping) {
    CStrParser p("  \t x\r\n y");
    EXPECT_EQ(4, p.SkipLineSpaces());
    EXPECT_EQ('x', p.PeekChar());
    p.ExpectChar('x');
    EXPECT_EQ(0, p.SkipLineSpaces());  // stops at '\r'
    // Unlike SkipLineSpaces, this one crosses the line end: '\r', '\n' and a space make 3.
    EXPECT_EQ(3, p.SkipSpaces());
    EXPECT_EQ('y', p.PeekChar());

    CStrParser q("key\nname: v");
    // The ':' is on the second line, out of reach for the in-line search. The '\n' at index 3
    // still counts as part of the first line.
    EXPECT_EQ(-1, q.SkipToCharInLine(':'));
    EXPECT_EQ(0, q.GetCurPos());
    EXPECT_EQ(3, q.SkipToCharInLine('\n'));
    // The result is the distance moved, not the position: from 3 to 8 is 5.
    EXPECT_EQ(5, q.SkipToChar(':'));
    EXPECT_EQ(8, q.GetCurPos());
    EXPECT_EQ(-1, q.SkipToChar('#'));
    EXPECT_EQ(8, q.GetCurPos());

    CStrParser r("abc-x1f");
    EXPECT_EQ(0, r.SkipToHexDigit());  // 'a' is a hex digit
    EXPECT_EQ(5, r.SkipToDigit());
    EXPECT_EQ(-1, CStrParser("xyz").SkipToDigit());
}

TEST(StrParser, NextLine) {
    CStrParser p("a\nb");
    EXPECT_EQ(2, p.NextLine());
    EXPECT_EQ('b', p.PeekChar());
    // No further '\n' exists, so the cursor stays on the last line instead of running to the end.
    EXPECT_EQ(-1, p.NextLine());
    EXPECT_EQ(2, p.GetCurPos());

    // The only '\n' is the last byte: the cursor stays on it.
    CStrParser q("abc\n");
    EXPECT_GE(q.NextLine(), 0);
    EXPECT_EQ(3, q.GetCurPos());
    EXPECT_EQ('\n', q.PeekChar());
}

TEST(StrParser, ReadBytesAndTokens) {
    CStrParser p("RTSP/1.0 200 OK\r\n");
    char buf[8];
    // Returns the full token length and moves past all 8 bytes, even though the buffer keeps only
    // 7 and the terminator.
    EXPECT_EQ(8, p.ReadToken(buf, sizeof(buf)));
    EXPECT_STREQ("RTSP/1.", buf);  // cut to size - 1
    p.SkipSpaces();
    char small[2];
    EXPECT_EQ(3, p.ReadToken(small, sizeof(small)));
    EXPECT_STREQ("2", small);
    EXPECT_EQ(0, p.ReadToken(buf, sizeof(buf)));  // on a space
    // A null buffer skips without copying. The cursor is at 12 of 17 bytes, so the request for 100
    // is cut to the 5 that remain.
    EXPECT_EQ(5, p.ReadBytes(100, nullptr, 0));
    EXPECT_EQ(p.GetLength(), p.GetCurPos());
    EXPECT_EQ(0, p.ReadBytes(3, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-1, p.ReadBytes(-1, buf, sizeof(buf)));
}

TEST(StrParser, ReadUntilAnyOf) {
    CStrParser p("a=1;b=2");
    char buf[16];
    // Returns the length before the delimiter; the delimiter itself is consumed but neither copied
    // nor counted.
    EXPECT_EQ(1, p.ReadUntilAnyOf("=;", buf, sizeof(buf)));
    EXPECT_STREQ("a", buf);
    EXPECT_EQ(2, p.GetCurPos());  // past the delimiter
    EXPECT_EQ(1, p.ReadUntilAnyOf("=;", buf, sizeof(buf)));
    EXPECT_STREQ("1", buf);
    EXPECT_EQ(3, p.ReadUntilAnyOf(",", buf, sizeof(buf)));  // to the end
    EXPECT_STREQ("b=2", buf);
    EXPECT_EQ(p.GetLength(), p.GetCurPos());

    // A zero byte in the text is no delimiter.
    const char bytes[] = {'x', '\0', 'y', ';', 'z'};
    CStrParser q(bytes, 5);
    // "x", the zero byte and "y" make 3: the terminator of the delimiter string must not match
    // zeros in the text.
    EXPECT_EQ(3, q.ReadUntilAnyOf(";", nullptr, 0));
    EXPECT_EQ('z', q.PeekChar());
}

TEST(StrParser, ScanNumber) {
    struct Case {
        const char* text;
        // Both ends are inclusive, and the result is the index of the number's last character. In
        // "12.x" the dot has no digit after it, so the number ends at 1; "123" limited to 0..1
        // also ends at 1. A range that is reversed or leaves the text gives -1.
        int first, last;
        int expected;
    } cases[] = {
        {"12.5x", 0, 4, 3}, {"12.x", 0, 3, 1}, {"1.2.3", 0, 4, 2}, {"-7", 0, 1, 1}, {"-", 0, 0, -1},
        {"-.5", 0, 2, -1},  {"abc", 0, 2, -1}, {"123", 0, 1, 1},   {"1", 0, 5, -1}, {"1", -1, 0, -1},
        {"12", 1, 0, -1},
    };
    for (const Case& c : cases) {
        CStrParser p(c.text);
        EXPECT_EQ(c.expected, p.ScanNumber(c.first, c.last)) << c.text;
    }
}

TEST(StrParser, NumberReaders) {
    struct Case {
        const char* text;
        double value;   // ReadDouble
        int64_t whole;  // ReadInt64
        // The same for both readers: ReadInt64 on "12.5x" returns 12 but also passes the fraction,
        // ending at 4.
        int endPos;
        // Needed because the failure value -1 could also be a number that was read.
        int status;
    } cases[] = {
        {"12.5x", 12.5, 12, 4, 0},
        {"12.x", 12.0, 12, 2, 0},  // cursor on the dot
        {"1.2.3", 1.2, 1, 3, 0},
        {"-42", -42.0, -42, 3, 0},  // runs to the end
        {"-", -1.0, -1, 0, -1},
        {"x1", -1.0, -1, 0, -1},
        {"", -1.0, -1, 0, -1},
    };
    for (const Case& c : cases) {
        CStrParser p(c.text);
        EXPECT_DOUBLE_EQ(c.value, p.ReadDouble()) << c.text;
        EXPECT_EQ(c.endPos, p.GetCurPos()) << c.text;
        EXPECT_EQ(c.status, p.GetStatus()) << c.text;
        p.Reset();
        EXPECT_EQ(c.whole, p.ReadInt64()) << c.text;
        EXPECT_EQ(c.endPos, p.GetCurPos()) << c.text;
        EXPECT_EQ(c.status, p.GetStatus()) << c.text;
    }
    CStrParser neg("-5");
    // The sign is accepted and the value wraps modulo 2^64, giving 18446744073709551611.
    EXPECT_EQ(static_cast<uint64_t>(-5), neg.ReadUint64());
    CStrParser bad("-");
    EXPECT_EQ(0u, bad.ReadUint64());
    EXPECT_EQ(-1, bad.GetStatus());
    // The largest 64-bit value; going through a double would round it.
    CStrParser big("18446744073709551615");
    EXPECT_EQ(UINT64_MAX, big.ReadUint64());
    CStrParser f("2.5");
    EXPECT_FLOAT_EQ(2.5f, f.ReadFloat());
    // A value beyond float saturates instead of overflowing the conversion.
    std::string huge(60, '9');
    CStrParser h(huge.c_str());
    EXPECT_TRUE(std::isinf(h.ReadFloat()));
}

TEST(StrParser, ReadHex) {
    CStrParser p("1fZ");
    EXPECT_EQ(31u, p.ReadHex());
    EXPECT_EQ(0, p.GetStatus());
    EXPECT_EQ('Z', p.PeekChar());
    EXPECT_EQ(0u, p.ReadHex());  // no digit: 0, success
    EXPECT_EQ(0, p.GetStatus());
    p.ReadBytes(1, nullptr, 0);
    EXPECT_EQ(0u, p.ReadHex());  // at the end: failure
    EXPECT_EQ(-1, p.GetStatus());
    // Nine digits need 33 bits here; without the top one, 0xffffffff is left.
    CStrParser wrap("1ffffffff");
    EXPECT_EQ(0xffffffffu, wrap.ReadHex());
    CStrParser mixed("aBcD");
    EXPECT_EQ(0xabcdu, mixed.ReadHex());
}

TEST(StrParser, ReadIpAddr) {
    struct Case {
        const char* text;
        // Passed as the buffer size, so a case can pretend that the 64-byte buffer is smaller.
        int size;
        const char* copied;
        int result;
        int kind;
        char next;  // byte under the cursor afterwards
    } cases[] = {
        {"010.1.2.3 x", 32, "10.1.2.3", 8, 4, ' '},
        {"192.168.0.1:554", 32, "192.168.0.1", 11, 4, ':'},
        {"300.1.2.3 ", 32, "300.1.2.3", 9, -1, ' '},
        {"[fe80::1]:554", 32, "fe80::1", 7, 6, ':'},
        {"[::1", 32, "", -1, -1, '['},
        {"::1/x", 32, "::1", 3, 6, '/'},
        {"camera.local:80", 32, "camera.local", 12, -1, ':'},
        {"1.2.3 x", 32, "1.2.3", 5, -1, ' '},
        {" x", 32, "", -1, -1, ' '},
        {"[]x", 32, "", -1, -1, 'x'},
        {"255.255.255.255", 8, "255.255", 7, -1, 0},
    };
    for (const Case& c : cases) {
        CStrParser p(c.text);
        char buf[64];
        // A value the parser does not use, so the check shows that kind is written on failure too.
        int kind = 99;
        EXPECT_EQ(c.result, p.ReadIpAddr(buf, c.size, &kind)) << c.text;
        EXPECT_STREQ(c.copied, buf) << c.text;
        EXPECT_EQ(c.kind, kind) << c.text;
        EXPECT_EQ(c.next, p.PeekChar()) << c.text;
    }
    CStrParser p("1.2.3.4");
    char tiny[6];
    // A buffer of 6 is refused outright and the cursor stays at 0, while the size of 8 in the
    // table is accepted and the text cut.
    EXPECT_EQ(-1, p.ReadIpAddr(tiny, sizeof(tiny), nullptr));
    EXPECT_EQ(-1, p.ReadIpAddr(nullptr, 32, nullptr));
    EXPECT_EQ(0, p.GetCurPos());
    char buf[16];
    EXPECT_EQ(7, p.ReadIpAddr(buf, sizeof(buf), nullptr));
    EXPECT_EQ(-1, p.ReadIpAddr(buf, sizeof(buf), nullptr));  // nothing left
}

TEST(StrParser, Find) {
    CStrParser p("Host: a\r\nCSeq: 2\r\nSession: 77\r\n");
    EXPECT_EQ(-1, p.FindStringInLine("CSeq"));
    EXPECT_EQ(0, p.GetCurPos());
    EXPECT_EQ(9, p.FindStringNoCase("cseq"));
    // The result is a position in the whole text, and a match leaves the cursor on it, so
    // repeating the search gives 9 again.
    EXPECT_EQ(9, p.FindString("CSeq"));  // a match at the cursor counts
    EXPECT_EQ(9, p.FindStringNoCaseInLine("CSEQ"));
    EXPECT_EQ(-1, p.FindString("Host"));  // behind the cursor
    // An explicit range ignores the cursor, so text behind it can be found; the match then moves
    // the cursor back to 0.
    EXPECT_EQ(0, p.FindString("Host", 0, 4));
    EXPECT_EQ(-1, p.FindString("Host", 0, 3));  // [first, end) too short
    EXPECT_EQ(-1, p.FindString("Host", 0, 1000));
    EXPECT_EQ(-1, p.FindString("Host", -1, 4));
    EXPECT_EQ(-1, p.FindString(""));
    EXPECT_EQ(0, p.GetCurPos());
    // The line's '\n' is inside the searched range.
    EXPECT_EQ(7, p.FindStringInLine("\r\n"));

    const char data[] = "abcABC";
    EXPECT_EQ(data + 3, CStrParser::FindBytes(data, 6, "ABC", 3));
    // Ignoring case, "abc" at the start already matches, while the exact search above has to go on
    // to offset 3.
    EXPECT_EQ(data, CStrParser::FindBytesNoCase(data, 6, "ABC", 3));
    EXPECT_EQ(nullptr, CStrParser::FindBytes(data, 6, "abc", 0));
    EXPECT_EQ(nullptr, CStrParser::FindBytes(nullptr, 6, "abc", 3));
    EXPECT_EQ(nullptr, CStrParser::FindBytesNoCase(data, 2, "abc", 3));
}

}  // namespace
