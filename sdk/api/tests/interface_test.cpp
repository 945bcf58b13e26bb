/*
 * Tests the C functions and the classes of the SDK as a caller uses them, with no device behind
 * them. The fixture puts a recording creator in place of every video worker kind, so a play
 * request is noted in g_seen and ends in a short-lived worker that can report the failure E42.
 * Reports come back through a listener object or through the C callback pointers. Workers read
 * g_seen on their own threads, so tests wait for them before checking results, and the fixture
 * waits before deleting it. The C callbacks collect into g_results, which outlives a test and must
 * be cleared before use.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/qzopensdk.h"
#include "api/qzopensdk_class.h"
#include "sdklog/sdk_log.h"
#include "c_callbacks.h"
#include "empty_player_listener.h"
#include "test_dir.h"
#include "testsupport/wait.h"
#include "release_thread.h"
#include "video_play_inside.h"
#include "video_workers.h"

namespace {

// Every request of a play object goes to a recording worker: the request it
// was made for and how many of them run at once per window.
struct Seen {
    // Guards made, active and maxPerIndex; the atomics below are read and written without it.
    std::mutex mutex;
    std::vector<VideoRequest> made;
    std::map<int, int> active;  // per index
    int maxPerIndex = 0;
    // Calls held in makeRecordingWorker at this moment. It falls again as they leave, so bothSeen
    // keeps the fact that two were once inside together.
    std::atomic<int> inside{0};
    std::atomic<bool> bothSeen{false};
    std::atomic<bool> gaveUp{false};  // one wait ran out: the others need not wait
    std::atomic<bool> holdCalls{false};
    std::atomic<bool> reportFailure{false};
};
// Global because the creator and the workers get no argument that could carry it. It is valid only
// between SetUp and TearDown.
Seen* g_seen = nullptr;

// Reports "E42" for its request when asked to, else does nothing.
class RecordingWorker : public VideoWorker {
public:
    RecordingWorker(int index, int generation) : VideoWorker("Recording Worker", generation), m_index(index) {}
    void threadProc() override
    {
        // A worker for which checkOwner() is false stays silent. Only the index and the code are
        // given here, while the tests expect 99 as the result source: a report for index 2 arrives
        // as "2:E42:99".
        if (checkOwner() && g_seen->reportFailure.load()) {
            report("RecordingWorker onPlayerResult[index = %d, code = %s, resultSource = %d].\r\n", m_index, "E42");
        }
    }

private:
    int m_index;
};

// Runs inside the play call, on the caller's thread. The count for the request's index is raised
// on entry and lowered on exit, so maxPerIndex goes above 1 if two calls for the same index ever
// overlap.
OpenApiThread* makeRecordingWorker(const VideoRequest& request, int generation)
{
    {
        // The lock covers only the bookkeeping. Held during the wait below, it would keep the
        // second call from getting in, and bothSeen could never become true.
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        g_seen->made.push_back(request);
        const int n = ++g_seen->active[request.index];
        g_seen->maxPerIndex = std::max(g_seen->maxPerIndex, n);
    }
    if (g_seen->holdCalls.load()) {
        // Wait (generously) until a call of the other handle is inside too.
        if (++g_seen->inside >= 2) {
            g_seen->bothSeen = true;
        }
        // Either flag ends the wait. After one timeout gaveUp lets all later calls pass at once,
        // so a failing run does not pay the full timeout for each of its calls.
        if (!testsupport::waitUntil([] { return g_seen->bothSeen.load() || g_seen->gaveUp.load(); })) {
            g_seen->gaveUp = true;
        }
        --g_seen->inside;
    }
    {
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        --g_seen->active[request.index];
    }
    return new RecordingWorker(request.index, generation);
}

// Gives every test a fresh g_seen and recording workers of each kind, and puts the former creators
// back afterwards.
class Interface : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        log_set_level(3, "");  // keep the SDK layer's debug lines off the console
        g_seen = new Seen;
        for (int kind = 0; kind < VIDEO_WORKER_KIND_COUNT; ++kind) {
            // The setter returns the creator it replaces, which TearDown needs to restore it.
            m_saved[kind] = setVideoWorkerCreator(static_cast<VideoWorkerKind>(kind), &makeRecordingWorker);
        }
    }
    void TearDown() override
    {
        // Must come first: a worker still running would read g_seen after its deletion.
        waitForWorkers();
        for (int kind = 0; kind < VIDEO_WORKER_KIND_COUNT; ++kind) {
            setVideoWorkerCreator(static_cast<VideoWorkerKind>(kind), m_saved[kind]);
        }
        delete g_seen;
        g_seen = nullptr;
        log_set_level(5, "");
        TempDirTest::TearDown();
    }

    static void waitForWorkers()
    {
        // The wait may run out without success, so the count is checked again; a thread that never
        // ends then fails the test instead of passing silently.
        testsupport::waitUntil([] { return ReleaseThread::instance()->getThreadCount() == 0; });
        EXPECT_EQ(0u, ReleaseThread::instance()->getThreadCount());
    }
    static VideoRequest lastMade()
    {
        // Returns a copy taken under the lock, or a default request if none has been made.
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        return g_seen->made.empty() ? VideoRequest() : g_seen->made.back();
    }

    VideoWorkerCreator m_saved[VIDEO_WORKER_KIND_COUNT];
};

// Results received by the C callbacks.
std::mutex g_resultsMutex;
// Entries have the form "index:code:source" or "began:index", guarded by g_resultsMutex.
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
    // Makes all sixteen calls in a fixed order, since a braced list is evaluated from left to
    // right. The expected vectors below depend on that order: eight starts and stops first, then
    // eight controls.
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
    // A null handle has to give the same answers as a handle without a play object.
    EXPECT_EQ(allFail, everyCall(nullptr));
    QZOpenSDK_VideoPlay_SetStreamCallback(handle, 1);  // does nothing
    QZOpenSDK_VideoPlay_UninitVideoPlay(nullptr);

    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 3, nullptr));
    // Requests and stops succeed; the controls fail while no player has been
    // made (nothing plays).
    const std::vector<int> withoutPlayer = {0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(withoutPlayer, everyCall(handle));
    // The refused second init must leave the first play object in place, which the uninit after it
    // then removes.
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 4, nullptr)) << "a second play object";
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Inside::liveCount());
    // After uninit the handle itself still exists, so it answers as it did before init.
    EXPECT_EQ(allFail, everyCall(handle));

    // A handle can be initialised anew after uninit.
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 5, nullptr));
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_Pause(handle)) << "nothing plays";
    // The cast is needed because deleting through a void pointer is undefined. There is no uninit
    // before it, so the live count of 0 shows that the destructor frees the play object too.
    delete static_cast<QZOpenSDK_VideoPlay*>(handle);  // the class form frees everything
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_Inside::liveCount());
}

// The worker creator runs on the caller's thread: an exception from it must
// stop at the C function, which fails, and leave the handle usable.
OpenApiThread* throwingBadAlloc(const VideoRequest&, int)
{
    throw std::bad_alloc();
}
OpenApiThread* throwingAnything(const VideoRequest&, int)
{
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // through.
    throw 42;
}

TEST_F(Interface, AnExceptionInsideACallBecomesItsFailureResult)
{
    void* handle = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(handle, 7, nullptr));
    // Both throwers are tried on the same handle, through a live and a cloud request, so each
    // round also shows that the handle survived the one before.
    for (VideoWorkerCreator thrower : {&throwingBadAlloc, &throwingAnything}) {
        setVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL, thrower);
        setVideoWorkerCreator(VIDEO_WORKER_CLOUD, thrower);
        EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayRtspReal(handle, "t", "S", "k", 0, 0));
        EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayCloud(handle, "t", "S", 0, "k", "r", 0, 1, 30));
    }
    // The handle's mutex was released on the way out: the next calls work.
    setVideoWorkerCreator(VIDEO_WORKER_RTSP_REAL, &makeRecordingWorker);
    // If an exception had left the handle's mutex locked, this call would hang or fail instead of
    // answering 0.
    EXPECT_EQ(0, QZOpenSDK_VideoPlay_PlayRtspReal(handle, "t", "S", "k", 0, 0));
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_Pause(handle)) << "the worker made no player";
    QZOpenSDK_VideoPlay_UninitVideoPlay(handle);
    delete static_cast<QZOpenSDK_VideoPlay*>(handle);
}

// Collects the results that reach it.
class ResultListener : public EmptyPlayerListener {
public:
    void onPlayerResult(int index, const char* code, int resultSource) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_results.push_back(std::to_string(index) + ":" + code + ":" + std::to_string(resultSource));
    }
    // Hands over the results so far and leaves the list empty, so each check sees only what
    // arrived since the last one.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> out;
        out.swap(m_results);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_results;
};

// A listener given before initVideoPlay is kept by the handle and serves
// every play object it gets, until it is removed.
TEST_F(Interface, AListenerSetBeforeInitIsKeptAndUsed)
{
    // Declared before the play object, so it is destroyed after it and outlives its use as a
    // listener.
    ResultListener listener;
    QZOpenSDK_VideoPlay play;
    play.setPlayerListener(&listener);
    g_seen->reportFailure = true;
    ASSERT_EQ(0, play.initVideoPlay(2, nullptr));
    ASSERT_EQ(0, play.playRtspReal("t", "S", "k", 0, 0));
    // The report comes from the worker's thread, so the results are complete only once no worker
    // is left.
    waitForWorkers();
    EXPECT_EQ((std::vector<std::string>{"2:E42:99"}), listener.take());

    // A new play object after uninit gets it too.
    play.uninitVideoPlay();
    ASSERT_EQ(0, play.initVideoPlay(3, nullptr));
    ASSERT_EQ(0, play.playRtspReal("t", "S", "k", 0, 0));
    waitForWorkers();
    EXPECT_EQ((std::vector<std::string>{"3:E42:99"}), listener.take());

    // Removed: the next play object reports to nobody.
    play.setPlayerListener(nullptr);
    // The listener is cleared first and the play object replaced afterwards, so object 4 starts
    // without one although its worker still reports E42.
    play.uninitVideoPlay();
    ASSERT_EQ(0, play.initVideoPlay(4, nullptr));
    ASSERT_EQ(0, play.playRtspReal("t", "S", "k", 0, 0));
    waitForWorkers();
    EXPECT_TRUE(listener.take().empty());
    play.uninitVideoPlay();
}

TEST_F(Interface, NullKeyBecomesTheDeviceSerial)
{
    QZOpenSDK_VideoPlay play;
    ASSERT_EQ(0, play.initVideoPlay(1, nullptr));
    // The C functions take the address of a class object as their handle, so both forms can be
    // mixed on one object.
    void* h = &play;
    struct Case {
        // A std::function, because each lambda captures the handle and so does not convert to a
        // plain function pointer.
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
        // The serial stands in the key's place.
        EXPECT_EQ("SN42", lastMade().key);
        EXPECT_EQ("SN42", lastMade().deviceId);
        EXPECT_EQ(1, lastMade().index);
    }
    // A null token or serial is refused.
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayRtspReal(h, nullptr, "SN42", "k", 1, 0));
    // With the serial missing as well there is nothing that could stand in for the null key.
    EXPECT_EQ(-1, QZOpenSDK_VideoPlay_PlayRtspReal(h, "tok", nullptr, nullptr, 1, 0));
}

// A download start without a save path, token or serial (or file name) is
// refused; a stop of an index that neither prepares nor runs answers -1. (The
// talk calls' answers are in the talk tests.)
TEST_F(Interface, DownloadCallsRefuseMissingArguments)
{
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", "tok", nullptr, 0, nullptr, "r", 1, 30));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_CloudRecord(1, "a.mp4", "tok", "SN42", 0, nullptr, nullptr, 1, 30));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_CloudRecord(1, nullptr, "tok", "SN42", 0, nullptr, "r", 1, 30));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(2, "b.mp4", "tok", "SN42", nullptr,
                                                                         nullptr, 1.0));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(2, "b.mp4", nullptr, "SN42", nullptr, "f",
                                                                         1.0));
    EXPECT_EQ(-1, QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(3, nullptr, "tok", "SN42", nullptr, 0, 1,
                                                                        2, 1.0));
    // The refused starts above used index 1 as well, so this also shows that they left nothing
    // behind to stop.
    EXPECT_EQ(-1, QZOpenSDK_Download_StopDownload(1));
}

TEST_F(Interface, CallbacksReachTheCPointersWithTheHandlesIndex)
{
    void* a = QZOpenSDK_VideoPlay_CreateHandle();
    void* b = QZOpenSDK_VideoPlay_CreateHandle();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(a, 0, nullptr));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_InitVideoPlay(b, 1, nullptr));
    // The list is shared by all tests of this program, so entries of an earlier one are dropped.
    // No request has been made yet, so no worker can be adding to it.
    g_results.clear();
    g_seen->reportFailure = true;
    // Without a pointer a worker's report goes nowhere.
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(nullptr);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayRtspReal(a, "t", "S", "k", 0, 0));
    // Waiting after each request keeps the order of the results fixed, and here it makes sure the
    // first report is over before a pointer is set.
    waitForWorkers();
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(&onResult);
    QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(&onBegan);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayRtspReal(a, "t", "S", "k", 0, 0));
    waitForWorkers();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayCloud(b, "t", "S", 0, "k", "r", 0, 1, 30));
    waitForWorkers();
    QZOpenSDK_PlayerListener* adapter = cPlayerListenerAdapter();
    adapter->onPlayBegan(1);
    // Slots without a pointer are dropped.
    adapter->onPlayFinished(0);
    adapter->onPlayerTime(0, 1L << 40);
    adapter->onStreamCallback(0, nullptr, 0);
    {
        std::lock_guard<std::mutex> guard(g_resultsMutex);
        // Handle a played twice but appears once, because its first report found no pointer. The
        // second entry has index 1 as it comes from handle b, and the last one was sent straight
        // through the adapter.
        EXPECT_EQ((std::vector<std::string>{"0:E42:99", "1:E42:99", "began:1"}), g_results);
    }
    // The pointers belong to no handle, so they would stay set for later tests.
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
    g_seen->holdCalls = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Even threads share the first object and odd ones the second, three on each, so there is
        // both contention for one handle and a chance for the two to overlap.
        QZOpenSDK_VideoPlay* play = t % 2 ? &second : &first;
        threads.emplace_back([play] {
            for (int i = 0; i < 20; ++i) {
                (void)play->playRtspReal("t", "S", "k", i, 0);
                (void)play->pause();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Cleared only after all threads have joined; from here on a request would no longer wait for
    // a partner.
    g_seen->holdCalls = false;
    std::lock_guard<std::mutex> guard(g_seen->mutex);
    EXPECT_EQ(1, g_seen->maxPerIndex);
    EXPECT_TRUE(g_seen->bothSeen.load());
    // Six threads with 20 requests each make 120. The pause calls only add contention and record
    // nothing.
    EXPECT_EQ(120u, g_seen->made.size());
}

// Setting callbacks while the kit's threads deliver results.
TEST_F(Interface, CallbackPointersMayChangeWhileResultsArrive)
{
    QZOpenSDK_PlayerListener* adapter = cPlayerListenerAdapter();
    // Takes the lock itself, so it must not be called while g_resultsMutex is held.
    auto resultCount = [] {
        std::lock_guard<std::mutex> guard(g_resultsMutex);
        return g_results.size();
    };
    {
        std::lock_guard<std::mutex> guard(g_resultsMutex);
        g_results.clear();
    }
    std::atomic<bool> stop{false};
    std::thread deliver([&] {
        while (!stop.load()) {
            adapter->onPlayerResult(7, "1", 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Even rounds remove the callback and odd rounds set it, so the delivering thread meets
        // both changes again and again.
        QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(i % 2 ? &onResult : nullptr);
        if (i % 2) {
            // Results reach the callback just set.
            const size_t before = resultCount();
            // The count is read after the callback was set, so one more entry proves that the new
            // pointer is in use.
            EXPECT_TRUE(testsupport::waitUntil([&] { return resultCount() > before; })) << i;
        }
    }
    stop = true;
    deliver.join();
    // The last round, 199, is odd and leaves the callback set. With it removed and the thread
    // joined, the count below no longer changes.
    QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(nullptr);
    const size_t seen = resultCount();
    // Each of the 100 odd rounds waited for at least one new result.
    EXPECT_GE(seen, 100u);
    {
        std::lock_guard<std::mutex> guard(g_resultsMutex);
        EXPECT_EQ(seen, static_cast<size_t>(std::count(g_results.begin(), g_results.end(), "7:1:0")))
            << "every result arrived whole";
    }
    // Without a callback, a result goes nowhere.
    adapter->onPlayerResult(7, "1", 0);
    EXPECT_EQ(seen, resultCount());
}

TEST_F(Interface, SingletonsAreCreatedOnce)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own four slots, for example 12 to 15 for thread 3, so no lock is
    // needed. The slots are read after the joins.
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
            // Row 0 is the reference: every thread must have got the same four addresses as thread
            // 0.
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
    // The failure answers differ between functions: 99 for DecryptPic, 0 for Jpg2Png and -1 for
    // the others here. A caller cannot test for one common value.
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic(nullptr, 0, "k", buf, &len));
    EXPECT_EQ(99, QZOpenSDK_Utils_DecryptPic("abc", 3, "k", nullptr, &len));
    EXPECT_EQ(0, QZOpenSDK_Utils_Jpg2Png("x", 1, buf, &len));
    EXPECT_EQ(-1, QZOpenSDK_Api_Request(nullptr, nullptr, 1));
}
