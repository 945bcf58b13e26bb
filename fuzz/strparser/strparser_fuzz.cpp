// Drives the string parser with a script of operations over outside text.
// Input: one byte n, then n operation bytes, then the text. Every operation
// must keep the cursor inside the text and every copy inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "varedovuradi/str_parser.h"

using Korvex::VarEdovuradi::CStrParser;

namespace {

// Aborts in every build, where assert would vanish under NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Passes only if a terminator lies within the first size bytes. The caller fills buf with 'X'
// before each operation, so a zero left by an earlier copy cannot satisfy it.
void checkCopy(const char* buf, int size) {
    check(std::memchr(buf, '\0', static_cast<size_t>(size)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t opCount = size > 0 ? data[0] % 48 : 0;
    // A script longer than the input is cut to what is there, leaving empty text: 5 bytes starting
    // with 40 give 4 operations and length 0.
    if (opCount + 1 > size) opCount = size > 0 ? size - 1 : 0;
    const uint8_t* ops = data + (size > 0 ? 1 : 0);
    const char* text = reinterpret_cast<const char*>(ops + opCount);
    int length = static_cast<int>(size - (size > 0 ? 1 : 0) - opCount);

    CStrParser p(text, length);
    check(p.GetLength() == length);
    // Fuzzer input carries no terminator, so the parser has to provide the one at index length.
    check(p.GetText()[length] == '\0');

    char buf[64];
    const char* needles[] = {"\r\n", "RTSP", "content-length", ":", "a=", "\n"};
    for (size_t i = 0; i < opCount; ++i) {
        // The low five bits choose the operation and the top three its argument: 0xE7 is case 7
        // with arg 7, a read of 35 bytes into a buffer of 64.
        uint8_t op = ops[i];
        int arg = op >> 5;  // 0..7
        // At arg 7 this equals sizeof(buf); at arg 0 there is room for the terminator alone.
        int small = 1 + arg * 9;  // buffer sizes 1..64
        std::memset(buf, 'X', sizeof(buf));
        switch (op % 32) {
            case 0: p.SkipSpaces(); break;
            case 1: p.SkipLineSpaces(); break;
            case 2: p.SkipToChar(static_cast<char>(" :;\r\n/=["[arg])); break;
            case 3: p.SkipToCharInLine(static_cast<char>(" :;\r\n/=["[arg])); break;
            case 4: p.SkipToDigit(); break;
            case 5: p.SkipToHexDigit(); break;
            case 6: p.NextLine(); break;
            case 7: p.ReadBytes(arg * 5, buf, small); checkCopy(buf, small); break;
            case 8: p.ReadToken(buf, small); checkCopy(buf, small); break;
            case 9: p.ReadUntilAnyOf(" ;\r\n", buf, small); checkCopy(buf, small); break;
            case 10: p.ReadInt64(); break;
            case 11: p.ReadUint64(); break;
            case 12: p.ReadDouble(); break;
            case 13: p.ReadFloat(); break;
            case 14: p.ReadHex(); break;
            case 15: {
                int kind = 0;
                int n = p.ReadIpAddr(buf, small, &kind);
                if (n >= 0) {
                    checkCopy(buf, small);
                    check(n == -1 || n == static_cast<int>(std::strlen(buf)));
                }
                // kind starts at 0, which is not accepted here, so ReadIpAddr must set it even
                // when it fails.
                check(kind == -1 || kind == 4 || kind == 6);
                break;
            }
            case 16: p.FindString(needles[arg % 6]); break;
            case 17: p.FindStringNoCase(needles[arg % 6]); break;
            case 18: p.FindStringInLine(needles[arg % 6]); break;
            case 19: p.FindStringNoCaseInLine(needles[arg % 6]); break;
            // The two bounds may cross or turn negative: length 2 with arg 7 passes 21 and -5.
            case 20: p.FindString(needles[arg % 6], arg * 3, length - arg); break;
            case 21: p.FindStringNoCase(needles[arg % 6], arg, length + arg - 3); break;
            // Moves by -3 to +4, so the target can lie before the start or past the end; the check
            // after the switch still demands a cursor within the text.
            case 22: p.SetCurPos(p.GetCurPos() + arg - 3); break;
            case 23: p.ExpectChar(static_cast<char>(" :;\r\n/=["[arg])); break;
            case 24: p.CompareNoCase(needles[arg % 6]); break;
            case 25: p.PeekChar(); p.PrevChar(); break;
            case 26: p.ScanNumber(p.GetCurPos(), p.GetCurPos() + arg); break;
            case 27: p.CountLines(); break;
            case 28: p.Reset(); break;
            // Operations 29 to 31 land here too, with no buffer to check afterwards.
            default: p.ReadBytes(1, nullptr, 0); break;
        }
        check(p.GetCurPos() >= 0 && p.GetCurPos() <= p.GetLength());
    }
    // These searches get the raw input, so only the length passed bounds them.
    CStrParser::FindBytesNoCase(text, length, "rtsp/1.0", 8);
    CStrParser::FindBytes(text, length, "\r\n\r\n", 4);
    return 0;
}
