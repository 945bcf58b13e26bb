/*
 * Merges a list of extra headers into a built RTSP message, and collects the header lines of a
 * message into the same kind of list. buildMessage edits a copy, one list entry after another, so
 * an entry also sees the lines that earlier entries added. recordHeaders adds to what the list
 * already holds, so one list can gather lines over several messages while a limit per name holds
 * back repeated headers.
 */
#include "streamapp_rtsp/rtsp_headers.h"

#include <cstring>
#include <vector>

#include "rtsp_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

const int kRecordedValuesPerName = 5;

}  // namespace

// Returns 0 with the merged text in message, or -1 with message untouched once the text grows past
// maxLength. Refused entries are skipped and do not fail the call.
int buildMessage(const ExtraHeaderList& list, std::string& message, const void* object, size_t maxLength) {
    std::string text = message;
    for (const ExtraHeader& entry : list) {
        // A line break inside a name or value would end the header line early and turn the rest
        // into a line of its own.
        if (entry.name.empty() || entry.name.find_first_of("\r\n") != std::string::npos ||
            entry.value.find_first_of("\r\n") != std::string::npos) {
            RTSP_LOG(object, rtspLogError, "extra header refused, line break in %s\n",
                     entry.name.find_first_of("\r\n") == std::string::npos ? entry.name.c_str() : "its name");
            continue;
        }
        const size_t at = text.find(entry.name + ":");
        if (at != std::string::npos) {
            const size_t colon = at + entry.name.size();
            const size_t lineEnd = text.find("\r\n", colon);
            if (lineEnd == std::string::npos) break;
            // For a line "X: a" and the value b, append gives "X: a b", prepend "X: b a" and
            // replace "X: b"; new line keeps "X: a" and puts "X: b" below it.
            switch (entry.mode) {
            case EXTRA_HEADER_APPEND:
                text.insert(lineEnd, (lineEnd > 0 && text[lineEnd - 1] == ' ' ? "" : " ") + entry.value);
                break;
            case EXTRA_HEADER_NEW_LINE:
                text.insert(lineEnd, "\r\n" + entry.name + ": " + entry.value);
                break;
            case EXTRA_HEADER_PREPEND:
                text.insert(colon + 1, " " + entry.value + (text[colon + 1] == ' ' ? "" : " "));
                break;
            case EXTRA_HEADER_REPLACE:
                text.replace(colon + 1, lineEnd - colon - 1, " " + entry.value);
                break;
            // Other modes keep a line that is already there; a missing header is added whatever
            // the mode.
            default:
                break;
            }
        } else {
            const size_t blank = text.find("\r\n\r\n");
            if (blank == std::string::npos) {
                RTSP_LOG(object, rtspLogError, "invalid head info \n");
                continue;
            }
            // Two past blank is just behind the CR LF of the last header line, so the new line
            // lands before the empty line.
            text.insert(blank + 2, entry.name + ": " + entry.value + "\r\n");
        }
        if (text.size() > maxLength) {
            RTSP_LOG(object, rtspLogError, "merge headers failed, message longer than %zu\n", maxLength);
            return -1;
        }
    }
    message.swap(text);
    return 0;
}

void recordHeaders(const char* text, ExtraHeaderList& list) {
    if (text == nullptr) return;
    const char* end = std::strstr(text, "\r\n\r\n");
    if (end == nullptr) return;
    // Lines as spans of the text: no string per line and per part, only for
    // what the list keeps.
    struct Span {
        const char* p;
        size_t n;
    };
    std::vector<Span> lines;
    lines.reserve(16);
    const char* p = text;
    while (p < end) {
        // The next CR LF; the one at end (the empty line's) bounds the search.
        const char* next = p;
        for (;;) {
            // The search range includes the CR at end, so memchr always finds one; a lone CR is
            // stepped over and stays part of its line.
            next = static_cast<const char*>(std::memchr(next, '\r', static_cast<size_t>(end + 1 - next)));
            if (next[1] == '\n') break;
            ++next;
        }
        lines.push_back(Span{p, static_cast<size_t>(next - p)});
        p = next + 2;
    }
    auto same = [](const std::string& s, const char* q, size_t n) {
        return s.size() == n && (n == 0 || std::memcmp(s.data(), q, n) == 0);
    };
    // Runs from the last line down to index 1, leaving out the request or status line at index 0.
    // New entries therefore join the list in reverse text order.
    for (size_t i = lines.size(); i-- > 1;) {
        const Span& line = lines[i];
        const char* colon = static_cast<const char*>(std::memchr(line.p, ':', line.n));
        if (colon == nullptr) continue;
        const size_t nameLength = static_cast<size_t>(colon - line.p);
        const char* value = colon + 1;
        // A blank behind the colon belongs to the value: "CSeq: 5" records two characters.
        const size_t valueLength = line.n - nameLength - 1;
        int sameName = 0;
        bool done = false;
        for (ExtraHeader& entry : list) {
            if (!same(entry.name, line.p, nameLength)) continue;
            if (same(entry.value, value, valueLength)) {
                done = true;
                break;
            }
            // The fifth entry of a name is overwritten instead of adding a sixth: after the values
            // 1 to 5, a new value 6 takes the place of 5.
            if (++sameName == kRecordedValuesPerName) {
                entry.value.assign(value, valueLength);
                entry.mode = EXTRA_HEADER_RECORDED;
                done = true;
                break;
            }
        }
        if (!done) {
            list.push_back(ExtraHeader{std::string(line.p, nameLength), std::string(value, valueLength),
                                       EXTRA_HEADER_RECORDED});
        }
    }
}

}  // namespace StreamApp
}  // namespace Korvex
