// The record list controller against the Open API simulator: the range of
// the day's last ten records that each count asks for, the refusals of a
// busy or unknown channel, and the day's bounds.
#include <QCoreApplication>
#include <QSignalSpy>

#include <string>

#include "demo_ctrl/devices_list_ctrl.h"
#include "demo_ctrl/record_list_ctrl.h"
#include "testsupport/demo_api_fixture.h"

namespace {

// An upper bound in milliseconds. A wait ends as soon as the signal comes, so only a failing run
// spends the whole minute.
constexpr int kWaitMs = 60000;

// Builds a list answer of n records of five minutes each; the one at i = 3 runs from 03:00:00 to
// 03:05:00. The hour is i % 10 behind a fixed 0, which keeps it at two digits, and hours repeat
// from the eleventh record on.
std::string records(int n)
{
    std::string out = "{\"records\":[";
    for (int i = 0; i < n; ++i) {
        out += std::string(i ? "," : "") + "{\"beginTime\":\"2024-03-05 0" + std::to_string(i % 10) +
               ":00:00\",\"endTime\":\"2024-03-05 0" + std::to_string(i % 10) +
               ":05:00\",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"size\":\"100\"}";
    }
    return out + "]}";
}

// Waits for the one queued result of the running query.
int waitResult(QSignalSpy& spy)
{
    // wait returns true only for a signal that arrives during the wait, so a result recorded
    // earlier is recognised by the spy not being empty. Taking the first entry out lets a later
    // isEmpty prove that no second result came.
    if (!spy.wait(kWaitMs) && spy.isEmpty()) {
        return INT_MIN;
    }
    return spy.takeFirst().at(0).toInt();
}

}  // namespace

// The record and device controllers are shared instances that outlive each test, so whatever a
// test leaves in them must be undone in TearDown. The channel added here is index 0, the first
// argument of the queries below.
class RecordListSim : public ApiCtrlSim {
protected:
    void SetUp() override
    {
        ApiCtrlSim::SetUp();
        DevicesListCtrl::getInstance()->clearDevicesList();
        auto* d = new DeviceChannelInfo(QStringLiteral("SN1"));
        d->channelId = 2;
        d->channelName = QStringLiteral("Front door");
        DevicesListCtrl::getInstance()->getDevicesList()->append(d);
        ctrl = RecordListCtrl::getInstance();
    }
    void TearDown() override
    {
        ctrl->clearRecordList();
        // The tests that don't choose a source prepare cloud answers only, so the flag must be
        // back at true for them.
        ctrl->setIsCloud(true);
        DevicesListCtrl::getInstance()->clearDevicesList();
        ApiCtrlSim::TearDown();
    }
    RecordListCtrl* ctrl = nullptr;
};

TEST_F(RecordListSim, AsksForTheDaysLastTenRecordsFromEitherSource)
{
    // Left without its closing brace on purpose: the count request ends here, while the list
    // request goes on with queryRange.
    const std::string day = kTok + ",\"deviceId\":\"SN1\",\"channelId\":\"2\",\"beginTime\":\"2024-03-05 00:00:00\","
                                   "\"endTime\":\"2024-03-05 23:59:59\"";
    const struct {
        int count;
        const char* range;  // null: no fetch
        // The range ends at the count and starts nine before it, but not below 1: 25 gives 16-25,
        // while 10 and fewer start at 1. A count of 0 ends the query after the first request with
        // result 0.
        int listed;
    } cases[] = {{0, nullptr, 0}, {3, "1-3", 3}, {5, "1-5", 5}, {10, "1-10", 10}, {25, "16-25", 10}};
    for (bool cloud : {true, false}) {
        const char* numPath = cloud ? "/openapi/queryCloudRecordNum" : "/openapi/queryLocalRecordNum";
        const char* listPath = cloud ? "/openapi/queryCloudRecords" : "/openapi/queryLocalRecords";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.count) + (cloud ? " cloud" : " device"));
            kit_->sim.setAnswer(numPath, reply("0", "{\"count\":" + std::to_string(c.count) + "}"));
            kit_->sim.setAnswer(listPath, reply("0", records(c.listed)));
            kit_->sim.clearRequests();
            ctrl->setIsCloud(cloud);
            // Made before the query so that a fast result can't be missed, and anew for each case
            // so that it holds only that case's result.
            QSignalSpy spy(ctrl, &RecordListCtrl::sgnRecordThreadResult);
            ASSERT_EQ(0, ctrl->queryRecordListAsyn(0, QDate(2024, 3, 5)));
            // The channel's id and name are set by the time the call returns, before any answer
            // has come.
            EXPECT_EQ(QStringLiteral("SN1"), ctrl->getCurrentDeviceId());
            EXPECT_EQ(QStringLiteral("Front door"), ctrl->getCurrentChannelName());
            EXPECT_EQ(c.listed, waitResult(spy));
            const auto r = seen();
            ASSERT_EQ(c.range ? 2u : 1u, r.size());
            EXPECT_EQ(numPath, r[0].path);
            EXPECT_EQ(day + "}", r[0].paramsJson);
            if (c.range) {
                EXPECT_EQ(listPath, r[1].path);
                EXPECT_EQ(day + ",\"queryRange\":\"" + c.range + "\"}", r[1].paramsJson);
            }
            ASSERT_EQ(c.listed, ctrl->getRecordList()->size());
            for (int i = 0; i < c.listed; ++i) {
                EXPECT_EQ(ctrl->getRecordList()->at(i), ctrl->getRecordInfo(i));
            }
            // Valid indexes end at size - 1; the size itself and -1 both give null.
            EXPECT_EQ(nullptr, ctrl->getRecordInfo(c.listed));
            EXPECT_EQ(nullptr, ctrl->getRecordInfo(-1));
        }
    }
}

TEST_F(RecordListSim, ErrorsComeBackUnchangedAndEmptyTheList)
{
    // A first query leaves records; each failing one must not keep them.
    const struct {
        const char* path;
        qzsim::SimAnswer answer;
        int result;
    } cases[] = {
        {"/openapi/queryCloudRecordNum", reply("0", "", 404), -1000},
        {"/openapi/queryCloudRecordNum", reply("R9"), -1001},
        {"/openapi/queryCloudRecords", reply("0", "", 500), -1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both answers are set again in each pass because the previous case left one of them
        // failing.
        kit_->sim.setAnswer("/openapi/queryCloudRecordNum", reply("0", "{\"count\":2}"));
        kit_->sim.setAnswer("/openapi/queryCloudRecords", reply("0", records(2)));
        QSignalSpy spy(ctrl, &RecordListCtrl::sgnRecordThreadResult);
        ASSERT_EQ(0, ctrl->queryRecordListAsyn(0, QDate(2024, 3, 5)));
        ASSERT_EQ(2, waitResult(spy));
        kit_->sim.setAnswer(c.path, c.answer);
        ASSERT_EQ(0, ctrl->queryRecordListAsyn(0, QDate(2024, 3, 5)));
        EXPECT_EQ(c.result, waitResult(spy));
        EXPECT_TRUE(ctrl->getRecordList()->isEmpty());
    }
}

TEST_F(RecordListSim, ABusyQueryOrAnUnknownChannelIsRefused)
{
    // A slow count keeps the first query running while the others arrive.
    auto slow = reply("0", "{\"count\":1}");
    // The delay has to outlast the refused calls below. If the first query ended sooner, they
    // would no longer meet a busy controller.
    slow.delayMs = 1500;
    kit_->sim.setAnswer("/openapi/queryCloudRecordNum", slow);
    kit_->sim.setAnswer("/openapi/queryCloudRecords", reply("0", records(1)));
    auto* other = new DeviceChannelInfo(QStringLiteral("SN2"));
    DevicesListCtrl::getInstance()->getDevicesList()->append(other);
    QSignalSpy spy(ctrl, &RecordListCtrl::sgnRecordThreadResult);
    ASSERT_EQ(0, ctrl->queryRecordListAsyn(0, QDate(2024, 3, 5)));
    EXPECT_EQ(-1, ctrl->queryRecordListAsyn(1, QDate(2024, 3, 6)));
    // Index 7 does not exist, yet the answer is -1: busy is checked before the index. The same
    // index gives -2 once the controller is idle. A busy refusal also leaves the running query's
    // channel in place.
    EXPECT_EQ(-1, ctrl->queryRecordListAsyn(7, QDate(2024, 3, 6)));
    EXPECT_EQ(QStringLiteral("SN1"), ctrl->getCurrentDeviceId());
    EXPECT_EQ(1, waitResult(spy));
    EXPECT_TRUE(spy.isEmpty());

    EXPECT_EQ(-2, ctrl->queryRecordListAsyn(7, QDate(2024, 3, 5)));
    EXPECT_EQ(-2, ctrl->queryRecordListAsyn(-1, QDate(2024, 3, 5)));
    // Unlike the busy refusal, an unknown index clears the current channel and starts no query.
    EXPECT_TRUE(ctrl->getCurrentDeviceId().isEmpty());
    EXPECT_TRUE(ctrl->getCurrentChannelName().isEmpty());
    EXPECT_FALSE(ctrl->isQuerying());

    // The channel stays readable after the devices list is refreshed.
    ASSERT_EQ(0, ctrl->queryRecordListAsyn(1, QDate(2024, 3, 5)));
    DevicesListCtrl::getInstance()->clearDevicesList();
    EXPECT_EQ(QStringLiteral("SN2"), ctrl->getCurrentDeviceId());
    EXPECT_EQ(1, waitResult(spy));
}

TEST(RecordListDay, BoundsAreTheFirstAndLastSecond)
{
    const struct {
        QDate date;
        const char* begin;
        const char* end;
    } cases[] = {
        {QDate(2024, 3, 5), "2024-03-05 00:00:00", "2024-03-05 23:59:59"},
        {QDate(2024, 12, 31), "2024-12-31 00:00:00", "2024-12-31 23:59:59"},
        {QDate(987, 1, 2), "987-01-02 00:00:00", "987-01-02 23:59:59"},
    };
    for (const auto& c : cases) {
        QString b, e;
        RecordListCtrl::getDayRange(c.date, b, e);
        EXPECT_EQ(QString::fromLatin1(c.begin), b);
        EXPECT_EQ(QString::fromLatin1(c.end), e);
    }
}
