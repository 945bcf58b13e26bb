// The factory's channel numbering and talk sinks on the simulated device, and
// what playback sources ask the record source for.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "devicesim/sim_device.h"
#include "rtspsvr_source/talk_sink.h"
#include "rtspsvr_sources/recording_request.h"
#include "rtspsvr_sources/remote_device.h"
#include "rtspsvr_sources/remote_live_source.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "testsupport/files.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Checks the rules that turn a request into a source, a sink, a record query or a file path,
// mostly as tables of inputs with expected results. Tests that need device facts build a SimDevice
// first, because the factory and the talk sinks look up channel counts and decoders there;
// refusals are told apart by their log text. The modifier registry and the default time format are
// shared by the whole process, so the tests that change them put them back. The path tests work on
// real files and links in a temporary directory.
struct ChannelCase {
    const char* what;
    bool inputs;    // the inputs' factory answers
    bool magicBox;  // product facts exist
    std::string model;
    int request;
    bool remote;
    int channel;
};

// isRemoteChannel answers through its result and rewrites its argument: with four inputs, request
// 6 becomes remote channel 6 - 4 = 2, while a local request stays as it is. With no count
// available nothing is local, so request 1 is remote channel 1.
TEST(StreamSourceFactory, ChannelsAboveTheLocalInputsAreRemote)
{
    const ChannelCase cases[] = {
        {"local channel 3 of 4", true, true, "SIM-NVR", 3, false, 3},
        {"last local channel", true, true, "SIM-NVR", 4, false, 4},
        {"first remote", true, true, "SIM-NVR", 5, true, 1},
        {"channel 6 is remote 2", true, true, "SIM-NVR", 6, true, 2},
        {"count from the product facts", false, true, "SIM-NVR", 6, true, 2},
        {"count from the product facts, local", false, true, "SIM-NVR", 2, false, 2},
        {"no facts at all: every channel remote", false, false, "SIM-NVR", 1, true, 1},
        // The simulated logical channels list the local ones first.
        {"logic-channel model, local first", true, true, "VRQA2716-TM9C-K", 3, false, 3},
        {"other logic-channel model", true, true, "VRQA3917-TM9D-K", 6, false, 6},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.what);
        qzsim::SimDeviceSpec spec;
        spec.channels = 4;
        spec.remoteChannels = 4;
        spec.withInputs = c.inputs;
        spec.withMagicBox = c.magicBox;
        spec.model = c.model;
        // Built anew for each row and gone at the end of the pass, so one row's device facts
        // cannot reach the next.
        qzsim::SimDevice device(spec);
        // A copy, because the call changes the channel in place and the table is const.
        int channel = c.request;
        EXPECT_EQ(c.remote, CStreamSourceFactory::isRemoteChannel(channel));
        EXPECT_EQ(c.channel, channel);
    }
}

TEST(StreamSourceFactory, LiveSourcesForLocalChannelsOnly)
{
    qzsim::SimDeviceSpec spec;
    spec.channels = 4;
    qzsim::SimDevice device(spec);
    testsupport::SvrLogCapture log;
    StreamSvr::ILiveStreamSource* local = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=3&subtype=1");
    ASSERT_NE(nullptr, local);
    EXPECT_TRUE(log.contains("create local live stream source, channel=3, stream=1"));
    EXPECT_TRUE(log.contains("SetChannelNo:3."));
    local->destroy();

    // Channel 6 of 4 inputs: remote channel 2, the source keeping request channel 6.
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(2, false));
    // Drops the local source's messages, so the checks below can match only the remote one.
    log.take();
    StreamSvr::ILiveStreamSource* remote = CStreamSourceFactory::createLiveStreamSource("cam/realmonitor?channel=6&subtype=0");
    ASSERT_NE(nullptr, dynamic_cast<CRemoteLiveStreamSource*>(remote));
    EXPECT_TRUE(log.contains("create remote live stream source ,channel=2, stream=0"));
    EXPECT_TRUE(log.contains("SetChannelNo:6."));
    remote->destroy();
    // The source is deleted on a reactor thread, so its log text is checked only after this wait.
    EXPECT_TRUE(testsupport::waitUntil([] { return CRemoteLiveStreamSource::instances() == 0; }));
    // Creation logs the remote channel from one, destruction from zero: request 6 appears as
    // channel=2 and then as chanel=1.
    EXPECT_TRUE(log.contains("destroy remote live streamsource, chanel=1"));

    // Ids that give no live source: null, no channel, channel 0 (numbering starts at 1) and a
    // playback id. The message shows which step refused it.
    struct Case {
        const char* id;
        const char* message;
    } cases[] = {
        {nullptr, "invalid parameter"},
        {"cam/realmonitor?subtype=0", "parse srcId(cam/realmonitor?subtype=0) failed"},
        {"cam/realmonitor?channel=0&subtype=0", "get key info from srcId"},
        {"cam/playback?channel=1&starttime=2026_03_04_10_00_00", "get key info from srcId"},
    };
    for (const Case& c : cases) {
        // The trace text cannot be built from a null pointer, so that row gets a name of its own.
        SCOPED_TRACE(c.id != nullptr ? c.id : "null");
        log.take();
        EXPECT_EQ(nullptr, CStreamSourceFactory::createLiveStreamSource(c.id));
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// The least that can be registered as a modifier. Its destroy() does nothing because the test
// keeps the object on its stack, where it must not be deleted.
class NullModifier : public IStreamModifier {
public:
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("Null", 1, 0, 0, "1", __DATE__); }
};

// The sink looks up its modifier by the whole content string, so one registered under a longer
// string does not count.
TEST(TalkSinkCreation, EncryptedTalkNeedsTheModifierOfExactlyItsContent)
{
    qzsim::SimDevice device;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create(nullptr));
    EXPECT_TRUE(log.contains("create talk stream sink failed"));

    const char* content = "cam/realmonitor?channel=1&subtype=5&encrypt=2";
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create(content));
    EXPECT_TRUE(log.contains("get encrypt decoder failed"));
    // Refused for either encrypt value as long as no modifier is registered.
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create("cam/realmonitor?channel=1&subtype=5&encrypt=1"));

    NullModifier modifier;
    Component::TComPtr<IStreamModifier> held(&modifier, nullptr);
    // Registered for another text only: still refused.
    CStreamModifierHelper::instance()->setModifier(std::string(content) + "&x=1", held);
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create(content));
    CStreamModifierHelper::instance()->setModifier(content, held);
    CLocalOnvifTalkStreamSink* encrypted = CLocalOnvifTalkStreamSink::create(content);
    ASSERT_NE(nullptr, encrypted);
    EXPECT_TRUE(log.contains("CLocalOnvifTalkStreamSink::create, modifier:"));
    // The sink goes before its modifier is removed, so it never outlives the registration it was
    // made with.
    encrypted->destroy();
    // The helper is a process-wide instance and the modifier a local object; an entry left behind
    // would point to a dead object in later tests.
    CStreamModifierHelper::instance()->removeModifier(content, &modifier);
    CStreamModifierHelper::instance()->removeModifier(std::string(content) + "&x=1", &modifier);

    // Without an encrypt parameter no modifier is needed, even though both have just been removed.
    CLocalOnvifTalkStreamSink* plain = CLocalOnvifTalkStreamSink::create("cam/realmonitor?channel=1&subtype=5");
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ("cam/realmonitor?channel=1&subtype=5", plain->sourceId());
    // An empty frame callback is accepted by start.
    EXPECT_EQ(0, plain->start(StreamSvr::StreamFrameProc()));
    plain->destroy();
}

// The same content gives a sink on the default device above, so the absent decoder alone decides
// here.
TEST(TalkSinkCreation, NoAudioDecoderNoSink)
{
    qzsim::SimDeviceSpec spec;
    spec.withAudioDecoder = false;
    qzsim::SimDevice device(spec);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(nullptr, CLocalOnvifTalkStreamSink::create("cam/realmonitor?channel=1&subtype=5"));
    EXPECT_TRUE(log.contains("get audio decoder device pointer failed!"));
}

// Builds the key by hand, so the request tests do not depend on URL parsing. A zero end stands for
// a request without an end time.
RtspUrlKeyInfo timeKey(int channel, int subtype, const Ravud::CTime& start, const Ravud::CTime& end, int count)
{
    RtspUrlKeyInfo key;
    key.kind = RTSP_URL_KEY_TIME_SPAN;
    key.channel = channel;
    key.subtype = subtype;
    key.startTime = start;
    key.endTime = end;
    key.countFlag = count;
    return key;
}

TEST(RecordingRequest, TimeRequests)
{
    const Ravud::CTime zero(static_cast<uint64_t>(0));
    // Late in the evening on purpose: two hours after 23:06:07 is 01:06:07 the next day, so the
    // default end has to carry over into the date.
    const Ravud::CTime start(2026, 3, 4, 23, 6, 7);
    // The requested channel is shifted by the start channel less one: channel 2 with start channel
    // 9 gives 2 + 9 - 1 = 10. Subtypes 0, 1 and 4 become Main, Extra1 and Snapshot, and Count
    // appears only when the flag is set.
    struct Case {
        const char* what;
        RtspUrlKeyInfo key;
        int startChannel;
        const char* json;
    } cases[] = {
        {"no end: two hours", timeKey(1, 0, start, zero, 0), 1,
         R"({"Channel":1,"VideoStream":"Main","StartTime":"2026-03-04 23:06:07","EndTime":"2026-03-05 01:06:07"})"},
        {"end given, extra stream, start channel 9", timeKey(2, 1, start, Ravud::CTime(2026, 3, 4, 23, 30, 0), 0), 9,
         R"({"Channel":10,"VideoStream":"Extra1","StartTime":"2026-03-04 23:06:07","EndTime":"2026-03-04 23:30:00"})"},
        {"count", timeKey(3, 4, start, zero, 1), 1,
         R"({"Channel":3,"VideoStream":"Snapshot","StartTime":"2026-03-04 23:06:07","EndTime":"2026-03-05 01:06:07","Count":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value request;
        ASSERT_EQ(0, makeTimeRequest(c.key, c.startChannel, request));
        // The expected text is parsed first, so the comparison is by value and the order of the
        // keys does not matter.
        Json::Value expected;
        Json::Reader().parse(c.json, expected);
        EXPECT_EQ(expected, request) << request.toStyledString();
    }
    // The values just outside the accepted range of 0 to 4, one on each side.
    for (int subtype : {-1, 5}) {
        testsupport::SvrLogCapture log;
        Json::Value request;
        EXPECT_EQ(-1, makeTimeRequest(timeKey(1, subtype, start, zero, 0), 1, request));
        EXPECT_TRUE(log.contains("out of 0 -- 4"));
    }
}

TEST(RecordingRequest, TimesKeepTheirPatternWhateverTheProcessDefault)
{
    // Another thread may set the process-wide default at any time.
    const Ravud::CTime time(2026, 3, 4, 17, 6, 7);
    // Differs from the record pattern in field order, separators and the case of the hour letters,
    // so any influence on the result would show.
    Ravud::CTime::setFormatString("dd.MM.yyyy hh:mm:ss");
    const std::string text = formatRecordTime(time);
    char byDefault[64];
    time.format(byDefault, sizeof(byDefault), "yyyy-MM-dd HH:mm:ss", 0);
    // Set before the checks, so later tests in the process get this pattern whatever the checks
    // give.
    Ravud::CTime::setFormatString("yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ("2026-03-04 17:06:07", text);
    EXPECT_NE(text, byDefault) << "the default changes what the same pattern gives without the flags";
}

// Lays out a root with two real files, a link that stays inside and two that lead out. Beside the
// root lie a file that must not be reachable and a second link to the root itself.
class RecordingRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.make("recordings"));
        root = dir.path() / "root";
        // Creates the root as well as its subdirectory.
        std::filesystem::create_directories(root / "sub");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything links to it.
        std::ofstream(root / "a.kav") << "a";
        std::ofstream(root / "sub" / "b.kav") << "b";
        // Really exists, so refusing a name that leads here comes from the confinement and not
        // from a failed lookup.
        std::ofstream(dir.path() / "secret.kav") << "s";
        std::filesystem::create_symlink(dir.path() / "secret.kav", root / "out.kav");
        // Leads to the parent directory without a ".." in the requested name, so checking the text
        // of the name alone would not catch it.
        std::filesystem::create_symlink(dir.path(), root / "up");
        std::filesystem::create_symlink(root / "a.kav", root / "in.kav");
        std::filesystem::create_symlink(root, dir.path() / "rootlink");
    }
    testsupport::TempDir dir;
    std::filesystem::path root;
};

TEST_F(RecordingRoot, NamesAreConfinedUnderTheRoot)
{
    // The temporary directory may itself lie behind a link, and accepted paths come back fully
    // resolved, so the expected prefix is resolved too.
    const std::string real = std::filesystem::canonical(root).string();
    // Accepted names return the final target: in.kav gives the path of a.kav, and a doubled slash
    // collapses. A parent segment is refused even where it would end inside the root, as in
    // sub/../a.kav.
    struct Case {
        const char* name;
        const char* resolved;  // null: refused
    } cases[] = {
        {"a.kav", "/a.kav"},
        {"sub/b.kav", "/sub/b.kav"},
        {"sub//b.kav", "/sub/b.kav"},
        {"in.kav", "/a.kav"},
        {"../secret.kav", nullptr},
        {"sub/../a.kav", nullptr},
        {"..", nullptr},
        {"sub/..", nullptr},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"out.kav", nullptr},
        {"up/secret.kav", nullptr},
        {"missing.kav", nullptr},
        {"..kav", nullptr},  // no such file, but no parent segment either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a value, so the check for an empty string shows that a refusal clears the
        // output.
        std::string path = "stale";
        const bool ok = confineRecordingPath(root.string(), c.name, path);
        if (c.resolved == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ("", path);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(real + c.resolved, path);
        }
    }
    std::string path;
    // A root that is itself a link is followed, and the result names the real directory.
    EXPECT_TRUE(confineRecordingPath((dir.path() / "rootlink").string(), "a.kav", path));
    EXPECT_EQ(real + "/a.kav", path);
    // An empty root is refused and not taken as the current directory; a root that does not exist
    // is refused as well.
    EXPECT_FALSE(confineRecordingPath("", "a.kav", path));
    EXPECT_FALSE(confineRecordingPath((dir.path() / "none").string(), "a.kav", path));
    // The explicit length of 11 keeps the embedded null character and what follows it. Without it
    // the string would end at a.kav, a name that is accepted.
    EXPECT_FALSE(confineRecordingPath(root.string(), std::string("a.kav\0/../x", 11), path));
}

TEST(RecordingRequest, OnvifChannelsShiftByTheStartChannel)
{
    Json::Value requests;
    Json::Reader().parse(R"([{"Channel":1,"Track":"v"},{"Channel":3,"Other":{"x":1}}])", requests);
    Json::Value same = requests;
    // Start channel 1 shifts by zero, so the list must come back unchanged.
    ASSERT_TRUE(shiftOnvifChannels(same, 1));
    EXPECT_EQ(requests, same);
    Json::Value shifted = requests;
    // The shift is the start channel less one: with 5, channel 1 becomes 5 and channel 3 becomes
    // 7, while the other fields keep their values.
    ASSERT_TRUE(shiftOnvifChannels(shifted, 5));
    EXPECT_EQ(5, shifted[0]["Channel"].asInt());
    EXPECT_EQ(7, shifted[1]["Channel"].asInt());
    EXPECT_EQ("v", shifted[0]["Track"].asString());
    EXPECT_EQ(1, shifted[1]["Other"]["x"].asInt());

    // Not an array, a channel given as text, channel 0, no channel, and an entry that is not an
    // object.
    for (const char* bad : {R"({"Channel":1})", R"([{"Channel":1},{"Channel":"2"}])", R"([{"Channel":0}])",
                            R"([{"Track":"v"}])", R"([5])"}) {
        SCOPED_TRACE(bad);
        Json::Value value;
        Json::Reader().parse(bad, value);
        // Shows that a refusal changes nothing: in the second input the first entry is valid and
        // must still read 1, not 5, after the next one fails.
        Json::Value before = value;
        EXPECT_FALSE(shiftOnvifChannels(value, 5));
        EXPECT_EQ(before, value);
    }
}

// Several protocol names share a stream class. A name outside the table gets a class built from
// itself, as Acme gives Acme.MediaRealStream, with itself as provider and no protocol text.
TEST(RemoteDevice, ProtocolTables)
{
    struct Case {
        const char* protocol;
        const char* classId;
        const char* provider;
        const char* text;
    } cases[] = {
        {"Korvex2", "Korvex2.MediaRealStream", "Korvex", "Korvex2.0-DVRIP"},
        {"Private", "Korvex2.MediaRealStream", "Korvex", "Korvex2.0-DVRIP"},
        {"Private2", "Korvex2.MediaRealStream", "Korvex", "Korvex2.0-DVRIP"},
        {"Korvex3", "Rtsp.MediaRealStream", "Korvex", "Korvex3.0-RPC"},
        {"Private3", "Rtsp.MediaRealStream", "Korvex", "Korvex3.0-RPC"},
        {"Rtsp", "Rtsp.MediaRealStream", "Korvex", ""},
        {"Acme", "Acme.MediaRealStream", "Acme", ""},
        {"General", "General.MediaRealStream", "General", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        const RemoteStreamClass cls = remoteStreamClass(c.protocol);
        EXPECT_EQ(c.classId, cls.classId);
        EXPECT_EQ(c.provider, cls.provider);
        EXPECT_EQ(c.text, remoteProtocolText(c.protocol));
    }
    // For General, stream 0 takes the main URL and stream 1 the extra one. Rtsp gives an empty
    // string even though both URLs are passed.
    EXPECT_EQ("rtsp://h/main", remoteUrlRule("General", 0, "rtsp://h/main", "rtsp://h/extra"));
    EXPECT_EQ("rtsp://h/extra", remoteUrlRule("General", 1, "rtsp://h/main", "rtsp://h/extra"));
    EXPECT_EQ("", remoteUrlRule("Rtsp", 0, "rtsp://h/main", "rtsp://h/extra"));
}

}  // namespace
