// The device URL forms, the expansion flags taken out of the query, the
// refusals, and that no log line shows credentials or a token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streamapp_session/rtsp_url_parser.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

struct UrlCase {
    const char* url;
    bool understood;          // parseContent's result
    int urlType;              // RtspUrlType
    int kind;                 // key kind when understood and not live
    int channel;              // live channel, or the key's channel for a time span
    int subtype;
    const char* working;      // working content ("" when not reached)
    int proto;
    int multicast;
    int kxpacket;
};

const UrlCase kCases[] = {
    {"rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0", true, RTSP_URL_LIVE, -1, 1, 0,
     "cam/realmonitor?channel=1&subtype=0", 0, 0, 0},
    // Through the device's TLS server.
    {"rtsps://10.0.0.5:322/cam/realmonitor?channel=2&subtype=1", true, RTSP_URL_LIVE, -1, 2, 1,
     "cam/realmonitor?channel=2&subtype=1", 0, 0, 0},
    {"rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0&proto=Onvif", true, RTSP_URL_LIVE, -1, 1, 0,
     "cam/realmonitor?channel=1&subtype=0", RTSP_URL_PROTO_ONVIF, 0, 0},
    {"rtsp://10.0.0.5/cam/realmonitor?channel=1&unicast=false&subtype=0", true, RTSP_URL_LIVE, -1, 1, 0,
     "cam/realmonitor?channel=1&subtype=0", 0, 1, 0},
    {"rtsp://h/cam/realmonitor?channel=3&subtype=6&kxpacket=TRUE&proto=Private3&authbasic=1", true, RTSP_URL_LIVE, -1,
     3, 6, "cam/realmonitor?channel=3&subtype=6", RTSP_URL_PROTO_PRIVATE, 0, 1},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&proto=TsOverRtp", true, RTSP_URL_LIVE, -1, 1, 0,
     "cam/realmonitor?channel=1&subtype=0", RTSP_URL_PROTO_TS_OVER_RTP, 0, 0},
    // A later proto check wins.
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&proto=Korvex3Onvif", true, RTSP_URL_LIVE, -1, 1, 0,
     "cam/realmonitor?channel=1&subtype=0", RTSP_URL_PROTO_ONVIF, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=7", false, RTSP_URL_LIVE, -1, 1, -1,
     "cam/realmonitor?channel=1&subtype=7", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=-2&subtype=0", false, RTSP_URL_LIVE, -1, -1, -1,
     "cam/realmonitor?channel=-2&subtype=0", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1", false, RTSP_URL_LIVE, -1, 1, -1, "cam/realmonitor?channel=1", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&foo=1", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&unicast=maybe", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&kxpacket=yes", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&token", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtypeverylongkey=0", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024_1_2_4_0_0", true, RTSP_URL_VOD,
     RTSP_URL_KEY_TIME_SPAN, 2, 0, "cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024_1_2_4_0_0", 0, 0, 0},
    {"rtsp://h/cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", true, RTSP_URL_VOD,
     RTSP_URL_KEY_TIME_SPAN, 2, 1, "cam/playback?channel=2&subtype=1&starttime=2024_1_2_3_4_5&Count=1", 0, 0, 0},
    {"rtsp://h/cam/playback?channel=2&starttime=2024_1_2_3_4_5", true, RTSP_URL_VOD, RTSP_URL_KEY_TIME_SPAN, 2, 0,
     "cam/playback?channel=2&starttime=2024_1_2_3_4_5", 0, 0, 0},
    {"rtsp://h/cam/playback?channel=2&starttime=2024_1_x", false, RTSP_URL_VOD, -1, 2, 0,
     "cam/playback?channel=2&starttime=2024_1_x", 0, 0, 0},
    {"rtsp://h/cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024__", false, RTSP_URL_VOD, -1, 2, 0,
     "cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024__", 0, 0, 0},
    {"rtsp://h/cam/playback?token=abc", true, RTSP_URL_VOD, RTSP_URL_KEY_TOKEN, -1, -1, "cam/playback?token=abc", 0, 0,
     0},
    {"rtsp://h/cam/playback?token=abc&user=x", false, RTSP_URL_VOD, -1, -1, -1, "cam/playback?token=abc&user=x", 0, 0,
     0},
    {"rtsp://h/record/2024/ch1.kav", true, RTSP_URL_VOD, RTSP_URL_KEY_FILE, -1, -1, "record/2024/ch1.kav", 0, 0, 0},
    {"rtsp://h/../../etc/x.mp4?proto=Onvif", true, RTSP_URL_VOD, RTSP_URL_KEY_FILE, -1, -1, "../../etc/x.mp4", 1, 0, 0},
    {"rtsp://h/.kav", false, RTSP_URL_UNKNOWN, -1, -1, -1, ".kav", 0, 0, 0},
    {"rtsp://h/cam/realmonitor?channel=1&subtype=0&proxy=1.2.3.4", false, RTSP_URL_UNKNOWN, -1, -1, -1, "", 0, 0, 0},
    {"rtsp://h/index.html", false, RTSP_URL_UNKNOWN, -1, -1, -1, "index.html", 0, 0, 0},
};

TEST(RtspUrlParser, UrlTable) {
    for (const UrlCase& c : kCases) {
        SCOPED_TRACE(c.url);
        RtspUrlInfo info;
        const std::string url = c.url;
        ASSERT_TRUE(CRtspUrlParser::parseUrl(url, info));
        EXPECT_EQ(1, info.parsed);
        RtspUrlInfo direct;
        EXPECT_EQ(c.understood, CRtspUrlParser::parseContent(url.c_str() + url.find('/', url.find("://") + 3) + 1, direct));
        EXPECT_EQ(c.urlType, info.urlType);
        EXPECT_STREQ(c.working, info.workingContent);
        EXPECT_EQ(c.proto, info.proto);
        EXPECT_EQ(c.multicast, info.multicast);
        EXPECT_EQ(c.kxpacket, info.kxpacket);
        if (c.urlType == RTSP_URL_LIVE) {
            EXPECT_EQ(c.channel, info.liveChannel);
            EXPECT_EQ(c.subtype, info.liveSubtype);
        } else {
            EXPECT_EQ(-1, info.liveChannel);
        }
        if (c.understood && c.kind >= 0) {
            EXPECT_EQ(c.kind, info.keyInfo.kind);
            if (c.kind == RTSP_URL_KEY_TIME_SPAN) {
                EXPECT_EQ(c.channel, info.keyInfo.channel);
                EXPECT_EQ(c.subtype, info.keyInfo.subtype);
            }
        }
    }
}

TEST(RtspUrlParser, TimeSpanTokenAndFileFields) {
    RtspUrlInfo info;
    ASSERT_TRUE(CRtspUrlParser::parseContent("cam/playback?channel=2&starttime=2024_1_2_3_4_5&endtime=2024_1_2_4_0_0",
                                             info));
    RtspUrlKeyInfo key;
    ASSERT_EQ(0, CRtspUrlParser::getUrlInfo(key, info));
    EXPECT_TRUE(key.startTime == Ravud::CTime(2024, 1, 2, 3, 4, 5));
    EXPECT_TRUE(key.endTime == Ravud::CTime(2024, 1, 2, 4, 0, 0));
    EXPECT_EQ(0, key.countFlag);

    RtspUrlInfo count;
    ASSERT_TRUE(CRtspUrlParser::parseContent("cam/playback?channel=2&starttime=2024_13_40_3_4_5&Count=1", count));
    EXPECT_EQ(1, count.keyInfo.countFlag);
    // The calendar time normalises what it is given.
    EXPECT_TRUE(count.keyInfo.startTime == Ravud::CTime(2024, 13, 40, 3, 4, 5));
    EXPECT_TRUE(count.keyInfo.endTime == Ravud::CTime()) << "Count=1 leaves the end time as it was";

    RtspUrlInfo open;
    ASSERT_TRUE(CRtspUrlParser::parseContent("cam/playback?channel=0&starttime=2024_1_2_3_4_5", open));
    EXPECT_TRUE(open.keyInfo.endTime == Ravud::CTime(static_cast<uint64_t>(0)));

    RtspUrlInfo token;
    ASSERT_TRUE(CRtspUrlParser::parseContent("cam/playback?token=abc", token));
    EXPECT_STREQ("abc", token.keyInfo.token);

    RtspUrlInfo file;
    ASSERT_TRUE(CRtspUrlParser::parseContent("record/2024/ch1.kav?x", file));
    EXPECT_EQ("record/2024/ch1.kav", file.keyInfo.fileName);
    EXPECT_STREQ("record/2024/ch1.kav", file.fileName);
    EXPECT_STREQ("record/2024/ch1.kav?x", file.content);
}

TEST(RtspUrlParser, UrlFormRefusals) {
    testsupport::SvrLogCapture log;
    RtspUrlInfo info;
    EXPECT_FALSE(CRtspUrlParser::parseUrl("", info));
    EXPECT_TRUE(log.saw("parseUrl, invalid param!"));
    EXPECT_FALSE(CRtspUrlParser::parseUrl("http://h/cam/realmonitor?channel=1&subtype=0", info));
    EXPECT_TRUE(log.saw("illegal rtsp format!url:"));
    EXPECT_FALSE(CRtspUrlParser::parseUrl("rtsp://host:554", info));
    EXPECT_TRUE(log.saw("strparser expect slash(/) is not found!"));
    EXPECT_EQ(0, info.parsed);
    RtspUrlKeyInfo key;
    EXPECT_EQ(-1, CRtspUrlParser::getUrlInfo(key, info));
    EXPECT_TRUE(log.saw("parser url failed!"));
    // Host only, or a slash with nothing after it: a URL, with no content.
    EXPECT_TRUE(CRtspUrlParser::parseUrl("RTSP://host/", info));
    EXPECT_EQ(RTSP_URL_UNKNOWN, info.urlType);
    EXPECT_FALSE(CRtspUrlParser::parseContent("", info));
    EXPECT_FALSE(CRtspUrlParser::parseContent(nullptr, info));
}

TEST(RtspUrlParser, RemovalAtTheStartAndNearTheBufferEnd) {
    // A flag that opens the content leaves the "&" that followed it.
    RtspUrlInfo info;
    EXPECT_FALSE(CRtspUrlParser::parseContent("proto=Onvif&subtype=1", info));
    EXPECT_STREQ("&subtype=1", info.workingContent);
    EXPECT_EQ(RTSP_URL_PROTO_ONVIF, info.proto);
    RtspUrlInfo alone;
    EXPECT_FALSE(CRtspUrlParser::parseContent("unicast=true", alone));
    EXPECT_STREQ("", alone.workingContent);

    // Content is kept to 511 characters; a flag past that is cut away with it.
    std::string longContent = "cam/realmonitor?channel=1&subtype=0&user=" + std::string(500, 'a') + "&proto=Onvif";
    RtspUrlInfo cut;
    EXPECT_TRUE(CRtspUrlParser::parseContent(longContent.c_str(), cut));
    EXPECT_EQ(511u, std::strlen(cut.content));
    EXPECT_EQ(RTSP_URL_PROTO_NONE, cut.proto);
}

TEST(RtspUrlParser, LogLinesMaskCredentialsAndTokens) {
    testsupport::SvrLogCapture log;
    const char* const urls[] = {
        "ftp://admin:S3cretPw@10.0.0.5/cam/playback?token=T0kenValue",
        "rtsp://admin:S3cretPw@10.0.0.5/cam/playback?token=T0kenValue&user=me",
        "rtsp://admin:S3cretPw@10.0.0.5/cam/realmonitor?channel=1&subtype=0&unicast=no&token=T0kenValue",
        "rtsp://admin:S3cretPw@10.0.0.5/cam/realmonitor?channel=1&subtype=0&proxy=x&token=T0kenValue",
        "rtsp://admin:S3cretPw@10.0.0.5/cam/realmonitor?token=T0kenValue",
    };
    for (const char* url : urls) {
        RtspUrlInfo info;
        CRtspUrlParser::parseUrl(url, info);
    }
    EXPECT_FALSE(log.all().empty());
    EXPECT_FALSE(log.contains("S3cretPw")) << log.all();
    EXPECT_FALSE(log.contains("T0kenValue")) << log.all();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
