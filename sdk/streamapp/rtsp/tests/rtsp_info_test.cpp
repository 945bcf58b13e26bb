/*
 * Checks the record that holds the state of an RTSP exchange, and the extra-header lists that
 * travel with it. The header lists link the helpers: addExtraHeader vets an entry on its way in,
 * buildMessage works each entry into a message text as its mode letter says, and recordHeaders
 * fills a list from a received reply. The context tests pin down which values a new CRtspInfo
 * starts with and which of them survive reset(). The merge and record tests compare whole texts or
 * list order, so a shifted space or line break shows up. The last test pins the starting values of
 * a RtspUrlInfo.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/svrlog_capture.h"
#include "streamapp_rtsp/rtsp_headers.h"
#include "streamapp_rtsp/rtsp_info.h"
#include "streamapp_rtsp/rtsp_url_info.h"

namespace Korvex {
namespace StreamApp {
namespace {

TEST(RtspInfo, NewContext) {
    CRtspInfo info;
    EXPECT_EQ(1u, info.nextCSeq);
    EXPECT_EQ(10, info.lastMethod);
    EXPECT_EQ(0, info.nextMediaIndex);
    EXPECT_EQ(0u, info.sessionTimeout);
    // Speed 1.0 with mode 0 is the pair for which appendScaleSpeedRequest writes no header at all.
    EXPECT_DOUBLE_EQ(1.0, info.playRequest.speed);
    EXPECT_EQ(0, info.playRequest.mode);
    EXPECT_EQ(0, info.playRequest.range.kind);
    EXPECT_DOUBLE_EQ(0.0, info.playRequest.range.npt.start);
    EXPECT_DOUBLE_EQ(-1.0, info.playRequest.range.npt.end);
    // A reply's range starts with kind 5, the kind a range keeps when no Range header could be
    // read, while a request starts as an npt range (kind 0) from 0 with the open end -1.
    EXPECT_EQ(5, info.playReply.range.kind);
    EXPECT_DOUBLE_EQ(-1.0, info.playReply.range.npt.end);
    EXPECT_EQ(0, info.recordRequest.range.kind);
    EXPECT_EQ(0u, info.parameterRequest.cseq);
}

// Fields are first moved off their starting values, so that afterwards a kept value can be told
// from a cleared one. The split runs through playRequest itself: its urlOverride stays, while
// speed and cseq go back to 1.0 and 0. What belongs to one conversation (url, session id,
// counters, media records, reply lists) is cleared; header lists, the session timeout and the
// parameter request stay.
TEST(RtspInfo, ResetKeepsListsBodiesAndOverrides) {
    CRtspInfo info;
    ASSERT_EQ(0, addExtraHeader(info.describeRequest.headers, "Require", "www.onvif.org/ver20/backchannel"));
    ASSERT_EQ(0, addExtraHeader(info.commonHeaders, "X-Common", "1"));
    info.url = "rtsp://127.0.0.1/a";
    info.sessionId = "42";
    info.userAgent = "agent";
    info.sessionTimeout = 30;
    info.parameterRequest.cseq = 9;
    info.parameterRequest.body = "x";
    info.playRequest.urlOverride = "rtsp://127.0.0.1/b";
    info.playRequest.speed = 4.0;
    info.playRequest.cseq = 5;
    info.nextCSeq = 12;
    info.nextMediaIndex = 2;
    info.lastMethod = 4;
    info.mediaRecords.resize(2);
    info.setupReplies.resize(1);
    info.playReply.rtpInfo.push_back({0, 1, 2});
    info.describeReply.media.push_back("video");

    info.reset();
    EXPECT_EQ(1u, info.describeRequest.headers.size());
    EXPECT_EQ(1u, info.commonHeaders.size());
    EXPECT_EQ("", info.url);
    EXPECT_EQ("", info.sessionId);
    EXPECT_EQ("", info.userAgent);
    EXPECT_EQ(1u, info.nextCSeq);
    EXPECT_EQ(0, info.nextMediaIndex);
    EXPECT_EQ(10, info.lastMethod);
    EXPECT_EQ(30u, info.sessionTimeout);
    EXPECT_EQ(9u, info.parameterRequest.cseq);
    EXPECT_EQ("x", info.parameterRequest.body);
    EXPECT_EQ("rtsp://127.0.0.1/b", info.playRequest.urlOverride);
    EXPECT_DOUBLE_EQ(1.0, info.playRequest.speed);
    EXPECT_EQ(0u, info.playRequest.cseq);
    EXPECT_TRUE(info.mediaRecords.empty());
    EXPECT_TRUE(info.setupReplies.empty());
    EXPECT_TRUE(info.playReply.rtpInfo.empty());
    EXPECT_TRUE(info.describeReply.media.empty());
}

// Two records share track 0, so one call has to take out both c0 and c2. The survivors c1 and c3
// keep their order, and a track that no record has (5) changes nothing.
TEST(RtspInfo, RemoveMediaRecords) {
    CRtspInfo info;
    const int tracks[] = {0, 1, 0, 2};
    for (int t : tracks) {
        MediaRecord r;
        r.trackIndex = t;
        // The size before the push is the record's position, so the controls run c0 to c3 and
        // identify the records once the indexes have shifted.
        r.control = "c" + std::to_string(info.mediaRecords.size());
        info.mediaRecords.push_back(r);
    }
    info.removeMediaRecords(5);
    EXPECT_EQ(4u, info.mediaRecords.size());
    info.removeMediaRecords(0);
    ASSERT_EQ(2u, info.mediaRecords.size());
    EXPECT_EQ("c1", info.mediaRecords[0].control);
    EXPECT_EQ("c3", info.mediaRecords[1].control);
}

// Refused are a CR or LF in name or value, a colon in the name, and an empty name. Each refusal
// returns -1 and leaves the list as it was. An empty value is allowed.
TEST(RtspInfo, AddingHeadersRefusesLineBreaks) {
    ExtraHeaderList list;
    EXPECT_EQ(-1, addExtraHeader(list, "X-A", "1\r\nInjected: yes"));
    EXPECT_EQ(-1, addExtraHeader(list, "X-A\nB", "1"));
    EXPECT_EQ(-1, addExtraHeader(list, "X-A:", "1"));
    EXPECT_EQ(-1, addExtraHeader(list, "", "1"));
    EXPECT_EQ(-1, addExtraHeader(list, "X-A", "1\r"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0, addExtraHeader(list, "X-A", ""));
    ASSERT_EQ(1u, list.size());
    // An entry added without a mode gets 'r', replace.
    EXPECT_EQ('r', list.front().mode);
}

// Two details matter to the table below: the User-Agent line ends in a space, which tests the
// spacing of an append, and text follows the blank line, which shows that a merge leaves the body
// in place.
const char kMessage[] =
    "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: text/x\r\n\r\nbody";

// One header entry (name, value, mode letter) and the whole text expected after merging it into
// kMessage.
struct MergeCase {
    const char* name;
    ExtraHeader entry;
    const char* result;
};

// 'a' appends to the existing value, adding a space only if the line doesn't end in one already:
// "agent " plus "v2" gives "agent v2", not two spaces. 'p' puts the new value in front, 'r'
// replaces it, and 'l' adds a second line of the same name. ' ' and an unknown letter leave a
// header that is present alone. A name not found, which includes one in another case, becomes a
// new line just before the blank line.
TEST(RtspMerge, ModeTable) {
    const MergeCase cases[] = {
        {"append after one space", {"Accept", "app/sdp", 'a'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: text/x app/sdp\r\n\r\nbody"},
        {"append to a line ending in a space", {"User-Agent", "v2", 'a'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent v2\r\nAccept: text/x\r\n\r\nbody"},
        {"new line", {"Accept", "app/sdp", 'l'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: text/x\r\nAccept: "
         "app/sdp\r\n\r\nbody"},
        {"prepend", {"Accept", "app/sdp", 'p'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: app/sdp text/x\r\n\r\nbody"},
        {"replace", {"Accept", "app/sdp", 'r'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: app/sdp\r\n\r\nbody"},
        {"recorded leaves a present header", {"Accept", "app/sdp", ' '}, kMessage},
        {"unknown mode", {"Accept", "app/sdp", 'z'}, kMessage},
        {"absent header goes last, body kept", {"Require", "x", 'r'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: text/x\r\nRequire: "
         "x\r\n\r\nbody"},
        {"case matters", {"accept", "y", 'r'},
         "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: agent \r\nAccept: text/x\r\naccept: "
         "y\r\n\r\nbody"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kMessage;
        ExtraHeaderList list = {c.entry};
        // The result is 0 even when the entry changed nothing, so the text has to be compared as
        // well. The last argument is the longest result allowed.
        EXPECT_EQ(0, buildMessage(list, text, nullptr, 32767));
        EXPECT_EQ(c.result, text);
    }
    // The search is not anchored to line starts: a name with its colon
    // inside another header's value is taken as found.
    std::string text = "PLAY x RTSP/1.0\r\nX-Note: see Range: here\r\nRange: npt=0-\r\n\r\n";
    EXPECT_EQ(0, buildMessage({{"Range", "npt=5-", 'r'}}, text, nullptr, 32767));
    EXPECT_EQ("PLAY x RTSP/1.0\r\nX-Note: see Range: npt=5-\r\nRange: npt=0-\r\n\r\n", text);
}

// Contrasts two ways an entry can fail. With no line end after "A: 1" the merge gives up and
// neither entry is applied. With a line end but no blank line, only an entry that needs a new line
// is passed over, with a log line, and the list goes on.
TEST(RtspMerge, StopsAtALineWithoutEndAndSkipsWithoutBlankLine) {
    testsupport::SvrLogCapture log;
    std::string text = "A: 1";
    EXPECT_EQ(0, buildMessage({{"A", "2", 'r'}, {"B", "3", 'r'}}, text, nullptr, 32767));
    EXPECT_EQ("A: 1", text);

    text = "A: 1\r\n";
    // B comes first on purpose: A is still replaced after it, which shows that skipping B did not
    // end the loop.
    EXPECT_EQ(0, buildMessage({{"B", "3", 'r'}, {"A", "2", 'r'}}, text, nullptr, 32767));
    EXPECT_EQ("A: 2\r\n", text);
    EXPECT_TRUE(log.contains("invalid head info \n"));

    std::string empty;
    EXPECT_EQ(0, buildMessage({}, empty, nullptr, 32767));
    EXPECT_EQ("", empty);
}

// The list is built directly here, without addExtraHeader, so buildMessage has to make the
// line-break check itself. It drops just the bad entry: X-B is still merged and the result is 0.
TEST(RtspMerge, RefusesLineBreaksAndTooLongResults) {
    testsupport::SvrLogCapture log;
    std::string text = "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ExtraHeaderList list = {{"X-A", "1\r\nInjected: yes", 'r'}, {"X-B", "2", 'r'}};
    EXPECT_EQ(0, buildMessage(list, text, nullptr, 32767));
    EXPECT_EQ("OPTIONS x RTSP/1.0\r\nCSeq: 1\r\nX-B: 2\r\n\r\n", text);
    EXPECT_TRUE(log.contains("extra header refused"));

    const std::string before = text;
    ExtraHeaderList big = {{"X-Big", std::string(100, 'b'), 'r'}};
    // The new line needs 7 + 100 + 2 = 109 bytes ("X-Big: ", the value, CRLF) but the limit leaves
    // 50, so the call fails and the text must come back untouched.
    EXPECT_EQ(-1, buildMessage(big, text, nullptr, text.size() + 50));
    EXPECT_EQ(before, text);
}

TEST(RtspRecord, KeepsFiveValuesPerName) {
    ExtraHeaderList list;
    // Only three lines count as headers: the status line, the line without a colon and everything
    // after the blank line are left out.
    const char reply[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: gst\r\nNoColonLine\r\nX-Empty:\r\n\r\nbody: 1\r\n";
    recordHeaders(reply, list);
    ASSERT_EQ(3u, list.size());
    // Walked from the last line to the second.
    auto it = list.begin();
    EXPECT_EQ("X-Empty", it->name);
    EXPECT_EQ("", it->value);
    ++it;
    EXPECT_EQ("Server", it->name);
    // The value is everything after the colon, leading space included, and mode ' ' marks the
    // entry as recorded.
    EXPECT_EQ(" gst", it->value);
    EXPECT_EQ(' ', it->mode);
    ++it;
    EXPECT_EQ("CSeq", it->name);
    // Recording the same reply again adds nothing, since each name and value pair is already in
    // the list.
    recordHeaders(reply, list);
    EXPECT_EQ(3u, list.size());

    ExtraHeaderList values;
    // Six different values go in and five remain, with the first in front and the newest at the
    // back. The value given up is therefore neither the first nor the newest.
    for (int i = 1; i <= 6; ++i) {
        const std::string text = "RTSP/1.0 200 OK\r\nX-V: " + std::to_string(i) + "\r\n\r\n";
        recordHeaders(text.c_str(), values);
    }
    ASSERT_EQ(5u, values.size());
    EXPECT_EQ(" 1", values.front().value);
    EXPECT_EQ(" 6", values.back().value);

    ExtraHeaderList none;
    // Without a blank line the header section isn't complete and nothing is recorded; a null text
    // is accepted and does nothing.
    recordHeaders("RTSP/1.0 200 OK\r\nX-V: 1\r\n", none);
    recordHeaders(nullptr, none);
    EXPECT_TRUE(none.empty());
}

TEST(RtspUrlInfoRecord, NewRecord) {
    RtspUrlInfo info;
    EXPECT_EQ('\0', info.content[0]);
    // Looking at the last byte checks more than an empty string would: a buffer merely terminated
    // at its start would not guarantee a zero here.
    EXPECT_EQ('\0', info.workingContent[RtspUrlInfo::kContentSize - 1]);
    EXPECT_EQ('\0', info.fileName[0]);
    EXPECT_EQ(0, info.parsed);
    EXPECT_EQ(0, info.proto);
    EXPECT_EQ(0, info.multicast);
    EXPECT_EQ(2, info.urlType);
    EXPECT_EQ(-1, info.liveChannel);
    EXPECT_EQ(-1, info.liveSubtype);
    EXPECT_EQ(0, info.kxpacket);
    EXPECT_EQ(1970, info.keyInfo.startTime.year);
    EXPECT_EQ('\0', info.keyInfo.token[0]);
    EXPECT_TRUE(info.keyInfo.fileName.empty());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
