// Pacing of the adaptive sending's threads: 8 threads with a 5-ms slot drive
// 1, 50 and 200 stream channels whose consumer takes nothing, so every cycle
// calls it once. Prints the calls per second and the error of the intervals
// between two calls of one channel against the slot (p50, p99), next to a
// baseline of one plain thread per channel sleeping to absolute deadlines
// (clock_nanosleep), with the ratio of the p99 errors.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "netautoadaptor/assistance.h"
#include "netautoadaptor/stream_channel.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;

namespace {

// Slot length in milliseconds. The errors are kept in microseconds, so it is multiplied by 1000
// wherever an interval is compared with it.
const int kSlotMs = 5;
const int kRunMs = 3000;

// The frame handed to each channel. length() reports 1000 while current() points at a single byte,
// so a consumer used with it must not read the data; Recorder::take never does.
struct Frame : IMediaFrame {
    uint8_t byte = 0;
    const uint8_t* current() override { return &byte; }
    int length() override { return 1000; }
    int getLevel() override { return 1; }
    int64_t getTimeStamp() override { return static_cast<int64_t>(Ravud::Clock::monotonicMillis()); }
    int advance(int) override { return 0; }
    bool valid() override { return true; }
};

// Shared by all channels of one run. last is indexed by ChannelId and holds the time of that
// channel's previous call, with 0 meaning no call yet; lock guards both vectors.
struct Recorder {
    std::vector<int64_t> last;
    std::vector<int64_t> errors;  // µs, |interval - slot|
    std::atomic<uint64_t> calls{0};
    std::mutex lock;
    int take(MediaFramePtr&, int, bool, const UserInfo& ui)
    {
        // Read before the lock is taken, so that waiting for another channel's call does not count
        // as a pacing error.
        const int64_t now = static_cast<int64_t>(Ravud::Clock::monotonicMicros());
        calls.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(lock);
        int64_t& prev = last[static_cast<size_t>(ui.ChannelId)];
        if (prev != 0) {
            // A gap of 5200 µs gives 200 and one of 4900 µs gives 100: early and late calls weigh
            // the same.
            errors.push_back(std::llabs(now - prev - kSlotMs * 1000));
        }
        prev = now;
        return 0;
    }
};

int64_t percentile(std::vector<int64_t>& v, double p)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Result {
    double callsPerSecond;
    int64_t p50, p99;
};

Result runOurs(int channels)
{
    CAssistance::setSlot(kSlotMs);
    CAssistance::init(8);
    Recorder rec;
    // Must be sized before the first start, because take indexes it by ChannelId (0 to channels -
    // 1) without a bounds check.
    rec.last.assign(static_cast<size_t>(channels), 0);
    std::vector<NAAPolicyPtr> policies;
    std::vector<StreamChannelPtr> streams;
    for (int i = 0; i < channels; ++i) {
        UserInfo ui{};
        ui.ChannelId = i;
        NAAPolicyPtr p = INAAPolicy::create(ui, Memory::TSharedPtr<IEncodeConfig>());
        MediaFramePtr f(new Frame);
        p->pushFrame(f);
        StreamChannelPtr s = CStreamChannel::create(p);
        ChannelInfo info{};
        s->config(info, CStreamChannel::ConsumeProc(&Recorder::take, &rec));
        s->start(s);
        policies.push_back(p);
        streams.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
    // Read before the channels are closed, so calls made during the shutdown do not enter the
    // rate.
    const uint64_t calls = rec.calls.load();
    for (StreamChannelPtr& s : streams) {
        s->close();
    }
    CAssistance::uninit();
    std::lock_guard<std::mutex> g(rec.lock);
    return {static_cast<double>(calls) * 1000.0 / kRunMs, percentile(rec.errors, 0.5), percentile(rec.errors, 0.99)};
}

// Each thread collects its errors in its own vector and merges them under the lock after its loop,
// so the threads do not contend for the mutex while they are being timed.
Result runBaseline(int channels)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    std::mutex lock;
    std::vector<int64_t> errors;
    std::vector<std::thread> threads;
    for (int i = 0; i < channels; ++i) {
        threads.emplace_back([&] {
            timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            int64_t prev = 0;
            std::vector<int64_t> mine;
            while (!stop.load()) {
                // The next deadline comes from the previous deadline and not from the current
                // time, so a late wake-up does not shift the later ones.
                next.tv_nsec += kSlotMs * 1000000L;
                // Carry into the seconds: 998000000 + 5000000 becomes 3000000 with one second
                // more. One subtraction is enough, since a slot is shorter than a second.
                if (next.tv_nsec >= 1000000000L) {
                    next.tv_nsec -= 1000000000L;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
                timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t us = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
                if (prev != 0) {
                    mine.push_back(std::llabs(us - prev - kSlotMs * 1000));
                }
                prev = us;
                calls.fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard<std::mutex> g(lock);
            errors.insert(errors.end(), mine.begin(), mine.end());
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
    const uint64_t n = calls.load();
    stop.store(true);
    // The threads use this function's locals by reference, so they must have ended before it
    // returns; after the joins errors can be read without the lock.
    for (std::thread& t : threads) {
        t.join();
    }
    return {static_cast<double>(n) * 1000.0 / kRunMs, percentile(errors, 0.5), percentile(errors, 0.99)};
}

}  // namespace

int main()
{
    std::printf("%-9s %-22s %12s %10s %10s\n", "channels", "pacer", "calls/s", "p50 us", "p99 us");
    for (int channels : {1, 50, 200}) {
        const Result ours = runOurs(channels);
        const Result base = runBaseline(channels);
        std::printf("%-9d %-22s %12.0f %10lld %10lld\n", channels, "8 pacing threads", ours.callsPerSecond,
                    static_cast<long long>(ours.p50), static_cast<long long>(ours.p99));
        std::printf("%-9d %-22s %12.0f %10lld %10lld\n", channels, "thread per channel", base.callsPerSecond,
                    static_cast<long long>(base.p50), static_cast<long long>(base.p99));
        // The ratio prints as 0.00 when the baseline's p99 is 0 or -1, which avoids the division.
        // The target for 50 channels is 50 * 1000 / 5 = 10000.
        std::printf("%-9d p99 ratio ours/baseline: %.2f (target %d calls/s)\n", channels,
                    base.p99 > 0 ? static_cast<double>(ours.p99) / static_cast<double>(base.p99) : 0.0,
                    channels * 1000 / kSlotMs);
    }
    return 0;
}
