// The text scanner the RTSP readers work on. Until the network library's
// string parser can be linked here, this is a small class with the same
// interface and behaviour for the operations the readers use.
#pragma once

namespace Korvex {
namespace StreamApp {

class CStrParser {
public:
    CStrParser();
    explicit CStrParser(const char* text);
    CStrParser(const char* bytes, int length);
    ~CStrParser();

    CStrParser(const CStrParser&) = delete;
    CStrParser& operator=(const CStrParser&) = delete;

    // Copies the text; position 0, status 0. -1 for a null text.
    int SetText(const char* text);
    int SetText(const char* bytes, int length);

    const char* GetText() const { return m_text; }
    int GetLength() const { return m_length; }
    int GetCurPos() const { return m_pos; }
    void Reset();
    // Clamped to [0, length - 1]; 0 for an empty text.
    void SetCurPos(int pos);

    // On success the cursor moves to the match, whose position is returned; else -1.
    int FindString(const char* s);
    int FindStringNoCase(const char* s);
    int FindStringNoCase(const char* s, int first, int end);

    // An IPv4 (normalised), bracketed or bare IPv6 address, or a host name into
    // buffer (size > 6); kind gets 4, 6 or -1. Length of the text, or -1.
    int ReadIpAddr(char* buffer, int size, int* kind);

private:
    int find(const char* s, int first, int end, bool noCase);

    char* m_text;
    int m_length;
    int m_pos;
};

}  // namespace StreamApp
}  // namespace Korvex
