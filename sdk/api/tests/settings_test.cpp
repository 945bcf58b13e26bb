// The kit's settings: defaults, the environment's overrides, and the values
// the report, upgrade and cloud-store libraries get from them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hls/hls_client.h"
#include "hls/hls_work.h"
#include "report/report_client.h"
#include "sdk_settings.h"
#include "sdklog/sdk_log.h"
#include "test_dir.h"
#include "webutil/wsse_token.h"

using Korvex::QZCommon::CWsseToken;
using Korvex::QZCommon::ReportSettings;

namespace {

const char* const kNames[] = {"QZOPENSDK_REPORT_APP_SECRET", "QZOPENSDK_REPORT_IP_MASK", "QZOPENSDK_REPORT_CA_FILE",
                              "QZOPENSDK_UPGRADE_REALM_PREFIX", "QZOPENSDK_CLOUD_STORE_HOST"};

// Sets the variables for one test and removes them after it.
class Environment {
public:
    explicit Environment(const std::vector<std::pair<const char*, const char*>>& values)
    {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& v : values) setenv(v.first, v.second, 1);
    }
    ~Environment()
    {
        for (const char* name : kNames) unsetenv(name);
    }
};

// The Host line a cloud-store client would send for a store at http://store.
std::string storeHostLine()
{
    QZHLS::CHLSWork work;
    QZHLS::HLSParam p;
    p.protocolType = 4;
    p.extInfo = R"({"username":"u","password":"pw","url":"http://store/x"})";
    if (!work.setParam(p)) return "no param";
    const auto lines = work.efiIndexHeaders();
    return lines.empty() ? "no lines" : lines[0];
}

class KitSettings : public TempDirTest {
protected:
    void TearDown() override
    {
        QZOpenSDK_Settings::set(SdkSettings());
        TempDirTest::TearDown();
    }
};

}  // namespace

TEST_F(KitSettings, DefaultsAreTheLibrariesDefaults)
{
    const SdkSettings s;
    EXPECT_EQ(s.reportAppSecret, "");
    EXPECT_EQ(s.reportIpMask, ReportSettings().ipMask);
    EXPECT_EQ(s.reportCaFile, "");
    EXPECT_EQ(s.upgradeRealmPrefix, ":QzUpgrade");
    EXPECT_EQ(s.cloudStoreHost, "");
    Environment none({});
    const SdkSettings e = QZOpenSDK_Settings::fromEnvironment();
    EXPECT_EQ(e.reportIpMask, 0x5A3C96E1u);
    EXPECT_EQ(e.upgradeRealmPrefix, ":QzUpgrade");
}

TEST_F(KitSettings, TheEnvironmentOverridesEachValue)
{
    Environment env({{"QZOPENSDK_REPORT_APP_SECRET", "0123456789abcdef0123456789abcdef"},
                     {"QZOPENSDK_REPORT_IP_MASK", "0x01020304"},
                     {"QZOPENSDK_REPORT_CA_FILE", "/etc/report-ca.pem"},
                     {"QZOPENSDK_UPGRADE_REALM_PREFIX", ":Other"},
                     {"QZOPENSDK_CLOUD_STORE_HOST", "cs.example:8443"}});
    const SdkSettings e = QZOpenSDK_Settings::fromEnvironment();
    EXPECT_EQ(e.reportAppSecret, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(e.reportIpMask, 0x01020304u);
    EXPECT_EQ(e.reportCaFile, "/etc/report-ca.pem");
    EXPECT_EQ(e.upgradeRealmPrefix, ":Other");
    EXPECT_EQ(e.cloudStoreHost, "cs.example:8443");
    // Decimal works too.
    setenv("QZOPENSDK_REPORT_IP_MASK", "16909060", 1);
    EXPECT_EQ(QZOpenSDK_Settings::fromEnvironment().reportIpMask, 0x01020304u);
}

TEST_F(KitSettings, AMalformedValueLeavesEveryDefault)
{
    const std::pair<const char*, const char*> cases[] = {
        {"QZOPENSDK_REPORT_IP_MASK", "0x100000000"},
        {"QZOPENSDK_REPORT_IP_MASK", "-1"},
        {"QZOPENSDK_REPORT_IP_MASK", "12ab"},
        {"QZOPENSDK_REPORT_IP_MASK", ""},
        {"QZOPENSDK_UPGRADE_REALM_PREFIX", "QzUpgrade"},
        {"QZOPENSDK_UPGRADE_REALM_PREFIX", ""},
        {"QZOPENSDK_CLOUD_STORE_HOST", "a b"},
        {"QZOPENSDK_CLOUD_STORE_HOST", "h\r\nX-Evil: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + "=" + c.second);
        Environment env({{"QZOPENSDK_REPORT_APP_SECRET", "s3cret"}, c});
        const SdkSettings e = QZOpenSDK_Settings::fromEnvironment();
        EXPECT_EQ(e.reportAppSecret, "");
        EXPECT_EQ(e.reportIpMask, 0x5A3C96E1u);
        EXPECT_EQ(e.upgradeRealmPrefix, ":QzUpgrade");
        EXPECT_EQ(e.cloudStoreHost, "");
    }
}

TEST_F(KitSettings, SetHandsTheValuesToTheReportUpgradeAndCloudStoreLibraries)
{
    SdkSettings s;
    s.reportAppSecret = "abc";
    s.reportIpMask = 7;
    s.reportCaFile = "/tmp/ca.pem";
    s.upgradeRealmPrefix = ":Realm";
    s.cloudStoreHost = "cs.example";
    ASSERT_TRUE(QZOpenSDK_Settings::set(s));
    const ReportSettings r = ReportSettings::get();
    EXPECT_EQ(r.appSecret, "abc");
    EXPECT_EQ(r.ipMask, 7u);
    EXPECT_EQ(r.caFile, "/tmp/ca.pem");
    EXPECT_EQ(CWsseToken::loginRealmPrefix(), ":Realm");
    EXPECT_EQ(storeHostLine(), "Host:cs.example");

    // A malformed set changes nothing, here or below.
    SdkSettings bad = s;
    bad.reportAppSecret = "other";
    bad.cloudStoreHost = "a\r\nb";
    EXPECT_FALSE(QZOpenSDK_Settings::set(bad));
    bad = s;
    bad.upgradeRealmPrefix = "Realm";
    EXPECT_FALSE(QZOpenSDK_Settings::set(bad));
    EXPECT_EQ(ReportSettings::get().appSecret, "abc");
    EXPECT_EQ(CWsseToken::loginRealmPrefix(), ":Realm");
    EXPECT_EQ(storeHostLine(), "Host:cs.example");

    ASSERT_TRUE(QZOpenSDK_Settings::set(SdkSettings()));
    EXPECT_EQ(ReportSettings::get().appSecret, "");
    EXPECT_EQ(ReportSettings::get().ipMask, 0x5A3C96E1u);
    EXPECT_EQ(CWsseToken::loginRealmPrefix(), ":QzUpgrade");
    EXPECT_EQ(storeHostLine(), "Host:store");
}

TEST_F(KitSettings, AKitWithoutAReportSecretSaysSoOnce)
{
    // In a fresh process: the line is said once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Environment none({});
    EXPECT_EXIT(
        {
            log_set_level(5, "");
            log_set_info("sdk", 1 << 20, 1);
            // The first use applies the environment's settings (no secret).
            QZOpenSDK_Settings::get();
            QZOpenSDK_Settings::set(SdkSettings());
            QZOpenSDK_Settings::set(SdkSettings());
            const std::string text = readFile("log/sdk_0.log");
            const std::string line = "no report secret is set, reports are not sent";
            size_t count = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
            fprintf(stderr, "said %zu times\n", count);
            std::_Exit(count == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "said 1 times");
}
