/*
 * Checks how CHLSWork turns an HLSParam into slice addresses, cloud store bodies and headers, and
 * what the hls_client calls return when nothing was downloaded. The CHLSWork tests fill a
 * parameter set, pass it to setParam and only then ask for results. Tests that judge log output
 * keep an HlsLogCapture alive around the calls and read its counts through static functions. The
 * cloud store host is set through a free function, not on a work object, so the test that sets it
 * also clears it.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <string>

#include "hls/hls_client.h"
#include "hls/hls_work.h"
#include "hls_log_capture.h"

using QZHLS::CHLSWork;
using QZHLS::HLSParam;

namespace {

// Gives the generated address, or "<refused>" when generateUrl returns false, so one table column
// covers both outcomes. A setParam failure is only an EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value.
std::string urlFor(int protocol, const char* prefix, const std::string& path, const char* token = nullptr)
{
    CHLSWork work;
    HLSParam p;
    p.prefix = prefix;
    p.protocolType = protocol;
    p.token = token;
    if (protocol == 4) {
        // Static, so that the pointer from c_str() still holds good when setParam runs after this
        // block. The prefix is pasted in unescaped and must hold no quote or backslash.
        static std::string ext;
        ext = std::string("{\"url\":\"") + prefix + "\"}";
        p.extInfo = ext.c_str();
    }
    EXPECT_TRUE(work.setParam(p));
    // Stays visible in the result if generateUrl reports success without writing an address.
    std::string url = "<none>";
    if (!work.generateUrl(path, &url)) return "<refused>";
    return url;
}

}  // namespace

TEST(HlsGenerateUrl, AddressTable)
{
    const struct {
        int protocol;
        const char* prefix;
        std::string path;
        const char* token;
        std::string url;
    } cases[] = {
        {1, "http://h/rec", "a.ts", nullptr, "http://h/rec/a.ts"},
        {0, "http://h/rec", "a.ts", nullptr, "http://h/rec/cs?path=a.ts"},
        {2, "http://h/x?generateKavUrlByPath=1&x=1", "a.ts", nullptr, "http://h/x?generateKavUrlByPath=1&x=1&path=a.ts"},
        {3, "h:443/p/", "a.ts", nullptr, "https://h:443/p/a.ts"},
        {3, "http://h:443/p/", "a.ts", nullptr, "http://h:443/p/a.ts"},  // its own scheme stays
        {5, "http://h/", "r/a.ts", "T", "http://h/pcs/download/record-slice?token=T&path=r/a.ts"},
        {4, "http://store", "m3u8-file/url?client-id=1", nullptr, "http://store/m3u8-file/url?client-id=1"},
        {0, "http://h/", "http://other/a.ts", nullptr, "http://other/a.ts"},
        {5, "http://h/", "https://other/a.ts", "T", "https://other/a.ts"},
        {7, "http://h/", "a.ts", nullptr, "<refused>"},
        // Path and token values cannot add or override query parameters.
        {0, "http://h/", "a b&token=x#f?.ts", nullptr, "http://h/cs?path=a%20b%26token=x%23f%3F.ts"},
        {5, "http://h/", "a&token=evil", "T+1", "http://h/pcs/download/record-slice?token=T%2B1&path=a%26token=evil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlFor(c.protocol, c.prefix, c.path, c.token), c.url) << c.protocol << " " << c.prefix << " " << c.path;
    }
}

TEST(HlsSetParam, PrefixFromUrlStartTimeAndCloudStoreInfo)
{
    HlsLogCapture capture;
    // A null and an empty prefix both mean that it is cut from the url, up to and including the
    // last slash or backslash; a url with neither gives an empty prefix.
    const struct {
        const char* url;
        const char* prefix;
        std::string expected;
    } cases[] = {
        {"http://h/a/b/index.m3u8", nullptr, "http://h/a/b/"},
        {"http://h/a/b/index.m3u8", "", "http://h/a/b/"},
        {"C:\\rec\\index.m3u8", nullptr, "C:\\rec\\"},
        {"index.m3u8", nullptr, ""},
        {"http://h/a/index.m3u8", "http://p/", "http://p/"},
    };
    for (const auto& c : cases) {
        CHLSWork work;
        HLSParam p;
        p.url = c.url;
        p.prefix = c.prefix;
        ASSERT_TRUE(work.setParam(p));
        EXPECT_EQ(work.prefix(), c.expected) << c.url;
    }
    CHLSWork work;
    HLSParam p;
    p.startTime = -5;
    ASSERT_TRUE(work.setParam(p));
    EXPECT_EQ(HlsLogCapture::count("m_startTime can't be more litte than 0"), 1);
    // NaN compares false with everything, so a plain "less than 0" test would let it through. The
    // count is cumulative: 1 after -5, 2 after this call.
    p.startTime = NAN;
    ASSERT_TRUE(work.setParam(p));
    EXPECT_EQ(HlsLogCapture::count("m_startTime can't be more litte than 0"), 2);
}

TEST(HlsSetParam, BadCloudStoreInfoIsRefusedBeforeTheHookIsSet)
{
    HlsLogCapture capture;
    CHLSWork work;
    HLSParam p;
    p.protocolType = 4;
    // The closing brace is left out to make this a syntax error.
    p.extInfo = "{\"password\":\"hunter2\"";
    p.logCallback = [](unsigned int, const char*) { ADD_FAILURE() << "hook installed"; };
    EXPECT_FALSE(work.setParam(p));
    EXPECT_EQ(HlsLogCapture::count("VELTRIX_HLS ext info error"), 1);
    EXPECT_EQ(HlsLogCapture::all().find("hunter2"), std::string::npos);
}

TEST(HlsCloudStore, BodiesAreJsonWhateverThePathHolds)
{
    CHLSWork work;
    HLSParam p;
    p.protocolType = 4;
    p.extInfo = R"({"username":"u","password":"pw","host":"h","bucket":"b","path":"x/index.m3u8","url":"http://store"})";
    ASSERT_TRUE(work.setParam(p));
    EXPECT_EQ(work.efiIndexBody(), R"({"Bucket":"b","Host":"h","Path":"x/index.m3u8"})");
    // A quote in a slice path stays inside the Path member.
    const std::string body = work.efiSliceBody("a\",\"Token\":\"evil.ts");
    // Parsing the body back proves the quote was escaped. An absent Token reads as an empty text
    // too, so the check below accepts either.
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(body, root));
    EXPECT_EQ(root["Path"].asString(), "a\",\"Token\":\"evil.ts");
    EXPECT_EQ(root["Token"].asString(), "");
    const auto headers = work.efiIndexHeaders();
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0], "Host:store");
    EXPECT_EQ(headers[1], "User-Agent:VELTRIX");
    EXPECT_EQ(headers[2], "Content-Type:application-json");
    EXPECT_EQ(headers[3], "Authorization:WSSE profile=UsernameToken");
    // rfind from position 0 is a starts-with test; the digest and what follows are not compared.
    EXPECT_EQ(headers[4].rfind("X-WSSE:UsernameToken Username=\"u\", PasswordDigest=\"", 0), 0u);
}

TEST(HlsCloudStore, HostSettingReplacesTheAddressHostAndRefusesLineBreaks)
{
    CHLSWork work;
    HLSParam p;
    p.protocolType = 4;
    p.extInfo = R"({"username":"u","password":"pw","url":"http://store:8080/x"})";
    ASSERT_TRUE(work.setParam(p));
    // Set after setParam, yet it shows in the next headers, so the host is looked up when they are
    // built.
    ASSERT_TRUE(QZHLS::hls_set_cloud_store_host("cs.example:9000"));
    EXPECT_EQ(work.efiIndexHeaders().at(0), "Host:cs.example:9000");
    for (const char* bad : {"a b", "h\r\nX-Evil: 1", "h\t", "h\x7f"}) {
        EXPECT_FALSE(QZHLS::hls_set_cloud_store_host(bad)) << bad;
    }
    // A refused value leaves the earlier setting in place.
    EXPECT_EQ(work.efiIndexHeaders().at(0), "Host:cs.example:9000");
    ASSERT_TRUE(QZHLS::hls_set_cloud_store_host(""));
    EXPECT_EQ(work.efiIndexHeaders().at(0), "Host:store:8080");
}

TEST(HlsCloudStore, UserNamesThatWouldBreakTheHeaderGiveNoRequest)
{
    CHLSWork work;
    HLSParam p;
    p.protocolType = 4;
    // In the raw string \r\n is a JSON escape, which becomes a real line break only on parsing.
    // setParam accepts the name; the refusal comes as an empty header list.
    p.extInfo = R"({"username":"u\r\nX-Evil: 1","password":"pw","url":"http://store"})";
    ASSERT_TRUE(work.setParam(p));
    EXPECT_TRUE(work.efiIndexHeaders().empty());
}

TEST(HlsClient, DurationBeforeAnyPlaylistIsZeroAndStopWithoutDownloadReturns)
{
    QZHLS::CHLSClient* client = QZHLS::hls_client_create();
    EXPECT_EQ(QZHLS::hls_client_get_duration(client), 0);
    EXPECT_TRUE(QZHLS::hls_client_stop_download(client));
    QZHLS::hls_client_destroy(client);
    EXPECT_EQ(QZHLS::hls_live_work_count(), 0);
}
