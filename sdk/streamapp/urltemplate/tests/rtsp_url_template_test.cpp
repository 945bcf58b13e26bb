/*
 * Compares whole URLs with literals, so a change in parameter order, default port or suffix fails
 * a test. Tests that need a server record get it from device, which varies only the address, the
 * RTSP port and the login type. Refusals show as the empty text, and the length limit is tried on
 * both sides.
 */
#include "testsupport/log_capture.h"
#include "streamapp_urltemplate/rtsp_url_template.h"

#include <gtest/gtest.h>

#include <string>

namespace Korvex {
namespace StreamApp {
namespace {

// An rtspPort of 0 exercises the default of 554 and a loginType of 3 the LDAP suffix. The address
// may be null, as GenericUrlFromAPath uses it.
Component::ServerInfo device(const char* address, int rtspPort, int loginType = 0)
{
    Component::ServerInfo server;
    server.address = address;
    server.port = 37777;  // the device's own port never appears in RTSP URLs
    server.rtspPort = rtspPort;
    server.loginType = static_cast<uint8_t>(loginType);
    return server;
}

// One row of the live table: the inputs, then the URL expected for the device at 10.0.0.5.
// Channels count from 0 here, so 15 expects "channel=16".
struct LiveCase {
    const char* protocol;
    int rtspPort;
    int loginType;
    int channel;
    int stream;
    const char* url;
};

TEST(RtspUrlTemplate, LiveUrlByProtocolFamily) {
    const LiveCase cases[] = {
        {"Korvex2", 0, 0, 0, 1, "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1&proto=Korvex3"},
        {"Korvex2", 0, 3, 0, 1,
         "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1&proto=Korvex3&logintype=LDAP"},
        {"Korvex3", 8554, 0, 15, 0, "rtsp://10.0.0.5:8554/cam/realmonitor?channel=16&subtype=0&proto=Korvex3"},
        {"Private", 0, 0, 2, 3, "rtsp://10.0.0.5:554/cam/realmonitor?channel=3&subtype=3&proto=Private3"},
        // "Korvex" is looked for first, anywhere in the text.
        {"PrivateKorvex", 0, 0, 0, 0, "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0&proto=Korvex3"},
        {"Sony", 8554, 0, 4, 1, "rtsp://10.0.0.5/media/video2"},
        {"sony", 0, 0, 0, 0, "sony"},  // exact name only: otherwise the text is the URL
        {"AXIS", 0, 3, 0, 0, "rtsp://10.0.0.5/axis-media/media.amp?streamprofile=Quality&logintype=LDAP"},
        {"rtsp://10.0.0.9/live", 0, 0, 0, 0, "rtsp://10.0.0.9/live"},
        {"rtsp://10.0.0.9/live?a=1", 0, 3, 0, 0, "rtsp://10.0.0.9/live?a=1&logintype=LDAP"},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.protocol);
        EXPECT_EQ(c.url, getRtspUrl(device("10.0.0.5", c.rtspPort, c.loginType), c.protocol, c.channel, c.stream));
    }
}

TEST(RtspUrlTemplate, PlaybackNamesOnlyTheThirdProtocolVersion) {
    const Component::ServerInfo server = device("10.0.0.5", 0);
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=1&subtype=0&starttime=2017_09_13_10_00_00"
              "&endtime=2017_09_13_11_00_00",
              getPlaybackRtspUrl("2017_09_13_10_00_00", "Korvex2", "2017_09_13_11_00_00", server, 0, 0));
    // The time texts are not parsed, so "a" and "b" serve as well as real times.
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=2&subtype=1&starttime=a&endtime=b&proto=Korvex3",
              getPlaybackRtspUrl("a", "Korvex3", "b", server, 1, 1));
    // A longer name that begins with the third version is copied whole into the URL, its tail "x"
    // included.
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=2&subtype=1&starttime=a&endtime=b&proto=Private3x",
              getPlaybackRtspUrl("a", "Private3x", "b", server, 1, 1));
    // Contains the family but does not begin with its third version.
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=1&subtype=0&starttime=a&endtime=b",
              getPlaybackRtspUrl("a", "NewKorvex3", "b", server, 0, 0));
    // The login type comes last, behind the proto part.
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=1&subtype=0&starttime=a&endtime=b&proto=Korvex3"
              "&logintype=LDAP",
              getPlaybackRtspUrl("a", "Korvex3", "b", device("10.0.0.5", 0, 3), 0, 0));
}

TEST(RtspUrlTemplate, PlaybackOfAnotherFamilyIsEmptyAndSaysWhy) {
    // Has to be in place before the calls whose printed lines are checked below.
    testsupport::LogCapture log;
    EXPECT_EQ("", getPlaybackRtspUrl("a", "Sony", "b", device("10.0.0.5", 0), 0, 0));
    // A null protocol counts as empty, belongs to neither family and takes the same way out.
    EXPECT_EQ("", getPlaybackRtspUrl("a", nullptr, "b", device("10.0.0.5", 0), 0, 0));
    const std::string printed = log.text();
    EXPECT_NE(std::string::npos, printed.find(" unsupport protocol, protocol=Sony.\n")) << printed;
    // The line carries the base name of the source, so renaming that source means changing this
    // text.
    EXPECT_NE(std::string::npos, printed.find("rtsp_url_template.cpp:")) << printed;
}

TEST(RtspUrlTemplate, GenericUrlFromAPath) {
    EXPECT_EQ("rtsp://10.0.0.5:554/cam/file?name=a.kav&proto=Korvex3",
              getGenericRtspUrl("cam/file?name=a.kav", "Korvex3", device("10.0.0.5", 0)));
    EXPECT_EQ("rtsp://10.0.0.5:10554/cam/file?name=a.kav",
              getGenericRtspUrl("cam/file?name=a.kav", "Korvex2", device("10.0.0.5", 10554)));
    // Only the third-version prefixes matter to this function; "AXIS" has no path of its own here,
    // unlike in getRtspUrl.
    EXPECT_EQ("rtsp://10.0.0.5:554/x&logintype=LDAP", getGenericRtspUrl("x", "AXIS", device("10.0.0.5", 0, 3)));
    // Null path and null address print as nothing, which leaves the fixed parts of the pattern.
    EXPECT_EQ("rtsp://:554/", getGenericRtspUrl(nullptr, nullptr, device(nullptr, 0)));
}

TEST(RtspUrlTemplate, UrlThatWouldBeCutOrBreakTheRequestLineIsRefused) {
    const Component::ServerInfo server = device("10.0.0.5", 0);
    // "rtsp://10.0.0.5:554/" is 20 characters: a path of 491 fills 511 exactly.
    EXPECT_EQ(511u, getGenericRtspUrl(std::string(491, 'p').c_str(), "", server).size());
    // 20 + 492 = 512 is the first length refused.
    EXPECT_EQ("", getGenericRtspUrl(std::string(492, 'p').c_str(), "", server));
    // The LDAP suffix must fit as well: without it the device would not log in.
    EXPECT_EQ("", getGenericRtspUrl(std::string(491, 'p').c_str(), "", device("10.0.0.5", 0, 3)));
    // A protocol text taken as the URL itself meets the same limit.
    EXPECT_EQ("", getRtspUrl(server, std::string(600, 'u').c_str(), 0, 0));
    // The finished URL is what gets tested, so bad characters are caught wherever they came in: a
    // time text here, the path next, the address last.
    EXPECT_EQ("", getPlaybackRtspUrl("a RTSP/1.0\r\nX-Evil: 1\r\n", "Korvex3", "b", server, 0, 0));
    EXPECT_EQ("", getGenericRtspUrl("a b", "", server));
    EXPECT_EQ("", getRtspUrl(device("10.0.0.5\n", 0), "Korvex3", 0, 0));
}

// Near misses, the empty name and null answer 0 just as "Main" does, so a caller cannot tell an
// unknown name from the main stream.
TEST(RtspUrlTemplate, StreamIndexByExactName) {
    const struct {
        const char* name;
        int index;
    } cases[] = {{"Main", 0},   {"Extra1", 1}, {"Extra2", 2}, {"Extra3", 3}, {"extra1", 0},
                 {"Extra4", 0}, {"Extra", 0},  {"", 0},       {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(c.index, getStreamIndex(c.name));
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
