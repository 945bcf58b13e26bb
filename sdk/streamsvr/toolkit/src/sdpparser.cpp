/*
 * Turns the text of a session description (SDP) into a session tree and back, and answers
 * questions about it. Attaching text resets the session, then walks the lines and hands each one
 * to the parse function that a table holds for its letter. Writing runs the writers of that same
 * table in order. Once an m= line is stored, later i, c, b, k and a lines belong to that media
 * instead of the session. The building and query methods work on the same tree, and copying a
 * parser goes through text.
 */
#include "streamsvr/sdpparser.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "infra/time.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/str_parser.h"

namespace Korvex {
namespace StreamSvr {

namespace {

using VarEdovuradi::CStrParser;

// Longest value kept in a string field, and the line buffer of the writer.
const int kValueMax = 6144;
// vsnprintf leaves at most 6147 characters and a NUL in this buffer, so the cut below must stay
// under that number.
const int kLineBuffer = 6148;
// Longest line written, not counting the CR LF that is added afterwards.
const int kLineCut = 6145;
// Seconds from 1900-01-01 to 1970-01-01.
const uint64_t kNtpOffset = 2208988800ULL;

// Line ends are not blanks here, which is how readWord tells "more on this line" from "line
// finished".
bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isPrintable(char c)
{
    // Space, NUL, CR and LF all fall outside the range, so a scan that uses this test stops by
    // itself at the end of a word, line or text.
    return c >= '!' && c <= '~';
}

void initSession(SdpSession& s)
{
    // A fresh session, but the containers of the old one, emptied, keep
    // their memory for the next parse (a parser is reused per description).
    SdpSession fresh = SdpSession();
    // The emptied container moves into fresh, and the move assignment further down brings it back.
    // All the swaps must therefore come before that assignment.
    auto reuse = [](auto& from, auto& to) {
        from.clear();
        from.swap(to);
    };
    reuse(s.emails, fresh.emails);
    reuse(s.phones, fresh.phones);
    reuse(s.connections, fresh.connections);
    reuse(s.bandwidths, fresh.bandwidths);
    reuse(s.times, fresh.times);
    reuse(s.zones, fresh.zones);
    reuse(s.attributes, fresh.attributes);
    reuse(s.media, fresh.media);
    s = std::move(fresh);
    s.version = 0;
    sdp_Strncpy(s.originUser, "-", sizeof(s.originUser));
    // The offset moves a count of seconds since 1970 to one since 1900, as NTP counts: 1000
    // becomes 2208989800. Id and version start out equal.
    s.originSessionId = Ravud::CTime::getCurrentUTCtime() + kNtpOffset;
    s.originSessionVersion = s.originSessionId;
    sdp_Strncpy(s.originNetType, "IN", sizeof(s.originNetType));
    sdp_Strncpy(s.originAddrType, "IP4", sizeof(s.originAddrType));
    sdp_Strncpy(s.originAddress, "0.0.0.0", sizeof(s.originAddress));
    sdp_Strncpy(s.sessionName, "-", sizeof(s.sessionName));
    // An empty method means "no key": parseKey accepts a key only in that state, and writeKey then
    // writes no line.
    s.key.method[0] = '\0';
}

// The value -1 stands for "not known" in trackId and payloadType, and the queries return it as it
// is. A portCount of 1 is what an m= line without "/count" means.
SdpMedia newMedia()
{
    SdpMedia m;
    m.trackId = -1;
    m.mediaType[0] = '\0';
    m.port = 0;
    m.portCount = 1;
    m.protocol[0] = '\0';
    m.payloadType = -1;
    m.key.method[0] = '\0';
    return m;
}

// Copies the strings into the fixed fields, cutting them where needed. The ttl is kept in eight
// bits, so 0 to 255 survive unchanged.
SdpConnection makeConnection(const char* netType, const char* addrType, const char* address, int ttl,
                             int count)
{
    SdpConnection c;
    sdp_Strncpy(c.netType, netType, sizeof(c.netType));
    sdp_Strncpy(c.addrType, addrType, sizeof(c.addrType));
    sdp_Strncpy(c.address, address, sizeof(c.address));
    c.ttl = static_cast<uint8_t>(ttl);
    c.count = count;
    return c;
}

// Track id of a control value: the number after "trackID=", found without
// regard to case anywhere in it; -1 when absent or not a number.
int trackIdOfControl(const std::string& control)
{
    // Spelled in lower case for reading only; strncasecmp makes "trackID=" match as well.
    const char* key = "trackid=";
    const size_t keyLength = strlen(key);
    for (size_t i = 0; i + keyLength <= control.size(); ++i) {
        if (strncasecmp(control.c_str() + i, key, keyLength) == 0) {
            const char* digits = control.c_str() + i + keyLength;
            // The first place where the key occurs decides. If no digit follows it, later
            // occurrences are not tried.
            if (!isdigit(static_cast<unsigned char>(*digits))) {
                return -1;
            }
            long value = 0;
            while (isdigit(static_cast<unsigned char>(*digits)) && value <= 0x7fffffffL) {
                value = value * 10 + (*digits++ - '0');
            }
            return value > 0x7fffffffL ? -1 : static_cast<int>(value);
        }
    }
    return -1;
}

// An empty string, a sign or a blank makes this false, so the caller can pass an accepted string
// to atoi and get a plain payload number.
bool isDecimal(const char* s)
{
    if (*s == '\0') {
        return false;
    }
    for (; *s; ++s) {
        if (!isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- parsing

struct ParseContext {
    // The scanner holds the one read position that the parse functions move in turn; each picks up
    // right behind the "=" of its line.
    CStrParser& scanner;
    SdpSession& session;
    // Shared by the word and token readers, so the next read overwrites it. Copy a piece out
    // before reading on.
    char scratch[kValueMax];

    // Null until the first m= line is stored, and this is what routes a line to the session or to
    // a media. The pointer is good until the media list changes.
    SdpMedia* lastMedia() { return session.media.empty() ? nullptr : &session.media.back(); }
};

// CStrParser::ReadUntilAnyOf on the attached text, which holds no NUL and
// ends with CR LF: one strcspn in place of a search of the delimiter set per
// character. Where the cursor would land past the last character the
// scanner's own reading is used, which places it there.
int readUntilAnyOf(CStrParser& p, const char* delimiters, char* buffer, int size)
{
    const char* text = p.GetText();
    const int length = p.GetLength();
    const int pos = p.GetCurPos();
    if (text == nullptr || pos >= length) {
        return p.ReadUntilAnyOf(delimiters, buffer, size);
    }
    // With the cursor on "video 49170" and a blank as delimiter, the span is 5: the word is
    // copied, the cursor moves 6, past the blank, and 5 is returned.
    const size_t span = strcspn(text + pos, delimiters);
    const int end = pos + static_cast<int>(span);
    // True when the delimiter is the very last character or there is none. In a text of length 10
    // a delimiter at index 9 goes this way, and one at index 8 does not.
    if (end + 1 > length - 1) {
        return p.ReadUntilAnyOf(delimiters, buffer, size);
    }
    const int before = end - pos;
    if (buffer != nullptr && size > 0) {
        // A short buffer cuts the copy but not the cursor movement; one place is kept for the NUL.
        const int n = before < size - 1 ? before : size - 1;
        if (n > 0) {
            memcpy(buffer, text + pos, static_cast<size_t>(n));
        }
        buffer[n > 0 ? n : 0] = '\0';
    }
    p.SetCurPos(end + 1);
    // The full length in the text, even where the copy was cut. Callers compare it with the cursor
    // movement to learn whether a delimiter was consumed.
    return before;
}

// A word: up to the first blank, CR or LF; the delimiter is consumed, then
// blanks skipped. False for an empty word. *lineEnded tells whether the line
// ended with it (nothing more can be read from this line).
bool readWord(ParseContext& ctx, char* field, int size, bool* lineEnded)
{
    CStrParser& p = ctx.scanner;
    // Remembered because the length alone doesn't tell whether a delimiter was passed or the text
    // just ran out.
    const int start = p.GetCurPos();
    const int n = readUntilAnyOf(p, " \t\r\n", ctx.scratch, sizeof(ctx.scratch));
    // A word of n characters plus its delimiter moves the cursor n + 1. Any other distance means
    // there was no delimiter, and the NUL used instead counts as the end of the line.
    const bool delimited = p.GetCurPos() - start == n + 1;
    const char delimiter = delimited ? p.PrevChar() : '\0';
    *lineEnded = !isBlank(delimiter);
    if (!*lineEnded) {
        p.SkipLineSpaces();
    }
    // Checked after the delimiter has been handled, so *lineEnded is set for an empty word too.
    if (n <= 0) {
        return false;
    }
    sdp_Strncpy(field, ctx.scratch, size);
    return true;
}

// The rest of the line, up to CR or LF (at most kValueMax - 1 characters
// kept). False when empty.
bool readRest(ParseContext& ctx, std::string& out)
{
    // Taken before the read, because the read moves the cursor past the text that is to be copied.
    const char* from = ctx.scanner.GetText() + ctx.scanner.GetCurPos();
    // With no buffer the call just measures the rest of the line and steps over it, so a long
    // value needs no second copy.
    const int n = readUntilAnyOf(ctx.scanner, "\r\n", nullptr, 0);
    if (n <= 0) {
        return false;
    }
    // The attached text holds no NUL, so this is what the scratch copy held.
    out.assign(from, static_cast<size_t>(n < kValueMax - 1 ? n : kValueMax - 1));
    return true;
}

// Zero is a valid number, so failure can't be seen from the value; the scanner's status has to be
// asked right after the read.
bool readUnsigned(CStrParser& p, uint64_t* value)
{
    *value = p.ReadUint64();
    return p.GetStatus() == 0;
}

bool readSigned(CStrParser& p, int64_t* value)
{
    *value = p.ReadInt64();
    return p.GetStatus() == 0;
}

// Exactly one blank, then any further blanks.
bool oneBlank(CStrParser& p)
{
    // The first separator must be a space; a tab in its place fails the line.
    if (p.ExpectChar(' ') < 0) {
        return false;
    }
    p.SkipLineSpaces();
    return true;
}

bool parseVersion(ParseContext& ctx)
{
    int64_t v = 0;
    if (!readSigned(ctx.scanner, &v)) {
        SVR_ERR("sdp_parse_version error\n");
        return false;
    }
    ctx.session.version = static_cast<int32_t>(v);
    return true;
}

// Everything is read into locals first and stored at the end, so a line that breaks off halfway
// leaves the default origin whole.
bool parseOrigin(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    char user[32], netType[16], addrType[16], address[64];
    uint64_t id = 0, version = 0;
    bool ended = false;
    // A word that ends its line is a failure here, since more fields must follow.
    if (!readWord(ctx, user, sizeof(user), &ended) || ended) {
        return false;
    }
    if (!readUnsigned(p, &id) || !oneBlank(p) || !readUnsigned(p, &version) || !oneBlank(p)) {
        return false;
    }
    if (!readWord(ctx, netType, sizeof(netType), &ended) || ended) {
        return false;
    }
    if (!readWord(ctx, addrType, sizeof(addrType), &ended) || ended) {
        return false;
    }
    int kind = 0;
    if (p.ReadIpAddr(address, sizeof(address), &kind) <= 0) {
        return false;
    }
    SdpSession& s = ctx.session;
    // The copy sizes come from the locals, so the fields of the session must be at least as large
    // as these arrays. Change both together.
    memcpy(s.originUser, user, sizeof(user));
    s.originSessionId = id;
    s.originSessionVersion = version;
    memcpy(s.originNetType, netType, sizeof(netType));
    memcpy(s.originAddrType, addrType, sizeof(addrType));
    memcpy(s.originAddress, address, sizeof(address));
    return true;
}

// An empty value is refused, which keeps the "-" set by initSession. A longer name is cut to the
// field.
bool parseSessionName(ParseContext& ctx)
{
    std::string value;
    if (!readRest(ctx, value)) {
        return false;
    }
    sdp_Strncpy(ctx.session.sessionName, value.c_str(), sizeof(ctx.session.sessionName));
    return true;
}

// The first non-empty i= line of the session, and of each media, wins; later ones in the same
// section are refused.
bool parseInformation(ParseContext& ctx)
{
    SdpMedia* m = ctx.lastMedia();
    std::string& target = m ? m->information : ctx.session.information;
    if (!target.empty()) {
        return false;
    }
    return readRest(ctx, target);
}

// Unlike the information line, a later u= line replaces an earlier one, unless it is empty.
bool parseUri(ParseContext& ctx)
{
    std::string value;
    if (!readRest(ctx, value)) {
        return false;
    }
    ctx.session.uri = value;
    return true;
}

// Repeated lines are legal here and pile up in the order of the text.
bool parseEmail(ParseContext& ctx)
{
    std::string value;
    if (!readRest(ctx, value)) {
        return false;
    }
    ctx.session.emails.push_back(value);
    return true;
}

bool parsePhone(ParseContext& ctx)
{
    std::string value;
    if (!readRest(ctx, value)) {
        return false;
    }
    ctx.session.phones.push_back(value);
    return true;
}

// Looks ahead from the cursor without moving it, and stops at the line end.
bool lineHolds(const CStrParser& p, char c)
{
    for (const char* q = p.GetText() + p.GetCurPos(); *q && *q != '\r' && *q != '\n'; ++q) {
        if (*q == c) {
            return true;
        }
    }
    return false;
}

bool parseConnection(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    char netType[16], addrType[16];
    bool ended = false;
    if (!readWord(ctx, netType, sizeof(netType), &ended) || ended) {
        return false;
    }
    if (!readWord(ctx, addrType, sizeof(addrType), &ended) || ended) {
        return false;
    }
    SdpConnection c;
    memcpy(c.netType, netType, sizeof(netType));
    memcpy(c.addrType, addrType, sizeof(addrType));
    // The read below has the slash as its sole delimiter and would run on into the following
    // lines, so it may start only when this line holds one.
    if (lineHolds(p, '/')) {
        const int n = readUntilAnyOf(p, "/", ctx.scratch, sizeof(ctx.scratch));
        if (n <= 0) {
            return false;
        }
        sdp_Strncpy(c.address, ctx.scratch, sizeof(c.address));
        int64_t count = 1;
        // IPv6 multicast has no ttl in SDP, so the number after the slash is already the address
        // count.
        if (strcasecmp(addrType, "IP6") == 0) {
            c.ttl = 0;
            // A count that can't be read falls back to 1 instead of costing the whole line.
            c.count = readSigned(p, &count) ? static_cast<int32_t>(count) : 1;
        } else {
            uint64_t ttl = 0;
            // For the other address types the first number is the ttl, and a line with a slash but
            // no ttl is dropped.
            if (!readUnsigned(p, &ttl)) {
                return false;
            }
            c.ttl = static_cast<uint8_t>(ttl);
            c.count = 1;
            if (p.ExpectChar('/') >= 0) {
                c.count = readSigned(p, &count) ? static_cast<int32_t>(count) : 1;
            }
        }
    } else {
        if (p.ReadToken(ctx.scratch, sizeof(ctx.scratch)) <= 0) {
            return false;
        }
        sdp_Strncpy(c.address, ctx.scratch, sizeof(c.address));
        c.ttl = 0;
        // Zero records that there was no suffix, and writeConnection then writes the bare address
        // again.
        c.count = 0;
    }
    // Looked up after the line has been read in full, so a rejected line adds nothing to either
    // list.
    SdpMedia* m = ctx.lastMedia();
    (m ? m->connections : ctx.session.connections).push_back(c);
    return true;
}

bool parseBandwidth(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    const int start = p.GetCurPos();
    const int n = readUntilAnyOf(p, ":\r\n", ctx.scratch, sizeof(ctx.scratch));
    // All three checks are needed: the type must not be empty, a delimiter must have been
    // consumed, and it must be the colon and not the line end. "AS:512" passes with type "AS" and
    // value 512.
    if (n <= 0 || p.GetCurPos() - start != n + 1 || p.PrevChar() != ':') {
        return false;
    }
    SdpBandwidth b;
    sdp_Strncpy(b.type, ctx.scratch, sizeof(b.type));
    if (!readUnsigned(p, &b.value)) {
        return false;
    }
    SdpMedia* m = ctx.lastMedia();
    (m ? m->bandwidths : ctx.session.bandwidths).push_back(b);
    return true;
}

// Both numbers must be present; then one entry is added per t= line.
bool parseTime(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    SdpTime t;
    if (!readUnsigned(p, &t.start) || !oneBlank(p) || !readUnsigned(p, &t.stop)) {
        return false;
    }
    ctx.session.times.push_back(t);
    return true;
}

bool parseZone(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    // One z= line per session is taken; a second one is refused.
    if (!ctx.session.zones.empty()) {
        return false;
    }
    // Reads pairs of time and offset. Each pair is stored as soon as it is complete, so those
    // ahead of a malformed one are kept.
    for (;;) {
        SdpZone z;
        bool ended = false;
        if (!readUnsigned(p, &z.adjustment) || !oneBlank(p) ||
            !readWord(ctx, z.offset, sizeof(z.offset), &ended)) {
            return false;
        }
        ctx.session.zones.push_back(z);
        if (ended) {
            return false;
        }
    }
}

// The first key of the session, and of each media, wins. "base64:abc" gives a method and a value,
// while "prompt" gives a method with an empty value.
bool parseKey(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    SdpMedia* m = ctx.lastMedia();
    SdpKey& key = m ? m->key : ctx.session.key;
    if (key.method[0] != '\0') {
        return false;
    }
    const char* start = p.GetText() + p.GetCurPos();
    int n = 0;
    // Stops at the colon or at anything not printable, so the scan can't leave the line.
    while (isPrintable(start[n]) && start[n] != ':') {
        ++n;
    }
    if (n == 0) {
        return false;
    }
    p.ReadBytes(n, ctx.scratch, sizeof(ctx.scratch));
    char method[32];
    sdp_Strncpy(method, ctx.scratch, sizeof(method));
    std::string value;
    // The colon is optional, but once it is there a value must follow.
    if (p.ExpectChar(':') >= 0 && !readRest(ctx, value)) {
        return false;
    }
    // Stored after the value was read, because a filled method marks the key as present and would
    // block a later valid k= line.
    memcpy(key.method, method, sizeof(method));
    key.value = value;
    return true;
}

// "rtpmap:96 H264/90000" splits at the first colon into name and value; "recvonly" has no colon
// and keeps an empty value.
bool parseAttribute(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    const int start = p.GetCurPos();
    const int n = readUntilAnyOf(p, ": \t\r\n", ctx.scratch, sizeof(ctx.scratch));
    if (n <= 0) {
        return false;
    }
    SdpAttribute a;
    sdp_Strncpy(a.name, ctx.scratch, sizeof(a.name));
    // The value is read only when a colon ended the name. A colon with nothing behind it drops the
    // attribute.
    if (p.GetCurPos() - start == n + 1 && p.PrevChar() == ':' && !readRest(ctx, a.value)) {
        return false;
    }
    SdpMedia* m = ctx.lastMedia();
    if (m != nullptr) {
        // The control value is mirrored in fields of its own, which the control and track queries
        // read. With several control lines the last one sets them, though all stay in the
        // attribute list.
        if (strcmp(a.name, "control") == 0) {
            m->control = a.value;
            m->trackId = trackIdOfControl(a.value);
        }
        // The attribute is moved from here on, so its value must have been used before this line.
        m->attributes.push_back(std::move(a));
    } else {
        ctx.session.attributes.push_back(std::move(a));
    }
    return true;
}

// "video 49170/2 RTP/AVP 96 97" gives port 49170, portCount 2, the formats 96 and 97, and
// payloadType 97.
bool parseMedia(ParseContext& ctx)
{
    CStrParser& p = ctx.scanner;
    SdpMedia m = newMedia();
    bool ended = false;
    if (!readWord(ctx, m.mediaType, sizeof(m.mediaType), &ended) || ended) {
        return false;
    }
    uint64_t port = 0;
    if (!readUnsigned(p, &port)) {
        return false;
    }
    m.port = static_cast<int32_t>(port);
    if (p.ExpectChar('/') >= 0) {
        int64_t count = 0;
        if (!readSigned(p, &count)) {
            return false;
        }
        // Keeps the count between 1 and the largest int32, so zero and negative counts turn into
        // 1.
        m.portCount = count <= 0 ? 1 : static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
    }
    if (!oneBlank(p)) {
        return false;
    }
    if (!readWord(ctx, m.protocol, sizeof(m.protocol), &ended) || ended) {
        return false;
    }
    for (;;) {
        if (p.ReadToken(ctx.scratch, sizeof(ctx.scratch)) <= 0) {
            // No format at all, or a blank after the last one.
            return false;
        }
        m.formats.push_back(ctx.scratch);
        // The last numeric format sets the payload type. Names that are not numbers are kept as
        // formats and don't touch it.
        if (isDecimal(ctx.scratch)) {
            m.payloadType = atoi(ctx.scratch);
        }
        // A blank promises another format; anything else ends the list.
        if (!isBlank(p.PeekChar())) {
            break;
        }
        p.ReadBytes(1, nullptr, 0);
        p.SkipLineSpaces();
    }
    // Stored as the last step, since from this moment the media is the section that following
    // lines are added to.
    ctx.session.media.push_back(m);
    return true;
}

// ---------------------------------------------------------------- writing

struct WriteContext {
    const SdpSession& session;
    std::string& text;
    // One buffer serves all lines of a run; each emit overwrites it after the previous line has
    // been appended to the text.
    char line[kLineBuffer];

    // The format index is 2 because the hidden object pointer of a member function counts as
    // argument 1.
    void emit(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        int n = vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        if (n < 0) {
            return;
        }
        // vsnprintf returns the length the whole line would have had. For a line of 7000
        // characters n is 7000 while the buffer holds 6147, so n must be lowered before append
        // reads that far.
        if (n > kLineCut) {
            n = kLineCut;
        }
        text.append(line, static_cast<size_t>(n));
        text.append("\r\n");
    }
};

// The counterpart of parseConnection: for IP4, count 3 gives "address/ttl/3", count 1 gives
// "address/ttl" and count 0 the bare address. IP6 shows the count from 2 up and never a ttl.
void writeConnection(WriteContext& w, const SdpConnection& c)
{
    if (strcasecmp(c.addrType, "IP4") == 0) {
        if (c.count >= 2) {
            w.emit("c=%s %s %s/%d/%d", c.netType, c.addrType, c.address, c.ttl, c.count);
        } else if (c.count == 1) {
            w.emit("c=%s %s %s/%d", c.netType, c.addrType, c.address, c.ttl);
        } else {
            w.emit("c=%s %s %s", c.netType, c.addrType, c.address);
        }
    } else if (strcasecmp(c.addrType, "IP6") == 0 && c.count >= 2) {
        w.emit("c=%s %s %s/%d", c.netType, c.addrType, c.address, c.count);
    } else {
        w.emit("c=%s %s %s", c.netType, c.addrType, c.address);
    }
}

void writeAttributes(WriteContext& w, const std::vector<SdpAttribute>& attributes)
{
    for (const SdpAttribute& a : attributes) {
        // No colon without a value, because parseAttribute refuses a name with a colon and nothing
        // after it.
        if (a.value.empty()) {
            w.emit("a=%s", a.name);
        } else {
            w.emit("a=%s:%s", a.name, a.value.c_str());
        }
    }
}

void writeKey(WriteContext& w, const SdpKey& key)
{
    if (key.method[0] == '\0') {
        return;
    }
    // The same rule as for attributes: a colon with an empty value would not be read back by
    // parseKey.
    if (key.value.empty()) {
        w.emit("k=%s", key.method);
    } else {
        w.emit("k=%s:%s", key.method, key.value.c_str());
    }
}

void writeBandwidths(WriteContext& w, const std::vector<SdpBandwidth>& bandwidths)
{
    for (const SdpBandwidth& b : bandwidths) {
        w.emit("b=%s%c%" PRIu64, b.type, ':', b.value);
    }
}

void writeVersion(WriteContext& w)
{
    w.emit("v=%d", w.session.version);
}

void writeOrigin(WriteContext& w)
{
    const SdpSession& s = w.session;
    w.emit("o=%s %" PRIu64 " %" PRIu64 " %s %s %s", s.originUser, s.originSessionId,
           s.originSessionVersion, s.originNetType, s.originAddrType, s.originAddress);
}

void writeSessionName(WriteContext& w)
{
    // An empty name leaves out the s= line altogether; the default "-" is written like any other
    // name.
    if (w.session.sessionName[0] != '\0') {
        w.emit("%c=%s", 's', w.session.sessionName);
    }
}

void writeInformation(WriteContext& w)
{
    if (!w.session.information.empty()) {
        w.emit("%c=%s", 'i', w.session.information.c_str());
    }
}

void writeUri(WriteContext& w)
{
    if (!w.session.uri.empty()) {
        w.emit("%c=%s", 'u', w.session.uri.c_str());
    }
}

void writeEmails(WriteContext& w)
{
    for (const std::string& e : w.session.emails) {
        w.emit("%c=%s", 'e', e.c_str());
    }
}

void writePhones(WriteContext& w)
{
    for (const std::string& p : w.session.phones) {
        w.emit("%c=%s", 'p', p.c_str());
    }
}

void writeSessionConnections(WriteContext& w)
{
    // The text gets a session c= line even when the session has no connection, so text parsed back
    // holds this entry.
    if (w.session.connections.empty()) {
        w.emit("c=IN IP4 0.0.0.0");
        return;
    }
    for (const SdpConnection& c : w.session.connections) {
        writeConnection(w, c);
    }
}

void writeSessionBandwidths(WriteContext& w)
{
    writeBandwidths(w, w.session.bandwidths);
}

void writeTimes(WriteContext& w)
{
    // As with the connections, a session without times still yields a t= line; two zeros mean an
    // unbounded session in SDP.
    if (w.session.times.empty()) {
        w.emit("t=0 0");
        return;
    }
    for (const SdpTime& t : w.session.times) {
        w.emit("t=%" PRIu64 " %" PRIu64, t.start, t.stop);
    }
}

void writeZones(WriteContext& w)
{
    if (w.session.zones.empty()) {
        return;
    }
    // All pairs go into a single line, because parseZone takes just one z= line.
    std::string zones = "z=";
    char one[64];
    for (const SdpZone& z : w.session.zones) {
        snprintf(one, sizeof(one), "%" PRIu64 " %s ", z.adjustment, z.offset);
        zones += one;
    }
    w.emit("%s", zones.c_str());
}

void writeSessionKey(WriteContext& w)
{
    writeKey(w, w.session.key);
}

void writeSessionAttributes(WriteContext& w)
{
    writeAttributes(w, w.session.attributes);
}

// Writes each media as a block led by its m= line. The parser assigns the lines below to the last
// m= seen, so nothing of one media may be written after the next has begun.
void writeMedia(WriteContext& w)
{
    for (const SdpMedia& m : w.session.media) {
        std::string head;
        char buf[128];
        // A count of 1 is left out; newMedia sets 1, so the parser arrives at the same value.
        if (m.portCount == 1) {
            snprintf(buf, sizeof(buf), "m=%s %d %s", m.mediaType, m.port, m.protocol);
        } else {
            snprintf(buf, sizeof(buf), "m=%s %d/%d %s", m.mediaType, m.port, m.portCount, m.protocol);
        }
        head = buf;
        // The formats are added to a growing string, not to the fixed buffer, since their number
        // has no limit here.
        for (const std::string& f : m.formats) {
            head += ' ';
            head += f;
        }
        w.emit("%s", head.c_str());
        if (!m.information.empty()) {
            w.emit("%c=%s", 'i', m.information.c_str());
        }
        for (const SdpConnection& c : m.connections) {
            writeConnection(w, c);
        }
        writeBandwidths(w, m.bandwidths);
        writeAttributes(w, m.attributes);
        writeKey(w, m.key);
    }
}

// Ties a letter to its reader and its writer. In the table below 'm' has to stay last: an a= or c=
// line written after a media block would be read back as part of that media.
struct SdpLineEntry {
    char letter;
    bool (*parse)(ParseContext&);
    void (*write)(WriteContext&);
};

// Parsing looks a letter up here; writing runs every writer in this order.
const SdpLineEntry sdp_line_table[14] = {
    {'v', parseVersion, writeVersion},
    {'o', parseOrigin, writeOrigin},
    {'s', parseSessionName, writeSessionName},
    {'i', parseInformation, writeInformation},
    {'u', parseUri, writeUri},
    {'e', parseEmail, writeEmails},
    {'p', parsePhone, writePhones},
    {'c', parseConnection, writeSessionConnections},
    {'b', parseBandwidth, writeSessionBandwidths},
    {'t', parseTime, writeTimes},
    {'z', parseZone, writeZones},
    {'k', parseKey, writeSessionKey},
    {'a', parseAttribute, writeSessionAttributes},
    {'m', parseMedia, writeMedia},
};

// Null for a letter outside the table, such as 'r'; attach then passes over the line.
const SdpLineEntry* findEntry(char letter)
{
    for (const SdpLineEntry& e : sdp_line_table) {
        if (e.letter == letter) {
            return &e;
        }
    }
    return nullptr;
}

// The string is cleared and refilled, so a caller that keeps it gets its memory reused.
void generate(const SdpSession& session, std::string& text)
{
    text.clear();
    WriteContext w{session, text, {}};
    for (const SdpLineEntry& e : sdp_line_table) {
        e.write(w);
    }
}

// Attribute rule shared by session and media: replace, remove or append.
int sdp_add_attribute(std::vector<SdpAttribute>& list, const char* name, const char* value)
{
    if (name == nullptr || name[0] == '\0') {
        SVR_ERR("sdp_add_attribute failed, name:%p \n", static_cast<const void*>(name));
        return -1;
    }
    // The name is cut to field size before the search, so a name that is too long still finds the
    // entry stored under its cut form.
    SdpAttribute a;
    sdp_Strncpy(a.name, name, sizeof(a.name));
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (strcmp(it->name, a.name) == 0) {
            if (value != nullptr) {
                it->value = value;
            } else {
                // Erasing ends the validity of the iterator, so the loop must be left right after,
                // as the return does.
                list.erase(it);
            }
            return 0;
        }
    }
    // Removing a name that isn't there counts as success. An empty value is not a null one: it
    // stores an attribute that is written without a colon.
    if (value != nullptr) {
        a.value = value;
        list.push_back(a);
    }
    return 0;
}

// With prefix set, a stored name that merely begins with the given one matches too. The first hit
// in list order is returned and stays valid until the list changes.
const SdpAttribute* findAttribute(const std::vector<SdpAttribute>& list, const char* name,
                                  bool prefix)
{
    const size_t length = strlen(name);
    for (const SdpAttribute& a : list) {
        if (prefix ? strncmp(a.name, name, length) == 0 : strcmp(a.name, name) == 0) {
            return &a;
        }
    }
    return nullptr;
}

// The rtpmap value of a media: its own attribute, or for a static payload
// type without one (RFC 3551; ffmpeg writes PCMU and PCMA that way) the
// value the type stands for. Null when there is neither.
const char* rtpmapOf(const SdpMedia& m, bool prefix, std::string& storage)
{
    // The result points either into the media or into storage, so the caller must keep both alive
    // while it uses the pointer.
    const SdpAttribute* a = findAttribute(m.attributes, "rtpmap", prefix);
    if (a != nullptr) {
        return a->value.c_str();
    }
    struct StaticType {
        int type;
        const char* map;
    };
    static const StaticType kStatic[] = {
        {0, "PCMU/8000"},   {3, "GSM/8000"},    {4, "G723/8000"},  {5, "DVI4/8000"},   {6, "DVI4/16000"},
        {7, "LPC/8000"},    {8, "PCMA/8000"},   {9, "G722/8000"},  {10, "L16/44100/2"}, {11, "L16/44100/1"},
        {12, "QCELP/8000"}, {13, "CN/8000"},    {14, "MPA/90000"}, {15, "G728/8000"},   {16, "DVI4/11025"},
        {17, "DVI4/22050"}, {18, "G729/8000"},  {25, "CelB/90000"}, {26, "JPEG/90000"}, {28, "nv/90000"},
        {31, "H261/90000"}, {32, "MPV/90000"},  {33, "MP2T/90000"}, {34, "H263/90000"},
    };
    // Types outside the table, such as 96 or the -1 of "not known", match nothing and lead to
    // null.
    for (const StaticType& t : kStatic) {
        if (t.type == m.payloadType) {
            // Built in the form of an rtpmap value, for example "0 PCMU/8000", so callers can read
            // both sources with the same code.
            storage = std::to_string(t.type) + " " + t.map;
            return storage.c_str();
        }
    }
    return nullptr;
}

// Lets the codec search ignore case. The casts through unsigned char are needed because toupper is
// undefined for negative char values.
std::string upper(const std::string& value)
{
    std::string out = value.substr(0, kValueMax - 1);
    for (char& c : out) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool contains(const std::string& s, const char* part)
{
    return s.find(part) != std::string::npos;
}

}  // namespace

struct SdpParserInternal {
    SdpSession* session = nullptr;
    // Holds the characters behind the pointer that getSdpText returns.
    std::string text;
    // The attached text with a line end added, kept for the next attach.
    std::string input;
    CStrParser scanner;
};

// The result always ends with a NUL when there is room for one. With size 4, "video" becomes "vid"
// and the cut is logged. Null input gives an empty string, and unlike strncpy the rest of the
// field is not filled up.
void sdp_Strncpy(char* dest, const char* src, int size)
{
    if (dest == nullptr || src == nullptr || size <= 0) {
        SVR_ERR("sdp_Strncpy error: dest(%p), src(%p), max_len(%d)\n", static_cast<void*>(dest),
                static_cast<const void*>(src), size);
        if (dest != nullptr && size > 0) {
            dest[0] = '\0';
        }
        return;
    }
    const size_t length = strlen(src);
    // Equal length is already too long, since the NUL needs a place as well.
    if (length >= static_cast<size_t>(size)) {
        SVR_ERR("src(%d) larger than max(%d)\n", static_cast<int>(length), size);
    }
    const size_t n = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size) - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
}

CSdpParser::CSdpParser() : m_internal(new SdpParserInternal)
{
    m_internal->session = new SdpSession;
    initSession(*m_internal->session);
}

// Delegates to the plain constructor first, because the assignment needs an existing session to
// fill.
CSdpParser::CSdpParser(const CSdpParser& other) : CSdpParser()
{
    *this = other;
}

CSdpParser::~CSdpParser()
{
    delete m_internal->session;
    delete m_internal;
}

// Copies by writing the other session as text and parsing it here. The copy thus holds what the
// text can carry, and derived fields such as the track id are worked out anew.
CSdpParser& CSdpParser::operator=(const CSdpParser& other)
{
    if (this == &other) {
        return *this;
    }
    std::string text;
    generate(*other.m_internal->session, text);
    attach(text.c_str());
    return *this;
}

// The reference stays good for the life of the parser, but attach refills the same object, so
// values seen through it change.
const SdpSession& CSdpParser::session() const
{
    return *m_internal->session;
}

// Returns 0 even if single lines were rejected; -1 means the text as a whole could not be taken,
// and leaves a default session. The text must not point into the strings of this session, as they
// are reset before it is read.
int CSdpParser::attach(const char* text)
{
    SdpParserInternal& in = *m_internal;
    initSession(*in.session);
    in.scanner.Reset();
    // The reset has already happened, so attaching null is the way to get back to an empty default
    // session.
    if (text == nullptr) {
        return 0;
    }
    std::string& copy = in.input;
    int taken = -1;
    try {
        const size_t size = strlen(text);
        // Two extra places for the line end, so the append needs no second allocation.
        copy.reserve(size + 2);
        copy.assign(text, size);
        // A last line without a line end now finishes like the others: "v=0" becomes five
        // characters. readUntilAnyOf counts on this.
        copy.append("\r\n");
        taken = in.scanner.SetText(copy.c_str(), static_cast<int>(copy.size()));
    } catch (const std::bad_alloc&) {
        taken = -1;
    } catch (const std::length_error&) {
        taken = -1;
    }
    if (taken != 0) {
        SVR_WARN("Parsing sdp Error:%d \n", taken);
        // Brings session and scanner back to the same clean start whichever step above failed.
        initSession(*in.session);
        in.scanner.Reset();
        return -1;
    }

    CStrParser& p = in.scanner;
    ParseContext ctx{p, *in.session, {}};
    // CountLines of the scanner, by memchr.
    int lines = 0;
    // The number of line feeds limits the loop below, so it ends even if a line moves the cursor
    // nowhere.
    for (const char* nl = static_cast<const char*>(memchr(copy.data(), '\n', copy.size())); nl != nullptr;
         nl = static_cast<const char*>(memchr(nl + 1, '\n', copy.size() - static_cast<size_t>(nl + 1 - copy.data())))) {
        ++lines;
    }
    for (int i = 0; i < lines; ++i) {
        p.SkipLineSpaces();
        const char letter = p.PeekChar();
        if (letter == '\0') {
            break;
        }
        p.ReadBytes(1, nullptr, 0);
        // The equals sign must follow the letter directly; "v =0" is passed over.
        if (p.ExpectChar('=') >= 0) {
            const SdpLineEntry* entry = findEntry(letter);
            if (entry != nullptr) {
                // The result is not looked at: a bad line costs only itself, and parsing goes on
                // with the next one.
                entry->parse(ctx);
            }
        }
        // With bare LF line ends a parse function may already have consumed the LF, and NextLine
        // would then skip a whole line. After CR LF just the CR is consumed, so NextLine is still
        // needed.
        if (p.PrevChar() != '\n' && p.NextLine() < 0) {
            break;
        }
    }
    return 0;
}

// Writes the text anew on each call, so changes made in between show up. The pointer is good until
// the next call or the end of the parser.
const char* CSdpParser::getSdpText()
{
    generate(*m_internal->session, m_internal->text);
    return m_internal->text.c_str();
}

// ---------------------------------------------------------------- building

int CSdpParser::setOrigin(const char* user, uint64_t sessionId, uint64_t sessionVersion,
                          const char* netType, const char* addrType, const char* address)
{
    // All arguments are checked before the first field is written, so a refused call changes
    // nothing.
    if (user == nullptr || netType == nullptr || netType[0] == '\0' || addrType == nullptr ||
        addrType[0] == '\0' || address == nullptr || address[0] == '\0') {
        return -1;
    }
    SdpSession& s = *m_internal->session;
    sdp_Strncpy(s.originUser, user, sizeof(s.originUser));
    s.originSessionId = sessionId;
    s.originSessionVersion = sessionVersion;
    sdp_Strncpy(s.originNetType, netType, sizeof(s.originNetType));
    sdp_Strncpy(s.originAddrType, addrType, sizeof(s.originAddrType));
    sdp_Strncpy(s.originAddress, address, sizeof(s.originAddress));
    return 0;
}

int CSdpParser::setSessionName(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    sdp_Strncpy(m_internal->session->sessionName, name, sizeof(m_internal->session->sessionName));
    return 0;
}

int CSdpParser::addSessionAttribute(const char* name, const char* value)
{
    return sdp_add_attribute(m_internal->session->attributes, name, value);
}

// Adds to the list and replaces nothing; call clearConnections first if the new address is to
// stand alone. A count of 0 writes the address without a suffix.
int CSdpParser::setConnection(const char* address, int ttl, int count, const char* netType,
                              const char* addrType)
{
    if (address == nullptr) {
        return -1;
    }
    m_internal->session->connections.push_back(makeConnection(
        netType ? netType : "IN", addrType ? addrType : "IP4", address, ttl, count));
    return 0;
}

void CSdpParser::clearConnections()
{
    m_internal->session->connections.clear();
}

int CSdpParser::addMedia(const char* mediaType, int port, int portCount, const char* protocol,
                         const char* format, int trackId)
{
    if (mediaType == nullptr || mediaType[0] == '\0' || protocol == nullptr || protocol[0] == '\0' ||
        format == nullptr || format[0] == '\0' || portCount <= 0) {
        return -1;
    }
    // Track ids run from 0 to 7; anything else is refused before the media is built.
    if (trackId < 0 || trackId > 7) {
        SVR_ERR("CSdpParser::addMedia error, track id=%d \n", trackId);
        return -1;
    }
    SdpMedia m = newMedia();
    sdp_Strncpy(m.mediaType, mediaType, sizeof(m.mediaType));
    m.port = port;
    m.portCount = portCount;
    sdp_Strncpy(m.protocol, protocol, sizeof(m.protocol));
    m.formats.push_back(format);
    m.trackId = trackId;
    char control[32];
    // This is the form trackIdOfControl reads, so the track id survives being written and parsed
    // again.
    snprintf(control, sizeof(control), "trackID=%d", trackId);
    m.control = control;
    SdpAttribute a;
    sdp_Strncpy(a.name, "control", sizeof(a.name));
    // The control value is held twice, as a field for the queries and as an attribute for the
    // text; the two must stay equal.
    a.value = control;
    m.attributes.push_back(a);
    m_internal->session->media.push_back(m);
    return 0;
}

// Later media move down by one, so indexes a caller has kept are no longer right; the track ids
// stay as they were.
int CSdpParser::removeMedia(int index)
{
    std::vector<SdpMedia>& media = m_internal->session->media;
    if (index < 0 || index >= static_cast<int>(media.size())) {
        return -1;
    }
    media.erase(media.begin() + index);
    return 0;
}

int CSdpParser::addMediaAttribute(int index, const char* name, const char* value)
{
    std::vector<SdpMedia>& media = m_internal->session->media;
    // The control attribute is refused because it is mirrored in the control and trackId fields,
    // which a change in the list alone would leave behind.
    if (name == nullptr || name[0] == '\0' || index < 0 || index >= static_cast<int>(media.size()) ||
        strcmp(name, "control") == 0) {
        return -1;
    }
    return sdp_add_attribute(media[index].attributes, name, value);
}

int CSdpParser::setMediaConnection(int index, const char* address, int ttl, int count,
                                   const char* netType, const char* addrType)
{
    std::vector<SdpMedia>& media = m_internal->session->media;
    // Stricter than the session variant, which refuses null but takes an empty address.
    if (address == nullptr || address[0] == '\0' || index < 0 ||
        index >= static_cast<int>(media.size())) {
        return -1;
    }
    media[index].connections.push_back(makeConnection(netType ? netType : "IN",
                                                      addrType ? addrType : "IP4", address, ttl,
                                                      count));
    return 0;
}

int CSdpParser::setMediaPort(int index, int port)
{
    std::vector<SdpMedia>& media = m_internal->session->media;
    if (index < 0 || index >= static_cast<int>(media.size())) {
        return -1;
    }
    // Keeps the low 16 bits, so the result lies between 0 and 65535; 65616 would become 80.
    media[index].port = port & 0xFFFF;
    return 0;
}

// ---------------------------------------------------------------- queries

namespace {

// The common index check of the queries. The pointer goes stale when a media is added or removed.
const SdpMedia* mediaAt(const SdpSession& s, int index)
{
    if (index < 0 || index >= static_cast<int>(s.media.size())) {
        return nullptr;
    }
    return &s.media[index];
}

}  // namespace

int CSdpParser::getMediaCount() const
{
    return static_cast<int>(m_internal->session->media.size());
}

// A bad index and an unlisted type both give SDP_MEDIA_OTHER. The comparison is case-sensitive, so
// "Video" is not recognised.
int CSdpParser::getMediaType(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr) {
        return SDP_MEDIA_OTHER;
    }
    static const struct {
        const char* name;
        int type;
    } kTypes[] = {{"video", SDP_MEDIA_VIDEO},
                  {"audio", SDP_MEDIA_AUDIO},
                  {"text", SDP_MEDIA_TEXT},
                  {"application", SDP_MEDIA_APPLICATION},
                  {"message", SDP_MEDIA_MESSAGE}};
    for (const auto& t : kTypes) {
        if (strcmp(m->mediaType, t.name) == 0) {
            return t.type;
        }
    }
    return SDP_MEDIA_OTHER;
}

// Null stands for a bad index as well as for a media without a control value. The pointer belongs
// to the session and ends with the next change to it.
const char* CSdpParser::getMediaControl(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    return m == nullptr || m->control.empty() ? nullptr : m->control.c_str();
}

// Compares the whole control value, not the number in it. A match may still return -1, when its
// control holds no track id.
int CSdpParser::getTrackIdByControl(const char* control) const
{
    if (control == nullptr || control[0] == '\0') {
        return -1;
    }
    for (const SdpMedia& m : m_internal->session->media) {
        if (m.control == control) {
            return m.trackId;
        }
    }
    return -1;
}

// An attribute without a value gives an empty string, so it can be told apart from a missing one,
// which gives null.
const char* CSdpParser::getMediaAttribute(int index, const char* name) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr || name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    const SdpAttribute* a = findAttribute(m->attributes, name, false);
    return a ? a->value.c_str() : nullptr;
}

int CSdpParser::getMediaPort(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    return m ? m->port : -1;
}

// Also -1 for a media whose formats hold no plain number.
int CSdpParser::getPayloadType(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    return m ? m->payloadType : -1;
}

// Adds to the caller's list without clearing it. The -1 says the media has no connection of its
// own; the session's connections are not consulted here.
int CSdpParser::getMediaConnections(int index, std::vector<SdpConnection>& out) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr || m->connections.empty()) {
        return -1;
    }
    out.insert(out.end(), m->connections.begin(), m->connections.end());
    return 0;
}

int CSdpParser::getSessionConnections(std::vector<SdpConnection>& out) const
{
    const std::vector<SdpConnection>& c = m_internal->session->connections;
    if (c.empty()) {
        return -1;
    }
    out.insert(out.end(), c.begin(), c.end());
    return 0;
}

// Returns the length of the name: "96 H264/90000" gives "H264" and 4. A name too long for the
// buffer is cut.
int CSdpParser::getEncodeName(int index, char* buffer, int size) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr || buffer == nullptr || size <= 0) {
        return -1;
    }
    std::string storage;
    const char* q = rtpmapOf(*m, true, storage);
    if (q == nullptr) {
        return -1;
    }
    while (isdigit(static_cast<unsigned char>(*q))) {
        ++q;
    }
    while (isBlank(*q)) {
        ++q;
    }
    int n = 0;
    // The NUL check comes first, so the loop can't pass the end of the value. With size 1 nothing
    // is copied and the buffer gets an empty string.
    while (q[n] && q[n] != '/' && q[n] != ' ' && q[n] != '\r' && q[n] != '\n' && n < size - 1) {
        buffer[n] = q[n];
        ++n;
    }
    buffer[n] = '\0';
    return n;
}

// Reads the number behind the slash: "96 H264/90000" gives 90000.
int CSdpParser::getClockRate(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr) {
        SVR_WARN("no media-obj found for media_index[%d]\n", index);
        return -1;
    }
    std::string storage;
    const char* q = rtpmapOf(*m, true, storage);
    if (q == nullptr) {
        return -1;
    }
    if (!isdigit(static_cast<unsigned char>(*q))) {
        return -1;
    }
    while (isdigit(static_cast<unsigned char>(*q))) {
        ++q;
    }
    // Exactly one space is accepted between the payload number and the name, which is stricter
    // than getEncodeName.
    if (*q++ != ' ') {
        return -1;
    }
    const char* slash = strchr(q, '/');
    if (slash == nullptr) {
        return -1;
    }
    q = slash + 1;
    char* end = nullptr;
    const long rate = strtol(q, &end, 10);
    // strtol would skip white space by itself, so the first character is checked too: "96 H264/
    // 90000" gives -1.
    if (end == q || (!isdigit(static_cast<unsigned char>(*q)) && *q != '-' && *q != '+')) {
        return -1;
    }
    return static_cast<int>(rate);
}

int CSdpParser::getAudioChannels(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr || strcmp(m->mediaType, "audio") != 0) {
        return -1;
    }
    std::string storage;
    const char* map = rtpmapOf(*m, false, storage);
    // An audio media without a map counts as mono; -1 is kept for a bad index or another media
    // type.
    if (map == nullptr) {
        return 1;
    }
    int payload = 0, rate = 0, channels = 0;
    char name[64];
    // Four converted fields mean the channel part is there: "10 L16/44100/2" gives 2, while "0
    // PCMU/8000" fills three and falls through to 1. The width 63 leaves room for the NUL in name.
    if (sscanf(map, "%d %63[^/]/%d/%d", &payload, name, &rate, &channels) == 4) {
        return channels;
    }
    return 1;
}

int CSdpParser::getMediaDirection(int index) const
{
    const SdpMedia* m = mediaAt(*m_internal->session, index);
    if (m == nullptr) {
        return SDP_DIR_NO_MEDIA;
    }
    // The first of these attributes in list order decides.
    for (const SdpAttribute& a : m->attributes) {
        if (strcmp(a.name, "sendrecv") == 0) {
            return SDP_DIR_SENDRECV;
        }
        if (strcmp(a.name, "sendonly") == 0) {
            return SDP_DIR_SENDONLY;
        }
        if (strcmp(a.name, "recvonly") == 0) {
            return SDP_DIR_RECVONLY;
        }
    }
    return SDP_DIR_SENDRECV;
}

namespace {

// Expects upper-case text, which encodeTypeOf provides. The 4 means "unknown codec" and must stay
// the same in both code functions, since encodeTypeOf tests for it.
int videoCodeOf(const std::string& rtpmap)
{
    if (contains(rtpmap, "H264")) {
        return 0;
    }
    // A plain substring test, so "96 MP4V-ES/90000" is matched as well.
    if (contains(rtpmap, "MP4")) {
        return 1;
    }
    if (contains(rtpmap, "H265")) {
        return 2;
    }
    return contains(rtpmap, "SVAC") ? 3 : 4;
}

int audioCodeOf(const std::string& rtpmap)
{
    if (contains(rtpmap, "PCMU")) {
        return 0;
    }
    if (contains(rtpmap, "PCMA")) {
        return 1;
    }
    // Two payload names share one code: "97 mpeg4-generic/48000/2" gives 2 after conversion to
    // upper case.
    if (contains(rtpmap, "MP4A-LATM") || contains(rtpmap, "MPEG4-GENERIC")) {
        return 2;
    }
    return contains(rtpmap, "MPA") ? 3 : 4;
}

// The first media of the type that has an rtpmap (or a static payload type) decides; an unknown codec
// there (4) ends the search without naming the media.
int encodeTypeOf(const std::vector<SdpMedia>& media, const char* type,
                 int (*codeOf)(const std::string&), int* mediaIndex)
{
    for (size_t i = 0; i < media.size(); ++i) {
        if (strcmp(media[i].mediaType, type) != 0) {
            continue;
        }
        std::string storage;
        const char* map = rtpmapOf(media[i], false, storage);
        if (map == nullptr) {
            continue;
        }
        const int code = codeOf(upper(map));
        // The index is left untouched when the codec is unknown or no media fits, so the caller
        // should set it beforehand or check the code first.
        if (code != 4 && mediaIndex != nullptr) {
            *mediaIndex = static_cast<int>(i);
        }
        return code;
    }
    return 4;
}

}  // namespace

int CSdpParser::getVideoEncodeType(int* mediaIndex) const
{
    return encodeTypeOf(m_internal->session->media, "video", videoCodeOf, mediaIndex);
}

int CSdpParser::getAudioEncodeType(int* mediaIndex) const
{
    return encodeTypeOf(m_internal->session->media, "audio", audioCodeOf, mediaIndex);
}

// Gives 0 when the value begins with "KX" and 2 otherwise, also when the attribute is missing.
// compare copes with values shorter than two characters; they simply don't match.
int CSdpParser::getPacketizationSupported() const
{
    const SdpAttribute* a =
        findAttribute(m_internal->session->attributes, "packetization-supported", true);
    return a != nullptr && a->value.compare(0, 2, "KX") == 0 ? 0 : 2;
}

// The same test as above, but with 1 for yes and 0 for no or missing.
int CSdpParser::isRtpPayloadSupported() const
{
    const SdpAttribute* a =
        findAttribute(m_internal->session->attributes, "rtppayload-supported", true);
    return a != nullptr && a->value.compare(0, 2, "KX") == 0 ? 1 : 0;
}

// *length goes in as the size of the buffer and comes out as the length of the message; on failure
// it keeps its value.
int CSdpParser::getMikeyMessage(char* buffer, int* length) const
{
    if (buffer == nullptr || length == nullptr) {
        SVR_ERR("invalid param, message is null!\n");
        return -1;
    }
    // Session level first; gst-rtsp-server puts it on each media instead.
    const SdpAttribute* a = findAttribute(m_internal->session->attributes, "key-mgmt", true);
    // Runs only while nothing has been found, so a session attribute wins over those of the media,
    // and the first media that has one wins over later ones.
    for (size_t i = 0; a == nullptr && i < m_internal->session->media.size(); ++i) {
        a = findAttribute(m_internal->session->media[i].attributes, "key-mgmt", true);
    }
    if (a == nullptr) {
        // The description itself may carry keys: never put it in the log.
        SVR_ERR("can't find mikey message\n");
        return -1;
    }
    const int size = *length;
    const int valueLength = static_cast<int>(a->value.size());
    // The whole value is measured, including the six characters dropped below, so the buffer must
    // be larger than the message alone would need.
    if (valueLength >= size) {
        SVR_ERR("lower buffer length, actual:%d need:%d\n", size, valueLength);
        return -1;
    }
    // Drops the first six characters, the length of "mikey" and a blank. A value of 10 characters
    // leaves 4, and one of six or fewer leaves an empty message.
    int n = valueLength > 6 ? valueLength - 6 : 0;
    if (n > size - 1) {
        n = size - 1;
    }
    if (n > 0) {
        memcpy(buffer, a->value.c_str() + 6, static_cast<size_t>(n));
    }
    buffer[n] = '\0';
    *length = n;
    return 0;
}

// ---------------------------------------------------------------- sample rates

namespace {
// The code of a rate is its place in this list, counted from 1. Sorting it or inserting a rate
// would change existing codes, so new rates belong at the end, after 64000.
const int kSampleRates[] = {4000,  8000,  11025, 16000,  20000,  22050, 32000,
                            44100, 48000, 96000, 128000, 192000, 64000};
}

// Code 1 gives 4000 and code 13 gives 64000; 0 and 14 are out of range and give -1.
int sdp_sample_rate_from_code(int code)
{
    const int count = static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0]));
    return code >= 1 && code <= count ? kSampleRates[code - 1] : -1;
}

// The inverse of the function above: 44100 gives 8. The 0xFF for an unlisted rate can't be
// mistaken for a code while the list is this short.
uint8_t sdp_sample_rate_to_code(int hz)
{
    const int count = static_cast<int>(sizeof(kSampleRates) / sizeof(kSampleRates[0]));
    for (int i = 0; i < count; ++i) {
        if (kSampleRates[i] == hz) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0xFF;
}

}  // namespace StreamSvr
}  // namespace Korvex
