// The Open API controller through the kit's QZOpenSDK_Api::request against
// the simulator: what each operation sends and what it makes of the replies.
#include <functional>
#include <string>

#include "testsupport/demo_api_fixture.h"

namespace {

// One operation that answers with a text: "OK", an HTTP status, a result code or its own failure
// text. The failure text is kept per row because unBindDeviceInfo ends its text with an
// exclamation mark and the others do not.
struct TextOp {
    const char* name;
    const char* path;
    std::string params;  // as the simulator records them
    const char* failedText;
    std::function<QString(OpenApiCtrl*)> run;
};

// kTok is the opening of the JSON body without its closing brace, so a row adds its own fields and
// the brace. The bodies are compared as whole strings, so field order and types count: channelId
// goes out as the text "3", while enable goes out as the number 1.
std::vector<TextOp> textOps()
{
    return {
        {"checkDeviceBindOrNot", "/openapi/checkDeviceBindOrNot", kTok + ",\"deviceId\":\"SN1\"}", "request failed",
         [](OpenApiCtrl* c) {
             // The outputs are dropped here; StatusOperationsReadTheirReplies checks what lands in
             // them.
             bool a = false, b = false;
             return c->checkDeviceBindOrNot(QStringLiteral("SN1"), &a, &b);
         }},
        {"deviceOnline", "/openapi/deviceOnline", kTok + ",\"deviceId\":\"SN1\"}", "request failed",
         [](OpenApiCtrl* c) {
             bool on = false;
             return c->deviceOnline(QStringLiteral("SN1"), &on);
         }},
        {"bindDevice", "/openapi/bindDevice",
         kTok + ",\"deviceId\":\"SN1\",\"code\":\"" + std::string(kTestBindCode) + "\"}", "request failed",
         [](OpenApiCtrl* c) { return c->bindDevice(QStringLiteral("SN1"), QString::fromLatin1(kTestBindCode)); }},
        {"unBindDeviceInfo", "/openapi/unBindDeviceInfo", kTok + ",\"deviceId\":\"SN1\"}", "request failed!",
         [](OpenApiCtrl* c) {
             QString ability;
             return c->unBindDeviceInfo(QStringLiteral("SN1"), &ability);
         }},
        {"modifyDeviceAlarmStatus", "/openapi/modifyDeviceAlarmStatus",
         kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"3\",\"enable\":1}", "request failed",
         [](OpenApiCtrl* c) { return c->modifyDeviceAlarmStatus(QStringLiteral("SN1"), 3, true); }},
        {"setStorageStrategy", "/openapi/setStorageStrategy",
         kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"status\":\"off\"}", "request failed",
         [](OpenApiCtrl* c) { return c->setStorageStrategy(QStringLiteral("SN1"), 2, false); }},
        {"modifyDevicePwd", "/openapi/modifyDevicePwd",
         kTok + ",\"deviceId\":\"SN1\",\"oldPwd\":\"" + kTestOldPassword + "\",\"newPwd\":\"" + kTestNewPassword +
             "\"}",
         "request failed",
         [](OpenApiCtrl* c) {
             return c->modifyDevicePwd(QStringLiteral("SN1"), QString::fromLatin1(kTestOldPassword),
                                       QString::fromLatin1(kTestNewPassword));
         }},
        {"upgradeDevice", "/openapi/upgradeDevice", kTok + ",\"deviceId\":\"SN1\"}", "request failed",
         [](OpenApiCtrl* c) { return c->upgradeDevice(QStringLiteral("SN1")); }},
    };
}

}  // namespace

// Each status-text operation: what it sends, and the judgement in its order:
// the request call, then the HTTP status, then the result code.
TEST_F(ApiCtrlSim, StatusTextOperationsSendTheirParametersAndJudgeInOrder)
{
    struct Case {
        const char* name;
        qzsim::SimAnswer answer;
        const char* expected;  // null: the operation's failure text
    };
    qzsim::SimAnswer wrongId = reply("0");
    // The code in this reply is 0, but it answers another id, so the call has to count as failed
    // all the same.
    wrongId.id = qzsim::SimAnswer::Id::Wrong;
    // The third row carries a bad status and a bad code at once; only the answer "503" shows that
    // the status is judged first.
    const Case cases[] = {
        {"success", reply("0"), "OK"},
        {"request fails", wrongId, nullptr},
        {"status before code", reply("E77", "", 503), "503"},
        {"code", reply("E77"), "E77"},
    };
    for (const auto& op : textOps()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(op.name) + " / " + c.name);
            // Cleared on each pass, so the one request expected below is the one this pass sent.
            kit_->sim.clearRequests();
            kit_->sim.setAnswer(op.path, c.answer);
            EXPECT_EQ(QString::fromUtf8(c.expected ? c.expected : op.failedText), op.run(ctrl_));
            const auto r = seen();
            // An ASSERT, because the checks after it read r[0], which an empty list does not have.
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(op.path, r[0].path);
            EXPECT_EQ(op.params, r[0].paramsJson);
            // Checked for each operation, since the simulator records whether the request came
            // over TLS and whether its signature held.
            EXPECT_TRUE(r[0].tls);
            EXPECT_TRUE(r[0].signatureOk) << r[0].error;
        }
    }
    // Without a token the operations must stop before the network: each gives the token text, and
    // the cleared request log stays empty.
    loseToken();
    kit_->sim.clearRequests();
    for (const auto& op : textOps()) {
        EXPECT_EQ(QStringLiteral("get token error"), op.run(ctrl_)) << op.name;
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(ApiCtrlSim, StatusOperationsReadTheirReplies)
{
    // isBind is 7 to show that a value other than 1 also counts as bound. Both flags start at the
    // opposite of what is expected, so an output left untouched would fail.
    kit_->sim.setAnswer("/openapi/checkDeviceBindOrNot", reply("0", "{\"isBindMine\":0,\"isBind\":7}"));
    bool mine = true, bound = false;
    EXPECT_EQ(QStringLiteral("OK"), ctrl_->checkDeviceBindOrNot(QStringLiteral("SN1"), &mine, &bound));
    EXPECT_FALSE(mine);
    EXPECT_TRUE(bound);

    // Of these replies only the text "1" means online; "0", a missing field, no data and an empty
    // text read as offline, and the call still answers "OK".
    const struct {
        const char* data;
        bool online;
    } online[] = {{"{\"online\":\"1\"}", true}, {"{\"online\":\"0\"}", false}, {"{}", false}, {"", false},
                  {"{\"online\":\"\"}", false}};
    for (const auto& o : online) {
        kit_->sim.setAnswer("/openapi/deviceOnline", reply("0", o.data));
        // Starts at the wrong value, so a call that never writes it is caught.
        bool on = !o.online;
        EXPECT_EQ(QStringLiteral("OK"), ctrl_->deviceOnline(QStringLiteral("SN1"), &on)) << o.data;
        EXPECT_EQ(o.online, on) << o.data;
    }

    kit_->sim.setAnswer("/openapi/unBindDeviceInfo", reply("0", "{\"ability\":\"PTZ,AudioTalk\"}"));
    QString ability;
    EXPECT_EQ(QStringLiteral("OK"), ctrl_->unBindDeviceInfo(QStringLiteral("SN1"), &ability));
    EXPECT_EQ(QStringLiteral("PTZ,AudioTalk"), ability);
}

TEST_F(ApiCtrlSim, BindDeviceInfoTakesTheLastMatchingChannelOrLeavesTheValue)
{
    // Channel 1 is listed twice, with states 1 and 5, so a lookup that stops at the first match
    // would give 1 instead of 5.
    kit_->sim.setAnswer("/openapi/bindDeviceInfo",
                        reply("0", "{\"deviceId\":\"SN1\",\"channels\":[{\"channelId\":1,\"alarmStatus\":1},"
                                   "{\"channelId\":2,\"alarmStatus\":0},{\"channelId\":1,\"alarmStatus\":5}]}"));
    int status = -9;
    EXPECT_EQ(QStringLiteral("OK"), ctrl_->bindDeviceInfo(QStringLiteral("SN1"), 1, &status));
    EXPECT_EQ(5, status);
    // No reply holds -9, so finding it again proves that the output was left alone, both for a
    // missing channel and for a refused request.
    status = -9;
    EXPECT_EQ(QStringLiteral("channel not found"), ctrl_->bindDeviceInfo(QStringLiteral("SN1"), 4, &status));
    EXPECT_EQ(-9, status);
    kit_->sim.setAnswer("/openapi/bindDeviceInfo", reply("E1"));
    EXPECT_EQ(QStringLiteral("E1"), ctrl_->bindDeviceInfo(QStringLiteral("SN1"), 1, &status));
    EXPECT_EQ(-9, status);
}

namespace {

// One device with two channels. The second leaves out picture, ability and storage state, and the
// first has a name outside ASCII that must come through UTF-8 unharmed.
const char kOwnDevices[] =
    "{\"devices\":[{\"deviceId\":\"SN1\",\"deviceTag\":\"tag1\",\"deviceAbility\":\"PTZ\",\"encryptMode\":1,"
    "\"mode\":4,\"channels\":[{\"channelName\":\"门口 Gate\",\"channelPicUrl\":\"http://127.0.0.1/p1\","
    "\"channelAbility\":\"AudioTalk\",\"channelId\":0,\"online\":1,\"cloudStorageStatus\":1},"
    "{\"channelName\":\"Yard\",\"channelId\":1,\"online\":0}]}]}";
// Mode, channel ability and storage state are filled in on purpose, so the test can see that a
// shared record does not take them over.
const char kSharedDevices[] =
    "{\"devices\":[{\"deviceId\":\"SN2\",\"deviceTag\":\"t2\",\"deviceAbility\":\"TCM\",\"encryptMode\":0,"
    "\"mode\":1,\"channels\":[{\"channelName\":\"Door\",\"channelAbility\":\"X\",\"channelId\":3,\"online\":1,"
    "\"cloudStorageStatus\":1}]}]}";
// The channel fields sit in the device entry itself and there is no channels array, so one entry
// makes one channel record.
const char kAuthChannels[] =
    "{\"devices\":[{\"deviceId\":\"SN3\",\"deviceTag\":\"t3\",\"deviceAbility\":\"PT\",\"encryptMode\":1,"
    "\"channelName\":\"Door\",\"channelPicUrl\":\"u3\",\"channelId\":5,\"online\":1,\"cloudStorageStatus\":1}]}";

}  // namespace

// The three lists are asked for one after the other and joined in that order: two own channels,
// then one shared, then one authorised, which makes four.
TEST_F(ApiCtrlSim, DevicesListJoinsOwnSharedAndAuthorisedChannels)
{
    kit_->sim.setAnswer("/openapi/deviceList", reply("0", kOwnDevices));
    kit_->sim.setAnswer("/openapi/shareDeviceList", reply("0", kSharedDevices));
    kit_->sim.setAnswer("/openapi/beAuthDeviceList", reply("0", kAuthChannels));
    QList<DeviceChannelInfo*> list;
    ASSERT_TRUE(ctrl_->getDevicesList(&list));
    ASSERT_EQ(4, list.size());
    EXPECT_EQ(QStringLiteral("SN1"), list[0]->deviceId);
    // The reply holds no key, so the record keeps its device id as the key.
    EXPECT_EQ(QStringLiteral("SN1"), list[0]->decryptKey);
    EXPECT_EQ(QStringLiteral("tag1"), list[0]->deviceTag);
    EXPECT_EQ(4, list[0]->mode);
    EXPECT_EQ(1, list[0]->encryptMode);
    EXPECT_EQ(QStringLiteral("门口 Gate"), list[0]->channelName);
    EXPECT_EQ(QStringLiteral("AudioTalk"), list[0]->channelAbility);
    EXPECT_TRUE(list[0]->channelOnline);
    EXPECT_EQ(1, list[0]->cloudStorageStatus);
    // The second own channel comes from the same device entry, so one device gives as many records
    // as it has channels.
    EXPECT_EQ(1, list[1]->channelId);
    EXPECT_FALSE(list[1]->channelOnline);
    // Shared: no mode, channel ability or storage state; the name marked.
    EXPECT_EQ(QStringLiteral("Door[shared]"), list[2]->channelName);
    EXPECT_EQ(0, list[2]->mode);
    EXPECT_TRUE(list[2]->channelAbility.isEmpty());
    EXPECT_EQ(0, list[2]->cloudStorageStatus);
    EXPECT_EQ(QStringLiteral("Door[authorized]"), list[3]->channelName);
    EXPECT_EQ(QStringLiteral("SN3"), list[3]->decryptKey);
    // Unlike the shared record, the authorised one keeps its storage state.
    EXPECT_EQ(1, list[3]->cloudStorageStatus);
    EXPECT_EQ(5, list[3]->channelId);
    const auto r = seen();
    ASSERT_EQ(3u, r.size());
    // Own and shared devices are asked for up to 100, the authorised ones only up to 50.
    EXPECT_EQ(kTok + ",\"queryRange\":\"1-100\"}", r[0].paramsJson);
    EXPECT_EQ("/openapi/shareDeviceList", r[1].path);
    EXPECT_EQ(kTok + ",\"queryRange\":\"1-100\"}", r[1].paramsJson);
    EXPECT_EQ(kTok + ",\"queryRange\":\"1-50\"}", r[2].paramsJson);
    // The list holds plain pointers that the test has to free itself.
    freeAll(list);
}

TEST_F(ApiCtrlSim, DevicesListStopsAtTheFirstFailureAndInInternationalMode)
{
    kit_->sim.setAnswer("/openapi/deviceList", reply("0", kOwnDevices));
    // The second of three requests fails, so the third must not be sent, which is why two requests
    // are expected.
    kit_->sim.setAnswer("/openapi/shareDeviceList", reply("0", "", 500));
    QList<DeviceChannelInfo*> list;
    EXPECT_FALSE(ctrl_->getDevicesList(&list));
    EXPECT_EQ(2, list.size());  // the own channels stay
    EXPECT_EQ(2u, seen().size());
    freeAll(list);

    // Here only the own devices are asked for. The shared list would still answer 500, so a
    // request to it would turn the result false.
    g_isInternational = true;
    kit_->sim.clearRequests();
    EXPECT_TRUE(ctrl_->getDevicesList(&list));
    EXPECT_EQ(2, list.size());
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ("/openapi/deviceList", seen()[0].path);
    freeAll(list);

    // A null list is refused, and so is a call without a token, which must not reach the
    // simulator.
    EXPECT_FALSE(ctrl_->getDevicesList(nullptr));
    loseToken();
    kit_->sim.clearRequests();
    EXPECT_FALSE(ctrl_->getDevicesList(&list));
    EXPECT_TRUE(seen().empty());
}

TEST_F(ApiCtrlSim, SearchByIdMakesOneRecordPerChannel)
{
    // This is the path bindDeviceInfo() also uses, but here each entry of channels becomes a
    // record of its own, with the device fields repeated in it.
    kit_->sim.setAnswer("/openapi/bindDeviceInfo",
                        reply("0", "{\"deviceId\":\"SN9\",\"deviceTag\":\"t9\",\"deviceAbility\":\"PTZ\","
                                   "\"encryptMode\":1,\"mode\":1,\"channels\":[{\"channelName\":\"A\",\"channelId\":0,"
                                   "\"online\":1},{\"channelName\":\"B\",\"channelId\":1,\"online\":0}]}"));
    QList<DeviceChannelInfo*> list;
    EXPECT_TRUE(ctrl_->searchDeviceByID(QStringLiteral("SN9"), &list));
    ASSERT_EQ(2, list.size());
    EXPECT_EQ(QStringLiteral("B"), list[1]->channelName);  // no suffix
    EXPECT_EQ(1, list[1]->mode);
    EXPECT_EQ(QStringLiteral("SN9"), list[1]->decryptKey);
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN9\"}", paramsOf(0));
    freeAll(list);

    kit_->sim.setAnswer("/openapi/bindDeviceInfo", reply("E2"));
    // A refused reply and a null list both give false.
    EXPECT_FALSE(ctrl_->searchDeviceByID(QStringLiteral("SN9"), &list));
    EXPECT_FALSE(ctrl_->searchDeviceByID(QStringLiteral("SN9"), nullptr));
    loseToken();
    kit_->sim.clearRequests();
    // Unlike getDevicesList(), a search without a token gives true, so the empty list and the
    // empty request log are what show that nothing was asked.
    EXPECT_TRUE(ctrl_->searchDeviceByID(QStringLiteral("SN9"), &list));  // nothing sent, list kept
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(seen().empty());
}

TEST_F(ApiCtrlSim, RecordQueriesSendTheDayAndRangeAndKeepSixtyFourBitSizes)
{
    RecordQueryInfo q;
    q.deviceId = QStringLiteral("SN1");
    q.channelId = 2;
    q.beginTime = QStringLiteral("2024-03-01 00:00:00");
    q.endTime = QStringLiteral("2024-03-01 23:59:59");
    q.rangeBegin = 1;
    q.rangeEnd = 10;
    // The part that the four bodies share, left open at the end: the count queries only close it,
    // the record queries add their range first.
    const std::string day = kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"beginTime\":\"2024-03-01 00:00:00\","
                                   "\"endTime\":\"2024-03-01 23:59:59\"";

    kit_->sim.setAnswer("/openapi/queryLocalRecordNum", reply("0", "{\"count\":12}"));
    EXPECT_EQ(12, ctrl_->getDeviceRecordNum(&q));
    kit_->sim.setAnswer("/openapi/queryCloudRecordNum", reply("0", "{\"count\":3}"));
    EXPECT_EQ(3, ctrl_->getCloudRecordNum(&q));
    // The sizes do not fit into 32 bits. The cloud one is 4294967297, which is 2 to the power of
    // 32 plus 1, so a cut to 32 bits would leave 1. This reply gives the size as a number, the
    // cloud reply gives it as text.
    kit_->sim.setAnswer("/openapi/queryLocalRecords",
                        reply("0", "{\"records\":[{\"fileName\":\"/mnt/a.dav\",\"beginTime\":\"2024-03-01 08:00:00\","
                                   "\"endTime\":\"2024-03-01 08:10:00\",\"channelId\":\"2\","
                                   "\"fileSize\":6442450944123}]}"));
    kit_->sim.setAnswer("/openapi/queryCloudRecords",
                        reply("0", "{\"records\":[{\"beginTime\":\"2024-03-01 09:00:00\",\"endTime\":"
                                   "\"2024-03-01 09:05:00\",\"deviceId\":\"SN1\",\"thumbUrl\":\"u\",\"channelId\":\"2\","
                                   "\"size\":\"4294967297\",\"recordRegionId\":\"r-1\"}]}"));
    QList<RecordInfo*> list;
    EXPECT_EQ(1, ctrl_->getDeviceRecords(&q, &list));
    // The cloud call adds to the same list and returns the new total, so one further record gives
    // 2, not 1.
    EXPECT_EQ(2, ctrl_->getCloudRecords(&q, &list));
    ASSERT_EQ(2, list.size());
    EXPECT_EQ(QStringLiteral("/mnt/a.dav"), list[0]->recordName);
    EXPECT_EQ(int64_t{6442450944123}, list[0]->fileSize);
    // The local reply has no device id, so this value can only come from the query.
    EXPECT_EQ(QStringLiteral("SN1"), list[0]->deviceId);
    EXPECT_EQ(0, list[0]->listIndex);
    // A cloud record comes without a file name, so its name is joined from its begin and end
    // times.
    EXPECT_EQ(QStringLiteral("2024-03-01 09:00:00-2024-03-01 09:05:00"), list[1]->recordName);
    EXPECT_EQ(int64_t{4294967297}, list[1]->fileSize);
    EXPECT_EQ(2, list[1]->channelId);
    EXPECT_EQ(QStringLiteral("r-1"), list[1]->recordRegionId);
    // The index goes on counting across both calls instead of starting again at 0.
    EXPECT_EQ(1, list[1]->listIndex);
    const auto r = seen();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(day + "}", r[0].paramsJson);
    EXPECT_EQ(day + "}", r[1].paramsJson);
    EXPECT_EQ(day + ",\"queryRange\":\"1-10\"}", r[2].paramsJson);
    EXPECT_EQ(day + ",\"queryRange\":\"1-10\"}", r[3].paramsJson);
    freeAll(list);

    // The results are kept apart: 0 is a day without records, -1000 an HTTP error, -1001 a refusal
    // by the server, and -1 a null argument or a missing token.
    kit_->sim.setAnswer("/openapi/queryLocalRecords", reply("0", "{\"records\":[]}"));
    EXPECT_EQ(0, ctrl_->getDeviceRecords(&q, &list));
    kit_->sim.setAnswer("/openapi/queryLocalRecords", reply("0", "", 404));
    EXPECT_EQ(-1000, ctrl_->getDeviceRecords(&q, &list));
    kit_->sim.setAnswer("/openapi/queryCloudRecordNum", reply("R9"));
    EXPECT_EQ(-1001, ctrl_->getCloudRecordNum(&q));
    EXPECT_EQ(-1, ctrl_->getDeviceRecords(&q, nullptr));
    EXPECT_EQ(-1, ctrl_->getDeviceRecordNum(nullptr));
    loseToken();
    kit_->sim.clearRequests();
    EXPECT_EQ(-1, ctrl_->getCloudRecords(&q, &list));
    EXPECT_TRUE(seen().empty());
}

TEST_F(ApiCtrlSim, AlarmsAreCutAtTheCountAndIdsStayExact)
{
    std::string alarms = "{\"alarmCount\":25,\"alarms\":[";
    // There are 25 alarms against a query count that defaults to 10, so the list must be cut while
    // the return value still says 25.
    for (int i = 0; i < 25; ++i) {
        // The ids start at 9007199254740993, which is 2 to the power of 53 plus 1, the first whole
        // number a double cannot hold. An id that passed through a double on its way would come
        // out changed.
        alarms += std::string(i ? "," : "") + "{\"thumbUrl\":\"t" + std::to_string(i) +
                  "\",\"deviceId\":\"SN1\",\"alarmId\":" + std::to_string(9007199254740993LL + i) +
                  ",\"picUrls\":[\"p" + std::to_string(i) + "a\",\"p" + std::to_string(i) +
                  "b\"],\"alarmTime\":\"2024-03-01 10:00:00\"}";
    }
    alarms += "]}";
    kit_->sim.setAnswer("/openapi/getAlarmMessage", reply("0", alarms));
    AlarmQueryInfo q;
    q.deviceId = QStringLiteral("SN1");
    q.channelId = 0;
    q.beginTime = QStringLiteral("2024-03-01 00:00:00");
    q.endTime = QStringLiteral("2024-03-01 23:59:59");
    QList<AlarmMessageInfo*> list;
    EXPECT_EQ(25, ctrl_->getAlarmMessage(&q, &list));
    ASSERT_EQ(10, list.size());
    EXPECT_EQ(int64_t{9007199254740993}, list[0]->alarmId);
    // The tenth entry is the first id plus 9, which shows that the cut keeps the front of the
    // reply in order.
    EXPECT_EQ(int64_t{9007199254741002}, list[9]->alarmId);
    EXPECT_EQ((QStringList{QStringLiteral("p9a"), QStringLiteral("p9b")}), list[9]->picUrls);
    // The count of 10 was never set in this test; it is the default of the query and goes out as
    // text.
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"0\",\"beginTime\":\"2024-03-01 00:00:00\","
                     "\"endTime\":\"2024-03-01 23:59:59\",\"count\":\"10\"}",
              paramsOf(0));

    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", reply("0"));
    // The id has to stay exact on the way out too, so the body is compared with the full number.
    EXPECT_TRUE(ctrl_->deleteAlarmMessage(list[0]));
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\",\"alarmId\":9007199254740993}", paramsOf(1));
    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", reply("D1"));
    EXPECT_FALSE(ctrl_->deleteAlarmMessage(list[0]));
    EXPECT_FALSE(ctrl_->deleteAlarmMessage(nullptr));
    freeAll(list);

    // The list was emptied above and must stay so through an HTTP error, a refusal and a null
    // query.
    kit_->sim.setAnswer("/openapi/getAlarmMessage", reply("0", "", 502));
    EXPECT_EQ(-1000, ctrl_->getAlarmMessage(&q, &list));
    kit_->sim.setAnswer("/openapi/getAlarmMessage", reply("A1"));
    EXPECT_EQ(-1001, ctrl_->getAlarmMessage(&q, &list));
    EXPECT_EQ(-1, ctrl_->getAlarmMessage(nullptr, &list));
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(ApiCtrlSim, VersionsStorageUnbindAndPanTiltZoom)
{
    // The first entry decides: row one gives true although its second entry says 0, and row two
    // gives false although its second entry says 1. An empty or missing array reads as no upgrade.
    const struct {
        const char* data;
        bool upgrade;
    } versions[] = {{"{\"versions\":[{\"canBeUpgrade\":1,\"version\":\"1\"},{\"canBeUpgrade\":0}]}", true},
                    {"{\"versions\":[{\"canBeUpgrade\":0},{\"canBeUpgrade\":1}]}", false},
                    {"{\"versions\":[]}", false},
                    {"{}", false}};
    for (const auto& v : versions) {
        kit_->sim.setAnswer("/openapi/deviceVersionList", reply("0", v.data));
        EXPECT_EQ(v.upgrade, ctrl_->getDeviceVersionList(QStringLiteral("SN1"))) << v.data;
    }
    kit_->sim.setAnswer("/openapi/getStorageStrategy", reply("0", "{\"status\":1}"));
    // The status itself is the return value, so failures need numbers of their own, such as -1001
    // for a refusal.
    EXPECT_EQ(1, ctrl_->getStorageStrategy(QStringLiteral("SN1"), 4));
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"4\"}", seen().back().paramsJson);
    kit_->sim.setAnswer("/openapi/getStorageStrategy", reply("S1"));
    EXPECT_EQ(-1001, ctrl_->getStorageStrategy(QStringLiteral("SN1"), 4));
    kit_->sim.setAnswer("/openapi/unBindDevice", reply("0"));
    EXPECT_TRUE(ctrl_->unBindDevice(QStringLiteral("SN1")));
    kit_->sim.setAnswer("/openapi/unBindDevice", reply("0", "", 500));
    EXPECT_FALSE(ctrl_->unBindDevice(QStringLiteral("SN1")));

    kit_->sim.setAnswer("/openapi/controlPTZ", reply("0"));
    // The operation is not set, so "move" in the body is the default.
    PtzCommand ptz;
    ptz.deviceId = QStringLiteral("SN1");
    ptz.channelId = 1;
    ptz.horizontal = -0.5;
    ptz.vertical = 0.25;
    ptz.zoom = 0;
    // Negative and fractional values must pass unchanged. The two directions and the zoom go out
    // as numbers, the channel and the duration as text.
    ptz.duration = -1;
    EXPECT_EQ(0, ctrl_->controlPTZ(&ptz));
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"1\",\"operation\":\"move\",\"horizontal\":-0.5,"
                     "\"vertical\":0.25,\"zoom\":0,\"duration\":\"-1\"}",
              seen().back().paramsJson);
    kit_->sim.setAnswer("/openapi/controlPTZ", reply("P1"));
    EXPECT_EQ(-1001, ctrl_->controlPTZ(&ptz));
    // A null command gives -1, apart from the -1001 of a refused one.
    EXPECT_EQ(-1, ctrl_->controlPTZ(nullptr));
}

TEST_F(ApiCtrlSim, WithoutInitialisationNothingIsSent)
{
    // The login after the reset brings a token again, so the missing initialisation is the one
    // thing left to stop these calls. The text "request failed" instead of "get token error"
    // confirms that.
    ctrl_->reset();
    ASSERT_TRUE(login());
    kit_->sim.clearRequests();
    QList<DeviceChannelInfo*> list;
    EXPECT_FALSE(ctrl_->getDevicesList(&list));
    EXPECT_EQ(QStringLiteral("request failed"), ctrl_->upgradeDevice(QStringLiteral("SN1")));
    RecordQueryInfo q;
    EXPECT_EQ(-1, ctrl_->getDeviceRecordNum(&q));
    EXPECT_TRUE(seen().empty());
    // A null set-up must not count as initialised, so the same operation fails again afterwards.
    ctrl_->initOpenApi(nullptr);  // does nothing
    EXPECT_EQ(QStringLiteral("request failed"), ctrl_->upgradeDevice(QStringLiteral("SN1")));
}

TEST_F(ApiCtrlSim, AUserTokenReplacesTheTokenAndAFailedOneLeavesNone)
{
    LoginInfo l;
    // Tokens come from a server of their own, with its own port and its answers set through
    // tokens_, while the other operations go to kit_->sim.
    l.host = QStringLiteral("127.0.0.1");
    l.port = tokenPort_;
    l.appId = kTestAppId;
    l.appSecret = kTestAppSecret;
    l.account = QStringLiteral("user-1");
    QString code, msg;
    tokens_->setAnswer("/openapi/userTokenByAccount", reply("0", std::string("{\"userToken\":\"") + kTestUserToken + "\"}"));
    EXPECT_EQ(0, ctrl_->getUserToken(&l, &code, &msg));
    EXPECT_EQ(QString::fromLatin1(kTestUserToken), ctrl_->getToken());
    kit_->sim.setAnswer("/openapi/upgradeDevice", reply("0"));
    EXPECT_EQ(QStringLiteral("OK"), ctrl_->upgradeDevice(QStringLiteral("SN1")));
    // Looks into the body that was sent, because getToken() alone would not show that later
    // requests use the new token.
    EXPECT_NE(std::string::npos, seen().back().paramsJson.find(kTestUserToken));
    // A failed fetch has to drop the token held before; if the old one stayed, the last operation
    // would answer "OK" instead of the token text.
    tokens_->setAnswer("/openapi/userTokenByAccount", reply("0", "", 500));
    EXPECT_EQ(-1000, ctrl_->getUserToken(&l, &code, &msg));
    EXPECT_TRUE(ctrl_->getToken().isEmpty());
    EXPECT_EQ(QStringLiteral("get token error"), ctrl_->upgradeDevice(QStringLiteral("SN1")));
}

// Replies of the wrong shape read as empty or zero, never as a crash or an
// overread (ASan watches).
TEST_F(ApiCtrlSim, MisshapenRepliesReadAsEmpty)
{
    // The rows break the shape in different ways: an object where a list belongs, a number for a
    // text, null among the entries, a text for a number, a negative size.
    const struct {
        const char* path;
        const char* data;
    } replies[] = {
        {"/openapi/deviceList", "{\"devices\":{\"deviceId\":\"SN1\"}}"},
        {"/openapi/deviceList", "{\"devices\":[{\"deviceId\":7,\"channels\":\"none\"}]}"},
        {"/openapi/deviceList", "{\"devices\":[null,1,\"x\",{\"channels\":[null,{\"channelId\":\"1\"}]}]}"},
        {"/openapi/getAlarmMessage", "{\"alarmCount\":\"many\",\"alarms\":[{\"picUrls\":[1,null,{}],\"alarmId\":\"9\"}]}"},
        {"/openapi/queryCloudRecords", "{\"records\":[{\"size\":\"-5\",\"channelId\":\"x\"},{}]}"},
        {"/openapi/deviceVersionList", "{\"versions\":[null]}"},
        {"/openapi/bindDeviceInfo", "{\"channels\":[{\"channelId\":1,\"alarmStatus\":\"on\"}]}"},
    };
    // Keeps getDevicesList() to a single request, so the lists of shared and authorised devices
    // cannot affect the result.
    g_isInternational = true;
    for (const auto& r : replies) {
        SCOPED_TRACE(std::string(r.path) + " " + r.data);
        kit_->sim.setAnswer(r.path, reply("0", r.data));
        QList<DeviceChannelInfo*> devices;
        QList<AlarmMessageInfo*> alarms;
        QList<RecordInfo*> records;
        AlarmQueryInfo aq;
        aq.deviceId = QStringLiteral("SN1");
        RecordQueryInfo rq;
        rq.deviceId = QStringLiteral("SN1");
        int status = -9;
        // Wrapped in std::string because == on two plain char pointers would compare addresses,
        // not text.
        if (std::string(r.path) == "/openapi/deviceList") {
            ctrl_->getDevicesList(&devices);
            for (const DeviceChannelInfo* d : devices) {
                // Whatever a misshapen id is read as, the key must follow it.
                EXPECT_EQ(d->deviceId, d->decryptKey);
            }
        } else if (std::string(r.path) == "/openapi/getAlarmMessage") {
            ctrl_->getAlarmMessage(&aq, &alarms);
            // 10 is the default count of the query, which holds for misshapen replies as well.
            EXPECT_LE(alarms.size(), 10);
        } else if (std::string(r.path) == "/openapi/queryCloudRecords") {
            const int n = ctrl_->getCloudRecords(&rq, &records);
            // A negative result must leave the list empty; otherwise the result equals the number
            // of records in it.
            EXPECT_EQ(records.size(), n < 0 ? 0 : n);
        } else if (std::string(r.path) == "/openapi/deviceVersionList") {
            EXPECT_FALSE(ctrl_->getDeviceVersionList(QStringLiteral("SN1")));
        } else {
            // Nothing is compared here: reading a text where a number belongs only has to end
            // without a crash or an overread.
            ctrl_->bindDeviceInfo(QStringLiteral("SN1"), 1, &status);
        }
        // Only one of the three lists can have been filled in a pass; freeing them all keeps the
        // branches free of clean-up.
        freeAll(devices);
        freeAll(alarms);
        freeAll(records);
    }
}
