/*
 * Turns playlist text into a list of slices and keeps the reading position in it. AddIndex
 * rebuilds the list from each fetched playlist, and updateSeq then converts m_sliceSequence, the
 * number of the next slice to read, into the index m_cpos. NextSlice and SeekSlice move both
 * values together, which lets reading continue at the right slice when a live playlist is
 * refreshed. Key points attached to the slices let a seek land on a frame inside a slice. The
 * public methods take m_mutex, as they share the list and the position.
 */
#include "hls/m3u_parser.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hls/hls_log.h"
#include "infra/redact.h"

namespace QZHLS {

namespace {

// The values of a line "<tag>:<white space><values>", or null when the line
// is another tag.
const char* tagValues(const std::string& line, const char* tag)
{
    const size_t n = strlen(tag);
    // The size test makes line[n] valid, and the colon test keeps a tag from matching a longer one
    // that begins with the same text.
    if (line.size() <= n || line.compare(0, n, tag) != 0 || line[n] != ':') return nullptr;
    const char* p = line.c_str() + n + 1;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

void skipSpace(const char*& p)
{
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
}

// A decimal integer with an optional sign; out-of-range values are clamped.
bool readInt(const char*& p, int* value)
{
    skipSpace(p);
    // Parsing runs on a copy, so a failure leaves p at the first character after the white space.
    const char* q = p;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*q))) {
        // Growth stops once v reaches 10000000000, so v has at most 11 digits: beyond int, yet far
        // from overflowing long long. The remaining digits are still consumed, so the next value
        // is read from the right place.
        if (v < 10000000000LL) v = v * 10 + (*q - '0');
        ++q;
    }
    if (negative) v = -v;
    *value = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
    p = q;
    return true;
}

// A finite number; "nan" and "inf" do not count.
bool readNumber(const char*& p, double* value)
{
    skipSpace(p);
    char* end = nullptr;
    const double v = strtod(p, &end);
    // strtod leaves end at p when it finds no number. It does accept "nan" and "inf", hence the
    // second test.
    if (end == p || !std::isfinite(v)) return false;
    *value = v;
    p = end;
    return true;
}

// The attributes of "#EXT-X-KEY": NAME=value pairs split at commas outside
// quotes; quotes are removed.
std::vector<std::pair<std::string, std::string>> attributes(const char* p)
{
    std::vector<std::pair<std::string, std::string>> out;
    // For example, METHOD=AES-128,URI="k?a=1,2" gives the pairs METHOD, AES-128 and URI, k?a=1,2.
    // A quoted value with no closing quote runs to the end of the text.
    while (*p != '\0') {
        while (*p == ',' || *p == ' ') ++p;
        const char* name = p;
        while (*p != '\0' && *p != '=' && *p != ',') ++p;
        std::string key(name, static_cast<size_t>(p - name));
        std::string value;
        if (*p == '=') {
            ++p;
            if (*p == '"') {
                const char* start = ++p;
                while (*p != '\0' && *p != '"') ++p;
                value.assign(start, static_cast<size_t>(p - start));
                if (*p == '"') ++p;
            } else {
                const char* start = p;
                while (*p != '\0' && *p != ',') ++p;
                value.assign(start, static_cast<size_t>(p - start));
            }
        }
        // A name without "=" is kept with an empty value; a value without a name is dropped.
        if (!key.empty()) out.emplace_back(key, value);
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x" and up to 32 hex digits, right-aligned into 16 bytes.
bool parseIv(const std::string& text, unsigned char iv[16])
{
    // The length must be 3 to 34: the prefix and 1 to 32 digits.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() > 34) return false;
    // Digits are collected here first, so iv stays untouched when one of them is bad.
    unsigned char out[16] = {};
    int pos = 31;
    // Walks from the last digit to the first; an odd pos is the low half of a byte. "0x1A2" puts 2
    // and A into out[15] as 0xA2, then 1 into out[14] as 0x01.
    for (size_t i = text.size(); i-- > 2; --pos) {
        const int v = hexValue(text[i]);
        if (v < 0) return false;
        out[pos / 2] |= static_cast<unsigned char>(pos % 2 == 1 ? v : v << 4);
    }
    memcpy(iv, out, 16);
    return true;
}

// The key in force while a playlist is read; it applies to each following slice until the next key
// tag.
struct KeyState {
    int method = HLS_KEY_NONE;
    std::string uri;
    bool hasIv = false;
    unsigned char iv[16] = {};
};

}  // namespace

// Empty pieces in the middle are kept, but a trailing separator adds none: "a\n\nb\n" split at
// "\n" gives "a", "" and "b".
std::vector<std::string> CM3uParser::split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty()) {
        if (!text.empty()) pieces.push_back(text);
        return pieces;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t next = text.find(separator, pos);
        if (next == std::string::npos) {
            pieces.push_back(text.substr(pos));
            break;
        }
        pieces.push_back(text.substr(pos, next - pos));
        pos = next + separator.size();
    }
    return pieces;
}

// Replaces the slice list with that of the given playlist. startTime becomes the start of its
// first slice, or 0 if it is not finite. A null result pointer is allowed.
bool CM3uParser::AddIndex(const char* text, float startTime, int* result)
{
    int unused = 0;
    if (result == nullptr) result = &unused;
    if (text == nullptr) {
        *result = kNoText;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The old slices are gone from here on, even if the call then ends with kNotRefreshed.
    m_slices.clear();
    std::vector<std::string> lines = split(text, "\r\n");
    // Fewer than two pieces means the text does not use CRLF line ends, so it is split again at
    // plain newlines.
    if (lines.size() < 2) lines = split(text, "\n");

    double runningTime = std::isfinite(startTime) ? startTime : 0.0;
    KeyState keyState;
    double currentDuration = 0;
    for (const std::string& line : lines) {
        if (line == "#EXT-X-ENDLIST") {
            m_ended = true;
            break;
        }
        const char* p;
        int value;
        double number;
        if ((p = tagValues(line, "#EXT-X-MEDIA-SEQUENCE")) != nullptr && readInt(p, &value)) {
            if (value == m_mediaSequence) {
                HLS_WARN("m3u8 file can't refresh m_media_sequence[%d]\n", value);
                *result = kNotRefreshed;
                return false;
            }
            // On the first playlist (-1), or when the numbering went backwards, reading restarts
            // at this playlist's first slice. Otherwise m_sliceSequence is kept and updateSeq
            // finds its place in the new list.
            if (value < m_mediaSequence || m_mediaSequence == -1) m_sliceSequence = value;
            m_mediaSequence = value;
        }
        if ((p = tagValues(line, "#EXT-X-TARGETDURATION")) != nullptr && readInt(p, &value)) {
            HLS_INFO("HLS blb targetduration %d\n", value);
            m_targetDuration = value;
        }
        if ((p = tagValues(line, "#EXT-X-KEY")) != nullptr) {
            // Starting afresh keeps the URI or IV of the previous key from leaking into this one.
            keyState = KeyState();
            for (const auto& a : attributes(p)) {
                if (a.first == "METHOD") {
                    keyState.method = a.second == "NONE" ? HLS_KEY_NONE
                                      : a.second == "AES-128" ? HLS_KEY_AES128 : HLS_KEY_UNSUPPORTED;
                } else if (a.first == "URI") {
                    keyState.uri = a.second;
                } else if (a.first == "IV") {
                    keyState.hasIv = parseIv(a.second, keyState.iv);
                    if (!keyState.hasIv) keyState.method = HLS_KEY_UNSUPPORTED;
                }
            }
        }
        if ((p = tagValues(line, "#EXTINF")) != nullptr && readNumber(p, &number)) {
            currentDuration = number;
            // The slice is added before its URL is known, so key point tags between this tag and
            // the URL line can attach to it.
            HLSSlice slice;
            slice.duration = static_cast<float>(number);
            slice.keyMethod = keyState.method;
            slice.keyUri = keyState.uri;
            if (keyState.hasIv) {
                memcpy(slice.iv, keyState.iv, 16);
            } else {
                // The media sequence number of the slice, big-endian.
                const long long sequence = (m_mediaSequence < 0 ? 0LL : m_mediaSequence) +
                                           static_cast<long long>(m_slices.size());
                // The list size is the index of this slice, as it is not yet added. With media
                // sequence 256 the third slice has number 258, giving iv[14] = 1 and iv[15] = 2;
                // the upper eight bytes are left alone.
                for (int i = 0; i < 8; ++i) slice.iv[15 - i] = static_cast<unsigned char>(sequence >> (8 * i));
            }
            m_slices.push_back(slice);
        }
        for (int type = 0; type < 2; ++type) {
            if ((p = tagValues(line, type == 0 ? "#EXT-X-IF" : "#EXT-X-PF")) == nullptr || m_slices.empty()) continue;
            HLSKeyPoint key;
            key.type = type;
            int length;
            // A frame cannot start before its slice: such a tag is dropped.
            if (readNumber(p, &key.time) && readInt(p, &key.offset) && key.offset >= 0) {
                // The length is optional; -1 marks it as absent.
                key.length = readInt(p, &length) ? length : -1;
                m_slices.back().keyPoints.push_back(key);
            }
        }
        if (!line.empty() && line[0] != '#' && !m_slices.empty()) {
            HLSSlice& last = m_slices.back();
            last.url = line;
            last.duration = static_cast<float>(currentDuration);
            last.startTime = runningTime;
            // Starts advance by whole seconds: with 9.9 s slices from 0 they are 0, 9 and 18.
            runningTime += std::trunc(currentDuration);
        }
    }
    updateSeq();
    *result = 0;
    return true;
}

// The caller must hold m_mutex. If the next slice is 7 and the list begins at 5, m_cpos becomes 2.
// If the list begins at 9, slice 7 has dropped out and reading jumps to 9 at index 0.
void CM3uParser::updateSeq()
{
    HLS_INFO("updateSeq m_slice_sequence[%d]m_m3u8_sequence[%d]\n", m_sliceSequence, m_mediaSequence);
    if (m_sliceSequence < m_mediaSequence) {
        m_sliceSequence = m_mediaSequence;
        m_cpos = 0;
        return;
    }
    // 64 bits: sequence numbers span the whole int range.
    const long long pos = static_cast<long long>(m_sliceSequence) - m_mediaSequence;
    // The index may lie past the end of the list; NextSlice then refuses until a later playlist
    // reaches that slice.
    m_cpos = pos > INT_MAX ? INT_MAX : static_cast<int>(pos);
}

bool CM3uParser::NextSlice(HLSSlice* slice)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_cpos < 0 || static_cast<size_t>(m_cpos) >= m_slices.size()) {
        HLS_ERROR("m_cpos has reach the SliceSize\n");
        return false;
    }
    // A null slice skips the copy but still moves the position.
    if (slice != nullptr) *slice = m_slices[static_cast<size_t>(m_cpos)];
    ++m_cpos;
    // Stops at INT_MAX, since signed overflow is undefined.
    if (m_sliceSequence < INT_MAX) ++m_sliceSequence;
    return true;
}

bool CM3uParser::SeekSlice(float seekTime, std::vector<HLSSlice>* slices, std::vector<HLSKeyPoint>* keys)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const double t = seekTime;
    HLSSlice empty;
    const HLSSlice* found = &empty;
    size_t i = 0;
    if (!m_slices.empty()) {
        for (i = 0; i < m_slices.size(); ++i) {
            // Picks the first slice that ends after t. A time on a boundary therefore belongs to
            // the next slice, and a time before the first slice selects the first.
            if (t < m_slices[i].startTime + m_slices[i].duration) break;
        }
        if (i == m_slices.size()) {
            HLS_ERROR("can't find the the slice, please check the seektime\n");
            return false;
        }
        found = &m_slices[i];
    }
    // NextSlice is to go on with the slice after the one found here.
    m_cpos = static_cast<int>(i) + 1;
    // The sequence number follows, so a refreshed live playlist continues
    // after the seek slice instead of where the reading stood before.
    const long long next = static_cast<long long>(m_mediaSequence) + m_cpos;
    m_sliceSequence = next > INT_MAX ? INT_MAX : static_cast<int>(next);
    HLS_INFO("find the slice sPos[%d]\n", static_cast<int>(i));

    int k = -1;
    // Searching from the back finds the last key point at or before t, provided they are listed in
    // time order.
    for (int j = static_cast<int>(found->keyPoints.size()) - 1; j >= 0; --j) {
        if (found->keyPoints[static_cast<size_t>(j)].time <= t) {
            k = j;
            break;
        }
    }
    // No key point fits, so the slice is returned from its own start time.
    if (k < 0) {
        HLSKeyPoint start;
        start.time = found->startTime;
        slices->push_back(*found);
        keys->push_back(start);
        return true;
    }
    const HLSKeyPoint& key = found->keyPoints[static_cast<size_t>(k)];
    slices->push_back(*found);
    keys->push_back(key);
    HLS_ERROR("find the frame keyPos[%d]\n", k);
    if (key.type != 1) {
        HLS_INFO("slice Pos[%d] keyPos[%d]\n", static_cast<int>(i), k);
        return true;
    }
    // Back to the I frame the P frame needs, in this slice and the earlier ones.
    for (long s = static_cast<long>(i); s >= 0 && !m_slices.empty(); --s) {
        const HLSSlice& slice = m_slices[static_cast<size_t>(s)];
        // In the seek slice the search starts at the chosen frame, as later frames cannot serve
        // it; in earlier slices it starts at the last one.
        long m = (s == static_cast<long>(i)) ? k : static_cast<long>(slice.keyPoints.size()) - 1;
        for (; m >= 0; --m) {
            if (slice.keyPoints[static_cast<size_t>(m)].type == 0) {
                slices->push_back(slice);
                keys->push_back(slice.keyPoints[static_cast<size_t>(m)]);
                HLS_INFO("sPos[%d] kPos[%d]\n", static_cast<int>(s), static_cast<int>(m));
                return true;
            }
        }
    }
    // Removes the P frame pair added above, so a failed search hands back no half result.
    slices->clear();
    keys->clear();
    HLS_INFO("[CM3uParser::seektime] can't find the key_I frame, please check\n");
    return false;
}

void CM3uParser::dumpIndex()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_slices.size(); ++i) {
        char text[512];
        snprintf(text, sizeof text, "m_lSlice[%d]-url[%s]-epoch_time [%f]", static_cast<int>(i),
                 Korvex::Ravud::redactUrl(m_slices[i].url).c_str(),
                 m_slices[i].startTime);
        HLS_INFO("slice[%s]\n", text);
        for (size_t j = 0; j < m_slices[i].keyPoints.size(); ++j) {
            const HLSKeyPoint& k = m_slices[i].keyPoints[j];
            snprintf(text, sizeof text, "kps[%d].type [%s],epoch_time[%f], offset[%d],length[%d]", static_cast<int>(j),
                     k.type == 0 ? "I" : "P", k.time, k.offset, k.length);
            HLS_INFO("keyList[%s]\n", text);
        }
    }
}

// Sums in double and drops the fraction: slices of 2.5 and 2.6 s give 5.
int CM3uParser::getDuration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    double sum = 0;
    for (const HLSSlice& s : m_slices) sum += s.duration;
    // Written as a negation so that NaN also lands here; converting NaN or an out-of-range double
    // to int is undefined.
    if (!(sum < 2147483647.0)) return INT_MAX;
    if (sum <= -2147483648.0) return INT_MIN;
    return static_cast<int>(sum);
}

size_t CM3uParser::sliceCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slices.size();
}

}  // namespace QZHLS
