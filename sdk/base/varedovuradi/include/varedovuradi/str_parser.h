// A cursor over a private copy of a text, with the reading steps that
// line-oriented protocol parsers need. The copy is always followed by zero
// bytes. Positions are byte indexes; "distance" is how far the cursor moved.
// No lock: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvex {
namespace VarEdovuradi {

class CStrParser {
public:
    CStrParser();
    explicit CStrParser(const char* text);
    CStrParser(const char* bytes, int length);
    ~CStrParser();

    CStrParser(const CStrParser&) = delete;
    CStrParser& operator=(const CStrParser&) = delete;

    // Copies the text, position 0, status 0. -1 (status -1, no text) for a
    // null text, a negative length or a failed allocation. The copy goes
    // into the last one's memory when it fits (parsers are reused per
    // message).
    int SetText(const char* text);
    int SetText(const char* bytes, int length);

    const char* GetText() const { return m_text; }
    int GetLength() const { return m_length; }
    int GetStatus() const { return m_status; }
    int GetCurPos() const { return m_pos; }
    void Reset();
    // Clamped to [0, length - 1]; 0 for an empty text.
    void SetCurPos(int pos);
    int CountLines() const;

    // Byte at the position / before it; 0 at the end / at the start.
    char PeekChar() const { return m_pos < m_length ? m_text[m_pos] : 0; }
    char PrevChar() const { return m_pos > 0 ? m_text[m_pos - 1] : 0; }
    // Steps over c when it is next: the new position, else -1.
    int ExpectChar(char c);
    // Case-insensitive compare of the next strlen(s) bytes; -1 when fewer are left.
    int CompareNoCase(const char* s) const;

    int SkipSpaces();
    int SkipLineSpaces();
    int SkipToChar(char c);
    int SkipToCharInLine(char c);
    int SkipToDigit();
    int SkipToHexDigit();
    // Past the next '\n' (staying on it when it is the last byte); -1 when none.
    int NextLine();

    // Moves up to n bytes; copies min(distance, size - 1) bytes and a zero
    // into buffer when one of size > 0 is given. Returns the distance.
    int ReadBytes(int n, char* buffer, int size);
    int ReadToken(char* buffer, int size);
    // Up to and over the first delimiter (or to the end); returns the count of
    // bytes before it and copies them like ReadBytes.
    int ReadUntilAnyOf(const char* delimiters, char* buffer, int size);

    // Index of the last byte of "-?digits[.digits]" starting at first within
    // [first, last]; -1 when there is no digit or the range is invalid.
    int ScanNumber(int first, int last) const;
    int64_t ReadInt64();
    uint64_t ReadUint64();
    double ReadDouble();
    float ReadFloat();
    uint32_t ReadHex();
    // An IPv4 (normalised), bracketed or bare IPv6 address, or a host name into
    // buffer (size > 6); kind gets 4, 6 or -1. Length of the text, or -1.
    int ReadIpAddr(char* buffer, int size, int* kind);

    // On success the cursor moves to the match, whose position is returned; else -1.
    int FindString(const char* s, int first, int end);
    int FindStringNoCase(const char* s, int first, int end);
    int FindString(const char* s);
    int FindStringNoCase(const char* s);
    int FindStringInLine(const char* s);
    int FindStringNoCaseInLine(const char* s);

    static const char* FindBytes(const char* data, int dataLength, const char* pattern, int patternLength);
    static const char* FindBytesNoCase(const char* data, int dataLength, const char* pattern, int patternLength);

private:
    int skipToMatch(bool (*match)(char c, char wanted), char wanted, bool inLine);
    bool numberAtCursor(std::string* text, int* last);
    void commitNumber(int last);
    int copyOut(int from, int count, char* buffer, int size) const;
    int lineEnd() const;
    int find(const char* s, int first, int end, bool noCase);

    char* m_text;
    size_t m_capacity;  // bytes at m_text
    int m_length;
    int m_pos;
    int m_status;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
