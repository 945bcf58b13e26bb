// The encoder adjuster with a fake encoder component, and the built-in
// encoder control with fake device components exchanging JSON.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "infra/print_log.h"
#include "netautoadaptor/adjust_alg.h"
#include "netautoadaptor/encode_adjust.h"
#include "netautoadaptor/group_manager.h"
#include "netautoadaptor/naa_video_enc.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

// Drives CEncodeAdjust against an in-memory encoder handed out by a factory, and CNAAVideoEncIntra
// against device, configuration and capability components that answer from JSON. In the first half
// a FakeEncoderFactory has to be alive before setPolicy, which looks the encoder up; requests then
// reach the encoder through executeAdjust or the worker behind notifyAdjust, and the tests read
// back its rate and call counts. In the second half IntraTest fills a Device and points g_device
// at it, so a test changes what the components answer by editing that JSON and sees what was
// written in lastSet.
class FakeEncoder : public INAAVideoEnc {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeEncoder", 1, 0, 0, "1", __DATE__); }
    bool getTemporaryFormat(VideoFmtArgs& out) override
    {
        // The lock is needed because a request posted with notifyAdjust is executed on the worker
        // while the test thread polls bitRate.
        std::lock_guard<std::mutex> g(lock);
        out = current;
        return true;
    }
    bool setTemporaryFormat(const VideoFmtArgs& in) override
    {
        std::lock_guard<std::mutex> g(lock);
        current = in;
        // Counting the calls lets a test tell an encoder that was left alone from one set to the
        // value it already had.
        ++sets;
        return true;
    }
    bool restorePresetFormat() override
    {
        std::lock_guard<std::mutex> g(lock);
        current = max;
        // Counted apart from sets, so a test can tell a restore of the whole preset from a
        // temporary format that happens to equal max.
        ++restores;
        return true;
    }
    bool getFormatRange(VideoFmtArgs& lo, VideoFmtArgs& hi) override
    {
        // No lock here: min and max are written only in the factory's constructor, before the
        // factory is registered.
        lo = min;
        hi = max;
        return true;
    }
    uint32_t bitRate()
    {
        std::lock_guard<std::mutex> g(lock);
        return current.BitRate;
    }
    std::mutex lock;
    VideoFmtArgs min{}, max{}, current{};
    int sets = 0;
    int restores = 0;
};

// Registered while it lives; hands out one shared encoder.
class FakeEncoderFactory : public INAAVideoEnc::IFactory {
public:
    // The encoder gets its range and starts at its maximum before registerFactory, since instance
    // can be asked for it from then on. makeComponentInstance pairs with releaseComponent in the
    // destructor.
    FakeEncoderFactory(uint32_t minRate, uint32_t maxRate) : encoder(new FakeEncoder)
    {
        encoder->min.BitRate = minRate;
        encoder->min.FPS = 1;
        encoder->max.BitRate = maxRate;
        encoder->max.FPS = 25;
        encoder->current = encoder->max;
        Component::makeComponentInstance(encoder);
        registerFactory(INAAVideoEnc::iid);
    }
    ~FakeEncoderFactory() override
    {
        // Unregistering comes first, so the encoder is no longer handed out when the factory
        // releases it.
        unregisterFactory(INAAVideoEnc::iid);
        Component::releaseComponent(encoder);
    }
    const char* getClassId() const override { return "Local"; }
    // Both arguments are ignored, so adjusters for different users work on the same encoder; the
    // shared source test relies on that.
    INAAVideoEnc* instance(int, int) override { return encoder; }
    FakeEncoder* encoder;
};

// Value initialisation zeroes the members not set here. In the tests below method 1 lowers the
// rate to suit the bandwidth, method 2 raises it, and 0 and 4 leave the encoder alone.
AdjustRequest request(uint32_t method, uint32_t bandwidth)
{
    AdjustRequest r{};
    r.method = method;
    r.bandwidth = bandwidth;
    return r;
}

TEST(EncodeAdjust, SetPolicyTable)
{
    FakeEncoderFactory factory(512, 4096);
    struct Case {
        unsigned policy;
        bool ok;
        const char* line;
        bool frameRate;
    } cases[] = {
        {0, false, "policy:0", false},
        {2, false, "policy:0x2", false},
        {1, true, nullptr, false},
        {8, false, "m_brother != NULL field.", true},
        {9, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        CSharedOptions options(naatest::userInfo(1, 0, 1));
        testsupport::LogCapture log;
        {
            // The inner scope ends the adjuster before the check below that the group manager's
            // worker has stopped; the log capture outlives it.
            CEncodeAdjust ea(&options);
            EXPECT_EQ(ea.setPolicy(c.policy), c.ok);
            if (c.line != nullptr) {
                EXPECT_TRUE(log.contains(c.line)) << log.text();
            }
            const bool hasAlg = ea.algorithm() != nullptr;
            // The algorithm is looked at apart from the result: policy 8 is refused, yet 8 & 9 is
            // 8, so an algorithm is expected to be there. Policies 0 and 2 leave none.
            EXPECT_EQ(hasAlg, (c.policy & 9) != 0);
            if (hasAlg) {
                // Bit 8 selects the frame rate algorithm, also when bit 1 is set with it: 8 and 9
                // give a CFPSAdjustAlg, 1 gives another type.
                EXPECT_EQ(dynamic_cast<CFPSAdjustAlg*>(ea.algorithm()) != nullptr, c.frameRate);
            }
        }
        EXPECT_FALSE(CGroupManager::instance()->workerRunning());
    }
}

// With no factory registered in this test, policy 1, which the table above accepts, has to fail.
// The two log lines show that the built-in control was tried as well and found no device
// component.
TEST(EncodeAdjust, NoEncoderAnywhere)
{
    CSharedOptions options(naatest::userInfo(1, 0, 1));
    CEncodeAdjust ea(&options);
    testsupport::LogCapture log;
    EXPECT_FALSE(ea.setPolicy(1));
    EXPECT_TRUE(log.contains("getComponentInstance<Media::IDevVideoEnc> failed.")) << log.text();
    EXPECT_TRUE(log.contains("Get INAAVideoEnc failed.")) << log.text();
    EXPECT_EQ(ea.algorithm(), nullptr);
    EXPECT_FALSE(ea.restore());
    // The print level is raised just for the dump and set to 3 afterwards, because later tests run
    // in the same process. Fidelity reads 100 even without an algorithm.
    Ravud::setPrintLogLevel(4);
    ea.dump();
    Ravud::setPrintLogLevel(3);
    EXPECT_TRUE(log.contains("Fidelity: 100")) << log.text();
}

// The floor is the larger of the encoder's own minimum and the given percentage of its maximum.
// Half of 4096 is 2048, which beats 256 in the first case and loses to 3000 in the second.
TEST(EncodeAdjust, MinimumBitRateRatio)
{
    struct Case {
        uint32_t min, max, floor;
    } cases[] = {{256, 4096, 2048}, {3000, 4096, 3000}};
    for (const Case& c : cases) {
        FakeEncoderFactory factory(c.min, c.max);
        CSharedOptions options(naatest::userInfo(1, 0, 1));
        const unsigned ratio = 50;
        // The ratio is in the options before setPolicy creates the algorithm whose minimum is
        // checked.
        ASSERT_TRUE(options.setAlgorithm(ALG_MIN_BITRATE_RATIO, 1, &ratio, 4));
        CEncodeAdjust ea(&options);
        ASSERT_TRUE(ea.setPolicy(1));
        EXPECT_EQ(ea.algorithm()->minValue(), c.floor);
        EXPECT_EQ(ea.algorithm()->current(), c.max);
    }
}

TEST(EncodeAdjust, ExecutionByMethod)
{
    FakeEncoderFactory factory(512, 4096);
    CSharedOptions options(naatest::userInfo(1, 0, 1));
    CEncodeAdjust ea(&options);
    ASSERT_TRUE(ea.setPolicy(1));
    // Methods 0 and 4 report success without touching the encoder, so a true result alone does not
    // mean that a format was set.
    EXPECT_TRUE(ea.executeAdjust(request(0, 100)));
    EXPECT_TRUE(ea.executeAdjust(request(4, 100)));
    EXPECT_EQ(factory.encoder->sets, 0);
    EXPECT_TRUE(ea.executeAdjust(request(1, 2000)));
    // The rate ends a little under the bandwidth given: 2000 leads to 1937 here, and 1000 to 968
    // further down.
    EXPECT_EQ(factory.encoder->bitRate(), 1937u);
    EXPECT_TRUE(ea.executeAdjust(request(2, 0)));
    // The raise starts from the current 1937 and stays below the maximum of 4096; the request's
    // bandwidth of 0 does not hold it down.
    EXPECT_EQ(factory.encoder->bitRate(), 2439u);
    // Through the worker: the request posted is executed there.
    EXPECT_TRUE(ea.notifyAdjust(request(1, 1000)));
    // The test has to poll, since notifyAdjust may return before the worker has set the rate.
    EXPECT_TRUE(testsupport::waitUntil([&] { return factory.encoder->bitRate() == 968u; }));
    // Restore alone on the source: the preset comes back as a whole.
    EXPECT_TRUE(ea.restore());
    EXPECT_EQ(factory.encoder->restores, 1);
    EXPECT_EQ(factory.encoder->bitRate(), 4096u);
    EXPECT_EQ(ea.fidelity(), 100);
}

TEST(EncodeAdjust, RestoreOfASharedSourceKeepsTheEncoder)
{
    FakeEncoderFactory factory(512, 4096);
    // The two users agree in the first two numbers and differ in the third, which makes them two
    // streams of one source.
    CSharedOptions a(naatest::userInfo(2, 0, 1)), b(naatest::userInfo(2, 0, 2));
    CEncodeAdjust ea(&a), eb(&b);
    ASSERT_TRUE(ea.setPolicy(1));
    ASSERT_TRUE(eb.setPolicy(1));
    ASSERT_TRUE(ea.executeAdjust(request(1, 2000)));
    // The restore succeeds for this adjuster but must not reach the encoder, which the other one
    // still uses: the rate stays at the 1937 set above instead of returning to 4096.
    EXPECT_TRUE(ea.restore());
    EXPECT_EQ(factory.encoder->restores, 0);
    EXPECT_EQ(factory.encoder->bitRate(), 1937u);
}

// Device components answering from JSON the test sets.
struct Device {
    // The first three members are what the fakes answer: the "Encode" configuration, the
    // capabilities and the temporary format. The last two record what was done to the device.
    Json::Value table;
    Json::Value caps;
    Json::Value temporary;
    Json::Value lastSet;
    bool presetRestored = false;
};
// The factories build the fakes with default constructors, so the test's data can reach them only
// through this pointer. It is set while an IntraTest exists and null otherwise.
Device* g_device = nullptr;

class FakeDevEnc : public Media::IDevVideoEnc {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeDevEnc", 1, 0, 0, "1", __DATE__); }
    bool getTemporaryFormat(Json::Value& f) override
    {
        f = g_device->temporary;
        return true;
    }
    bool setTemporaryFormat(const Json::Value& f) override
    {
        // Kept apart from temporary, so a later getTemporaryFormat still answers what the test
        // set, not what was written here.
        g_device->lastSet = f;
        return true;
    }
    bool restorePresetFormat() override { return g_device->presetRestored = true; }
};
class FakeConfig : public Manager::IConfigManager {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeConfig", 1, 0, 0, "1", __DATE__); }
    bool getConfig(const char* name, Json::Value& t) override
    {
        // Other names also report success but give a null value, so code asking for the wrong
        // table gets no usable data.
        t = std::string(name) == "Encode" ? g_device->table : Json::Value();
        return true;
    }
};
class FakeEncode : public Media::IEncode {
public:
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeEncode", 1, 0, 0, "1", __DATE__); }
    bool getConfigCaps(int, int, const Json::Value&, Json::Value& caps) override
    {
        caps = g_device->caps;
        return true;
    }
};
// The trailing types are the parameters of the interface's instance method, so that the override
// matches: three ints for the device encoder, none for the other two. Each call makes a new
// object, which ends through its destroy.
template <class I, class Impl, class... A>
class FakeFactory : public I::IFactory {
public:
    FakeFactory() { this->registerFactory(I::iid); }
    ~FakeFactory() override { this->unregisterFactory(I::iid); }
    const char* getClassId() const override { return "Local"; }
    I* instance(A...) override { return new Impl; }
};

// Table entries nest the values under "Video", whereas the temporary format in the round trip test
// has them at the top level.
Json::Value video(int bitRate, int fps)
{
    Json::Value v;
    v["Video"]["BitRate"] = bitRate;
    v["Video"]["FPS"] = fps;
    return v;
}

// Builds a device with one channel, one main format and three extra ones. Stream 0 maps to the
// main format and streams 1 to 3 to extra entries 0 to 2.
class IntraTest : public testing::Test {
protected:
    IntraTest()
    {
        g_device = &device;
        Json::Value channel;
        channel["MainFormat"].append(video(4096, 25));
        for (int i = 0; i < 3; ++i) {
            // The rates differ, 1000 to 1002, so a test can see which entry was picked: stream 3
            // must report 1002.
            channel["ExtraFormat"].append(video(1000 + i, 15));
        }
        device.table.append(channel);
        Json::Value capsChannel;
        Json::Value options(Json::arrayValue);
        options.append(256);
        options.append(8192);
        Json::Value f;
        f["Video"]["BitRateOptions"] = options;
        capsChannel["MainFormat"].append(f);
        for (int i = 0; i < 3; ++i) {
            capsChannel["ExtraFormat"].append(f);
        }
        device.caps.append(capsChannel);
    }
    ~IntraTest() override { g_device = nullptr; }
    Device device;
    FakeFactory<Media::IDevVideoEnc, FakeDevEnc, int, int, int> devFactory;
    FakeFactory<Manager::IConfigManager, FakeConfig> configFactory;
    FakeFactory<Media::IEncode, FakeEncode> encodeFactory;
};

// The lower bound is the first capability option with 1 frame per second; the upper bound comes
// from the configured format, so stream 0 reports 4096 and not the 8192 of the options.
TEST_F(IntraTest, FormatRangeTable)
{
    struct Case {
        int channel, stream;
        bool ok;
        uint32_t maxRate, maxFps;
        const char* line;
    } cases[] = {
        {0, 0, true, 4096, 25, nullptr},
        {0, 3, true, 1002, 15, nullptr},
        {0, 4, false, 0, 0, "UI[0:4]Unsupported stream:4"},
        {-1, 0, false, 0, 0, "UI[-1:0]table error."},
        {5, 0, false, 0, 0, "UI[5:0]table error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << ":" << c.stream);
        // Creation succeeds even for channels and streams the table does not hold; the error shows
        // only when the range is asked for.
        CNAAVideoEncIntra* enc = CNAAVideoEncIntra::create({c.channel, c.stream});
        ASSERT_NE(enc, nullptr);
        testsupport::LogCapture log;
        VideoFmtArgs lo{}, hi{};
        EXPECT_EQ(enc->getFormatRange(lo, hi), c.ok);
        if (c.ok) {
            EXPECT_EQ(lo.BitRate, 256u);
            EXPECT_EQ(lo.FPS, 1u);
            EXPECT_EQ(hi.BitRate, c.maxRate);
            EXPECT_EQ(hi.FPS, c.maxFps);
        } else {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        enc->release();
    }
}

TEST_F(IntraTest, BadCapabilitiesAndRanges)
{
    // One encoder is used throughout, so getFormatRange has to read the changed JSON on each call
    // rather than keep an earlier answer.
    CNAAVideoEncIntra* enc = CNAAVideoEncIntra::create({0, 0});
    ASSERT_NE(enc, nullptr);
    VideoFmtArgs lo{}, hi{};
    // A third entry makes the options invalid, as a lowest and a highest rate are expected.
    device.caps[0]["MainFormat"][0]["Video"]["BitRateOptions"].append(1);
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(enc->getFormatRange(lo, hi));
        EXPECT_TRUE(log.contains("UI[0:0]table error.")) << log.text();
    }
    Json::Value options(Json::arrayValue);
    options.append(5000);
    options.append(8192);
    device.caps[0]["MainFormat"][0]["Video"]["BitRateOptions"] = options;
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(enc->getFormatRange(lo, hi));
        // The lowest rate of 5000 lies above the configured 4096, which leaves an empty range. The
        // line gives frame rate first, then bit rate.
        EXPECT_TRUE(log.contains("min(1, 5000),max(25, 4096).")) << log.text();
    }
    options[0] = -5;  // not a bit rate
    device.caps[0]["MainFormat"][0]["Video"]["BitRateOptions"] = options;
    EXPECT_FALSE(enc->getFormatRange(lo, hi));
    // JSON of the wrong type must give false as well, first for the capabilities and then for the
    // table.
    device.caps = Json::Value("not an array");
    EXPECT_FALSE(enc->getFormatRange(lo, hi));
    device.table = Json::Value(Json::objectValue);
    EXPECT_FALSE(enc->getFormatRange(lo, hi));
    enc->release();
}

TEST_F(IntraTest, TemporaryFormatRoundTripKeepsOtherMembers)
{
    CNAAVideoEncIntra* enc = CNAAVideoEncIntra::create({0, 1});
    ASSERT_NE(enc, nullptr);
    // Asking again for the same channel and stream gives the same object, and each create needs
    // its own release: enc stays usable after the one below.
    CNAAVideoEncIntra* same = CNAAVideoEncIntra::create({0, 1});
    EXPECT_EQ(same, enc);
    same->release();
    device.temporary["BitRate"] = 2048;
    device.temporary["FPS"] = 25;
    device.temporary["GOP"] = 50;
    VideoFmtArgs f{};
    ASSERT_TRUE(enc->getTemporaryFormat(f));
    EXPECT_EQ(f.BitRate, 2048u);
    f.BitRate = 1024;
    ASSERT_TRUE(enc->setTemporaryFormat(f));
    EXPECT_EQ(device.lastSet["BitRate"].asUInt(), 1024u);
    EXPECT_EQ(device.lastSet["FPS"].asUInt(), 25u);
    // The test never puts GOP into f, so its value can only have come from the device's own
    // format.
    EXPECT_EQ(device.lastSet["GOP"].asInt(), 50);
    // Without the frame rate the format cannot be read; the log then shows the JSON received,
    // recognised here by its remaining GOP member.
    device.temporary.removeMember("FPS");
    testsupport::LogCapture log;
    EXPECT_FALSE(enc->getTemporaryFormat(f));
    EXPECT_TRUE(log.contains("\"GOP\"")) << log.text();
    EXPECT_TRUE(enc->restorePresetFormat());
    EXPECT_TRUE(device.presetRestored);
    enc->release();
}

// A plain test without the fixture, so no device component is registered. Creation gives null, and
// there is nothing to release.
TEST(Intra, MissingComponentGivesNoEncoder)
{
    testsupport::LogCapture log;
    EXPECT_EQ(CNAAVideoEncIntra::create({0, 0}), nullptr);
    EXPECT_TRUE(log.contains("UI[0:0]getComponentInstance<Media::IDevVideoEnc> failed.")) << log.text();
}

}  // namespace
