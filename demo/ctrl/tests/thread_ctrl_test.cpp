// The task thread: each task type's work and result, the parameters it owns
// (ASan sees a leak or a double free), no signal for an unknown type, and a
// GUI thread that keeps running while a task waits on a slow answer.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <string>

#include "testsupport/demo_api_fixture.h"
#include "demo_ctrl/thread_ctrl.h"

namespace {

constexpr int kWaitMs = 60000;

class FakePtz : public PtzExecutor {
public:
    int ptzStep(const QString&, int channelId, int direction) override { return record("step", channelId, direction, 10); }
    int ptzStart(const QString&, int channelId, int direction) override { return record("start", channelId, direction, 11); }
    int ptzStop(const QString&, int channelId, int direction) override { return record("stop", channelId, direction, 12); }
    std::string calls;

private:
    int record(const char* what, int channel, int direction, int result)
    {
        calls += std::string(what) + ":" + std::to_string(channel) + ":" + std::to_string(direction) + ";";
        return result;
    }
};

// Runs one task and returns its result, or INT_MIN when no signal came.
int runTask(ThreadCtrl& t)
{
    QSignalSpy spy(&t, &ThreadCtrl::resultReady);
    t.start(QThread::InheritPriority);
    EXPECT_TRUE(t.wait(kWaitMs));
    // The queued signal is delivered by the event loop of this thread.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (spy.count() != 1) {
        EXPECT_LE(spy.count(), 1);
        return INT_MIN;
    }
    return spy.takeFirst().at(0).toInt();
}

}  // namespace

class ThreadSim : public ApiCtrlSim {};

TEST_F(ThreadSim, EachTaskTypeRunsItsWorkAndReportsOnce)
{
    kit_->sim.setAnswer("/openapi/deviceList", reply("0",
        "{\"devices\":[{\"deviceId\":\"SN1\",\"channels\":[{\"channelName\":\"A\",\"channelId\":0}]}]}"));
    kit_->sim.setAnswer("/openapi/shareDeviceList", reply("SH1"));
    kit_->sim.setAnswer("/openapi/getAlarmMessage", reply("0", "{\"alarmCount\":3,\"alarms\":[{\"alarmId\":5}]}"));
    kit_->sim.setAnswer("/openapi/deleteAlarmMessage", reply("0"));
    kit_->sim.setAnswer("/openapi/bindDeviceInfo",
                        reply("0", "{\"deviceId\":\"SN7\",\"channels\":[{\"channelId\":0},{\"channelId\":1}]}"));
    ThreadCtrl::setRecordListQuery([](const QString& id, int channel, const QDate& date) {
        return id == QStringLiteral("SN1") && channel == 3 && date == QDate(2024, 3, 1) ? 7 : -5;
    });
    FakePtz ptz;
    ThreadCtrl t(nullptr, 2);

    // Type 2: the own list loads, the shared list fails: 0, own channels kept.
    QList<DeviceChannelInfo*> devices;
    t.setParam(nullptr, &devices);
    EXPECT_EQ(0, runTask(t));
    ASSERT_EQ(1, devices.size());
    EXPECT_EQ(QStringLiteral("A"), devices[0]->channelName);
    freeAll(devices);

    // Type 3 and 4: the caller keeps its parameters.
    AlarmQueryInfo query;
    query.deviceId = QStringLiteral("SN1");
    QList<AlarmMessageInfo*> alarms;
    t.setType(3);
    t.setParam(&query, &alarms);
    EXPECT_EQ(3, runTask(t));
    ASSERT_EQ(1, alarms.size());
    EXPECT_EQ(3, t.getType());
    t.setType(4);
    t.setParam(alarms[0], nullptr);
    EXPECT_EQ(1, runTask(t));
    freeAll(alarms);

    // Type 10: owned; none gives -1.
    t.setType(10);
    t.setParam(new RecordListQueryParam{QStringLiteral("SN1"), 3, QDate(2024, 3, 1)}, nullptr);
    EXPECT_EQ(7, runTask(t));
    t.setParam(nullptr, nullptr);
    EXPECT_EQ(-1, runTask(t));

    // Type 11: by command type; owned, also when refused.
    t.setType(11);
    const struct {
        int type;
        int result;
    } commands[] = {{0, 10}, {1, 11}, {2, 12}, {3, -2}, {-1, -2}};
    for (const auto& c : commands) {
        t.setParam(new PtzControlInfo{QStringLiteral("SN1"), 1, 6, c.type, &ptz}, nullptr);
        EXPECT_EQ(c.result, runTask(t)) << c.type;
    }
    EXPECT_EQ("step:1:6;start:1:6;stop:1:6;", ptz.calls);
    t.setParam(new PtzControlInfo{QStringLiteral("SN1"), 1, 6, 0, nullptr}, nullptr);
    EXPECT_EQ(-1, runTask(t));
    t.setParam(nullptr, nullptr);
    EXPECT_EQ(-1, runTask(t));
    bool logged = false;
    for (const auto& line : LogLines::get().take()) {
        logged = logged || line.find("[ThreadCtrl::run] ptzControl[-2]>direction:6>type:3\n") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // Type 12: a heap device id, owned.
    t.setType(12);
    t.setParam(new QString(QStringLiteral("SN7")), &devices);
    EXPECT_EQ(1, runTask(t));
    EXPECT_EQ(2, devices.size());
    EXPECT_EQ(kTok + ",\"deviceId\":\"SN7\"}", seen().back().paramsJson);
    freeAll(devices);

    // Any other type: nothing done, nothing emitted.
    kit_->sim.clearRequests();
    for (int type : {0, 1, 5, 7, 13}) {
        t.setType(type);
        t.setParam(&devices, &devices);
        EXPECT_EQ(INT_MIN, runTask(t)) << type;
    }
    EXPECT_TRUE(seen().empty());
    ThreadCtrl::setRecordListQuery(nullptr);
}

TEST_F(ThreadSim, TheGuiThreadRunsWhileATaskWaitsOnASlowAnswer)
{
    qzsim::SimAnswer slow = reply("0", "{\"devices\":[]}");
    slow.delayMs = 3000;
    kit_->sim.setAnswer("/openapi/deviceList", slow);
    g_isInternational = true;
    QList<DeviceChannelInfo*> devices;
    ThreadCtrl t(nullptr, 2);
    t.setParam(nullptr, &devices);
    QSignalSpy spy(&t, &ThreadCtrl::resultReady);
    std::atomic<int> ticksWhileRunning{0};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (t.isRunning() && spy.isEmpty()) {
            ++ticksWhileRunning;
        }
    });
    timer.start(10);
    t.start(QThread::InheritPriority);
    ASSERT_TRUE(spy.wait(kWaitMs));
    timer.stop();
    EXPECT_EQ(1, spy.takeFirst().at(0).toInt());
    EXPECT_GT(ticksWhileRunning.load(), 1);
}
