/*
 * Runs the config supplier against a simulated device and checks both directions: the default
 * documents it puts in the device's store, and the JSON documents it verifies or turns into typed
 * items for observers. Some tests go through the store with initConfig and setConfig, while others
 * call the verify and update handlers directly with literal JSON. Delivered items collect in a
 * Receiver, which must be attached before the update it is meant to see. Log captures are opened
 * before the call under test and confirm why it refused something.
 */
#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "devicesim/sim_device.h"
#include "rtspsvr_config/config_supplier.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex::StreamApp;

namespace {

Json::Value parse(const std::string& text)
{
    // A bad literal is reported with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value. The caller therefore carries on with whatever was parsed.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
    return v;
}

// Records every delivered item; answers with result.
struct Receiver {
    std::vector<std::pair<std::string, ConfigItemsPtr>> items;
    int result = 0;
    // The item is stored before result is returned, so a test can still inspect an item that it
    // refused.
    int onItem(const std::string& name, const ConfigItemsPtr& item)
    {
        items.emplace_back(name, item);
        return result;
    }
    // The observer holds this receiver's address, so the receiver must stay in place while
    // attached. A second call yields an observer that detachObserver matches with the first.
    CConfigSupplier::Observer observer() { return CConfigSupplier::Observer(&Receiver::onItem, this); }
    // Gives null both when nothing has arrived and when the newest item is of another type, so
    // tests check the pointer before using it.
    template <class T>
    std::shared_ptr<T> last()
    {
        return items.empty() ? nullptr : std::dynamic_pointer_cast<T>(items.back().second);
    }
};

class SupplierTest : public testing::Test {
protected:
    // The order matters: the record of defaults having been written is cleared first, and the
    // device must exist before create, which returns null without one. A failed ASSERT here leaves
    // only make, not the test that called it.
    void make(const qzsim::SimDeviceSpec& spec = qzsim::SimDeviceSpec())
    {
        CConfigSupplier::resetDefaultsForTest();
        device.reset(new qzsim::SimDevice(spec));
        supplier = CConfigSupplier::create();
        ASSERT_NE(nullptr, supplier);
    }
    void TearDown() override
    {
        // The supplier is destroyed before the device it works with. The null check covers tests
        // that have already destroyed theirs, and the reset at the end lets the next test write
        // defaults again.
        if (supplier != nullptr) {
            supplier->destroy();
        }
        device.reset();
        CConfigSupplier::resetDefaultsForTest();
    }
    Json::Value get(const char* name)
    {
        Json::Value v;
        device->config().getConfig(name, v);
        return v;
    }
    std::unique_ptr<qzsim::SimDevice> device;
    CConfigSupplier* supplier = nullptr;
    Receiver receiver;
};

TEST_F(SupplierTest, DefaultPortLayoutGivesEachStreamSixteenPorts)
{
    qzsim::SimDeviceSpec spec;
    spec.channels = 2;
    spec.streamsPerChannel = 2;
    make(spec);
    const Json::Value m = get("Multicast");
    ASSERT_EQ(4u, m["TS"].size());
    ASSERT_EQ(4u, m["RTP"].size());
    const Json::Value kx = get("MultiRTPKX");
    // Here j numbers the streams across channels as channel * 2 + stream index. Extra1 of channel
    // 1 is therefore row 3, with ports 20048 for TS, 40048 for RTP and 30048 for KX.
    struct Row {
        int j, channel;
        const char* stream;
    } rows[] = {{0, 0, "Main"}, {1, 0, "Extra1"}, {2, 1, "Main"}, {3, 1, "Extra1"}};
    for (const Row& r : rows) {
        const Json::Value& ts = m["TS"][r.j];
        EXPECT_EQ(20000 + 16 * r.j, ts["Port"].asInt());
        EXPECT_EQ("224.1.2.3", ts["MulticastAddr"].asString());
        EXPECT_FALSE(ts["Enable"].asBool());
        EXPECT_EQ(r.channel, ts["Channel"].asInt());
        EXPECT_EQ(r.stream, ts["StreamType"].asString());
        EXPECT_EQ(64, ts["TTL"].asInt());
        const Json::Value& rtp = m["RTP"][r.j];
        EXPECT_EQ(40000 + 16 * r.j, rtp["Port"].asInt());
        EXPECT_EQ("224.1.2.4", rtp["MulticastAddr"].asString());
        EXPECT_TRUE(rtp["Enable"].asBool());
        const Json::Value& k = kx[r.channel][r.stream];
        EXPECT_EQ(30000 + 16 * r.j, k["Port"].asInt());
        EXPECT_EQ("224.1.2.5", k["MulticastAddr"].asString());
    }
    EXPECT_FALSE(kx[0].isMember("Extra2"));
    const Json::Value rtsp = get("RTSP");
    EXPECT_EQ(554, rtsp["Port"].asInt());
    EXPECT_EQ(20000, rtsp["RTP"]["StartPort"].asInt());
    EXPECT_EQ(40000, rtsp["RTP"]["EndPort"].asInt());
    // The separate audio and video document must be absent here, because the RTP groups already
    // sit in "Multicast".
    Json::Value none;
    EXPECT_FALSE(device->config().getConfig("MultiRTPAV", none));

    // Through the update observer the RTP audio groups sit 2 above video.
    ASSERT_EQ(0, supplier->attachObserver("Multicast", receiver.observer()));
    ASSERT_EQ(0, supplier->initConfig("Multicast"));
    auto item = receiver.last<CMulticastConfig>();
    ASSERT_TRUE(item);
    ASSERT_EQ(4, item->m_rtp_audio_element_size);
    EXPECT_EQ(40002, item->m_rtp_multicast_audio[0].port);
    EXPECT_EQ(40018, item->m_rtp_multicast_audio[1].port);
    EXPECT_EQ(20016, item->m_ts_multicast[1].port);
}

TEST_F(SupplierTest, SeparateAudioAndVideoGroupsWhenTheDeviceAllowsThem)
{
    qzsim::SimDeviceSpec spec;
    spec.channels = 1;
    spec.validMultiRtpAv = true;
    make(spec);
    EXPECT_TRUE(CConfigSupplier::validMultiRTPVA());
    const Json::Value m = get("Multicast");
    // The RTP groups live in one document or the other: with separate groups allowed, "Multicast"
    // loses its "RTP" member and "MultiRTPAV" holds a Video and an Audio group per stream. TTL is
    // read at channel level there, not per group.
    EXPECT_FALSE(m.isMember("RTP"));
    const Json::Value av = get("MultiRTPAV");
    EXPECT_EQ(40016, av[0]["Extra1"]["Video"]["Port"].asInt());
    EXPECT_EQ(40018, av[0]["Extra1"]["Audio"]["Port"].asInt());
    EXPECT_EQ(64, av[0]["TTL"].asInt());

    // The one "Multicast" observer also receives the groups that come from "MultiRTPAV". They
    // arrive flattened, with Main at index 0 and Extra1 at index 1.
    ASSERT_EQ(0, supplier->attachObserver("Multicast", receiver.observer()));
    ASSERT_EQ(0, supplier->initConfig("Multicast"));
    auto item = receiver.last<CMulticastConfig>();
    ASSERT_TRUE(item);
    ASSERT_EQ(2, item->m_rtp_element_size);
    EXPECT_EQ("Extra1", item->m_rtp_multicast[1].streamType);
    EXPECT_EQ(40018, item->m_rtp_multicast_audio[1].port);
    EXPECT_EQ("IPV4", item->m_rtp_multicast[1].localAddrType);
    EXPECT_EQ(64, item->m_rtp_multicast[1].ttl);
    // A proposed document with an audio port out of range is refused.
    Json::Value bad = av;
    // The highest port accepted is 65500, so 65501 is the first one refused. The log line lists
    // the video values too, although only the audio port is wrong.
    bad[0]["Main"]["Audio"]["Port"] = 65501;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(0x20, device->config().setConfig("MultiRTPAV", bad));
    EXPECT_TRUE(log.contains("input MultiRTPAV Main videoMulticastAddr 224.1.2.4, videoPort = 40000, "
                             "audioMulticastAddr 224.1.2.4, audioPort 65501"))
        << log.all();
}

TEST_F(SupplierTest, SecondCreateDoesNotWriteDefaultsAgainEvenAfterAFailure)
{
    // No device exists yet, so this first create has no config manager to write to and must return
    // null.
    CConfigSupplier::resetDefaultsForTest();
    {
        testsupport::SvrLogCapture log;
        EXPECT_EQ(nullptr, CConfigSupplier::create());
        EXPECT_TRUE(log.contains("get config manager fail\n"));
        EXPECT_TRUE(log.contains("set default config failed\n"));
    }
    device.reset(new qzsim::SimDevice());
    supplier = CConfigSupplier::create();
    ASSERT_NE(nullptr, supplier);
    Json::Value v;
    // The failed attempt has already used up the single write of defaults. This create succeeds,
    // yet the store holds no default for "RTSP".
    EXPECT_FALSE(device->config().getDefault("RTSP", v));
}

TEST(MulticastAddress, GroupsAreTheMulticastRanges)
{
    struct Case {
        const char* text;
        bool ok;
        const char* log;
    } cases[] = {
        {"224.0.0.0", true, nullptr},
        {"239.255.255.255", true, nullptr},
        {"223.255.255.255", false, "invalid multicast address 223.255.255.255\n"},
        {"240.0.0.1", false, "invalid multicast address 240.0.0.1\n"},
        {"FF15:0000:0000:0000:0000:0000:8000:0000", true, nullptr},
        {"ff02::1", true, nullptr},
        {"fe80::1", false, "invalid ipv6 multicast address fe80::1\n"},
        {"::1:", false, "invalid ipv6 multicast address ::1:\n"},
        {"224.1.2", false, nullptr},
        {"example.invalid", false, nullptr},
        {"", false, nullptr},
        {nullptr, false, "multicast address is NULL\n"},
    };
    for (const Case& c : cases) {
        testsupport::SvrLogCapture log;
        // The fallback text keeps a null pointer out of the stream, where inserting a null const
        // char* is undefined behaviour.
        EXPECT_EQ(c.ok, CConfigSupplier::isMulticastAddress(c.text)) << (c.text ? c.text : "null");
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
    }
}

TEST_F(SupplierTest, MulticastVerifyTable)
{
    make();
    // Ports pass from 1025 to 65500, so 1024 and 65501 fail. An IPV6 entry takes its address from
    // the "IPV6" member, which is why the one with only MulticastAddr logs a blank address. An
    // empty or non-array group is accepted, but a null document is not.
    struct Case {
        const char* doc;
        int result;
        const char* log;
    } cases[] = {
        {R"({"TS":[{"IPType":"IPV4","MulticastAddr":"239.255.255.255","Port":1025}]})", 0, nullptr},
        {R"({"TS":[{"IPType":"IPV4","MulticastAddr":"224.1.2.3","Port":65500}]})", 0, nullptr},
        {R"({"TS":[{"IPType":"IPV4","MulticastAddr":"224.1.2.3","Port":1024}]})", -1,
         "input ts config[0] multicast address 224.1.2.3, port = 1024\n"},
        {R"({"UDP":[{"IPType":"IPV4","MulticastAddr":"224.1.2.3","Port":2000},
                    {"IPType":"IPV4","MulticastAddr":"224.1.2.3","Port":65501}]})", -1,
         "input udp config[1] multicast address 224.1.2.3, port = 65501\n"},
        {R"({"RTP":[{"IPType":"IPV4","MulticastAddr":"240.0.0.1","Port":40000}]})", -1,
         "input rtp config[0] multicast address 240.0.0.1, port = 40000\n"},
        {R"({"RTP":[{"IPType":"IPV6","IPV6":"FF15:0000:0000:0000:0000:0000:8000:0000","Port":40000}]})", 0,
         nullptr},
        {R"({"RTP":[{"IPType":"IPV6","MulticastAddr":"224.1.2.3","Port":40000}]})", -1,
         "input rtp config[0] multicast address , port = 40000\n"},
        {R"({"TS":[]})", 0, nullptr},
        {R"({"TS":{"Port":1}})", 0, nullptr},
        {"null", -1, "invalid configinfo \n"},
    };
    for (const Case& c : cases) {
        testsupport::SvrLogCapture log;
        // Starting from 7, which is neither outcome, exposes a verifier that returns without
        // setting the result.
        int result = 7;
        supplier->onMulticastConfigVerify(parse(c.doc), result);
        EXPECT_EQ(c.result, result) << c.doc;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.doc << "\n" << log.all();
        }
    }
    int result = 0;
    testsupport::SvrLogCapture log;
    // The index in the message is the channel, not the stream: Extra1 on port 30016 is the second
    // group but is reported under config[0].
    supplier->onMultiRTPKXConfigVerify(parse(R"([{"Main":{"Port":30000,"MulticastAddr":"224.1.2.5"},
        "Extra1":{"Port":30016,"MulticastAddr":"10.0.0.1","IPType":"IPV6"}}])"), result);
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(log.contains("input MultiRTPKX config[0] multicast address 10.0.0.1, port = 30016\n")) << log.all();
}

TEST_F(SupplierTest, MulticastUpdatesEditOneItemInPlace)
{
    make();
    ASSERT_EQ(0, supplier->attachObserver("Multicast", receiver.observer()));
    int r = 0;
    // A TTL of 0 becomes 64 for TS and UDP but stays 0 for RTP. The IPV6 entry's address fills
    // both multicastAddr and localAddr. The document has no audio port, so it is derived from
    // video as 40000 + 2 = 40002.
    supplier->onMulticastConfigUpdate(parse(R"({
        "TS":[{"Enable":true,"IPType":"IPV4","MulticastAddr":"224.1.2.3","LocalAddr":"0.0.0.0","Port":20000,
               "Channel":0,"StreamType":"Main","TTL":0},
              {"Enable":false,"IPType":"IPV6","IPV6":"FF15::1","Port":20016,"Channel":0,"StreamType":"Extra1","TTL":5}],
        "RTP":[{"Enable":true,"IPType":"IPV4","MulticastAddr":"224.1.2.4","Port":40000,"TTL":0}],
        "UDP":[{"IPType":"IPV4","MulticastAddr":"224.1.2.6","Port":50000,"TTL":0}]})"),
                                        r);
    auto item = receiver.last<CMulticastConfig>();
    ASSERT_TRUE(item);
    ASSERT_EQ(2, item->m_ts_element_size);
    EXPECT_EQ(64, item->m_ts_multicast[0].ttl);
    EXPECT_EQ("FF15::1", item->m_ts_multicast[1].multicastAddr);
    EXPECT_EQ("FF15::1", item->m_ts_multicast[1].localAddr);
    EXPECT_EQ(0, item->m_rtp_multicast[0].ttl);
    EXPECT_EQ(40002, item->m_rtp_multicast_audio[0].port);
    EXPECT_EQ(64, item->m_udp_multicast[0].ttl);
    // Remembered so that the next update, of equal length, can be shown to reuse the array.
    const MulticastGroupConfig* tsArray = item->m_ts_multicast;

    // Same TS length: overwritten in place; no "RTP": the RTP groups stay.
    supplier->onMulticastConfigUpdate(parse(R"({"TS":[{"Port":21000,"IPType":"IPV4"},{"Port":21016,"IPType":"IPV4"}]})"), r);
    auto again = receiver.last<CMulticastConfig>();
    // The same shared item is delivered again, so a holder of the earlier pointer sees its values
    // change with each update.
    EXPECT_EQ(item, again);
    EXPECT_EQ(tsArray, again->m_ts_multicast);
    EXPECT_EQ(21016, again->m_ts_multicast[1].port);
    EXPECT_EQ(40000, again->m_rtp_multicast[0].port);
    // Without "TS" the TS groups stay.
    supplier->onMulticastConfigUpdate(parse(R"({"UDP":[]})"), r);
    EXPECT_EQ(21000, receiver.last<CMulticastConfig>()->m_ts_multicast[0].port);

    // A video port at the top of int leaves the audio port there too.
    supplier->onMulticastConfigUpdate(parse(R"({"RTP":[{"IPType":"IPV4","Port":2147483647},{"Port":-3}]})"), r);
    EXPECT_EQ(2147483647, receiver.last<CMulticastConfig>()->m_rtp_multicast_audio[0].port);
    // Adding 2 to 2147483647 would overflow int, so that port is kept as it is, while -3 takes the
    // normal path and gives -3 + 2 = -1.
    EXPECT_EQ(-1, receiver.last<CMulticastConfig>()->m_rtp_multicast_audio[1].port);

    // KX groups from the per-channel document.
    supplier->onMultiRTPKXConfigUpdate(parse(R"([{"Main":{"Enable":true,"Port":30000,"TTL":3,"IPType":"IPV4",
        "MulticastAddr":"224.1.2.5"},"Extra1":{"Port":30016,"IPType":"IPV6","IPV6":"FF15::5"}}])"), r);
    auto kx = receiver.last<CMulticastConfig>();
    ASSERT_EQ(2, kx->m_kx_element_size);
    EXPECT_EQ("224.1.2.5", kx->m_kx_multicast[0].multicastAddr);
    EXPECT_EQ("FF15::5", kx->m_kx_multicast[1].multicastAddr);
    EXPECT_EQ("Extra1", kx->m_kx_multicast[1].streamType);
    EXPECT_EQ("0.0.0.0", kx->m_kx_multicast[1].localAddr);
    testsupport::SvrLogCapture log;
    const size_t before = receiver.items.size();
    // A channel without any stream gives no groups, so the update is logged and nothing is
    // delivered; the item count must not move.
    supplier->onMultiRTPKXConfigUpdate(parse("[{}]"), r);
    EXPECT_EQ(before, receiver.items.size());
    EXPECT_TRUE(log.contains("MultiRTPKX config is empty\n"));
}

TEST_F(SupplierTest, InitConfigReadsSubscribesAndDelivers)
{
    make();
    ASSERT_EQ(0, supplier->attachObserver("RTSP", receiver.observer()));
    ASSERT_EQ(0, supplier->attachObserver("RemoteDevice", receiver.observer()));
    ASSERT_EQ(0, supplier->attachObserver("Qos", receiver.observer()));
    // Registration needs both a config name and a callable observer; either one missing gives -1.
    EXPECT_EQ(-1, supplier->attachObserver("", receiver.observer()));
    EXPECT_EQ(-1, supplier->attachObserver("RTSP", CConfigSupplier::Observer()));

    // No "Qos" document: the read fails and nothing subscribes.
    EXPECT_EQ(-1, supplier->initConfig("Qos"));
    EXPECT_EQ(0u, device->config().observerCount("Qos"));
    // No "RemoteDevice" document: success, and later documents arrive.
    EXPECT_EQ(0, supplier->initConfig("RemoteDevice"));
    EXPECT_EQ(1u, device->config().observerCount("RemoteDevice"));
    EXPECT_TRUE(receiver.items.empty());
    // A name with neither an observer nor a document is not an error for initConfig.
    EXPECT_EQ(0, supplier->initConfig("Unknown"));

    ASSERT_EQ(0, supplier->initConfig("RTSP"));
    auto rtsp = receiver.last<CRtspConfig>();
    ASSERT_TRUE(rtsp);
    EXPECT_TRUE(rtsp->enable);
    EXPECT_EQ(554, rtsp->port);
    EXPECT_EQ(40000, rtsp->rtpEndPort);

    // A refused "RTSP" item is reported to the store with 0x20.
    receiver.result = -1;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(0x20, device->config().setConfig("RTSP", parse(R"({"Enable":true,"Port":8554,"MaxConnections":5})")));
    EXPECT_TRUE(log.contains("onRtspConfigUpdate failed. \n"));
    // The receiver stores an item before refusing it, so the refused values 8554 and 5 are the
    // newest ones here.
    EXPECT_EQ(8554, receiver.last<CRtspConfig>()->port);
    EXPECT_EQ(5, receiver.last<CRtspConfig>()->maxConnections);
    receiver.result = 0;

    // Detaching the only observer also ends the store's subscription, so the count drops to 0. A
    // second detach finds no entry for the name and fails.
    EXPECT_EQ(0, supplier->detachObserver("RTSP", receiver.observer()));
    EXPECT_EQ(0u, device->config().observerCount("RTSP"));
    EXPECT_EQ(-1, supplier->detachObserver("RTSP", receiver.observer()));
    EXPECT_TRUE(log.contains("can't find configName=RTSP\n"));
    // With the subscription gone, a further change in the store must not reach the receiver.
    const size_t before = receiver.items.size();
    device->config().setConfig("RTSP", parse(R"({"Port":1})"));
    EXPECT_EQ(before, receiver.items.size());
}

TEST_F(SupplierTest, RemoteDocumentsTable)
{
    make();
    ASSERT_EQ(0, supplier->attachObserver("RemoteDevice", receiver.observer()));
    ASSERT_EQ(0, supplier->attachObserver("RemoteChannel", receiver.observer()));
    int r = 0;
    // Items come out ordered by id because jsoncpp keeps object members sorted, so "a" is first
    // although "b" is written first. The port depends on the protocol: General uses RtspPort
    // (8554), Korvex3 uses Port (37777), and the Onvif and Other rows use HttpPort (8080 and 81).
    supplier->onRemoteDeviceConfigUpdate(parse(R"({
        "b":{"ProtocolType":"General","RtspPort":8554,"HttpPort":80,"Address":"127.0.0.1","UserName":"u",
             "Password":"p","VideoInputs":[{"MainStreamUrl":"rtsp://m","ExtraStreamUrl":"rtsp://e","ServiceType":"TCP"}]},
        "a":{"ProtocolType":"Korvex3","Port":37777,"HttpPort":80,"Address":5},
        "c":{"ProtocolType":"Onvif","HttpPort":8080,"VideoInputs":[{"ServiceType":7}]},
        "d":{"ProtocolType":"Other","Port":1,"HttpPort":81}})"),
                                           r);
    auto d = receiver.last<CRemoteDevicesConfig>();
    ASSERT_TRUE(d);
    ASSERT_EQ(4, d->count);
    EXPECT_EQ("a", d->items[0].id);
    EXPECT_EQ(37777, d->items[0].port);
    // The address in the document is the number 5, and a value that is not a string reads as empty
    // text.
    EXPECT_EQ("", d->items[0].address);
    // A device without VideoInputs gets "AUTO", while an entry whose ServiceType is not a string,
    // as in "c", gets empty text.
    EXPECT_EQ("AUTO", d->items[0].serviceType);
    EXPECT_EQ("b", d->items[1].id);
    EXPECT_EQ(8554, d->items[1].port);
    EXPECT_EQ("rtsp://m", d->items[1].mainStreamUrl);
    EXPECT_EQ("rtsp://e", d->items[1].extraStreamUrl);
    EXPECT_EQ("TCP", d->items[1].serviceType);
    EXPECT_EQ(8080, d->items[2].port);
    EXPECT_EQ("", d->items[2].serviceType);
    EXPECT_EQ(81, d->items[3].port);
    EXPECT_EQ("", d->items[3].mainStreamUrl);

    supplier->onRemoteChannelConfigUpdate(parse(R"([{"Enable":true,"Device":"a","Channel":2},{"Device":7}])"), r);
    auto c = receiver.last<CRemoteChannelsConfig>();
    ASSERT_TRUE(c);
    ASSERT_EQ(2, c->count);
    EXPECT_TRUE(c->items[0].enable);
    EXPECT_EQ("a", c->items[0].device);
    EXPECT_EQ(2, c->items[0].channel);
    EXPECT_EQ("", c->items[1].device);
    // A document that is not an array still delivers an item, with a count of zero, which lets the
    // receiver drop its old channels.
    supplier->onRemoteChannelConfigUpdate(parse(R"({"x":1})"), r);
    EXPECT_EQ(0, receiver.last<CRemoteChannelsConfig>()->count);
}

// One device variant and whether it should offer a talk stream. In these rows an IPC has talk
// without being told, an NVR needs HasTalk to be the boolean true (the number 1 does not count),
// and ITS and EVS have none.
struct TalkCase {
    const char* deviceClass;
    const char* extra;
    bool talk;
};

TEST_F(SupplierTest, EncodeItemsAndTalkStreamRules)
{
    const TalkCase cases[] = {
        {"IPC", "{}", true},
        {"NVR", "{}", false},
        {"NVR", R"({"HasTalk":true})", true},
        {"NVR", R"({"HasTalk":1})", false},
        {"ITS", R"({"HasTalk":true})", false},
        {"EVS", "{}", false},
    };
    for (const TalkCase& t : cases) {
        qzsim::SimDeviceSpec spec;
        spec.channels = 2;
        spec.deviceClass = t.deviceClass;
        spec.extraDefinition = parse(t.extra);
        make(spec);
        ASSERT_EQ(0, supplier->attachObserver("Encode", receiver.observer()));
        // The receiver outlives each row's supplier, so items from the previous row must go before
        // the count is checked.
        receiver.items.clear();
        int r = 0;
        // Slots are filled in order: main in 0, extras from 1, then the snapshot. With four extras
        // the snapshot lands in slot 1 + 4 = 5.
        supplier->onEncodeConfigUpdate(parse(R"([
            {"MainFormat":[{"AudioEnable":true,"VideoEnable":true,"Video":{"SVCTLayer":2},
                            "Audio":{"Channels":[2,-1,3]}}],
             "ExtraFormat":[{"AudioEnable":true,"VideoEnable":false},{"VideoEnable":true},{},{}],
             "SnapFormat":[{"VideoEnable":true}]},
            {"MainFormat":[{"VideoEnable":true}],
             "ExtraFormat":[{},{},{},{},{},{}]},
            {"MainFormat":[{"VideoEnable":true}]}])"),
                                       r);
        // Channel 1 has six extra formats and is dropped; channel 2 is beyond
        // the device's inputs.
        ASSERT_EQ(1u, receiver.items.size()) << t.deviceClass << t.extra;
        auto e = receiver.last<CEncodeConfig>();
        ASSERT_TRUE(e);
        EXPECT_EQ(0, e->channel);
        EXPECT_TRUE(e->svc);
        EXPECT_EQ(4, e->extraStreamCount);
        // The count follows the length of the Channels list, but the listed numbers 2, -1 and 3
        // are not carried over: the first channel is 0 and the rest stay -1. Slot 1 has no Audio
        // member and still gets one channel, 0.
        EXPECT_EQ(3, e->audioChannels[0].count);
        EXPECT_EQ(0, e->audioChannels[0].channels[0]);
        EXPECT_EQ(-1, e->audioChannels[0].channels[1]);
        EXPECT_EQ(-1, e->audioChannels[0].channels[2]);
        EXPECT_EQ(1, e->audioChannels[1].count);
        EXPECT_EQ(0, e->audioChannels[1].channels[0]);
        EXPECT_FALSE(e->streamEnable[1].videoEnable);
        EXPECT_TRUE(e->streamEnable[2].videoEnable);
        // The snapshot sits in slot 5, where the talk values replace it.
        EXPECT_FALSE(e->streamEnable[5].videoEnable) << t.deviceClass;
        EXPECT_EQ(t.talk, e->streamEnable[5].audioEnable) << t.deviceClass << t.extra;
        if (t.talk) {
            EXPECT_EQ(1, e->audioChannels[5].count);
            EXPECT_EQ(0, e->audioChannels[5].channels[0]);
        }
        // Each row needs its own device, so the supplier is destroyed first and its pointer
        // cleared; otherwise TearDown would destroy it a second time after the last row.
        supplier->destroy();
        supplier = nullptr;
        device.reset();
    }
}

TEST_F(SupplierTest, EncodeReadsTheSecondReaderFirstAndTalkNeedsProductFacts)
{
    qzsim::SimDeviceSpec spec;
    spec.channels = 1;
    spec.withMagicBox = false;
    make(spec);
    ASSERT_EQ(0, supplier->attachObserver("Encode", receiver.observer()));
    // The store has no "Encode" document yet, so the read fails. The observer stays attached, and
    // the later initConfig delivers to it.
    EXPECT_EQ(-1, supplier->initConfig("Encode"));
    device->config().setReadConfig("Encode", parse(R"([{"MainFormat":[{"VideoEnable":true}],
        "SnapFormat":[{"VideoEnable":true}]}])"));
    testsupport::SvrLogCapture log;
    ASSERT_EQ(0, supplier->initConfig("Encode"));
    auto e = receiver.last<CEncodeConfig>();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->streamEnable[0].videoEnable);
    EXPECT_TRUE(e->streamEnable[1].videoEnable);  // snapshot right after main
    // Without IMagicBox the product facts behind the talk rule cannot be read, so talk stays off,
    // but the encode item is still delivered.
    EXPECT_FALSE(e->streamEnable[5].audioEnable);
    EXPECT_TRUE(log.contains("get IMagicBox failed \n"));
}

TEST_F(SupplierTest, NetAutoAdaptAndSimpleItems)
{
    make();
    for (const char* n : {"NetAutoAdaptEncode", "NTP", "Qos"}) {
        ASSERT_EQ(0, supplier->attachObserver(n, receiver.observer()));
    }
    int r = 0;
    // Main goes to adapt[0] and extra number k to adapt[k + 1], so the second extra's true lands
    // in adapt[2]. In the second entry MainFormat is an object instead of an array and is ignored.
    supplier->onNetAutoAdaptorConfigUpdate(parse(R"([{"MainFormat":[{"AdaptEnable":true}],
        "ExtraFormat":[{"AdaptEnable":false},{"AdaptEnable":true}]},{"MainFormat":{"AdaptEnable":true}}])"), r);
    auto n = receiver.last<CNetAutoAdaptorConfig>();
    ASSERT_TRUE(n);
    ASSERT_EQ(2, n->count);
    EXPECT_TRUE(n->entries[0].adapt[0]);
    EXPECT_FALSE(n->entries[0].adapt[1]);
    EXPECT_TRUE(n->entries[0].adapt[2]);
    EXPECT_FALSE(n->entries[0].adapt[3]);
    EXPECT_FALSE(n->entries[1].adapt[0]);
    supplier->onNtpConfigUpdate(parse(R"({"TimeZone":13})"), r);
    EXPECT_EQ(13, receiver.last<CNtpConfig>()->timeZone);
    // Text where a number is expected reads as 0, and the item is still delivered.
    supplier->onQosConfigUpdate(parse(R"({"LiveVideo":"x"})"), r);
    EXPECT_EQ(0, receiver.last<CQosConfig>()->liveVideo);
}

}  // namespace
