// The loader's options and configuration items: what each option id sets,
// reads back and hands to the running server, the encryption blocks and
// their observers, and the items after the first read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devicesim/sim_device.h"
#include "rtspsvr_config/config_supplier.h"
#include "rtspsvr_loader/server_options.h"
#include "rtspsvr_svrconfig/naa_config.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Records every hand-over to the running server.
struct Server {
    std::vector<RtspSvrConfig> records;
    std::vector<int> restarts;
    // What restart returns. A test sets it to -1 to refuse the new port.
    int restartResult = 0;
    void handOver(const RtspSvrConfig& record) { records.push_back(record); }
    int restart(int port) {
        // The port is noted even when the restart is refused, so a refused change and the return
        // to the old port show up as separate entries.
        restarts.push_back(port);
        return restartResult;
    }
};

// These stubs matter by address: the tests store them and compare what comes back, so the bodies
// only have to compile.
bool someMap(const char*, char*, int) { return true; }
int someSrcType(const char*, char*, int) { return 1; }
void someParser(const char*, UrlParserResult*) {}
int someMsg(const RtspMsgProcIn*, RtspMsgProcOut*) { return 0; }
void somePre(const RtspMsgPreProcIn*, RtspMsgPreProcOut*) {}
IAuthModule* someAuth(const char*, int*) { return nullptr; }
Stream::IStreamSource* someSource(const char*) { return nullptr; }
IStreamSink* someSink(const char*) { return nullptr; }
bool someHook(int*, const char*, const char*, const char*) { return true; }
int someSdp(const char*, char*, int) { return 0; }
void someFrameProc(int, void*, void*) {}
// A second frame callback, so that replacing a proc can be told from keeping the old one.
void otherFrameProc(int, void*, void*) {}

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 2 is expected back as ipType in each record handed over. Registering hands nothing
        // over by itself; the tests count records from zero.
        options.setRunningServer(CRtspServerOptions::HandOverProc(&Server::handOver, &server), 2);
        options.setRestartProc(CRtspServerOptions::RestartProc(&Server::restart, &server));
    }
    CRtspServerOptions options;
    Server server;
};

// Sets each option from a table and checks three results: the field in the record, whether the
// running server got a new record, and whether the option can be read back.
TEST_F(OptionsTest, IntegerAndFlagOptions) {
    struct Case {
        int id;
        int value;
        // handedOver says whether a successful set passes a record to the server, readable whether
        // getConfig knows the id. The two are independent: the keep-alive time is handed over but
        // can't be read, the TCP buffer lengths are the reverse.
        bool handedOver;
        bool readable;
        int RtspSvrConfig::*field;
    } cases[] = {
        {RtspSvrConfigRtspAuthType, 2, true, true, &RtspSvrConfig::RtspSvrConfigRtspAuthType},
        {RtspSvrConfigRtspOverHttpAuthType, 0, true, true, &RtspSvrConfig::RtspSvrConfigRtspOverHttpAuthType},
        {RtspSvrConfigKeepAliveSeconds, 30, true, false, &RtspSvrConfig::RtspSvrConfigKeepAliveSeconds},
        {RtspSvrConfigMaxConns, 5, true, true, &RtspSvrConfig::RtspSvrConfigMaxConns},
        {RtspSvrConfigTcpSndBufLen, 65536, false, true, &RtspSvrConfig::RtspSvrConfigTcpSndBufLen},
        {RtspSvrConfigTcpRcvBufLen, 32768, false, true, &RtspSvrConfig::RtspSvrConfigTcpRcvBufLen},
        {RtspSvrConfigOnvifAuthType, 3, true, true, &RtspSvrConfig::RtspSvrConfigOnvifAuthType},
        {RtspSvrConfigUdpSendStrategy, 1, true, false, &RtspSvrConfig::RtspSvrConfigUdpSendStrategy},
        {RtspSvrConfigOnvifRecvInterval, 20, true, true, &RtspSvrConfig::RtspSvrConfigOnvifRecvInterval},
        {RtspSvrConfigSubcribeRtspState, 6, true, true, &RtspSvrConfig::RtspSvrConfigSubcribeRtspState},
        {RtspSvrConfigMulticastSndBufLen, 4096, false, true, &RtspSvrConfig::udpSndBufLen},
        {RtspSvrConfigReserved40, 9, false, true, &RtspSvrConfig::reserved40},
    };
    for (const Case& c : cases) {
        // Records pile up over the whole table, so each case is measured against the count just
        // before its own set.
        const size_t before = server.records.size();
        ASSERT_EQ(0, options.setConfig(c.id, &c.value)) << c.id;
        EXPECT_EQ(c.value, options.record().*c.field) << c.id;
        EXPECT_EQ(before + (c.handedOver ? 1 : 0), server.records.size()) << c.id;
        if (c.handedOver) {
            EXPECT_EQ(c.value, server.records.back().*c.field) << c.id;
            EXPECT_EQ(2, server.records.back().ipType);
        }
        // -99 is not in the table, so a get that answers 0 without writing the value is noticed.
        int read = -99;
        // Created anew for each case, so a line logged for an earlier id can't satisfy the check
        // below.
        testsupport::SvrLogCapture log;
        EXPECT_EQ(c.readable ? 0 : -1, options.getConfig(c.id, &read)) << c.id;
        if (c.readable) {
            EXPECT_EQ(c.value, read) << c.id;
        } else {
            EXPECT_TRUE(log.contains("unsupport config = " + std::to_string(c.id))) << c.id;
        }
    }
    // Checked by set and get alone, without looking at the record or the hand-over.
    int start = 4;
    EXPECT_EQ(0, options.setConfig(RtspSvrConfigStartChannel, &start));
    int read = 0;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigStartChannel, &read));
    EXPECT_EQ(4, read);

    struct Flag {
        int id;
        bool RtspSvrConfig::*field;
        bool handedOver;
    } flags[] = {
        {RtspSvrConfigNeedRtcp, &RtspSvrConfig::RtspSvrConfigNeedRtcp, false},
        {RtspSvrConfigPlaybackBlock, &RtspSvrConfig::RtspSvrConfigPlaybackBlock, false},
        {RtspSvrConfigChannelAuth, &RtspSvrConfig::RtspSvrConfigChannelAuth, true},
        {RtspSvrConfigSendKeepAliveEnable, &RtspSvrConfig::RtspSvrConfigSendKeepAliveEnable, false},
    };
    for (const Flag& f : flags) {
        // The opposite of the held value, so the set is a real change whatever the default is.
        const bool value = !(options.record().*f.field);
        const size_t before = server.records.size();
        ASSERT_EQ(0, options.setConfig(f.id, &value)) << f.id;
        EXPECT_EQ(value, options.record().*f.field) << f.id;
        EXPECT_EQ(before + (f.handedOver ? 1 : 0), server.records.size()) << f.id;
        // Starts out wrong on purpose: only a get that writes to it can make the comparison hold.
        bool back = !value;
        EXPECT_EQ(0, options.getConfig(f.id, &back));
        EXPECT_EQ(value, back) << f.id;
    }
    bool flag32 = true;
    EXPECT_EQ(0, options.setConfig(RtspSvrConfigFlag32, &flag32));
    bool back32 = false;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigFlag32, &back32));
    EXPECT_TRUE(back32);
    // This option takes a single byte, not an int, and lands in transportSupportMask.
    uint8_t mask = 0x05;
    EXPECT_EQ(0, options.setConfig(RtspSvrConfigReserved36, &mask));
    EXPECT_EQ(0x05, options.record().transportSupportMask);
}

// A refused set must return -1, leave the record as it was and hand nothing over. The test also
// covers ids that work in one direction only.
TEST_F(OptionsTest, RefusedValuesAndIds) {
    testsupport::SvrLogCapture log;
    for (int id : {RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType}) {
        for (int value : {5, 4, -1}) {
            EXPECT_EQ(-1, options.setConfig(id, &value)) << id << "/" << value;
            // All three authentication options log the same option name, so the expected text does
            // not depend on id.
            EXPECT_TRUE(log.contains("unsupport RtspSvrConfigRtspAuthType = " + std::to_string(value)));
        }
    }
    EXPECT_EQ(0u, server.records.size());
    // 4 is the value held from the start, although setting 4 is refused above. It therefore can't
    // be restored through setConfig once changed.
    EXPECT_EQ(4, options.record().RtspSvrConfigRtspAuthType);
    int strategy = 2;
    EXPECT_EQ(-1, options.setConfig(RtspSvrConfigUdpSendStrategy, &strategy));
    EXPECT_TRUE(log.contains("unsupport RtspSvrConfigUdpSendStrategy = 2"));
    // One bad block for each rule: scene 1, a length of zero and a negative scene.
    for (SndBufLenOption bad : {SndBufLenOption{1, 100}, SndBufLenOption{0, 0}, SndBufLenOption{-1, 10}}) {
        EXPECT_EQ(-1, options.setConfig(RtspSvrConfigSndBufLen, &bad));
    }
    EXPECT_TRUE(log.contains("invalid args: scene:1, buflen:100"));
    SndBufLenOption good = {0, 4096};
    EXPECT_EQ(0, options.setConfig(RtspSvrConfigSndBufLen, &good));
    // The scene is the index into sndbuf_len, so scene 0 fills element 0.
    EXPECT_EQ(4096, options.record().sndbuf_len[0]);
    // The three refused blocks left no record, so this one comes from the good block.
    EXPECT_EQ(1u, server.records.size());
    int any = 0;
    EXPECT_EQ(-1, options.getConfig(RtspSvrConfigSndBufLen, &any));

    int value = 1;
    for (int id : {3, 5, 9, 10, 28, 45, 46, 100, 0, -1}) {
        log.clear();
        EXPECT_EQ(-1, options.setConfig(id, &value)) << id;
        EXPECT_EQ(-1, options.getConfig(id, &value)) << id;
        // One line from the set and one from the get. Clearing the log first keeps earlier ids out
        // of the count.
        EXPECT_EQ(2, log.count("unsupport config = " + std::to_string(id))) << id;
    }
    // Read-only, set-only and write-only ids in the other direction.
    UrlMapProc map(&someMap);
    // The URL mapping callback can't be set from outside; the record holds one without any set, as
    // WithoutItemsTheDefaultsStay shows.
    EXPECT_EQ(-1, options.setConfig(RtspSvrConfigUrlMapProc, &map));
    for (int id : {RtspSvrConfigLiveSrcProc, RtspSvrConfigVodSrcProc, RtspSvrConfigRtspMsgProc,
                   RtspSvrConfigStreamSendStrategy, RtspSvrConfigTalkSinkProc, RtspSvrConfigListenAddr}) {
        // The ids have blocks of different types, so one zeroed buffer stands in for each of them.
        char block[512] = {};
        EXPECT_EQ(-1, options.getConfig(id, block)) << id;
    }
    EXPECT_EQ(-1, options.setConfig(RtspSvrConfigMaxConns, nullptr));
    EXPECT_TRUE(log.contains("set config failed, invalid parameter"));
    EXPECT_EQ(-1, options.getConfig(RtspSvrConfigMaxConns, nullptr));
    // The options that pass a function pointer in place of the block too.
    EXPECT_EQ(-1, options.setConfig(RtspSvrConfigAuthHookProc, nullptr));
    EXPECT_EQ(-1, options.setConfig(RtspSvrConfigOnvifPlaybackSdpProc, nullptr));
    // The withdrawn option answers 0 and changes nothing.
    const RtspSvrConfig before = options.record();
    // The return value alone doesn't tell the caller that the option had no effect; the log line
    // does.
    EXPECT_EQ(0, options.setConfig(RtspSvrConfigSendFrameEvent, &value));
    EXPECT_TRUE(log.contains("please use RtspSvrConfigSendFrameEventProc config"));
    EXPECT_EQ(before.RtspSvrConfigSendFrameEventProc, options.record().RtspSvrConfigSendFrameEventProc);
}

// Stores each kind of callback and compares it with the one held in the record or read back. The
// record counts in between pin down which sets reach the running server.
TEST_F(OptionsTest, CallbackOptions) {
    const SrcTypeProc srcType(&someSrcType);
    const UrlParserProc parser(&someParser);
    const RtspMsgProc msg(&someMsg);
    const RtspMsgPreProc pre(&somePre);
    const AuthCreateProc auth(&someAuth);
    const SourceCreateProc source(&someSource);
    const TalkSinkCreateProc sink(&someSink);
    const UrlMapProc ext(&someMap);

    ASSERT_EQ(0, options.setConfig(RtspSvrConfigSrcTypeProc, &srcType));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigUrlParserProc, &parser));
    // The source type and URL parser callbacks are each handed over at once.
    EXPECT_EQ(2u, server.records.size());
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRtspMsgProc, &msg));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRtspMsgPreProc, &pre));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigAuthCreateProc, &auth));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigLiveSrcProc, &source));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigVodSrcProc, &source));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigTalkSinkProc, &sink));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigExtUrlMapProc, &ext));
    // Still 2: none of the seven sets since the last count produced a record.
    EXPECT_EQ(2u, server.records.size());
    const RtspSvrConfig r = options.record();
    EXPECT_TRUE(r.RtspSvrConfigSrcTypeProc == srcType);
    EXPECT_TRUE(r.RtspSvrConfigUrlParserProc == parser);
    EXPECT_TRUE(r.RtspSvrConfigRtspMsgProc == msg);
    EXPECT_TRUE(r.RtspSvrConfigRtspMsgPreProc == pre);
    EXPECT_TRUE(r.RtspSvrConfigAuthCreateProc == auth);
    EXPECT_TRUE(r.liveSrcProc == source);
    EXPECT_TRUE(r.vodSrcProc == source);
    EXPECT_TRUE(r.talkSinkProc == sink);
    SrcTypeProc srcBack;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigSrcTypeProc, &srcBack));
    EXPECT_TRUE(srcBack == srcType);
    // This callback is checked through getConfig only, not through the record.
    UrlMapProc extBack;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigExtUrlMapProc, &extBack));
    EXPECT_TRUE(extBack == ext);

    // Options 11 and 27 carry the pointer in place of the block.
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigOnvifPlaybackSdpProc, reinterpret_cast<const void*>(&someSdp)));
    // Reading is not the mirror of writing: set takes the function itself as the data pointer,
    // while get takes the address of a variable and writes the function there.
    OnvifPlaybackSdpProc sdp = nullptr;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigOnvifPlaybackSdpProc, &sdp));
    EXPECT_EQ(&someSdp, sdp);
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigAuthHookProc, reinterpret_cast<const void*>(&someHook)));
    EXPECT_EQ(&someHook, options.record().RtspSvrConfigAuthHookProc);
    // Two records from before plus one, so just one of the two pointer options is handed over.
    EXPECT_EQ(3u, server.records.size());
    AuthHookProc hook = nullptr;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigAuthHookProc, &hook));
    EXPECT_EQ(&someHook, hook);

    StreamSendStrategy strategy;
    strategy.policy = 5;
    strategy.maxDataLength = 24576;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigStreamSendStrategy, &strategy));
    // getConfig refuses this id, as RefusedValuesAndIds checks, so the value is looked up in the
    // record.
    EXPECT_EQ(24576, options.record().RtspSvrConfigStreamSendStrategy.maxDataLength);
    MediaFlowCalc flow;
    flow.streamTypes = 6;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigMediaFlowCalc, &flow));
    MediaFlowCalc flowBack;
    EXPECT_EQ(0, options.getConfig(RtspSvrConfigMediaFlowCalc, &flowBack));
    EXPECT_EQ(6, flowBack.streamTypes);
}

// Follows the flags through 3, 2 and 1, and the callback through set, keep and replace. Each set
// replaces the flags as a whole, while the callback changes only when a non-empty one is given.
TEST_F(OptionsTest, FrameEventOptionFlagsAndProc) {
    // 3 has both bits set, so both switches of the event handler must come on.
    SendFrameEventOption set = {3, CSessionEventHandler::FrameEventProc(&someFrameProc)};
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigSendFrameEventProc, &set));
    EXPECT_TRUE(options.eventHandler().frameEventEnabled());
    EXPECT_TRUE(options.eventHandler().secondFlag());
    EXPECT_EQ(3, options.record().RtspSvrConfigSendFrameEventProc);
    EXPECT_EQ(1u, server.records.size());
    // An empty proc keeps the one before.
    SendFrameEventOption keep = {3, CSessionEventHandler::FrameEventProc()};
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigSendFrameEventProc, &keep));
    SendFrameEventOption got = {0, CSessionEventHandler::FrameEventProc()};
    ASSERT_EQ(0, options.getConfig(RtspSvrConfigSendFrameEventProc, &got));
    EXPECT_EQ(3, got.flags);
    EXPECT_TRUE(got.proc == CSessionEventHandler::FrameEventProc(&someFrameProc));
    // Bit 1 is the frame event switch, bit 0 the second flag.
    SendFrameEventOption two = {2, CSessionEventHandler::FrameEventProc(&otherFrameProc)};
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigSendFrameEventProc, &two));
    ASSERT_EQ(0, options.getConfig(RtspSvrConfigSendFrameEventProc, &got));
    // The flags went from 3 to 2, so bit 0 was cleared: new flags are not merged into the old
    // ones.
    EXPECT_EQ(2, got.flags);
    EXPECT_TRUE(got.proc == CSessionEventHandler::FrameEventProc(&otherFrameProc));
    SendFrameEventOption one = {1, CSessionEventHandler::FrameEventProc()};
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigSendFrameEventProc, &one));
    ASSERT_EQ(0, options.getConfig(RtspSvrConfigSendFrameEventProc, &got));
    EXPECT_EQ(1, got.flags);
    // With flags 1, bit 1 is clear and frame events are off, even though a callback is still
    // stored.
    EXPECT_FALSE(options.eventHandler().frameEventEnabled());
}

TEST_F(OptionsTest, ListenAddressesAreTakenWhole) {
    // The default is the IPv4 wildcard address, which means listening on all interfaces.
    EXPECT_STREQ("0.0.0.0", options.record().RtspSvrConfigListenAddr.addrv4);
    // Zeroing the whole block gives the bytes after each string a known value, which the memcmp
    // below depends on.
    ListenAddr addr = {};
    std::strcpy(addr.addrv4, "127.0.0.1");
    std::strcpy(addr.addrv6, "::1");
    std::strcpy(addr.sslAddrV4, "127.0.0.2");
    // Marks a byte outside the named addresses, so copying only the address strings would fail the
    // comparison.
    addr.reserved[23] = 7;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigListenAddr, &addr));
    const ListenAddr held = options.record().RtspSvrConfigListenAddr;
    EXPECT_EQ(0, std::memcmp(&addr, &held, sizeof(addr)));
    // New addresses are kept in the record but not passed to a server that is already running.
    EXPECT_EQ(0u, server.records.size());
}

// Counts the blocks an observer receives.
struct Observer {
    int rbnkCalls = 0;
    int tjmCalls = 0;
    RbnkEncryptInfo lastRbnk;
    void onRbnk(const RbnkEncryptInfo* info) {
        ++rbnkCalls;
        // Keeps a copy, so the test can compare the content after the call has returned without
        // holding on to the pointer.
        lastRbnk = *info;
    }
    void onTjm(const TjmEncryptInfo*) { ++tjmCalls; }
};

// Observers are called only when a block differs from the held one, and each attached observer
// once per change. The key must not show up in the log on the way.
TEST_F(OptionsTest, EncryptionBlocksReachEveryObserverOncePerChange) {
    // The most talkative level: no line of any level may hold the key.
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_NONE);
    Observer a, b;
    const CRtspServerOptions::RbnkObserver procA(&Observer::onRbnk, &a), procB(&Observer::onRbnk, &b);
    // Attaching returns the number of observers now attached; -2 reports a duplicate and -1 a null
    // pointer.
    EXPECT_EQ(1, options.attachEncryptObserver(&procA));
    EXPECT_EQ(2, options.attachEncryptObserver(&procB));
    EXPECT_EQ(-2, options.attachEncryptObserver(&procA));
    EXPECT_EQ(-1, options.attachEncryptObserver(nullptr));

    RbnkEncryptInfo block;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &block));  // equal to the held one
    EXPECT_EQ(0, a.rbnkCalls);
    const char key[] = "K3yMaterialNeverLogged";
    // Copies 23 bytes with the closing NUL, while psklen below counts the 22 characters without
    // it.
    std::memcpy(block.psk, key, sizeof(key));
    block.psklen = static_cast<int32_t>(sizeof(key) - 1);
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &block));
    EXPECT_EQ(1, a.rbnkCalls);
    EXPECT_EQ(1, b.rbnkCalls);
    // The observer gets the complete block, not only the fields that changed.
    EXPECT_EQ(0, std::memcmp(&block, &a.lastRbnk, sizeof(block)));
    // Setting the same block again is a success but not a change, so the count stays at 1.
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &block));
    EXPECT_EQ(1, a.rbnkCalls);
    block.dataUnvarnished = true;  // one changed byte
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &block));
    EXPECT_EQ(2, a.rbnkCalls);
    EXPECT_EQ(2, b.rbnkCalls);
    RbnkEncryptInfo back;
    ASSERT_EQ(0, options.getConfig(RtspSvrConfigRBNKEncrypt, &back));
    EXPECT_EQ(0, std::memcmp(&block, &back, sizeof(block)));
    // Returns how many observers remain: two less one is 1. A second detach finds nothing and
    // returns -1.
    EXPECT_EQ(1, options.detachEncryptObserver(&procA));
    EXPECT_EQ(-1, options.detachEncryptObserver(&procA));
    block.Level = 1;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigRBNKEncrypt, &block));
    EXPECT_EQ(2, a.rbnkCalls);
    // The remaining observer still gets the third change, while the detached one stays at 2.
    EXPECT_EQ(3, b.rbnkCalls);

    const CRtspServerOptions::TjmObserver tjmProc(&Observer::onTjm, &a);
    // 1 again although procB is still attached, so the two kinds of observer are counted
    // separately.
    EXPECT_EQ(1, options.attachTjmObserver(&tjmProc));
    TjmEncryptInfo tjm;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigTJMEncrypt, &tjm));
    EXPECT_EQ(0, a.tjmCalls);
    std::memcpy(tjm.encKey, key, sizeof(key));
    tjm.keyLen = 22;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigTJMEncrypt, &tjm));
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigTJMEncrypt, &tjm));
    // Two sets with the same key make one call, the same rule as for the other block.
    EXPECT_EQ(1, a.tjmCalls);
    // Encryption blocks reach others through observers only; no set in this test handed a record
    // to the server.
    EXPECT_EQ(0u, server.records.size());
    // Looks for the first part of the key, so a shortened key in the log would be caught as well.
    EXPECT_FALSE(log.contains("K3yMaterial"));
}

// A missing supplier is logged but is no error: initConfig returns 0 and the built-in values stay
// in force.
TEST(OptionsItems, WithoutItemsTheDefaultsStay) {
    CRtspServerOptions options;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(0, options.initConfig(nullptr));
    EXPECT_TRUE(log.contains("config supplier create failed"));
    const RtspSvrConfig r = options.record();
    EXPECT_EQ(-1, r.RtspSvrConfigMaxConns);
    EXPECT_EQ(13, r.m_time_zone);
    // Both callbacks are present without a setConfig call, so the options object provides them
    // itself.
    EXPECT_FALSE(r.eventProc.empty());
    EXPECT_FALSE(r.RtspSvrConfigUrlMapProc.empty());
    // The second call also returns 0; only the log shows that it was turned away. The first call
    // counts as the initialisation even though it had no supplier.
    EXPECT_EQ(0, options.initConfig(nullptr));
    EXPECT_TRUE(log.contains("config has been inited"));
}

// The value set beforehand is the integer connection limit. initConfig without a supplier must not
// put the default of -1 back over the 3.
TEST(OptionsItems, CallbacksSetBeforeTheFirstReadStay) {
    CRtspServerOptions options;
    int maxConns = 3;
    ASSERT_EQ(0, options.setConfig(RtspSvrConfigMaxConns, &maxConns));
    ASSERT_EQ(0, options.initConfig(nullptr));
    EXPECT_EQ(3, options.record().RtspSvrConfigMaxConns);
}

// Runs the options against a simulated device, so configuration changes arrive through the
// supplier as they would from a real one.
class OptionsSupplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Defaults are reset before and after each test, because they outlive the fixture and
        // would carry over into the next one.
        CConfigSupplier::resetDefaultsForTest();
        device.reset(new qzsim::SimDevice());
        // The device's encoder configuration, one channel.
        Json::Value encode(Json::arrayValue);
        encode[0]["MainFormat"][0]["VideoEnable"] = true;
        device->config().setReadConfig("Encode", encode);
        Json::Value ntp;
        // 21 differs from the default of 13, so a test can tell that the item was really read.
        ntp["TimeZone"] = 21;
        device->config().setConfig("NTP", ntp);
        // Created after the device and its documents are in place, since the first read takes its
        // values from them.
        supplier = CConfigSupplier::create();
        ASSERT_NE(nullptr, supplier);
        options.setRestartProc(CRtspServerOptions::RestartProc(&Server::restart, &server));
    }
    void TearDown() override {
        // The supplier goes before the device it was created with. The options object is a member
        // and is destroyed later still, after destroy() has been called.
        supplier->destroy();
        device.reset();
        CConfigSupplier::resetDefaultsForTest();
    }
    // Returns the current document, so a test can change one key and write the rest back as it
    // was.
    Json::Value rtspDocument() {
        Json::Value doc;
        device->config().getConfig("RTSP", doc);
        return doc;
    }
    std::unique_ptr<qzsim::SimDevice> device;
    CConfigSupplier* supplier = nullptr;
    CRtspServerOptions options;
    Server server;
};

// The first read fills the record. After that a changed connection limit is ignored, while a
// changed port restarts the server.
TEST_F(OptionsSupplierTest, AfterTheFirstReadOnlyAPortChangeActs) {
    ASSERT_EQ(0, options.initConfig(supplier));
    const RtspSvrConfig first = options.record();
    EXPECT_EQ(20000, first.rtpPortStart);
    EXPECT_EQ(40000, first.rtpPortEnd);
    EXPECT_EQ(-1, first.RtspSvrConfigMaxConns);
    EXPECT_EQ(21, first.m_time_zone);
    EXPECT_EQ(554, options.rtspPort());

    Json::Value doc = rtspDocument();
    doc["MaxConnections"] = 3;
    device->config().setConfig("RTSP", doc);
    // The document now says 3, but the record keeps the -1 of the first read.
    EXPECT_EQ(-1, options.record().RtspSvrConfigMaxConns);
    EXPECT_TRUE(server.restarts.empty());

    doc["Port"] = 8554;
    device->config().setConfig("RTSP", doc);
    // The restart is expected as soon as setConfig returns, with no waiting for another thread.
    ASSERT_EQ(1u, server.restarts.size());
    EXPECT_EQ(8554, server.restarts[0]);
    EXPECT_EQ(8554, options.rtspPort());

    // A refused restart goes back to the old port and keeps it.
    server.restartResult = -1;
    testsupport::SvrLogCapture log;
    doc["Port"] = 9554;
    device->config().setConfig("RTSP", doc);
    EXPECT_TRUE(log.contains("rtspsvr_restart the port 9554 failed, oldport:8554"));
    // The list is now 8554, 9554, 8554: the accepted change, the refused one and the way back.
    ASSERT_EQ(3u, server.restarts.size());
    EXPECT_EQ(8554, server.restarts[2]);
    // restartResult is still -1, so the way back was refused too, yet 8554 remains the reported
    // port.
    EXPECT_EQ(8554, options.rtspPort());
}

// The counterpart of the test above: the same key written before initConfig does reach the record.
TEST_F(OptionsSupplierTest, MaximumConnectionsOfTheFirstRead) {
    Json::Value doc = rtspDocument();
    doc["MaxConnections"] = 12;
    device->config().setConfig("RTSP", doc);
    testsupport::SvrLogCapture log;
    ASSERT_EQ(0, options.initConfig(supplier)) << log.all();
    EXPECT_EQ(12, options.record().RtspSvrConfigMaxConns);
}

// Calls onConfigChanged directly, without a supplier, and checks the switches that sessions fetch
// through currentNetAutoAdaptorConfig.
TEST(OptionsItems, AdaptiveSendingSwitchesArePublishedForSessions) {
    CRtspServerOptions options;
    ASSERT_EQ(0, options.initConfig(nullptr));
    auto adapt = std::make_shared<CNetAutoAdaptorConfig>(2);
    adapt->entries[1].adapt[3] = true;
    EXPECT_EQ(0, options.onConfigChanged("NetAutoAdaptEncode", adapt));
    const NetAutoAdaptorConfigPtr published = currentNetAutoAdaptorConfig();
    ASSERT_TRUE(published);
    ASSERT_EQ(2, published->count);
    // Only entry 1 has the switch on; checking entry 0 as well shows that the entries are not
    // mixed up.
    EXPECT_TRUE(published->entries[1].adapt[3]);
    EXPECT_FALSE(published->entries[0].adapt[3]);
    // A copy: later changes of the item do not reach the published switches.
    adapt->entries[0].adapt[0] = true;
    EXPECT_FALSE(currentNetAutoAdaptorConfig()->entries[0].adapt[0]);
    // The published switches don't belong to the options object, so they are cleared here to keep
    // them from the tests that follow.
    publishNetAutoAdaptorConfig(nullptr);
}

// A changed time zone or SVC switch must be handed to the running server at once, and an unchanged
// one must not.
TEST(OptionsItems, TimeZoneAndSvcReachTheRunningServer) {
    CRtspServerOptions options;
    Server server;
    ASSERT_EQ(0, options.initConfig(nullptr));
    // Connected after initConfig, so the records counted below come only from the changes.
    options.setRunningServer(CRtspServerOptions::HandOverProc(&Server::handOver, &server), 1);
    auto ntp = std::make_shared<CNtpConfig>();
    ntp->timeZone = 21;
    EXPECT_EQ(0, options.onConfigChanged("NTP", ntp));
    ASSERT_EQ(1u, server.records.size());
    EXPECT_EQ(21, server.records.back().m_time_zone);
    auto encode = std::make_shared<CEncodeConfig>();
    EXPECT_EQ(0, options.onConfigChanged("Encode", encode));  // svc unchanged
    EXPECT_EQ(1u, server.records.size());
    // Changes the very object passed before. The options must compare it with a value of their
    // own, or the change would go unnoticed.
    encode->svc = true;
    EXPECT_EQ(0, options.onConfigChanged("Encode", encode));
    ASSERT_EQ(2u, server.records.size());
    EXPECT_TRUE(server.records.back().enableSvc);
    // An item of the wrong class is ignored.
    EXPECT_EQ(0, options.onConfigChanged("NTP", encode));
    // An unknown item name also returns 0, so the return value doesn't show whether an item was
    // used; the record count does.
    EXPECT_EQ(0, options.onConfigChanged("Unknown", ntp));
    EXPECT_EQ(2u, server.records.size());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
