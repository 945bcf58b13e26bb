// The simulated encoders' start and stop under threads: stop returns only
// after a running call of the procedure has ended, and no call follows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "encoder_capture.h"

using namespace Korvex;
using namespace devicesimtest;
using qzsim::SimAudioCodec;
using qzsim::SimAudioFormat;
using qzsim::SimVideoCodec;
using qzsim::SimVideoFormat;

namespace {

SimAudioFormat g711(int frameSamples)
{
    SimAudioFormat f;
    f.codec = SimAudioCodec::kG711A;
    f.frameSamples = frameSamples;
    return f;
}

// A gate a callback waits at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    bool entered()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entered;
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

TEST(EncoderStop, StopWaitsForTheRunningCallAndNoCallFollows)
{
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setAudioFormat(0, 0, g711(320));
    auto enc = audioEncoder(0, 0);
    ASSERT_TRUE(enc);
    Capture blocked;
    Capture other;
    Gate gate;
    std::atomic<bool> inCall{false};
    blocked.setHook([&](int, CPacket&) {
        inCall = true;
        gate.wait();
        inCall = false;
    });
    ASSERT_TRUE(enc->start(blocked.proc()));
    ASSERT_TRUE(enc->start(other.proc()));
    EXPECT_FALSE(enc->start(blocked.proc())) << "a procedure starts once";
    ASSERT_TRUE(testsupport::waitUntil([&] { return gate.entered(); }));

    std::atomic<bool> stopped{false};
    std::atomic<bool> callEndedFirst{false};
    std::thread stopper([&] {
        EXPECT_TRUE(enc->stop(blocked.proc()));
        callEndedFirst = !inCall;
        stopped = true;
    });
    testsupport::pauseFor(100);
    EXPECT_FALSE(stopped) << "stop returned while the call was still running";
    gate.open();
    stopper.join();
    EXPECT_TRUE(callEndedFirst);
    const int kept = blocked.frames();
    EXPECT_EQ(1, kept);

    // The encoder goes on for the other procedure only.
    auto periods = [&] { return device.audioEncoderStats(0, 0).periods; };
    // The first period ends after the held call returned: counted before
    // the clock moves, or it would pass for one of the five. Its frame
    // reached the other procedure only if that had started by then.
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    const int otherBefore = other.frames();
    EXPECT_LE(otherBefore, 1);
    ASSERT_TRUE(stepPeriods(clock, 40000, 5, periods));
    EXPECT_EQ(otherBefore + 5, other.frames());
    EXPECT_EQ(kept, blocked.frames());
    EXPECT_FALSE(enc->stop(blocked.proc())) << "stopped twice";
    EXPECT_TRUE(enc->stop(other.proc()));
    EXPECT_EQ(0, device.audioEncoderStats(0, 0).consumers);
}

// A procedure that stops itself from inside its call returns at once (no
// wait on itself) and gets none of the frame's further pieces.
TEST(EncoderStop, StopFromInsideTheCallEndsTheCallsThere)
{
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setVideoFormat(0, 0, SimVideoFormat{SimVideoCodec::kH264, 320, 240, 25, 25, 400000, 256});
    auto enc = videoEncoder(0, 0);
    ASSERT_TRUE(enc);
    Capture self;
    Capture other;
    std::atomic<int> stopResults{0};
    self.setHook([&](int, CPacket&) { stopResults += enc->stop(self.proc()) ? 1 : 0; });
    ASSERT_TRUE(enc->start(self.proc()));
    ASSERT_TRUE(enc->start(other.proc()));
    auto periods = [&] { return device.videoEncoderStats(0, 0).periods; };
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    ASSERT_TRUE(stepPeriods(clock, 40000, 2, periods));
    ASSERT_TRUE(enc->stop(other.proc()));

    EXPECT_EQ(1, stopResults);
    EXPECT_EQ(1u, self.pieces().size());
    const std::vector<JoinedFrame> frames = other.join();
    ASSERT_EQ(3u, frames.size());
    EXPECT_GT(frames[0].pieces, 1) << "the key frame should need several 256-byte pieces";
}

// Releasing an instance stops what it started; an instance the kit still
// holds when the device goes calls nobody and stops nothing.
TEST(EncoderStop, ReleasingTheInstanceOrTheDeviceEndsTheCalls)
{
    Ravud::CTestClock clock;
    Capture capture;
    Component::TComPtr<Media::IDevAudioEnc> survivor;
    {
        qzsim::SimDevice device;
        device.setAudioFormat(0, 0, g711(80));
        auto enc = audioEncoder(0, 0);
        ASSERT_TRUE(enc->start(capture.proc()));
        ASSERT_TRUE(testsupport::waitUntil([&] { return capture.frames() >= 1; }));
        EXPECT_EQ(1, device.audioEncoderStats(0, 0).consumers);
        enc = Component::TComPtr<Media::IDevAudioEnc>();
        EXPECT_EQ(0, device.audioEncoderStats(0, 0).consumers);

        survivor = audioEncoder(0, 0);
        ASSERT_TRUE(survivor->start(capture.proc()));
        EXPECT_EQ(1, device.audioEncoderStats(0, 0).consumers);
    }
    const int kept = capture.frames();
    clock.advanceMillis(1000);
    EXPECT_FALSE(survivor->stop(capture.proc()));
    EXPECT_FALSE(survivor->start(capture.proc()));
    survivor = Component::TComPtr<Media::IDevAudioEnc>();
    EXPECT_EQ(kept, capture.frames());
}

// Many procedures start and stop while the encoder runs at a millisecond
// pace on the system clock: once stop returns the procedure's call has
// ended and no call follows.
TEST(EncoderStop, StartsAndStopsFromManyThreads)
{
    qzsim::SimDevice device;
    device.setAudioFormat(0, 0, g711(8));
    auto enc = audioEncoder(0, 0);
    ASSERT_TRUE(enc);
    Capture steady;
    ASSERT_TRUE(enc->start(steady.proc()));

    constexpr int kThreads = 3;
    constexpr int kRounds = 30;
    struct Round {
        Capture capture;
        std::atomic<bool> inCall{false};
        int afterStop = -1;
        bool callRunningAtReturn = false;
    };
    std::vector<std::unique_ptr<Round>> rounds;
    for (int i = 0; i < kThreads * kRounds; ++i) {
        rounds.emplace_back(new Round);
        Round* r = rounds.back().get();
        r->capture.setHook([r](int, CPacket&) {
            r->inCall = true;
            std::this_thread::yield();
            r->inCall = false;
        });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Round& r = *rounds[static_cast<size_t>(t * kRounds + i)];
                EXPECT_TRUE(enc->start(r.capture.proc()));
                EXPECT_TRUE(testsupport::waitUntil([&] { return r.capture.frames() >= 1; }));
                EXPECT_TRUE(enc->stop(r.capture.proc()));
                r.callRunningAtReturn = r.inCall;
                r.afterStop = static_cast<int>(r.capture.pieces().size());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Let the encoder run on a while before looking.
    const int seen = steady.frames();
    ASSERT_TRUE(testsupport::waitUntil([&] { return steady.frames() >= seen + 20; }));
    for (const auto& r : rounds) {
        EXPECT_FALSE(r->callRunningAtReturn);
        EXPECT_EQ(r->afterStop, static_cast<int>(r->capture.pieces().size()));
    }
    EXPECT_TRUE(enc->stop(steady.proc()));
}

}  // namespace
