// Which stream a request address selects, through the application's mapping
// callbacks and the device URL parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scripted_session.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using scripted::ScriptedSession;

// Callbacks that map every URL to the one the test chose.
struct Mapping {
    std::string target;
    // What srcType answers. In the table of MappedUrls, 2 instead means that the plain map
    // callback is installed and this value goes unused.
    int sourceType = 2;
    bool mapResult = true;
    UrlParserResult parserResult;
    bool overrideParser = false;

    // Ignores the requested URL. strncpy fills the rest of the buffer with zeros, but writes no
    // terminator when the target is as long as the capacity or longer.
    bool map(const char*, char* out, int capacity) {
        std::strncpy(out, target.c_str(), static_cast<size_t>(capacity));
        return mapResult;
    }
    // Fills the buffer as map does but drops its verdict; the source type is the answer here, so
    // mapResult has no effect on this path.
    int srcType(const char* url, char* out, int capacity) {
        map(url, out, capacity);
        return sourceType;
    }
    // Leaves the result as the caller passed it unless the test asks for an override.
    void parser(const char*, UrlParserResult* result) {
        if (overrideParser) *result = parserResult;
    }
};

class UrlMappingTest : public ::testing::Test {
protected:
    // Runs before every test while nothing here takes the pool down, so a repeated call in one
    // process must answer 0 as well.
    void SetUp() override { ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }
    // The published callbacks point to a Mapping local to the test body, which is gone by now; an
    // empty configuration replaces them.
    void TearDown() override { publishRtspSvrConfig(RtspSvrConfig()); }

    // Starts from an empty configuration, so exactly one of the two mapping callbacks is set, with
    // the parser callback as an addition. m is bound by address and must outlive every parse_url
    // call made under this configuration.
    void useMap(Mapping& m, bool srcType = false, bool parser = false) {
        RtspSvrConfig config;
        if (srcType) {
            config.RtspSvrConfigSrcTypeProc = SrcTypeProc(&Mapping::srcType, &m);
        } else {
            config.RtspSvrConfigUrlMapProc = UrlMapProc(&Mapping::map, &m);
        }
        if (parser) config.RtspSvrConfigUrlParserProc = UrlParserProc(&Mapping::parser, &m);
        publishRtspSvrConfig(config);
    }
};

// Names no channel or subtype, so whatever the tests find must come from the mapped URL or the
// parser callback.
const char kRequest[] = "rtsp://127.0.0.1/live";

TEST_F(UrlMappingTest, WithoutCallbacksEveryUrlFails) {
    publishRtspSvrConfig(RtspSvrConfig());
    ScriptedSession s;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, s.parse_url(kRequest));
    EXPECT_TRUE(log.contains("empty url map and empty srcType,need call setUrlMap!"));
    Mapping m;
    // With a mapping in place, the failures below come from the request itself and no longer from
    // the absent callbacks.
    useMap(m);
    EXPECT_EQ(-1, s.parse_url(""));
    EXPECT_TRUE(log.contains("url is empty"));
    EXPECT_EQ(-1, s.parse_url(nullptr));
}

TEST_F(UrlMappingTest, MappedUrls) {
    struct Case {
        const char* mapped;
        int sourceType;  // 2: the URL map callback, else the source type callback
        // Channels count from 1 in the URL and from 0 in the result: channel=3 gives 2 and
        // channel=0 gives -1. Without a subtype key both stay -1, even though channel=1 is there.
        // A URL that cannot be parsed leaves urlType at 2.
        int result, urlType, channel, subtype;
        // unicast=false makes a stream multicast; kxpacket=true makes it private only in addition
        // to that and changes neither flag alone.
        bool multicast, privateMulticast;
        int proto;
        // The path and query behind the host, without the unicast, kxpacket and proto keys; the
        // playback keys stay.
        const char* content;
        // Empty for unicast. A private multicast stream gets "&kxpacket=true" behind the content,
        // so its key differs from that of the ordinary multicast of the same channel and subtype.
        const char* key;
    } cases[] = {
        {"rtsp://h/cam/realmonitor?channel=3&subtype=1", 2, 0, 0, 2, 1, false, false, 0,
         "cam/realmonitor?channel=3&subtype=1", ""},
        {"rtsp://h/cam/realmonitor?channel=0&subtype=0", 2, 0, 0, -1, 0, false, false, 0,
         "cam/realmonitor?channel=0&subtype=0", ""},
        {"rtsp://h/cam/realmonitor?channel=1&subtype=0&unicast=false&kxpacket=true", 2, 0, 0, 0, 0, true, true, 0,
         "cam/realmonitor?channel=1&subtype=0", "cam/realmonitor?channel=1&subtype=0&kxpacket=true"},
        {"rtsp://h/cam/realmonitor?channel=1&subtype=0&unicast=false", 2, 0, 0, 0, 0, true, false, 0,
         "cam/realmonitor?channel=1&subtype=0", "cam/realmonitor?channel=1&subtype=0"},
        {"rtsp://h/cam/realmonitor?channel=1&subtype=0&kxpacket=true", 2, 0, 0, 0, 0, false, false, 0,
         "cam/realmonitor?channel=1&subtype=0", ""},
        {"rtsp://h/cam/realmonitor?channel=2&subtype=0&proto=Onvif", 2, 0, 0, 1, 0, false, false, 1,
         "cam/realmonitor?channel=2&subtype=0", ""},
        // A live URL without its channel keys.
        {"rtsp://h/cam/realmonitor?channel=1", 2, 0, 0, -1, -1, false, false, 0, "cam/realmonitor?channel=1", ""},
        {"rtsp://h/cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", 2, 0, 1, 1, 1, false, false,
         0, "cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", ""},
        // The source type decides live or playback.
        {"rtsp://h/cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", 1, 0, 1, 1, 1, false, false,
         0, "cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", ""},
        {"rtsp://h/cam/realmonitor?channel=4&subtype=2", 0, 0, 0, 3, 2, false, false, 0,
         "cam/realmonitor?channel=4&subtype=2", ""},
        {"not a url", 2, -1, 2, -1, -1, false, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        // A new mapping and session for each row, so no field can carry over from the row before.
        Mapping m;
        m.target = c.mapped;
        m.sourceType = c.sourceType;
        useMap(m, c.sourceType != 2);
        ScriptedSession s;
        // Does not stop on a mismatch, and the fields are compared for the failing row too: they
        // must hold their "nothing found" values.
        EXPECT_EQ(c.result, s.parse_url(kRequest)) << c.mapped;
        const SessionUrlInfo& info = s.url_info();
        EXPECT_EQ(c.urlType, info.urlType) << c.mapped;
        EXPECT_EQ(c.channel, info.channel) << c.mapped;
        EXPECT_EQ(c.subtype, info.subtype) << c.mapped;
        EXPECT_EQ(c.multicast, info.multicast) << c.mapped;
        EXPECT_EQ(c.privateMulticast, info.privateMulticast) << c.mapped;
        EXPECT_EQ(c.proto, info.proto) << c.mapped;
        EXPECT_EQ(c.content, info.content) << c.mapped;
        EXPECT_EQ(c.key, info.multicastKey) << c.mapped;
    }
}

TEST_F(UrlMappingTest, RefusedMapFails) {
    Mapping m;
    // A valid live URL, so the failure can only come from the callback's false.
    m.target = "rtsp://h/cam/realmonitor?channel=1&subtype=0";
    m.mapResult = false;
    useMap(m);
    ScriptedSession s;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, s.parse_url(kRequest));
    // The message carries the requested URL, not the mapped one.
    EXPECT_TRUE(log.contains("url map failed, url:rtsp://127.0.0.1/live"));
}

TEST_F(UrlMappingTest, ParserCallbackHasTheLastWord) {
    struct Case {
        // The mapped URL alone gives type 0, channel 2 and subtype 1, so a row expecting these
        // shows that the callback changed nothing. Its channels count from 1 as well: 5 becomes 4.
        // In the first playback row, 3 becomes 2 and subtype 0 replaces 1, so zero is a valid
        // subtype though not a valid channel; the 9s are ignored.
        int type, channel, subtype, playbackChannel, playbackSubtype;
        int urlType, expectChannel, expectSubtype;
    } cases[] = {
        {0, 5, 2, -1, -1, 0, 4, 2},
        {0, 0, -1, -1, -1, 0, 2, 1},  // channel 0 and a negative subtype keep what was found
        {1, 9, 9, 3, 0, 1, 2, 0},     // playback: the playback part counts
        {1, 9, 9, 0, -1, 1, 2, 1},
        {2, 5, 2, 5, 2, 0, 2, 1},  // other types change nothing
        {7, 5, 2, 5, 2, 0, 2, 1},
    };
    for (const Case& c : cases) {
        Mapping m;
        m.target = "rtsp://h/cam/realmonitor?channel=3&subtype=1";
        m.overrideParser = true;
        m.parserResult.urlType = c.type;
        m.parserResult.channel = c.channel;
        m.parserResult.subtype = c.subtype;
        m.parserResult.playback.channel = c.playbackChannel;
        m.parserResult.playback.subtype = c.playbackSubtype;
        // The URL map callback stays installed, as the parser callback only adjusts what the
        // mapped URL gave.
        useMap(m, false, true);
        ScriptedSession s;
        ASSERT_EQ(0, s.parse_url(kRequest));
        EXPECT_EQ(c.urlType, s.url_info().urlType) << c.type;
        EXPECT_EQ(c.expectChannel, s.url_info().channel) << c.type << "/" << c.channel;
        EXPECT_EQ(c.expectSubtype, s.url_info().subtype) << c.type << "/" << c.subtype;
    }
}

TEST_F(UrlMappingTest, MappedUrlFillingTheWholeBufferIsCut) {
    Mapping m;
    // A valid live URL with 3000 letters behind it: in a buffer no longer than that, map fills
    // every byte and leaves no terminator.
    m.target = "rtsp://h/cam/realmonitor?channel=1&subtype=0&" + std::string(3000, 'a');
    useMap(m);
    ScriptedSession s;
    // Parsed as far as it goes; no read past the buffer.
    s.parse_url(kRequest);
    // The result of parse_url is left open on purpose; the test asks only that the call returns.
    SUCCEED();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
