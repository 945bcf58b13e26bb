// The state machine on scripted transfers and the foundation's test clock:
// refresh timing, the unchanged-playlist limit, pause during the index phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "hls/hls_work.h"
#include "hls_log_capture.h"
#include "infra/clock.h"
#include "testsupport/wait.h"

using namespace QZHLS;

namespace {

// Answers from a table; each transfer first runs the test's hook.
class ScriptedTransfer : public IHLSTransfer {
public:
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::map<std::string, int> fetches;
    std::vector<std::pair<int, int>> ranges;  // begin, end of each slice transfer
    std::function<void(const std::string&)> onTransfer;

    int count(const std::string& url)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fetches[url];
    }
    void setTimeout(int) override {}
    bool get(const std::string& url, std::string* body, std::string* error, void* data, HLSProgressHook progress, int,
             int) override
    {
        std::string text;
        if (!fetch(url, &text, error, data, progress)) return false;
        *body += text;
        return true;
    }
    bool getData(const std::string& url, std::string* error, void* data, HLSProgressHook progress, HLSWriteHook write,
                 int begin, int end) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ranges.emplace_back(begin, end);
        }
        std::string text;
        if (!fetch(url, &text, error, data, progress)) return false;
        write(&text[0], 1, text.size(), data);
        return true;
    }
    bool post(const std::string&, const std::string&, std::string*, std::string* error, void*, HLSProgressHook, int,
              int) override
    {
        *error = "no post";
        return false;
    }
    bool postData(const std::string&, const std::string&, std::string* error, void*, HLSProgressHook, HLSWriteHook,
                  int, int) override
    {
        *error = "no post";
        return false;
    }
    void setHeaders(const std::vector<std::string>&) override {}
    void pause() override {}
    void resume() override {}

private:
    bool fetch(const std::string& url, std::string* text, std::string* error, void* data, HLSProgressHook progress)
    {
        if (onTransfer) onTransfer(url);
        if (progress != nullptr && progress(data, 0, 0, 0, 0) != 0) {
            *error = "Operation was aborted by an application callback";
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++fetches[url];
        const auto it = bodies.find(url);
        if (it == bodies.end()) {
            *error = "HTTP response code said error";
            return false;
        }
        *text = it->second;
        return true;
    }
};

struct Messages {
    std::mutex mutex;
    std::vector<int> codes;
    static void on(int code, void* user)
    {
        auto* m = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> lock(m->mutex);
        m->codes.push_back(code);
    }
    bool has(int code) { return count(code) > 0; }
    int count(int code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
};

// A worker with a scripted transfer, its machine run on a thread of the test.
struct Machine {
    std::shared_ptr<CHLSWork> work = std::make_shared<CHLSWork>();
    ScriptedTransfer* transfer = new ScriptedTransfer();
    Messages messages;
    std::thread thread;

    explicit Machine(const char* url, float seekTime = 0)
    {
        work->setTransfer(std::unique_ptr<IHLSTransfer>(transfer));
        HLSParam p;
        p.url = url;
        p.seekTime = seekTime;
        p.user = &messages;
        p.messageCallback = &Messages::on;
        EXPECT_TRUE(work->setParam(p));
    }
    void start()
    {
        work->setState(kStateInit);
        std::shared_ptr<CHLSWork> w = work;
        thread = std::thread([w] {
            while (w->step()) {
            }
        });
    }
    ~Machine()
    {
        work->setState(kStateAbort);
        if (thread.joinable()) thread.join();
    }
};

std::string live(int sequence, int target)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n#EXT-X-MEDIA-SEQUENCE:" +
           std::to_string(sequence) + "\n#EXTINF:1.0,\ns" + std::to_string(sequence) + ".ts\n";
}

}  // namespace

TEST(HlsMachine, UnchangedPlaylistIsRetriedAHundredTimesThenFails)
{
    HlsLogCapture capture;
    Korvex::Ravud::CTestClock clock;
    Machine m("http://h/live.m3u8");
    m.transfer->bodies["http://h/live.m3u8"] = live(4, 1);
    m.transfer->bodies["http://h/s4.ts"] = "x";
    const uint64_t start = clock.monotonicMillis();
    m.start();
    // Time moves only while the machine waits for it.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (m.messages.has(HLS_MSG_FAILED)) return true;
        clock.advanceMillis(20);
        return false;
    }));
    EXPECT_EQ(m.transfer->count("http://h/live.m3u8"), 1 + 101);
    EXPECT_EQ(m.transfer->count("http://h/s4.ts"), 1);
    EXPECT_GE(clock.monotonicMillis() - start, 100u * CHLSWork::kUnrefreshedWaitMs);
    EXPECT_EQ(HlsLogCapture::count("m3u8 file have not refreshed,ignore"), 100);
}

TEST(HlsMachine, NextIndexComesHalfATargetDurationAfterTheLastIndexFetch)
{
    Korvex::Ravud::CTestClock clock;
    Machine m("http://h/live.m3u8");
    std::vector<uint64_t> indexTimes;
    std::atomic<int> sequence{0};
    m.transfer->bodies["http://h/live.m3u8"] = live(0, 10);
    for (int i = 0; i < 4; ++i) m.transfer->bodies["http://h/s" + std::to_string(i) + ".ts"] = "x";
    m.transfer->onTransfer = [&](const std::string& url) {
        if (url == "http://h/live.m3u8") {
            std::lock_guard<std::mutex> lock(m.transfer->mutex);
            // The time the machine took for this fetch (set before the worker started).
            indexTimes.push_back(m.work->m_indexTimeMs);
            m.transfer->bodies[url] = live(sequence++, 10);
        } else {
            clock.advanceMillis(2000);  // the slice takes 2 s
        }
    };
    m.start();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (m.transfer->count("http://h/live.m3u8") >= 3) return true;
        clock.advanceMillis(10);
        return false;
    }));
    std::lock_guard<std::mutex> lock(m.transfer->mutex);
    ASSERT_GE(indexTimes.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        // 10 / 2 = 5 s after the previous fetch: 2 s in the slice, 3 s waited.
        EXPECT_GE(indexTimes[i] - indexTimes[i - 1], 5000u);
        EXPECT_LT(indexTimes[i] - indexTimes[i - 1], 5000u + 4000u);  // well below a whole target duration
    }
}

// Starts m with its first fetch of the playlist held at gate until the
// test opens it.
static void startWithFirstIndexHeld(Machine& m, testsupport::Gate& gate)
{
    auto indexCalls = std::make_shared<std::atomic<int>>(0);
    m.transfer->onTransfer = [&gate, indexCalls](const std::string& url) {
        if (url == "http://h/vod.m3u8" && (*indexCalls)++ == 0) gate.wait();
    };
    m.start();
}

TEST(HlsMachine, PauseDuringTheIndexPhaseThenResumeFetchesTheIndexAgain)
{
    Machine m("http://h/vod.m3u8");
    m.transfer->bodies["http://h/vod.m3u8"] = "#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n";
    m.transfer->bodies["http://h/a.ts"] = "a";
    testsupport::Gate gate;
    startWithFirstIndexHeld(m, gate);
    ASSERT_TRUE(gate.waitForWaiters(1));
    m.work->setState(kStatePause);
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.work->currentState() == kStatePause; }));
    m.work->setState(kStateResume);
    gate.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.messages.has(HLS_MSG_DONE); }));
    // The first playlist was fetched but never parsed: a second fetch came before any slice.
    EXPECT_EQ(m.transfer->count("http://h/vod.m3u8"), 2);
    EXPECT_EQ(m.transfer->count("http://h/a.ts"), 1);
    std::lock_guard<std::mutex> lock(m.messages.mutex);
    EXPECT_EQ(m.messages.codes, (std::vector<int>{HLS_MSG_SLICE_BEGIN, HLS_MSG_SLICE_DONE, HLS_MSG_DONE}));
}

// A resume the machine finds with no pause taken (a pause and its resume
// both came before it looked) changes nothing: the play goes on where it
// was, every slice is fetched and the end comes after them.
TEST(HlsMachine, AResumeWithoutAPauseTakenChangesNothing)
{
    Machine m("http://h/vod.m3u8");
    m.transfer->bodies["http://h/vod.m3u8"] = "#EXTM3U\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n#EXT-X-ENDLIST\n";
    m.transfer->bodies["http://h/a.ts"] = "a";
    m.transfer->bodies["http://h/b.ts"] = "b";
    testsupport::Gate gate;
    startWithFirstIndexHeld(m, gate);
    ASSERT_TRUE(gate.waitForWaiters(1));
    m.work->setState(kStateResume);
    gate.open();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.messages.has(HLS_MSG_DONE); }));
    EXPECT_EQ(m.transfer->count("http://h/vod.m3u8"), 1);
    EXPECT_EQ(m.transfer->count("http://h/a.ts"), 1);
    EXPECT_EQ(m.transfer->count("http://h/b.ts"), 1);
    std::lock_guard<std::mutex> lock(m.messages.mutex);
    EXPECT_EQ(m.messages.codes,
              (std::vector<int>{HLS_MSG_SLICE_BEGIN, HLS_MSG_SLICE_DONE, HLS_MSG_SLICE_DONE, HLS_MSG_DONE}));
}

TEST(HlsMachine, KeyFrameRangeNearTheIntLimitEndsThereInsteadOfOverflowing)
{
    // Offset + length passes 2^31 - 1: the range runs to the last byte a
    // range can name (the sum once overflowed a signed int).
    Machine m("http://h/vod.m3u8", 2.5f);
    m.transfer->bodies["http://h/vod.m3u8"] =
        "#EXTM3U\n#EXTINF:10,\n#EXT-X-IF:1 2147483000 5000\n#EXT-X-PF:2 2147483600 10\na.ts\n#EXT-X-ENDLIST\n";
    m.transfer->bodies["http://h/a.ts"] = "a";
    m.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return m.messages.has(HLS_MSG_DONE) || m.messages.has(HLS_MSG_FAILED); }));
    EXPECT_TRUE(m.messages.has(HLS_MSG_DONE));
    std::lock_guard<std::mutex> lock(m.transfer->mutex);
    EXPECT_EQ(m.transfer->ranges,
              (std::vector<std::pair<int, int>>{{2147483000, INT_MAX}, {2147483600, 0}}));
}

TEST(HlsMachine, LiveSeekIsPositionedOnceNotAgainAfterEachRefresh)
{
    Korvex::Ravud::CTestClock clock;
    // Slices of 2 s from sequence 0; the seek lands in s1 of the first list.
    auto window = [](int sequence) {
        std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + "\n";
        for (int i = sequence; i < sequence + 3; ++i) text += "#EXTINF:2.0,\ns" + std::to_string(i) + ".ts\n";
        return text;
    };
    Machine m("http://h/live.m3u8", 2.5f);
    std::atomic<int> sequence{0};
    m.transfer->bodies["http://h/live.m3u8"] = window(0);
    for (int i = 0; i < 12; ++i) m.transfer->bodies["http://h/s" + std::to_string(i) + ".ts"] = "x";
    m.transfer->onTransfer = [&](const std::string& url) {
        if (url == "http://h/live.m3u8") {
            std::lock_guard<std::mutex> lock(m.transfer->mutex);
            m.transfer->bodies[url] = window(sequence++);  // the list this fetch gets
        }
    };
    m.start();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (m.transfer->count("http://h/live.m3u8") >= 6) return true;
        clock.advanceMillis(100);
        return false;
    }));
    EXPECT_EQ(m.messages.count(HLS_MSG_SEEK_OK), 1);
    // s0 lies before the seek; every later slice comes once, none again.
    EXPECT_EQ(m.transfer->count("http://h/s0.ts"), 0);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(m.transfer->count("http://h/s" + std::to_string(i) + ".ts"), 1) << i;
}
