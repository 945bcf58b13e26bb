/*
 * Checks that CSdpParser reads session descriptions, answers questions about them and writes them
 * back as text. A typical test attaches a text, then looks at the model through session(), at
 * single answers through the query methods, or at the lines of getSdpText. The later tests build a
 * description through the add and set calls instead, and two check the free functions for sample
 * rates and bounded copying. Fixture files supply descriptions as real peers write them, while
 * tables of short texts cover malformed lines, limits and missing sections. Each attach replaces
 * the previous model, so one parser can serve several texts in a row.
 */
#include "streamsvr/sdpparser.h"

#include <gtest/gtest.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include "sdp_test_util.h"
#include "streamsvr/svrlog.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamSvr;
using namespace sdptest;

namespace {

using LogCapture = testsupport::SvrLogCapture;

// Parses a text and returns what the parser writes for it. The result is copied into a string
// before the local parser is destroyed. EXPECT is used because ASSERT cannot return from a
// function that has a result.
std::string written(const std::string& input)
{
    CSdpParser p;
    EXPECT_EQ(p.attach(input.c_str()), 0);
    return p.getSdpText();
}

// The default origin id is the current time in seconds since 1900; 2208988800 is the distance from
// there to the Unix epoch of 1970. The clock may tick during construction, so the id is held
// between two readings rather than compared with one. It is written twice, as session id and as
// version.
TEST(SdpParser, NewParserWritesTheFiveDefaultLines)
{
    const uint64_t before = static_cast<uint64_t>(time(nullptr)) + 2208988800ULL;
    CSdpParser p;
    const uint64_t after = static_cast<uint64_t>(time(nullptr)) + 2208988800ULL;
    const uint64_t id = p.session().originSessionId;
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    const std::string n = std::to_string(id);
    EXPECT_EQ(std::string(p.getSdpText()),
              "v=0\r\no=- " + n + " " + n + " IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n");
    EXPECT_EQ(p.getMediaCount(), 0);
}

// A null text is not an error: attach returns 0 and drops the earlier model. A description with
// one section is attached first so that there is something to drop.
TEST(SdpParser, NullTextGivesTheEmptyModel)
{
    CSdpParser p;
    ASSERT_EQ(p.attach("v=0\r\nm=video 0 RTP/AVP 96\r\n"), 0);
    EXPECT_EQ(p.getMediaCount(), 1);
    EXPECT_EQ(p.attach(nullptr), 0);
    EXPECT_EQ(p.getMediaCount(), 0);
}

// Each fixture name becomes a test of its own, so a failure names the description it concerns.
class SdpCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(SdpCorpus, RoundTripKeepsModelLinesAndOrigin)
{
    const std::string input = fixture(GetParam());
    // An empty text also parses without error, so an empty fixture has to stop the test before
    // there is anything to compare.
    ASSERT_FALSE(input.empty());
    const std::string out = roundTrip(input);
    EXPECT_EQ(splitLines(out), expectedLines(input));
}

// A description added here runs through the round trip without further code, provided its lines
// survive in the form expectedLines gives.
INSTANTIATE_TEST_SUITE_P(Peers, SdpCorpus,
                         ::testing::Values("ffmpeg_h264.sdp", "ffmpeg_h265.sdp", "ffmpeg_aac.sdp",
                                           "ffmpeg_pcma.sdp", "ffmpeg_h264_pcma.sdp",
                                           "gst_rtsp_server.sdp", "gst_rtsp_server_savp.sdp"));

// One parser reused over descriptions of every size, in an order that goes
// from many media to few and back, answers exactly what a fresh parser
// answers for each: nothing of an earlier description stays behind.
TEST(SdpParser, ReusedParserAnswersAsAFreshOne)
{
    const char* const order[] = {"gst_rtsp_server_savp.sdp", "ffmpeg_pcma.sdp", "edge_lines.sdp",
                                 "ffmpeg_h264_pcma.sdp",     "ffmpeg_aac.sdp",  "gst_rtsp_server.sdp",
                                 "ffmpeg_h265.sdp",          "ffmpeg_h264.sdp"};
    CSdpParser reused;
    // The second round lets the first description follow the last one, a step that a single pass
    // would not cover.
    for (int round = 0; round < 2; ++round) {
        for (const char* name : order) {
            SCOPED_TRACE(name);
            const std::string input = fixture(name);
            ASSERT_FALSE(input.empty());
            CSdpParser fresh;
            EXPECT_EQ(fresh.attach(input.c_str()), 0);
            EXPECT_EQ(reused.attach(input.c_str()), 0);
            // Model and text are both compared, since something left over could show in only one
            // of them.
            expectSameModel(reused.session(), fresh.session());
            EXPECT_EQ(std::string(reused.getSdpText()), std::string(fresh.getSdpText()));
        }
        // A refused text in between leaves the empty model, as in a new parser.
        EXPECT_EQ(reused.attach(nullptr), 0);
        EXPECT_TRUE(reused.session().media.empty());
        EXPECT_TRUE(reused.session().attributes.empty());
    }
}

// The id, 16673324463045807527, is above the signed 64-bit maximum of 9223372036854775807 but fits
// in an unsigned 64-bit value. Parsing it as signed would change the origin that is written back.
TEST(SdpParser, GstreamerOriginIdAboveInt64IsKept)
{
    CSdpParser p;
    ASSERT_EQ(p.attach(fixture("gst_rtsp_server.sdp").c_str()), 0);
    EXPECT_EQ(p.session().originSessionId, 16673324463045807527ULL);
    EXPECT_EQ(p.session().originSessionVersion, 1u);
    EXPECT_STREQ(p.session().originAddress, "127.0.0.1");
}

// Checks the written lines first and then the fields behind them. Session lines come out in the
// order v, o, s, i, u, e, p, c, b, t, z, k, a. In a media section k follows the attributes.
TEST(SdpParser, EdgeLinesFixture)
{
    const std::string out = roundTrip(fixture("edge_lines.sdp"));
    const std::vector<std::string> expected = {
        "v=0",
        "o=- 1 1 IN IP4 192.168.1.10",
        "s=Edge lines",
        "i=session info",
        "u=http://127.0.0.1/d",
        "e=a@b.example",
        "p=+1 555",
        "c=IN IP4 224.2.1.1/127/3",
        "c=IN IP4 224.2.1.1/127",
        "c=IN IP6 FF15::101/3",
        "c=IN IP4 10.0.0.1",
        "b=AS:128",
        "t=0 0",
        "z=2882844526 -1h 2898848070 0 ",
        "k=prompt",
        "a=recvonly",
        "a=x-foo",
        "m=video 0 RTP/AVP 96",
        "i=video info",
        "c=IN IP4 127.0.0.1",
        "b=AS:2000",
        "a=rtpmap:96 H264/90000",
        "a=control:rtsp://127.0.0.1/path/trackID=3",
        "a=after-rejected",
        "k=base64:AAAA",
        "m=audio 0 RTP/AVP 8",
        "a=rtpmap:8 PCMA/8000",
        "a=control:TRACKid=1",
        "m=text 0 RTP/AVP *",
    };
    EXPECT_EQ(splitLines(out), expected);

    CSdpParser p;
    ASSERT_EQ(p.attach(fixture("edge_lines.sdp").c_str()), 0);
    const SdpSession& s = p.session();
    ASSERT_EQ(s.media.size(), 3u);
    // The number is found at the end of a full URL and, in the next section, after TRACKid, so the
    // search ignores case. The control text itself is kept as it was.
    EXPECT_EQ(s.media[0].trackId, 3);
    EXPECT_EQ(s.media[0].control, "rtsp://127.0.0.1/path/trackID=3");
    EXPECT_EQ(s.media[1].trackId, 1);
    // An m= line without a count after the port means one port, and the count is then left out
    // when writing.
    EXPECT_EQ(s.media[1].portCount, 1);
    EXPECT_EQ(s.media[1].payloadType, 8);
    // The * format is not a number, so there is no payload type, but the text stays in formats and
    // is written back.
    EXPECT_EQ(s.media[2].payloadType, -1);
    EXPECT_EQ(s.media[2].formats, std::vector<std::string>{"*"});
    EXPECT_STREQ(s.attributes[1].name, "x-foo");
    // A flag attribute such as x-foo is stored with an empty value and written without a colon.
    EXPECT_EQ(s.attributes[1].value, "");
    EXPECT_STREQ(s.media[0].attributes[0].name, "rtpmap");
    EXPECT_EQ(s.media[0].attributes[0].value, "96 H264/90000");
    // The zone line holds pairs of a time and an offset, so its four fields make two zones.
    EXPECT_EQ(s.zones.size(), 2u);
    EXPECT_STREQ(s.key.method, "prompt");
    EXPECT_EQ(s.connections[2].count, 3);
    EXPECT_EQ(s.connections[2].ttl, 0);
    EXPECT_EQ(s.connections[0].ttl, 127);
}

// The second text differs from the first only in its missing carriage returns, and both must give
// the same model.
TEST(SdpParser, LineFeedOnlyParsesLikeCrLf)
{
    const std::string crlfText = fixture("edge_lines.sdp");
    std::string lf;
    for (char c : crlfText) {
        if (c != '\r') {
            lf += c;
        }
    }
    CSdpParser a, b;
    ASSERT_EQ(a.attach(crlfText.c_str()), 0);
    ASSERT_EQ(b.attach(lf.c_str()), 0);
    expectSameModel(a.session(), b.session());
}

// One malformed or repeated line in an otherwise fixed description, and the
// lines that come out for it (after the fixed head).
TEST(SdpParser, SingleLineTable)
{
    // The head stops after s=, so the lines of each row start at session level. It also supplies
    // an origin and a name that a bad repeat must not replace.
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
    // A malformed line is dropped on its own and parsing goes on. An o= line with five fields
    // leaves the head's origin standing, t=6 and 7 joined by a tab is dropped while a double space
    // is accepted, and b=CT:x is dropped because its value is no number. Of repeated i= and k=
    // lines the first is kept.
    struct Case {
        // A refused m= line opens no section, so the attribute after it joins the session. A t=
        // line after a valid m= line also goes to the session and is written before the section.
        const char* lines;
        std::vector<std::string> out;  // lines after "s=-"
    } cases[] = {
        {"o=- 1 IN IP4 10.0.0.1\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"r=7d 1h 0 25h\r\nx=1\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"a\r\nb AS:1\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"  a=indented\r\n", {"c=IN IP4 0.0.0.0", "t=0 0", "a=indented"}},
        {"v=x\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"t=1 2\r\nt=3\r\nt=4  5\r\nt=6\t7\r\n", {"c=IN IP4 0.0.0.0", "t=1 2", "t=4 5"}},
        {"t=7 8\r\nm=audio 9 RTP/AVP 0\r\nt=5 6\r\n",
         {"c=IN IP4 0.0.0.0", "t=7 8", "t=5 6", "m=audio 9 RTP/AVP 0"}},
        {"b=AS\r\nb=:5\r\nb=CT:x\r\nb=X-Y:77\r\n", {"c=IN IP4 0.0.0.0", "b=X-Y:77", "t=0 0"}},
        {"s=\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"i=one\r\ni=two\r\n", {"i=one", "c=IN IP4 0.0.0.0", "t=0 0"}},
        {"k=clear:a\r\nk=clear:b\r\n", {"c=IN IP4 0.0.0.0", "t=0 0", "k=clear:a"}},
        {"k=:x\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"a=flag\r\na=name:\r\na=:v\r\n", {"c=IN IP4 0.0.0.0", "t=0 0", "a=flag"}},
        {"m=video 0 RTP/AVP 96 \r\na=session-level\r\n",
         {"c=IN IP4 0.0.0.0", "t=0 0", "a=session-level"}},
        {"m=video 0 RTP/AVP\r\nm=video\r\nm=video x RTP/AVP 1\r\nm=video 0  RTP/AVP 1\r\n",
         {"c=IN IP4 0.0.0.0", "t=0 0", "m=video 0 RTP/AVP 1"}},
        {"m=video 5000/2 RTP/AVP 96 97 abc\r\n",
         {"c=IN IP4 0.0.0.0", "t=0 0", "m=video 5000/2 RTP/AVP 96 97 abc"}},
        {"m=video 5000/-3 RTP/AVP 96\r\n", {"c=IN IP4 0.0.0.0", "t=0 0", "m=video 5000 RTP/AVP 96"}},
        {"c=IN IP4\r\nc=IN\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
        {"c=IN IP4 224.0.0.1/x\r\nc=IN IP4 224.0.0.1/5/y\r\n",
         {"c=IN IP4 224.0.0.1/5", "t=0 0"}},
        {"c=IN IP6 ::1\r\nc=IN IP6 ::1/1\r\n", {"c=IN IP6 ::1", "c=IN IP6 ::1", "t=0 0"}},
        {"o=u 5 6 IN IP6 [::1]\r\n", {"c=IN IP4 0.0.0.0", "t=0 0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = {"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        // Two rows begin with o=. Only the one with the bracketed address is a complete origin, so
        // it alone replaces the head's line, and the brackets are gone when it is written.
        if (std::string(c.lines).compare(0, 2, "o=") == 0 &&
            std::string(c.lines).find("[::1]") != std::string::npos) {
            expected[1] = "o=u 5 6 IN IP6 ::1";
        }
        EXPECT_EQ(splitLines(written(head + c.lines)), expected) << c.lines;
    }
}

// The name is searched anywhere in the control value and digits must follow it directly.
// TRACKID=12/more gives 12 because reading stops at the slash, while trackID=x4 gives -1.
TEST(SdpParser, ControlTrackIdForms)
{
    struct Case {
        const char* control;
        int trackId;
    } cases[] = {
        {"trackID=3", 3},
        {"rtsp://127.0.0.1/path/trackID=3", 3},
        {"rtsp://h/x/TRACKID=12/more", 12},
        {"stream=0", -1},
        {"trackID=", -1},
        {"trackID=x4", -1},
        {"*", -1},
    };
    for (const Case& c : cases) {
        CSdpParser p;
        const std::string text = std::string("m=video 0 RTP/AVP 96\r\na=control:") + c.control + "\r\n";
        ASSERT_EQ(p.attach(text.c_str()), 0);
        EXPECT_EQ(p.session().media[0].trackId, c.trackId) << c.control;
        // Whatever the track id is, the control value comes back unchanged, since a client needs
        // it to form the request address.
        EXPECT_STREQ(p.getMediaControl(0), c.control);
    }
}

// Two limits apply, one to the stored fields and one to the written line. Neither makes the call
// fail: text that is too long is cut.
TEST(SdpParser, LongValuesAreCutToTheirFieldsAndLines)
{
    LogCapture log;
    const std::string value(6143, 'v');
    CSdpParser p;
    ASSERT_EQ(p.addSessionAttribute("long", value.c_str()), 0);
    const std::vector<std::string> lines = splitLines(p.getSdpText());
    // The prefix a=long: has 7 characters and the value 6143, which would make 6150. The line is
    // cut to 6145, so the last 5 characters of the value are missing from the text though they are
    // in the model.
    ASSERT_EQ(lines.back().size(), 6145u);
    EXPECT_EQ(lines.back().compare(0, 7, "a=long:"), 0);

    // Parsing keeps 6143 characters of a value and 31 of a name.
    const std::string longName(40, 'n');
    const std::string text = "a=" + longName + ":" + std::string(7000, 'w') + "\r\n";
    ASSERT_EQ(p.attach(text.c_str()), 0);
    ASSERT_EQ(p.session().attributes.size(), 1u);
    EXPECT_EQ(strlen(p.session().attributes[0].name), 31u);
    EXPECT_EQ(p.session().attributes[0].value.size(), 6143u);
    // The limit of 32 counts the terminator, which is why 31 characters of the name remain.
    EXPECT_TRUE(log.saw("src(40) larger than max(32)"));
}

// The session writes its key before its attributes, but a section writes its key after them, even
// though the input had k= first in both places.
TEST(SdpParser, KeyLineOrder)
{
    CSdpParser p;
    ASSERT_EQ(p.attach("k=clear:s\r\na=x\r\nm=audio 0 RTP/AVP 0\r\nk=clear:m\r\na=y\r\n"), 0);
    const std::vector<std::string> lines = splitLines(p.getSdpText());
    // Only the last five lines matter here; the default lines come before them.
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"k=clear:s", "a=x", "m=audio 0 RTP/AVP 0", "a=y",
                                              "k=clear:m"}));
}

TEST(SdpParser, AssignmentCopiesTheModel)
{
    CSdpParser a;
    ASSERT_EQ(a.attach(fixture("gst_rtsp_server.sdp").c_str()), 0);
    CSdpParser b;
    // Covers assignment to an existing parser and copy construction. The source stays usable, as
    // the later comparisons and the self-assignment read from it again.
    b = a;
    expectSameModel(a.session(), b.session(), true);
    CSdpParser c(a);
    expectSameModel(b.session(), c.session());
    CSdpParser& self = a;
    // Assigning a parser to itself must keep its two sections; an assignment that cleared the
    // target before copying would leave none.
    a = self;
    EXPECT_EQ(a.getMediaCount(), 2);
}

// ---------------------------------------------------------------- queries

TEST(SdpQueries, CorpusAnswers)
{
    struct Case {
        const char* file;
        int mediaCount;
        int video;         // getVideoEncodeType
        int videoIndex;
        int audio;         // getAudioEncodeType
        int audioIndex;
        int clockRate0;
        const char* name0;
        int payload0;
    } cases[] = {
        {"ffmpeg_h264.sdp", 1, 0, 0, 4, -1, 90000, "H264", 96},
        {"ffmpeg_h265.sdp", 1, 2, 0, 4, -1, 90000, "H265", 96},
        {"ffmpeg_aac.sdp", 1, 4, -1, 2, 0, 44100, "MPEG4-GENERIC", 97},
        // ffmpeg writes the static PCMA type without an rtpmap.
        {"ffmpeg_pcma.sdp", 1, 4, -1, 1, 0, 8000, "PCMA", 8},
        {"ffmpeg_h264_pcma.sdp", 2, 0, 0, 1, 1, 90000, "H264", 96},
        {"gst_rtsp_server.sdp", 2, 0, 0, 1, 1, 90000, "H264", 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CSdpParser p;
        ASSERT_EQ(p.attach(fixture(c.file).c_str()), 0);
        EXPECT_EQ(p.getMediaCount(), c.mediaCount);
        int index = -1;
        EXPECT_EQ(p.getVideoEncodeType(&index), c.video);
        EXPECT_EQ(index, c.videoIndex);
        // The index is set back to -1 so that a value from the video query cannot pass for an
        // audio answer.
        index = -1;
        EXPECT_EQ(p.getAudioEncodeType(&index), c.audio);
        EXPECT_EQ(index, c.audioIndex);
        EXPECT_EQ(p.getClockRate(0), c.clockRate0);
        char name[64];
        const int n = p.getEncodeName(0, name, sizeof(name));
        if (c.name0[0] == '\0') {
            EXPECT_EQ(n, -1);
        } else {
            // The return value is the length of the name without the terminator.
            EXPECT_EQ(n, static_cast<int>(strlen(c.name0)));
            EXPECT_STREQ(name, c.name0);
        }
        EXPECT_EQ(p.getPayloadType(0), c.payload0);
        EXPECT_EQ(p.getMediaDirection(0), SDP_DIR_SENDRECV);
    }
}

// Section 0 is video and section 1 audio, so index 2 and above ask for a section that does not
// exist. Such a question gives null, -1 or SDP_MEDIA_OTHER, depending on the return type.
TEST(SdpQueries, GstreamerControlsAndConnections)
{
    CSdpParser p;
    ASSERT_EQ(p.attach(fixture("gst_rtsp_server.sdp").c_str()), 0);
    EXPECT_EQ(p.getMediaType(0), SDP_MEDIA_VIDEO);
    EXPECT_EQ(p.getMediaType(1), SDP_MEDIA_AUDIO);
    EXPECT_EQ(p.getMediaType(2), SDP_MEDIA_OTHER);
    EXPECT_STREQ(p.getMediaControl(0), "stream=0");
    EXPECT_STREQ(p.getMediaControl(1), "stream=1");
    EXPECT_EQ(p.getMediaControl(2), nullptr);
    EXPECT_EQ(p.getTrackIdByControl("stream=1"), -1);  // no trackID= in it
    EXPECT_EQ(p.getClockRate(1), 8000);
    EXPECT_EQ(p.getAudioChannels(1), 1);
    // A channel count applies only to audio; a video section answers -1, the same as a missing
    // one.
    EXPECT_EQ(p.getAudioChannels(0), -1);
    EXPECT_STREQ(p.getMediaAttribute(0, "framerate"), "30");
    EXPECT_EQ(p.getMediaAttribute(0, "missing"), nullptr);
    // An empty name finds nothing, as does a section index out of range.
    EXPECT_EQ(p.getMediaAttribute(0, ""), nullptr);
    EXPECT_EQ(p.getMediaAttribute(5, "framerate"), nullptr);
    std::vector<SdpConnection> connections;
    // The description has its c= lines inside the sections. The parser does not offer them as
    // session connections, and the default c= line it writes when there is none does not count
    // either.
    EXPECT_EQ(p.getSessionConnections(connections), -1);
    EXPECT_EQ(p.getMediaConnections(1, connections), 0);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_STREQ(connections[0].address, "0.0.0.0");
    EXPECT_EQ(p.getMediaConnections(4, connections), -1);
    // Port 0 is a normal answer for a server's description, so a missing section is reported as
    // -1.
    EXPECT_EQ(p.getMediaPort(1), 0);
    EXPECT_EQ(p.getMediaPort(2), -1);
    EXPECT_EQ(p.getPayloadType(2), -1);
}

// A new parser has no media, so index 0 is already out of range, and negative indexes are refused
// too. The queries answer with their fallback values and do not fail in another way.
TEST(SdpQueries, MissingMediaAnswers)
{
    LogCapture log;
    CSdpParser p;
    EXPECT_EQ(p.getMediaType(-1), SDP_MEDIA_OTHER);
    EXPECT_EQ(p.getMediaDirection(0), SDP_DIR_NO_MEDIA);
    EXPECT_EQ(p.getClockRate(0), -1);
    EXPECT_TRUE(log.saw("no media-obj found for media_index[0]"));
    char name[8];
    EXPECT_EQ(p.getEncodeName(0, name, sizeof(name)), -1);
    EXPECT_EQ(p.getAudioChannels(0), -1);
    EXPECT_EQ(p.getTrackIdByControl(nullptr), -1);
    EXPECT_EQ(p.getTrackIdByControl(""), -1);
    // 77 is a value no search could have found, so it shows that neither query writes the index
    // without a match.
    int index = 77;
    EXPECT_EQ(p.getVideoEncodeType(&index), 4);
    EXPECT_EQ(p.getAudioEncodeType(&index), 4);
    EXPECT_EQ(index, 77);
    EXPECT_EQ(p.getPacketizationSupported(), 2);
    EXPECT_EQ(p.isRtpPayloadSupported(), 0);
}

// The codes for video are 0 for H264, 1 for MP4V-ES, 2 for H265 and 3 for SVAC; for audio 0 for
// PCMU, 1 for PCMA, 2 for the AAC names and 3 for MPA. 4 stands for everything else, JPEG and opus
// among them. Names match without regard to case, and H264-SVC counts as H264.
TEST(SdpQueries, RtpmapTable)
{
    struct Case {
        const char* media;
        const char* rtpmap;
        // The clock is -1 when the rtpmap has none or one that is no number, even for PCMU, whose
        // static rate is not used as a substitute. Audio channels fall back to 1.
        int video, audio, clock, channels;
        const char* name;
    } cases[] = {
        {"video", "96 MP4V-ES/90000", 1, 4, 90000, -1, "MP4V-ES"},
        {"video", "96 H264-SVC/90000", 0, 4, 90000, -1, "H264-SVC"},
        {"video", "96 h265/90000", 2, 4, 90000, -1, "h265"},
        {"video", "96 SVAC/90000", 3, 4, 90000, -1, "SVAC"},
        {"video", "26 JPEG/90000", 4, 4, 90000, -1, "JPEG"},
        {"audio", "0 PCMU", 4, 0, -1, 1, "PCMU"},
        {"audio", "8 PCMA/8000", 4, 1, 8000, 1, "PCMA"},
        {"audio", "97 MPEG4-GENERIC/44100/2", 4, 2, 44100, 2, "MPEG4-GENERIC"},
        {"audio", "97 mp4a-latm/48000/2", 4, 2, 48000, 2, "mp4a-latm"},
        {"audio", "14 MPA/90000", 4, 3, 90000, 1, "MPA"},
        {"audio", "97 opus/48000/2", 4, 4, 48000, 2, "opus"},
        {"audio", "97 L16/x", 4, 4, -1, 1, "L16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        CSdpParser p;
        // The m= line lists format 96 in each row, while some rtpmaps carry another number. The
        // queries still use the rtpmap, so the two numbers are not required to agree.
        const std::string text =
            std::string("m=") + c.media + " 0 RTP/AVP 96\r\na=rtpmap:" + c.rtpmap + "\r\n";
        ASSERT_EQ(p.attach(text.c_str()), 0);
        int index = -1;
        EXPECT_EQ(p.getVideoEncodeType(&index), c.video);
        EXPECT_EQ(p.getAudioEncodeType(&index), c.audio);
        EXPECT_EQ(p.getClockRate(0), c.clock);
        EXPECT_EQ(p.getAudioChannels(0), c.channels);
        char name[32];
        EXPECT_EQ(p.getEncodeName(0, name, sizeof(name)), static_cast<int>(strlen(c.name)));
        EXPECT_STREQ(name, c.name);
    }
    // The encode name is cut to the buffer.
    CSdpParser p;
    ASSERT_EQ(p.attach("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100\r\n"), 0);
    // Five bytes hold four characters and the terminator. The return value is the length copied,
    // 4, not the 13 characters of the full name, so it does not tell the caller that the name was
    // cut.
    char small[5];
    EXPECT_EQ(p.getEncodeName(0, small, sizeof(small)), 4);
    EXPECT_STREQ(small, "MPEG");
}

// Static payload types without an rtpmap read as the type they stand for; an
// rtpmap, where there is one, still decides; a dynamic type needs one.
TEST(SdpQueries, StaticPayloadTypesWithoutRtpmap)
{
    // Types 10 and 11 share the name L16 and differ in channels, 2 and 1. The video types give a
    // name and a clock but still answer 4, since none of them has a code. Types 96 and 2 have no
    // static entry: no name, no clock, and a channel count of 1.
    struct Case {
        const char* media;
        int type;
        int video, audio, clock, channels;
        const char* name;
    } cases[] = {
        {"audio", 0, 4, 0, 8000, 1, "PCMU"},      {"audio", 8, 4, 1, 8000, 1, "PCMA"},
        {"audio", 3, 4, 4, 8000, 1, "GSM"},       {"audio", 9, 4, 4, 8000, 1, "G722"},
        {"audio", 10, 4, 4, 44100, 2, "L16"},     {"audio", 11, 4, 4, 44100, 1, "L16"},
        {"audio", 14, 4, 3, 90000, 1, "MPA"},     {"audio", 18, 4, 4, 8000, 1, "G729"},
        {"video", 26, 4, 4, 90000, -1, "JPEG"},   {"video", 32, 4, 4, 90000, -1, "MPV"},
        {"video", 33, 4, 4, 90000, -1, "MP2T"},   {"video", 34, 4, 4, 90000, -1, "H263"},
        {"audio", 96, 4, 4, -1, 1, ""},           {"audio", 2, 4, 4, -1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CSdpParser p;
        const std::string text = std::string("m=") + c.media + " 0 RTP/AVP " + std::to_string(c.type) + "\r\n";
        ASSERT_EQ(p.attach(text.c_str()), 0);
        int index = -1;
        EXPECT_EQ(p.getVideoEncodeType(&index), c.video);
        EXPECT_EQ(p.getAudioEncodeType(&index), c.audio);
        EXPECT_EQ(p.getClockRate(0), c.clock);
        EXPECT_EQ(p.getAudioChannels(0), c.channels);
        // The array starts empty and is read only when a length was returned, because nothing
        // promises its content after -1.
        char name[32] = "";
        const int n = p.getEncodeName(0, name, sizeof(name));
        EXPECT_EQ(n, c.name[0] == '\0' ? -1 : static_cast<int>(strlen(c.name)));
        if (n >= 0) {
            EXPECT_STREQ(name, c.name);
        }
    }
    CSdpParser p;
    // The rtpmap's 16000 wins over the 8000 that type 8 stands for without one.
    ASSERT_EQ(p.attach("m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/16000\r\n"), 0);
    EXPECT_EQ(p.getClockRate(0), 16000);
}

// The first video section is passed over because type 96 has no meaning without an rtpmap. The
// JPEG section then decides with 4, so the H264 section behind it is not reached and the index
// stays at -1.
TEST(SdpQueries, FirstVideoWithRtpmapDecides)
{
    CSdpParser p;
    ASSERT_EQ(p.attach("m=video 0 RTP/AVP 96\r\n"
                       "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
                       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                       "m=audio 0 RTP/AVP 0\r\n"
                       "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"),
              0);
    int index = -1;
    EXPECT_EQ(p.getVideoEncodeType(&index), 4);
    EXPECT_EQ(index, -1);
    // A static audio type decides without an rtpmap.
    EXPECT_EQ(p.getAudioEncodeType(&index), 0);
    // The index counts all sections, not only the audio ones: three video sections come first, so
    // the first audio section is number 3.
    EXPECT_EQ(index, 3);
}

// The session's sendonly is not passed down: section 0 has no direction of its own and reads as
// both ways. In section 2 the unknown attribute is skipped and the first direction wins over the
// later one. In section 3 the inactive line does not decide, and the answer is SENDRECV.
TEST(SdpQueries, Directions)
{
    CSdpParser p;
    ASSERT_EQ(p.attach("a=sendonly\r\n"
                       "m=audio 0 RTP/AVP 0\r\n"
                       "m=audio 0 RTP/AVP 0\r\na=sendonly\r\n"
                       "m=audio 0 RTP/AVP 0\r\na=x\r\na=recvonly\r\na=sendonly\r\n"
                       "m=audio 0 RTP/AVP 0\r\na=inactive\r\na=sendrecv\r\n"),
              0);
    EXPECT_EQ(p.getMediaDirection(0), SDP_DIR_SENDRECV);
    EXPECT_EQ(p.getMediaDirection(1), SDP_DIR_SENDONLY);
    EXPECT_EQ(p.getMediaDirection(2), SDP_DIR_RECVONLY);
    EXPECT_EQ(p.getMediaDirection(3), SDP_DIR_SENDRECV);
}

// Packetization answers 0 for a KX value and 2 otherwise, so 0 is the positive answer here, while
// the payload query uses 1 for yes. The payload value is case-sensitive: kx gives 0. The last row
// shows that a longer attribute name and a longer value still match the packetization query.
TEST(SdpQueries, PacketizationAndPayloadSupport)
{
    struct Case {
        const char* attrs;
        int packetization;
        int rtpPayload;
    } cases[] = {
        {"", 2, 0},
        {"a=packetization-supported:KX\r\na=rtppayload-supported:KX\r\n", 0, 1},
        {"a=packetization-supported:DH\r\na=rtppayload-supported:kx\r\n", 2, 0},
        {"a=packetization-supported-x:KXAV\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        CSdpParser p;
        ASSERT_EQ(p.attach(c.attrs), 0);
        EXPECT_EQ(p.getPacketizationSupported(), c.packetization) << c.attrs;
        EXPECT_EQ(p.isRtpPayloadSupported(), c.rtpPayload) << c.attrs;
    }
}

// The length argument works both ways: it goes in as the size of the buffer and comes back as the
// length of the message. It therefore has to be set again before each call. The word mikey and the
// space after it are not part of the result.
TEST(SdpQueries, MikeyMessage)
{
    LogCapture log;
    CSdpParser p;
    ASSERT_EQ(p.attach("a=key-mgmt:mikey AQAFgM0X\r\n"), 0);
    char buffer[64];
    int length = sizeof(buffer);
    ASSERT_EQ(p.getMikeyMessage(buffer, &length), 0);
    EXPECT_STREQ(buffer, "AQAFgM0X");
    EXPECT_EQ(length, 8);

    // The value (14 characters) must be shorter than the buffer.
    length = 14;
    EXPECT_EQ(p.getMikeyMessage(buffer, &length), -1);
    EXPECT_TRUE(log.saw("lower buffer length, actual:14 need:14"));
    length = 15;
    EXPECT_EQ(p.getMikeyMessage(buffer, &length), 0);
    EXPECT_EQ(length, 8);

    EXPECT_EQ(p.getMikeyMessage(nullptr, &length), -1);
    EXPECT_TRUE(log.saw("invalid param, message is null!"));

    // A key-mgmt line without data is a success with an empty message; -1 is kept for a
    // description that has no such line.
    ASSERT_EQ(p.attach("a=key-mgmt:mikey\r\n"), 0);
    length = sizeof(buffer);
    EXPECT_EQ(p.getMikeyMessage(buffer, &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(buffer, "");

    // Media-level key management, as gst-rtsp-server writes it: the first
    // media's message.
    ASSERT_EQ(p.attach(fixture("gst_rtsp_server_savp.sdp").c_str()), 0);
    char big[512];
    length = sizeof(big);
    ASSERT_EQ(p.getMikeyMessage(big, &length), 0);
    EXPECT_EQ(std::string(big).rfind("AQAFABL/Oj0BAAAERds8", 0), 0u);
    EXPECT_EQ(length, static_cast<int>(strlen(big)));
    // The session's message comes first.
    ASSERT_EQ(p.attach("a=key-mgmt:mikey SESSION\r\nm=video 0 RTP/SAVP 96\r\na=key-mgmt:mikey MEDIA\r\n"), 0);
    length = sizeof(buffer);
    ASSERT_EQ(p.getMikeyMessage(buffer, &length), 0);
    EXPECT_STREQ(buffer, "SESSION");
    ASSERT_EQ(p.attach("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"), 0);
    length = sizeof(buffer);
    EXPECT_EQ(p.getMikeyMessage(buffer, &length), -1);
    EXPECT_TRUE(log.saw("can't find mikey message"));
}

// Key material in a description never reaches the log, whatever is asked.
TEST(SdpQueries, KeysNeverReachTheLog)
{
    LogCapture log;
    // Both values contain SECRET, so one search over the log covers the k= lines and the key-mgmt
    // lines, at session level as well as in the section.
    const char* secretKey = "SECRETKEYVALUE";
    const char* secretMikey = "SECRETMIKEYVALUE";
    std::string text = std::string("k=clear:") + secretKey + "\r\na=key-mgmt:mikey " + secretMikey +
                       "\r\nm=video 0 RTP/AVP 96\r\nk=base64:" + secretKey +
                       "\r\na=key-mgmt:mikey " + secretMikey + "\r\n";
    CSdpParser p;
    ASSERT_EQ(p.attach(text.c_str()), 0);
    p.getSdpText();
    // Four bytes are too few for the value, which forces the refusal that logs lengths. Its
    // message must give the numbers without the value.
    char small[4];
    int length = sizeof(small);
    EXPECT_EQ(p.getMikeyMessage(small, &length), -1);
    // With the section gone and the session attribute deleted by a null value, the next call takes
    // the path where no message is found and logs that as well.
    p.removeMedia(0);
    p.addSessionAttribute("key-mgmt", nullptr);
    length = sizeof(small);
    EXPECT_EQ(p.getMikeyMessage(small, &length), -1);
    std::vector<std::string> lines = log.take();
    // Two refusals must have left at least two lines. Without this check an empty log would pass
    // the loop without testing anything.
    EXPECT_GE(lines.size(), 2u);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
        // The version line would show that a whole description had been logged, with its keys.
        EXPECT_EQ(l.find("v=0"), std::string::npos) << l;
    }
}

// ---------------------------------------------------------------- building

TEST(SdpBuild, AddMediaTrackIds)
{
    LogCapture log;
    CSdpParser p;
    // Track ids 8 and -1 are both out of range. A port count of 0 and an empty or null text are
    // refused as well.
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", 8), -1);
    EXPECT_TRUE(log.saw("CSdpParser::addMedia error, track id=8"));
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", -1), -1);
    EXPECT_EQ(p.addMedia("video", 0, 0, "RTP/AVP", "96", 0), -1);
    EXPECT_EQ(p.addMedia("", 0, 1, "RTP/AVP", "96", 0), -1);
    EXPECT_EQ(p.addMedia("video", 0, 1, nullptr, "96", 0), -1);
    EXPECT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "", 0), -1);
    EXPECT_EQ(p.getMediaCount(), 0);

    ASSERT_EQ(p.addMedia("video", 0, 1, "RTP/AVP", "96", 0), 0);
    // Both sections are given track id 0: addMedia does not check that an id is unique, so that is
    // up to the caller.
    ASSERT_EQ(p.addMedia("audio", 0, 1, "RTP/AVP", "8", 0), 0);
    EXPECT_STREQ(p.getMediaControl(0), "trackID=0");
    EXPECT_EQ(p.getTrackIdByControl("trackID=0"), 0);
    // The format text is 96, but a section that was built and not parsed answers -1 for its
    // payload type. Attaching the written text to a parser would supply the number.
    EXPECT_EQ(p.getPayloadType(0), -1);
    const std::string text = p.getSdpText();
    EXPECT_NE(text.find("m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"), std::string::npos);
    // The control attribute belongs to addMedia and cannot be replaced here, so it stays in step
    // with the track id.
    EXPECT_EQ(p.addMediaAttribute(0, "control", "trackID=5"), -1);
    EXPECT_EQ(p.addMediaAttribute(2, "rtpmap", "96 H264/90000"), -1);
    EXPECT_EQ(p.removeMedia(2), -1);
    EXPECT_EQ(p.removeMedia(0), 0);
    // Removing a section moves the later ones down, so an index held from before now means a
    // different section.
    EXPECT_EQ(p.getMediaType(0), SDP_MEDIA_AUDIO);
}

// The value selects the action: null deletes the attribute, an empty string makes a flag without a
// colon, and other text sets the value. Setting a name that exists replaces its value, so the
// second range leaves one entry with npt=5-.
TEST(SdpBuild, AttributeRule)
{
    LogCapture log;
    CSdpParser p;
    // Deleting an attribute that is not there succeeds and adds nothing.
    EXPECT_EQ(p.addSessionAttribute("range", nullptr), 0);
    EXPECT_TRUE(p.session().attributes.empty());
    EXPECT_EQ(p.addSessionAttribute("range", "npt=0-"), 0);
    EXPECT_EQ(p.addSessionAttribute("range", "npt=5-"), 0);
    ASSERT_EQ(p.session().attributes.size(), 1u);
    EXPECT_EQ(p.session().attributes[0].value, "npt=5-");
    EXPECT_EQ(p.addSessionAttribute("recvonly", ""), 0);
    EXPECT_NE(std::string(p.getSdpText()).find("a=range:npt=5-\r\na=recvonly\r\n"),
              std::string::npos);
    EXPECT_EQ(p.addSessionAttribute("range", nullptr), 0);
    ASSERT_EQ(p.session().attributes.size(), 1u);
    EXPECT_STREQ(p.session().attributes[0].name, "recvonly");
    EXPECT_EQ(p.addSessionAttribute("", "x"), -1);
    EXPECT_EQ(p.addSessionAttribute(nullptr, "x"), -1);
    EXPECT_TRUE(log.saw("sdp_add_attribute failed"));
}

TEST(SdpBuild, OriginNameConnectionsAndPorts)
{
    CSdpParser p;
    // The user name may be empty but not null, while the network type, address type and address
    // must not be empty. The accepted empty name appears in the text as nothing between o= and the
    // space.
    EXPECT_EQ(p.setOrigin(nullptr, 1, 1, "IN", "IP4", "1.2.3.4"), -1);
    EXPECT_EQ(p.setOrigin("u", 1, 1, "", "IP4", "1.2.3.4"), -1);
    EXPECT_EQ(p.setOrigin("u", 1, 1, "IN", nullptr, "1.2.3.4"), -1);
    EXPECT_EQ(p.setOrigin("u", 1, 1, "IN", "IP4", ""), -1);
    EXPECT_EQ(p.setOrigin("", 7, 8, "IN", "IP4", "127.0.0.1"), 0);
    EXPECT_EQ(p.setSessionName(nullptr), -1);
    EXPECT_EQ(p.setSessionName("Media Server"), 0);
    EXPECT_EQ(p.setConnection(nullptr, 0, 0), -1);
    // 383 is 256 + 127, so 127 is what remains of the TTL. The value is reduced without an error.
    EXPECT_EQ(p.setConnection("224.2.1.1", 383, 3), 0);  // TTL kept in 8 bits
    // A further call adds a connection and does not replace the first, as both c= lines in the
    // text show. For IP6 the count of 2 follows the address directly.
    EXPECT_EQ(p.setConnection("ff15::1", 0, 2, "IN", "IP6"), 0);
    ASSERT_EQ(p.addMedia("video", 5000, 2, "RTP/AVP", "96", 1), 0);
    EXPECT_EQ(p.setMediaPort(0, 70000), 0);
    // The port is kept in 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(p.getMediaPort(0), 4464);
    EXPECT_EQ(p.setMediaPort(1, 1), -1);
    EXPECT_EQ(p.setMediaConnection(0, "", 0, 0), -1);
    EXPECT_EQ(p.setMediaConnection(1, "127.0.0.1", 0, 0), -1);
    EXPECT_EQ(p.setMediaConnection(0, "127.0.0.1", 0, 0), 0);
    EXPECT_EQ(std::string(p.getSdpText()), "v=0\r\n"
                                           "o= 7 8 IN IP4 127.0.0.1\r\n"
                                           "s=Media Server\r\n"
                                           "c=IN IP4 224.2.1.1/127/3\r\n"
                                           "c=IN IP6 ff15::1/2\r\n"
                                           "t=0 0\r\n"
                                           "m=video 4464/2 RTP/AVP 96\r\n"
                                           "c=IN IP4 127.0.0.1\r\n"
                                           "a=control:trackID=1\r\n");
    // With the list empty the query answers -1, the same as for a description that had no session
    // connection.
    p.clearConnections();
    std::vector<SdpConnection> c;
    EXPECT_EQ(p.getSessionConnections(c), -1);
}

TEST(SdpBuild, SampleRateCodes)
{
    // The position in the array is the code less one. The rates rise up to 192000, but 64000 comes
    // last with code 13, so the list is not sorted and cannot be searched as if it were.
    const int rates[] = {4000,  8000,  11025, 16000,  20000,  22050, 32000,
                         44100, 48000, 96000, 128000, 192000, 64000};
    for (int code = 1; code <= 13; ++code) {
        EXPECT_EQ(sdp_sample_rate_from_code(code), rates[code - 1]);
        EXPECT_EQ(sdp_sample_rate_to_code(rates[code - 1]), code);
    }
    EXPECT_EQ(sdp_sample_rate_to_code(64000), 13);
    // The two directions report failure differently: an unknown rate gives 0xFF, and a code
    // outside 1 to 13 gives -1.
    EXPECT_EQ(sdp_sample_rate_to_code(12000), 0xFF);
    EXPECT_EQ(sdp_sample_rate_from_code(0), -1);
    EXPECT_EQ(sdp_sample_rate_from_code(14), -1);
}

// The size counts the terminator, so seven characters fill a field of eight without a message, and
// nine are cut to seven with one.
TEST(SdpBuild, BoundedCopy)
{
    LogCapture log;
    char field[8];
    sdp_Strncpy(field, "1234567", sizeof(field));
    EXPECT_STREQ(field, "1234567");
    EXPECT_TRUE(log.take().empty());
    sdp_Strncpy(field, "123456789", sizeof(field));
    EXPECT_STREQ(field, "1234567");
    EXPECT_TRUE(log.saw("src(9) larger than max(8)"));
    // A null source empties the field, so the text from the previous copy does not remain. A null
    // target is only logged.
    sdp_Strncpy(field, nullptr, sizeof(field));
    EXPECT_STREQ(field, "");
    EXPECT_TRUE(log.saw("sdp_Strncpy error"));
    sdp_Strncpy(nullptr, "x", 4);
    EXPECT_TRUE(log.saw("sdp_Strncpy error"));
}

}  // namespace
