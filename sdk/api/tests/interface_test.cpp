#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/qzopensdk.h"
#include "api/qzopensdk_class.h"
#include "sdklog/sdk_log.h"
#include "c_callbacks.h"
#include "test_dir.h"
#include "video_play_inside.h"

namespace {

// Collects what the play objects see; reset per test.
struct Seen {
    std::mutex mutex;
    std::map<QZOpenSDK_VideoPlay_Inside*, std::string> lastCall;
    std::vector<QZOpenSDK_VideoPlay_Inside*> objects;
};
Seen* g_seen = nullptr;

class Interface : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        log_set_level(3, "");  // keep the SDK layer's debug lines off the console
        g_seen = new Seen;
        QZOpenSDK_VideoPlay_Inside::probe() = [](QZOpenSDK_VideoPlay_Inside* p) {
            std::lock_guard<std::mutex> guard(g_seen->mutex);
            g_seen->lastCall[p] = p->lastCall();
            g_seen->objects.push_back(p);
        };
    }
    void TearDown() override
    {
        QZOpenSDK_VideoPlay_Inside::probe() = nullptr;
        delete g_seen;
        g_seen = nullptr;
        log_set_level(5, "");
        TempDirTest::TearDown();
    }

    static std::string lastCallOf(void* handle, int index)
    {
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        for (auto* p : g_seen->objects) {
            if (g_seen->lastCall.count(p) && p->index() == index) {
                return g_seen->lastCall[p];
            }
        }
        return "";
    }
    static QZOpenSDK_VideoPlay_Inside* objectOf(int index)
    {
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        for (auto it = g_seen->objects.rbegin(); it != g_seen->objects.rend(); ++it) {
            if ((*it)->index() == index) {
                return *it;
            }
        }
        return nullptr;
    }
};

// Results received by the C callbacks.
std::mutex g_resultsMutex;
std::vector<std::string> g_results;
void onResult(int index, const char* code, int source)
{
    std::lock_guard<std::mutex> guard(g_resultsMutex);
    g_results.push_back(std::to_string(index) + ":" + code + ":" + std::to_string(source));
}
void onBegan(int index)
{
    std::lock_guard<std::mutex> guard(g_resultsMutex);
    g_results.push_back("began:" + std::to_string(index));
}

}  // namespace

TEST_F(Interface, CallsWithoutPlayObjectReturnMinusOne)
{
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_NE(nullptr, handle);
    const auto everyCall = [](void* h) {
        return std::vector<int>{
            QZOpenSDK_VideoPlay_PlayRtspReal(h, "t", "S", "k", 0, 0),
            QZOpenSDK_VideoPlay_StopRtspReal(h),
            QZOpenSDK_VideoPlay_PlayDeviceRecord(h, "t", "S", "k", 0, "f", 1, 2, 0),
            QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(h, "t", "S", "k", "f", 0),
            QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(h, "t", "S", "k", 0, 1, 2),
            QZOpenSDK_VideoPlay_StopDeviceRecord(h),
            QZOpenSDK_VideoPlay_PlayCloud(h, "t", "S", 0, "k", "r", 0, 1, 30),
            QZOpenSDK_VideoPlay_StopCloud(h),
            QZOpenSDK_VideoPlay_PlayAudio(h),
            QZOpenSDK_VideoPlay_StopAudio(h),
            QZOpenSDK_VideoPlay_Seek(h, 5),
            QZOpenSDK_VideoPlay_Pause(h),
            QZOpenSDK_VideoPlay_Resume(h),
            QZOpenSDK_VideoPlay_SnapShot(h, "a.jpg"),
            QZOpenSDK_VideoPlay_StartRecord(h, "a.mp4"),
            QZOpenSDK_VideoPlay_StopRecord(h),
        };
    };
    const std::vector<int> allFail(16, -1);
    EXPECT_EQ(allFail, everyCall(handle));
    EXPECT_EQ(allFail, everyCall(nullptr));
    QZOpenSDK_VideoPlay_SetStreamCallback(handle, 1);  // does nothing
    QZOpenSDK_VideoPlay_UninitVideoPlay(nullptr);

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 3, nullptr));
    EXPECT_EQ(std::vector<int>(16, 0), everyCall(handle));
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 4, nullptr)) << "a second play object";
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Inside::liveCount());
    EXPECT_EQ(allFail, everyCall(handle));

    // A handle can be initialised anew after uninit.
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 5, nullptr));
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Pause(handle));
    delete static_cast<QZOpenSDK_VideoPlay*>(handle);  // the class form frees everything
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Inside::liveCount());
}

TEST_F(Interface, NullKeyBecomesTheDeviceSerial)
{
    QZOpenSDK_VideoPlay play;
    ASSERT_EQ(0, play.initVideoPlay(1, nullptr));
    void* h = &play;
    struct Case {
        std::function<int(const char* key)> call;
    } cases[] = {
        {[h](const char* k) { return QZOpenSDK_VideoPlay_PlayRtspReal(h, "tok", "SN42", k, 1, 0); }},
        {[h](const char* k) { return QZOpenSDK_VideoPlay_PlayDeviceRecord(h, "tok", "SN42", k, 1, "f", 1, 2, 3); }},
        {[h](const char* k) { return QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(h, "tok", "SN42", k, "f", 3); }},
        {[h](const char* k) { return QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(h, "tok", "SN42", k, 1, 1, 2); }},
        {[h](const char* k) { return QZOpenSDK_VideoPlay_PlayCloud(h, "tok", "SN42", 1, k, "r", 0, 1, 30); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, c.call(nullptr));
        const std::string withNull = lastCallOf(h, 1);
        ASSERT_EQ(0, c.call("SN42"));
        EXPECT_EQ(withNull, lastCallOf(h, 1));
        // The serial stands in the key's place.
        EXPECT_EQ(std::string::npos, withNull.find("(null)")) << withNull;
    }
    // A null token or serial is refused.
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayRtspReal(h, nullptr, "SN42", "k", 1, 0));
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayRtspReal(h, "tok", nullptr, nullptr, 1, 0));
    EXPECT_EQ(0, QZOpenSDK_AudioTalk_PlayTalk("tok", "SN42", nullptr));
    EXPECT_EQ(-1, QZOpenSDK_AudioTalk_PlayTalk("tok", nullptr, nullptr));
    EXPECT_EQ(0, QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", "tok", "SN42", 0, nullptr, "r", 1, 30));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", "tok", nullptr, 0, nullptr, "r", 1, 30));
}

TEST_F(Interface, CallbacksReachTheCPointersWithTheHandlesIndex)
{
    void* a = QZOpenSDK_VideoPlay_CreateHandle();
    void* b = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(a, 0, nullptr));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(b, 1, nullptr));
    QZOpenSDK_VideoPlay_Pause(a);
    QZOpenSDK_VideoPlay_Pause(b);
    QZOpenSDK_VideoPlay_Inside* pa = objectOf(0);
    QZOpenSDK_VideoPlay_Inside* pb = objectOf(1);
    ASSERT_NE(nullptr, pa);
    ASSERT_NE(nullptr, pb);
    ASSERT_EQ(cPlayerListenerAdapter(), pa->getPlayerListener());
    ASSERT_EQ(pa->getPlayerListener(), pb->getPlayerListener());

    g_results.clear();
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(nullptr);
    pa->getPlayerListener()->onPlayerResult(0, "dropped", 0);  // no pointer: nothing happens
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onResult);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onBegan);
    pa->getPlayerListener()->onPlayerResult(pa->index(), "4", 0);
    pb->getPlayerListener()->onPlayerResult(pb->index(), "-1000", 99);
    pb->getPlayerListener()->onPlayBegan(pb->index());
    // Slots without a pointer are dropped.
    pa->getPlayerListener()->onPlayFinished(0);
    pa->getPlayerListener()->onPlayerTime(0, 1L << 40);
    pa->getPlayerListener()->onStreamCallback(0, nullptr, 0);
    EXPECT_EQ((std::vector<std::string>{"0:4:0", "1:-1000:99", "began:1"}), g_results);
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(nullptr);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(nullptr);
    QZOpenSDK_VideoPlay_UninitVideoPlay(a);
    QZOpenSDK_VideoPlay_UninitVideoPlay(b);
    delete static_cast<QZOpenSDK_VideoPlay*>(a);
    delete static_cast<QZOpenSDK_VideoPlay*>(b);
}

// Calls on one handle never overlap; calls on two handles do run at once.
TEST_F(Interface, OneHandleSerialisesTwoHandlesRunInParallel)
{
    QZOpenSDK_VideoPlay first;
    QZOpenSDK_VideoPlay second;
    ASSERT_EQ(0, first.initVideoPlay(0, nullptr));
    ASSERT_EQ(0, second.initVideoPlay(1, nullptr));

    struct Gate {
        std::mutex mutex;
        std::map<int, int> active;  // per index
        int maxPerHandle = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> bothSeen{false};
    };
    static Gate* gate;
    Gate g;
    gate = &g;
    QZOpenSDK_VideoPlay_Inside::probe() = [](QZOpenSDK_VideoPlay_Inside* p) {
        {
            std::lock_guard<std::mutex> guard(gate->mutex);
            const int n = ++gate->active[p->index()];
            gate->maxPerHandle = std::max(gate->maxPerHandle, n);
        }
        // Wait (generously) until a call of the other handle is inside too.
        if (++gate->inside >= 2) {
            gate->bothSeen = true;
        }
        for (int i = 0; i < 2000 && !gate->bothSeen.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --gate->inside;
        std::lock_guard<std::mutex> guard(gate->mutex);
        --gate->active[p->index()];
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        QZOpenSDK_VideoPlay* play = t % 2 ? &second : &first;
        threads.emplace_back([play] {
            for (int i = 0; i < 20; ++i) {
                play->seek(i);
                play->pause();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    QZOpenSDK_VideoPlay_Inside::probe() = nullptr;
    EXPECT_EQ(1, g.maxPerHandle);
    EXPECT_TRUE(g.bothSeen.load());
}

// Setting callbacks while the kit's threads deliver results.
TEST_F(Interface, CallbackPointersMayChangeWhileResultsArrive)
{
    QZOpenSDK_PlayerListener* adapter = cPlayerListenerAdapter();
    std::atomic<bool> stop{false};
    std::thread deliver([&] {
        while (!stop.load()) {
            adapter->onPlayerResult(7, "1", 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(i % 2 ? &onResult : nullptr);
    }
    stop = true;
    deliver.join();
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(nullptr);
}

TEST_F(Interface, SingletonsAreCreatedOnce)
{
    std::vector<std::thread> threads;
    std::vector<const void*> seen(8 * 4);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &seen] {
            seen[t * 4 + 0] = QZOpenSDK_Api::GetInstance();
            seen[t * 4 + 1] = QZOpenSDK_AudioTalk::GetInstance();
            seen[t * 4 + 2] = QZOpenSDK_Download::getInstance();
            seen[t * 4 + 3] = QZOpenSDK_DeviceInit::getInstance();
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 1; t < 8; ++t) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(seen[k], seen[t * 4 + k]);
        }
    }
    // Installing the download adapter twice has the same effect as once.
    QZOpenSDK_Download_Set_onDownloadState_Callback(nullptr);
    QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(nullptr);
}

TEST_F(Interface, DeviceInitAndUtilitiesRefuseBadArguments)
{
    _DEVICE_INIT_INFO_ info;
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_SearchDeviceInitInfo(nullptr, &info, 10));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_SearchDeviceInitInfo("SN", nullptr, 10));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_Multicast_InitDevice(nullptr, "pw"));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_Unicast_InitDevice("mac", "pw", nullptr));
    EXPECT_EQ(-1, QZOpenSDK_DeviceInit_CheckPwdValidity("SN", nullptr, 1, "pw"));
    int len = 4;
    char buf[4];
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic(nullptr, 0, "k", buf, &len));
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic("abc", 3, "k", nullptr, &len));
    EXPECT_EQ(0, QZOpenSDK_Utils_Jpg2Png("x", 1, buf, &len));
    EXPECT_EQ(-1, QZOpenSDK_Api_Request(nullptr, nullptr, 1));
}
