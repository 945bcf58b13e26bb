// The DESCRIBE answer's adaptation of the source's description, on small
// descriptions of the shapes the sources make.
#include "rtspsvr_session/describe_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Korvex::StreamApp;

namespace {

const char kCamera[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "c=IN IP4 127.0.0.9\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=recvonly\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=control:trackID=4\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "m=application 0 RTP/AVP 108\r\n"
    "a=control:trackID=5\r\n"
    "a=rtpmap:108 stream-assist-frame/90000\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=6\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=sendonly\r\n";

// "media,media" in order, by encoding name or type.
std::string mediaList(const std::string& sdp)
{
    std::string list;
    size_t at = 0;
    // Matches "m=" anywhere, not just at a line start, so the descriptions used here must not hold
    // it inside an attribute.
    while ((at = sdp.find("m=", at)) != std::string::npos) {
        const size_t end = sdp.find("\r\n", at);
        if (!list.empty()) {
            list += ",";
        }
        // Takes the line without its "m=", port included, as in "video 0 RTP/AVP 96", so a
        // comparison also checks ports and order.
        list += sdp.substr(at + 2, end - at - 2);
        // Goes on from the end of the line. If the last line has no line break, end is npos and
        // the next find stops the loop.
        at = end;
    }
    return list;
}

size_t countOf(const std::string& text, const char* needle)
{
    size_t count = 0;
    // Moves on by one character after a hit, so overlapping hits would count as well.
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) {
        ++count;
    }
    return count;
}

// One row of the filter test: the context to set and the media lines that must remain, in order.
struct FilterCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    bool talkSink;
    int proto;
    const char* media;
};

class DescribeSdpFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DescribeSdpFilter, KeepsTheTracksTheClientCanUse)
{
    const FilterCase& c = GetParam();
    DescribeSdpContext context;
    context.talkSink = c.talkSink;
    context.proto = c.proto;
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(c.media, mediaList(result.text));
    EXPECT_FALSE(result.closeAfterAnswer);
    // The context asks for no multicast, so no track may be given a group.
    EXPECT_TRUE(result.groups.empty());
}

// The rows differ from "plain" in one setting each. A talk sink lets the sendonly audio through,
// proto 1 adds payload 107 and proto 2 adds 108. Proto 3 puts payload 33 in place of the usual
// media, once for the video and once for the generic audio.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeSdpFilter,
    ::testing::Values(
        FilterCase{"plain", false, 0, "video 0 RTP/AVP 96,audio 0 RTP/AVP 97"},
        FilterCase{"talk_sink_keeps_backchannel", true, 0,
                   "video 0 RTP/AVP 96,audio 0 RTP/AVP 97,audio 0 RTP/AVP 0"},
        FilterCase{"onvif_keeps_metadata", false, 1,
                   "video 0 RTP/AVP 96,audio 0 RTP/AVP 97,application 0 RTP/AVP 107"},
        FilterCase{"private3_keeps_assist", false, 2,
                   "video 0 RTP/AVP 96,audio 0 RTP/AVP 97,application 0 RTP/AVP 108"},
        FilterCase{"ts_over_rtp_two_programs", false, 3, "video 0 RTP/AVP 33,video 0 RTP/AVP 33"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The audio here is PCMA and not MPEG4-GENERIC, so it gets no second transport stream media,
// unlike the audio in kCamera, which does.
TEST(DescribeSdp, TransportStreamWithoutGenericAudioHasOneMedia)
{
    const char source[] =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=rtpmap:96 H264/90000\r\n"
        "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\na=rtpmap:8 PCMA/8000\r\n";
    DescribeSdpContext context;
    context.proto = 3;
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(source, context, result));
    EXPECT_EQ("video 0 RTP/AVP 33", mediaList(result.text));
    EXPECT_NE(std::string::npos, result.text.find("a=rtpmap:33 MP2T/90000\r\n")) << result.text;
}

TEST(DescribeSdp, TransportStreamMediaCarryTheMp2tMap)
{
    DescribeSdpContext context;
    context.proto = 3;
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    // One map line for each of the two media; the control lines checked next show that both can
    // still be addressed by their source track.
    EXPECT_EQ(2u, countOf(result.text, "a=rtpmap:33 MP2T/90000\r\n")) << result.text;
    EXPECT_NE(std::string::npos, result.text.find("a=control:trackID=0")) << result.text;
    EXPECT_NE(std::string::npos, result.text.find("a=control:trackID=1")) << result.text;
}

TEST(DescribeSdp, Ipv6ClientGetsAnIp6Origin)
{
    DescribeSdpContext context;
    context.clientIpv6 = true;
    // 5999 ms is cut to 5 whole seconds. The origin counts from 1900, which is 2208988800 seconds
    // before 1970, hence 2208988805 below.
    context.nowMillis = 5999;
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    EXPECT_NE(std::string::npos, result.text.find("o=- 2208988805 2208988805 IN IP6 ::\r\n")) << result.text;

    // With an IPv4 client the source's own origin line must come through unchanged, even though
    // the result object is used a second time.
    context.clientIpv6 = false;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    EXPECT_NE(std::string::npos, result.text.find("o=- 1 1 IN IP4 127.0.0.1\r\n")) << result.text;
}

MulticastCfgInfo group(const char* address, int port, int ttl, const char* type = "IPV4")
{
    MulticastCfgInfo info;
    info.multicastAddr = address;
    info.port = port;
    info.ttl = ttl;
    info.localAddrType = type;
    return info;
}

// A multicast request; a null group is one the lookup does not find.
DescribeSdpContext multicastContext(const MulticastCfgInfo* video, const MulticastCfgInfo* audio)
{
    DescribeSdpContext context;
    context.multicast = true;
    // The found flags, not the group contents, say whether a group exists. The groups are copied,
    // so the pointers matter only during this call.
    context.videoGroupFound = video != nullptr;
    context.audioGroupFound = audio != nullptr;
    if (video != nullptr) context.videoGroup = *video;
    if (audio != nullptr) context.audioGroup = *audio;
    return context;
}

// Both groups share one address, which is the case where the session level can name the group too.
TEST(DescribeSdp, MulticastSharedGroupGetsPortsConnectionsAndSessionConnection)
{
    const MulticastCfgInfo video = group("239.1.2.3", 40000, 16), audio = group("239.1.2.3", 40010, 16);
    const DescribeSdpContext context = multicastContext(&video, &audio);
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    // Video track 0 at the video port, audio track 1 at audio port + 2*1 - 2.
    EXPECT_EQ("video 40000 RTP/AVP 96,audio 40010 RTP/AVP 97", mediaList(result.text));
    // One session connection (the group), and each media's only connection is the group.
    EXPECT_EQ(std::string::npos, result.text.find("127.0.0.9")) << result.text;
    EXPECT_EQ(std::string::npos, result.text.find("0.0.0.0")) << result.text;
    // One for the session, one for the video and one for the audio make three; a connection line
    // left over from the source would show in the checks above.
    EXPECT_EQ(3u, countOf(result.text, "c=IN IP4 239.1.2.3/16\r\n")) << result.text;
    EXPECT_NE(std::string::npos, result.text.find("a=rtppayload-supported")) << result.text;
    ASSERT_EQ(2u, result.groups.size());
    // Each entry pairs a track id with its group, and tracks that were filtered out have none.
    EXPECT_EQ(0, result.groups[0].first);
    EXPECT_EQ(40000, result.groups[0].second.port);
    EXPECT_EQ(1, result.groups[1].first);
    EXPECT_EQ(40010, result.groups[1].second.port);
}

// Video has no group here, so it is dropped although the client could otherwise use it.
TEST(DescribeSdp, MulticastWithOnlyAnAudioGroupKeepsOnlyAudio)
{
    const MulticastCfgInfo audio = group("ff15::1:2", 50002, 4, "IPV6");
    DescribeSdpContext context = multicastContext(nullptr, &audio);
    context.proto = 1;  // the metadata track is not audio: it goes with the video group
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    EXPECT_EQ("audio 50002 RTP/AVP 97", mediaList(result.text));
    // The "a=" right after the connection line shows that the media has just one. The IPv6 address
    // carries no "/4", as SDP gives no TTL for IPv6 multicast.
    EXPECT_NE(std::string::npos, result.text.find("m=audio 50002 RTP/AVP 97\r\nc=IN IP6 ff15::1:2\r\na=")) << result.text;
    // No video group: the session connection is neither the source's nor a group's.
    EXPECT_EQ(std::string::npos, result.text.find("127.0.0.9")) << result.text;
    // The "t=" in the pattern pins this to the session level, where the connection line comes
    // directly before the time line.
    EXPECT_NE(std::string::npos, result.text.find("c=IN IP4 0.0.0.0\r\nt=")) << result.text;
    ASSERT_EQ(1u, result.groups.size());
    EXPECT_EQ(1, result.groups[0].first);
}

TEST(DescribeSdp, PrivateMulticastAndSeparateGroups)
{
    // The addresses differ, so no single group could stand for the whole session. The audio port
    // is again 30100 + 2 * 1 - 2 = 30100.
    const MulticastCfgInfo video = group("239.1.1.1", 30000, 8), audio = group("239.1.1.2", 30100, 8);
    DescribeSdpContext context = multicastContext(&video, &audio);
    context.privateMulticast = true;
    DescribeSdpResult result;
    ASSERT_EQ(0, adapt_describe_sdp(kCamera, context, result));
    EXPECT_EQ("video 30000 RTP/AVP 96,audio 30100 RTP/AVP 97", mediaList(result.text));
    // The attribute is for plain multicast, where the shared group test expects it; a private
    // request must not carry it.
    EXPECT_EQ(std::string::npos, result.text.find("rtppayload-supported")) << result.text;
    // Separate groups: no group at session level, each media names its own.
    EXPECT_NE(std::string::npos, result.text.find("c=IN IP4 0.0.0.0\r\nt=")) << result.text;
    EXPECT_NE(std::string::npos, result.text.find("m=video 30000 RTP/AVP 96\r\nc=IN IP4 239.1.1.1/8\r\n")) << result.text;
    EXPECT_NE(std::string::npos, result.text.find("m=audio 30100 RTP/AVP 97\r\nc=IN IP4 239.1.1.2/8\r\n")) << result.text;
}

// A null description is refused with -1, whatever the context says.
TEST(DescribeSdp, RefusesNoText)
{
    DescribeSdpResult result;
    EXPECT_EQ(-1, adapt_describe_sdp(nullptr, DescribeSdpContext(), result));
}

}  // namespace
