// The device network library against the device simulator on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_netsdk/net_device.h"
#include "infra/clock.h"
#include "kxnetsdk/kxnet_protocol.h"
#include "kxnetsdk/kxnetsdk.h"
#include "testsupport/test_stream.h"
#include "testsupport/wait.h"

using testsupport::waitUntil;

namespace {

constexpr const char* kPassword = "Right-pass1";
// 40 ms from frame to frame, the step behind the frame counts expected below.
constexpr int kFps = 25;

int lastCode()
{
    // Drops the top four bits, so 0x80000005 becomes 5 and can be compared with the protocol's
    // codes.
    return static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF);
}

// Frames of an ffmpeg-made H.264 clip, as private frames, made once.
const testsupport::PrivateStream& clip()
{
    // Made on first use and left alive until the process ends, so references to its frames stay
    // good in every test.
    static testsupport::PrivateStream* stream = [] {
        auto* s = new testsupport::PrivateStream;
        const std::string dir = testsupport::makeTempDir();
        std::string error;
        // A failure is noted but does not stop the test here, so callers may get a stream without
        // frames.
        if (!testsupport::makeStream(dir, "h264", 320, 240, 50, kFps, 25, *s, &error)) {
            ADD_FAILURE() << error;
        }
        testsupport::removeTree(dir);
        return s;
    }();
    return *stream;
}

std::vector<qzsim::NetMediaFrame> clipFrames(int64_t firstMs = 0)
{
    std::vector<qzsim::NetMediaFrame> out;
    const auto& frames = clip().frames;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Multiplied before dividing, so the stamps come out as 0, 40, 80 and so on, on top of
        // firstMs.
        out.push_back({firstMs + static_cast<int64_t>(i) * 1000 / kFps, frames[i]});
    }
    return out;
}

qzsim::NetDeviceSpec baseSpec()
{
    qzsim::NetDeviceSpec spec;
    spec.password = kPassword;
    // Channels 0 and 1 exist; the tests use 5 and 7 as wrong ones.
    spec.channels = 2;
    // Two wrong passwords are answered with the tries left, and the third locks the account for 60
    // seconds.
    spec.lockAfter = 3;
    spec.lockSeconds = 60;
    return spec;
}

struct Device {
    explicit Device(qzsim::NetDeviceSpec spec = baseSpec(), int searchPort = -1) : sim(std::move(spec))
    {
        // Port 0 lets the system pick a free port, which login() then reads from the simulator, so
        // tests do not depend on a fixed one.
        EXPECT_TRUE(sim.start("127.0.0.1", 0, searchPort));
    }
    // A caller that passes no info or error still gives the library real places to write to.
    KXLLONG login(const char* password = kPassword, KX_DEVICE_INFO* info = nullptr, int* error = nullptr)
    {
        KX_DEVICE_INFO local;
        int e = 0;
        return CLIENT_Login("127.0.0.1", sim.port(), "admin", password, info ? info : &local, error ? error : &e);
    }
    qzsim::CSimNetDevice sim;
};

// Local time, because the simulator reads these fields as local time too. Both run in one process,
// so they share a time zone.
KX_NET_TIME netTime(int64_t utc)
{
    const time_t v = static_cast<time_t>(utc);
    std::tm tm{};
    localtime_r(&v, &tm);
    return KX_NET_TIME{static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_mon + 1),
                       static_cast<uint32_t>(tm.tm_mday), static_cast<uint32_t>(tm.tm_hour),
                       static_cast<uint32_t>(tm.tm_min), static_cast<uint32_t>(tm.tm_sec)};
}

// What a stream's callbacks saw.
struct Seen {
    // Guards blocks and positions, which the library's threads fill while the test reads. The
    // fields below are atomic instead.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<int> positions;
    std::atomic<int> lost{0};
    std::atomic<int> lostEvent{-1};
    std::atomic<KXLLONG> handle{0};

    // Takes the lock itself, so it must not be called while the caller holds it.
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return blocks.size();
    }
};

void onLiveData(KXLLONG h, uint32_t type, uint8_t* data, uint32_t size, KXLLONG, void* user)
{
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->lock);
    EXPECT_EQ(type, 0u);
    s->handle = h;
    // Copies the bytes, so the block can be compared later, whatever becomes of the library's
    // buffer.
    s->blocks.emplace_back(data, data + size);
}

void onLiveLost(KXLLONG h, int event, void*, void* user)
{
    auto* s = static_cast<Seen*>(user);
    // The event and handle are stored before lost is raised, so a test that has waited for lost
    // can read both.
    s->lostEvent = event;
    s->handle = h;
    ++s->lost;
}

int onPlaybackData(KXLLONG, uint32_t, uint8_t* data, uint32_t size, void* user)
{
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->lock);
    s->blocks.emplace_back(data, data + size);
    return 1;
}

void onPosition(KXLLONG, uint32_t, int done, void* user)
{
    auto* s = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> g(s->lock);
    // The last position of a complete playback is -1, which the playback test waits for.
    s->positions.push_back(done);
}

void onPlaybackLost(KXLLONG, int, void*, void* user)
{
    ++static_cast<Seen*>(user)->lost;
}

}  // namespace

TEST(KxNetSdk, LoginReportsTheDeviceAndRefusesWrongPasswordsUntilTheLockOutEnds)
{
    // Lets the test move device time in steps. Declared before the device, so it is destroyed
    // after it.
    Korvex::Ravud::CTestClock clock;
    Device d;
    KX_DEVICE_INFO info;
    int error = -1;
    const KXLLONG h = d.login(kPassword, &info, &error);
    ASSERT_NE(h, 0);
    // The handle must fit into a positive 32-bit int, although its type is wider.
    EXPECT_LE(h, 0x7FFFFFFF);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(info.sSerialNumber, "SIMDEV000000001");
    EXPECT_EQ(info.nChanNum, 2);
    EXPECT_TRUE(CLIENT_Logout(h));
    EXPECT_FALSE(CLIENT_Logout(h));

    // Two wrong passwords count down; the third locks the account.
    for (int left : {2, 1}) {
        // With lockAfter 3 the device answers 2 tries left, then 1.
        EXPECT_EQ(d.login("wrong", &info, &error), 0);
        EXPECT_EQ(error, KxNet::kErrPassword);
        // The library's last error carries the protocol's code with the top bit set.
        EXPECT_EQ(CLIENT_GetLastError(), 0x80000000u | KxNet::kErrPassword);
        EXPECT_EQ(info.byLeftLogTimes, left);
    }
    // The third failure answers with the lock at once, not with 0 tries left.
    EXPECT_EQ(d.login("wrong", &info, &error), 0);
    EXPECT_EQ(error, KxNet::kErrLocked);
    EXPECT_EQ(info.nLockLeftTime, 60);
    // Locked: the right password is refused too, with the time left.
    clock.advanceMillis(20000);
    EXPECT_EQ(d.login(kPassword, &info, &error), 0);
    EXPECT_EQ(error, KxNet::kErrLocked);
    EXPECT_EQ(info.nLockLeftTime, 40);
    // 20 and 40 seconds make exactly the 60 of the lock. The device refuses only while the time is
    // before the end, so no further millisecond is needed.
    clock.advanceMillis(40000);
    const KXLLONG again = d.login(kPassword, &info, &error);
    EXPECT_NE(again, 0);
    // A new login gets a new handle, so the old one cannot come to mean this session.
    EXPECT_NE(again, h);
    CLIENT_Logout(again);

    // A user the device does not know.
    EXPECT_EQ(CLIENT_Login("127.0.0.1", d.sim.port(), "root", kPassword, &info, &error), 0);
    // The password is right here, so the answer comes from the name alone.
    EXPECT_EQ(error, KxNet::kErrUser);
}

TEST(KxNetSdk, LoginArgumentsAndUnreachableDevices)
{
    KX_DEVICE_INFO info;
    int error = 0;
    // User and password are strings because two cases build theirs, 128 characters long, at run
    // time.
    struct Case {
        const char* ip;
        int port;
        std::string user;
        std::string password;
        int code;
    } cases[] = {
        {"127.0.0.1", 1, "admin", "x", KxNet::kErrNetwork},       // nobody listens on port 1
        {"localhost", 8000, "admin", "x", KxNet::kErrParam},      // names are not looked up
        {"127.0.0.1", 70000, "admin", "x", KxNet::kErrParam},
        {"127.0.0.1", 8000, std::string(128, 'a'), "x", KxNet::kErrParam},
        {"127.0.0.1", 8000, "admin", std::string(128, 'p'), KxNet::kErrParam},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIENT_Login(c.ip, c.port, c.user.c_str(), c.password.c_str(), &info, &error), 0) << c.ip;
        // Apart from the first case, the arguments themselves are at fault, so the answer is
        // kErrParam and not a network error.
        EXPECT_EQ(error, c.code) << c.ip << " " << c.port;
    }
    EXPECT_EQ(CLIENT_Login(nullptr, 8000, "admin", "x", &info, &error), 0);
}

TEST(KxNetSdk, AsynchronousLoginAnswersThroughItsCallback)
{
    Device d;
    struct Result {
        std::atomic<int> calls{0};
        std::atomic<int> success{-1};
        std::atomic<int> error{-1};
        std::atomic<KXLLONG> handle{0};
        char serial[48] = {0};
        int port = 0;
    };
    // calls is raised last. A test that has seen it change can therefore read the serial and port,
    // which are not atomic.
    auto callback = [](KXLLONG h, char* ip, int port, KXBOOL ok, KX_DEVICE_INFO info, int error, void* user,
                       void*) {
        auto* r = static_cast<Result*>(user);
        std::memcpy(r->serial, info.sSerialNumber, sizeof r->serial);
        r->port = port;
        r->handle = h;
        r->error = error;
        r->success = ok;
        ++r->calls;
    };
    Result good;
    const KXLLONG h = CLIENT_StartLogin("127.0.0.1", d.sim.port(), "admin", kPassword, KX_LOGIN_SPEC_TCP, nullptr,
                                        callback, &good);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(waitUntil([&] { return good.calls.load() == 1; }));
    EXPECT_EQ(good.success, 1);
    EXPECT_EQ(good.handle, h);
    EXPECT_EQ(good.port, d.sim.port());
    EXPECT_STREQ(good.serial, "SIMDEV000000001");
    // The handle is a login: requests work on it.
    KX_TALK_FORMAT_LIST list;
    int length = 0;
    // The callback and the returned handle must name the same session, so a request on that handle
    // has to be answered.
    EXPECT_TRUE(CLIENT_QueryDevState(h, KX_DEVSTATE_TALK_ECTYPE, reinterpret_cast<char*>(&list), sizeof list,
                                     &length, 3000));
    EXPECT_TRUE(CLIENT_Logout(h));

    Result bad;
    // Starting succeeds even with a wrong password; the refusal comes only through the callback.
    ASSERT_NE(CLIENT_StartLogin("127.0.0.1", d.sim.port(), "admin", "nope", 0x13, nullptr, callback, &bad), 0);
    ASSERT_TRUE(waitUntil([&] { return bad.calls.load() == 1; }));
    EXPECT_EQ(bad.success, 0);
    EXPECT_EQ(bad.error, KxNet::kErrPassword);

    // Stopped before its answer could be reported: no callback afterwards.
    Result stopped;
    const KXLLONG s = CLIENT_StartLogin("127.0.0.1", d.sim.port(), "admin", kPassword, 0x13, nullptr, callback,
                                        &stopped);
    ASSERT_NE(s, 0);
    EXPECT_TRUE(CLIENT_StopLogin(s));
    // The answer may have come just before the stop, so either 0 or 1 calls are fine. What counts
    // is that the number no longer changes.
    const int after = stopped.calls;
    EXPECT_LE(after, 1);
    // Stopping a login gives up its handle, so there is nothing left to log out.
    EXPECT_FALSE(CLIENT_Logout(s));
    testsupport::pauseFor(50);
    EXPECT_EQ(stopped.calls, after);
}

TEST(KxNetSdk, LiveVideoArrivesWholeInOrderAtThePaceOfItsStamps)
{
    // The simulator paces its frames by this clock, so the test decides exactly how many are due.
    Korvex::Ravud::CTestClock clock;
    const std::vector<qzsim::NetMediaFrame> frames = clipFrames();
    ASSERT_FALSE(frames.empty());
    qzsim::NetDeviceSpec spec = baseSpec();
    // The source holds the frames by reference; they are declared before the device and so outlive
    // its stream threads. It serves channel 1 only and reports the end after the last frame.
    spec.live = [&frames](int channel, uint64_t index, qzsim::NetMediaFrame& out) {
        if (channel != 1 || index >= frames.size()) {
            return false;
        }
        out = frames[index];
        return true;
    };
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    Seen seen;
    // Stream type 1 asks for play type 3.
    const KXLLONG play = CLIENT_RealPlayEx(login, 1, nullptr, 1 + 2, onLiveData, onLiveLost, &seen, 10000);
    ASSERT_NE(play, 0);
    EXPECT_EQ(d.sim.lastPlayType(), 3);
    // The first frame is due at once, the next only 40 ms of device time later.
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 1; }));
    // This is real waiting, in which device time stands still, so a second frame would show that
    // the pace is not kept.
    testsupport::pauseFor(30);
    EXPECT_EQ(seen.count(), 1u);
    clock.advanceMillis(40);
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 2; }));
    // Device time is now 1040 ms after the first frame. Stamps 0 to 1040 in steps of 40 make 27
    // frames.
    clock.advanceMillis(1000);
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 27; }));
    testsupport::pauseFor(30);
    EXPECT_EQ(seen.count(), 27u);
    // Far past the last stamp, so all remaining frames are due and the source is then asked for
    // one it does not have.
    clock.advanceMillis(10000);
    ASSERT_TRUE(waitUntil([&] { return seen.count() == frames.size(); }));
    {
        std::lock_guard<std::mutex> g(seen.lock);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(seen.blocks[i], frames[i].bytes) << i;
        }
    }
    EXPECT_EQ(seen.handle, play);
    // The source ran out: the device ends the stream, reported as lost once.
    ASSERT_TRUE(waitUntil([&] { return seen.lost.load() == 1; }));
    EXPECT_EQ(seen.lostEvent, KX_EVENT_STREAM_LOST);
    // A lost stream keeps its handle until it is stopped, so the first stop succeeds and the
    // second does not.
    EXPECT_TRUE(CLIENT_StopRealPlay(play));
    EXPECT_FALSE(CLIENT_StopRealPlay(play));
    EXPECT_TRUE(CLIENT_Logout(login));
}

TEST(KxNetSdk, StoppedStreamsCallNoMoreAndBadRequestsAreRefused)
{
    const std::vector<qzsim::NetMediaFrame> frames = clipFrames();
    qzsim::NetDeviceSpec spec = baseSpec();
    // An endless live stream.
    spec.live = [&frames](int, uint64_t index, qzsim::NetMediaFrame& out) {
        // The clip repeats, but the stamp is replaced by one that keeps rising. The clip's own
        // stamps would jump back on each round, and those frames would be due at once.
        out = frames[index % frames.size()];
        out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
        return true;
    };
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    Seen seen;
    const KXLLONG play = CLIENT_RealPlayEx(login, 0, nullptr, 2, onLiveData, onLiveLost, &seen, 10000);
    ASSERT_NE(play, 0);
    ASSERT_TRUE(waitUntil([&] { return seen.count() >= 3; }));
    ASSERT_TRUE(CLIENT_StopRealPlay(play));
    // Read after the stop has returned: from then on no callback may add a block.
    const size_t after = seen.count();
    // The device must hear of the stop and end its own thread, not only the library its callbacks.
    ASSERT_TRUE(waitUntil([&] { return d.sim.activeStreams() == 0; }));
    testsupport::pauseFor(100);
    EXPECT_EQ(seen.count(), after);
    // A stream stopped by its user is not reported as lost.
    EXPECT_EQ(seen.lost, 0);

    EXPECT_EQ(CLIENT_RealPlayEx(login, 7, nullptr, 2, onLiveData, onLiveLost, &seen, 10000), 0);
    // Channel 7 does not exist on this device, so the request is refused there and no handle is
    // given.
    EXPECT_EQ(lastCode(), KxNet::kErrChannel);
    // A handle that no login returned.
    EXPECT_EQ(CLIENT_RealPlayEx(login + 1000, 0, nullptr, 2, onLiveData, onLiveLost, &seen, 10000), 0);
    EXPECT_EQ(lastCode(), KxNet::kErrNoLogin);
    // This handle belonged to a live stream that is already stopped, so it cannot be paused as a
    // playback.
    EXPECT_FALSE(CLIENT_PausePlayBack(play, 1));
    CLIENT_Logout(login);
}

TEST(KxNetSdk, ADeviceThatDiesReportsEveryStreamAndTheLoginOnce)
{
    struct Lost {
        std::atomic<int> calls{0};
        std::atomic<KXLLONG> handle{0};
        std::atomic<int> port{0};
        char ip[64] = {0};
    } lost;
    ASSERT_TRUE(CLIENT_Init(
        [](KXLLONG h, char* ip, int port, void* user) {
            auto* l = static_cast<Lost*>(user);
            // Copies at most 63 characters. The array starts as zeros, so the text stays
            // terminated.
            std::strncpy(l->ip, ip, sizeof l->ip - 1);
            l->port = port;
            l->handle = h;
            // Raised last, so the address, port and handle are in place once the test sees the
            // call.
            ++l->calls;
        },
        &lost));
    const std::vector<qzsim::NetMediaFrame> frames = clipFrames();
    qzsim::NetDeviceSpec spec = baseSpec();
    spec.live = [&frames](int, uint64_t index, qzsim::NetMediaFrame& out) {
        out = frames[index % frames.size()];
        out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
        return true;
    };
    qzsim::NetRecording r;
    r.beginUtc = 1700000000;
    // The recording claims 100 seconds but holds only the clip's frames. The range below covers
    // all of it.
    r.endUtc = 1700000100;
    r.frames = frames;
    spec.recordings.push_back(r);
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    Seen live;
    Seen playback;
    ASSERT_NE(CLIENT_RealPlayEx(login, 0, nullptr, 2, onLiveData, onLiveLost, &live, 10000), 0);
    const KX_NET_TIME start = netTime(r.beginUtc);
    const KX_NET_TIME end = netTime(r.endUtc);
    const KXLLONG pb = CLIENT_PlayBackByTimeEx(login, 0, &start, &end, nullptr, onPosition, &playback,
                                               onPlaybackData, &playback, onPlaybackLost, &playback, 10000);
    ASSERT_NE(pb, 0);
    // Both streams must be running before the connections are cut, so that each has something to
    // lose.
    ASSERT_TRUE(waitUntil([&] { return live.count() > 0 && playback.count() > 0; }));
    d.sim.dropConnections();
    // One cut is reported three times: once for the login and once for each stream.
    ASSERT_TRUE(waitUntil([&] { return lost.calls.load() == 1 && live.lost.load() == 1 && playback.lost.load() == 1; }));
    EXPECT_EQ(live.lostEvent, KX_EVENT_STREAM_LOST);
    EXPECT_EQ(lost.handle, login);
    EXPECT_STREQ(lost.ip, "127.0.0.1");
    EXPECT_EQ(lost.port, d.sim.port());
    // Requests on the dead login fail at once.
    EXPECT_FALSE(CLIENT_KXPTZControl(login, 0, 1, 0, 4, 0, 0, nullptr));
    EXPECT_EQ(lastCode(), KxNet::kErrNetwork);
    // Leaves time for a second report, which must not come.
    testsupport::pauseFor(50);
    EXPECT_EQ(lost.calls, 1);
    EXPECT_EQ(live.lost, 1);
    // Loss does not release the handles; the stream and the login are still given back by their
    // owner.
    EXPECT_TRUE(CLIENT_StopPlayBack(pb));
    EXPECT_TRUE(CLIENT_Logout(login));
    // lost is a local variable that the disconnect callback writes to, so the library is shut down
    // before the test returns.
    CLIENT_Cleanup();
}

TEST(KxNetSdk, PlaybackSendsTheRangePausesAndEndsWithMinusOne)
{
    Korvex::Ravud::CTestClock clock;
    const std::vector<qzsim::NetMediaFrame> frames = clipFrames();  // 2 s
    qzsim::NetDeviceSpec spec = baseSpec();
    qzsim::NetRecording r;
    r.channel = 1;
    r.name = "ch1_0001.kav";
    r.beginUtc = 1700000000;
    r.endUtc = 1700000002;
    r.frames = frames;
    spec.recordings.push_back(r);
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    int recordType = 0;
    int streamType = 1;
    EXPECT_TRUE(CLIENT_SetDeviceMode(login, KX_MODE_RECORD_TYPE, &recordType));
    EXPECT_TRUE(CLIENT_SetDeviceMode(login, KX_MODE_RECORD_STREAM_TYPE, &streamType));
    // A mode without a value is refused, and the settings read below come from the two calls
    // before.
    EXPECT_FALSE(CLIENT_SetDeviceMode(login, KX_MODE_RECORD_TYPE, nullptr));
    const auto modes = d.sim.modes();
    ASSERT_EQ(modes.count(KX_MODE_RECORD_STREAM_TYPE), 1u);
    // The value reached the device as one 32-bit number and is stored there as a list of one.
    EXPECT_EQ(modes.at(KX_MODE_RECORD_STREAM_TYPE), std::vector<int>{1});

    // From the second second on: frames 25..49.
    Seen seen;
    // One second in is the stamp of frame 25, at 25 * 40 = 1000 ms. A frame stamped exactly at the
    // start is included.
    const KX_NET_TIME start = netTime(r.beginUtc + 1);
    // The end lies past the recording, so its last frame and not the range ends the playback.
    const KX_NET_TIME end = netTime(r.endUtc + 100);
    const KXLLONG pb = CLIENT_PlayBackByTimeEx(login, 1, &start, &end, nullptr, onPosition, &seen, onPlaybackData,
                                               &seen, onPlaybackLost, &seen, 10000);
    ASSERT_NE(pb, 0);
    ASSERT_EQ(d.sim.playbacks().size(), 1u);
    EXPECT_EQ(d.sim.playbacks()[0].startUtc, r.beginUtc + 1);
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 1; }));
    // The device plays from the key frame at or before the start. That this is frame 25 and no
    // earlier one depends on the clip having a key frame there.
    EXPECT_EQ(seen.blocks[0], frames[25].bytes);
    ASSERT_TRUE(CLIENT_PausePlayBack(pb, 1));
    // Two seconds would make all the other frames due if the pause did not hold.
    clock.advanceMillis(2000);
    testsupport::pauseFor(50);
    EXPECT_EQ(seen.count(), 1u);
    ASSERT_TRUE(CLIENT_PausePlayBack(pb, 0));
    // The pause does not count, so 400 ms make 10 more frames due after the first, 11 in all.
    clock.advanceMillis(400);
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 11; }));
    // The last frame is due 24 * 40 = 960 ms after the first, and 1400 ms have now run outside the
    // pause.
    clock.advanceMillis(1000);
    // Waits for the end mark rather than for a number of frames, so an extra frame would show up
    // in the count below.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return !seen.positions.empty() && seen.positions.back() == -1;
    }));
    ASSERT_EQ(seen.count(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(seen.blocks[i], frames[25 + i].bytes);
    }
    // Reaching the end of the range is not a loss.
    EXPECT_EQ(seen.lost, 0);
    EXPECT_TRUE(CLIENT_StopPlayBack(pb));

    // Nothing recorded in the range, and a bad time.
    const KX_NET_TIME later = netTime(r.endUtc + 1000);
    const KX_NET_TIME laterEnd = netTime(r.endUtc + 2000);
    EXPECT_EQ(CLIENT_PlayBackByTimeEx(login, 1, &later, &laterEnd, nullptr, onPosition, &seen, onPlaybackData, &seen,
                                      onPlaybackLost, &seen, 10000),
              0);
    // No recording touches this range, which is told apart from a malformed request.
    EXPECT_EQ(lastCode(), KxNet::kErrNotFound);
    KX_NET_TIME bad = start;
    // Outside the months that validTime allows, so the time cannot be converted.
    bad.dwMonth = 13;
    EXPECT_EQ(CLIENT_PlayBackByTimeEx(login, 1, &bad, &end, nullptr, onPosition, &seen, onPlaybackData, &seen,
                                      onPlaybackLost, &seen, 10000),
              0);
    EXPECT_EQ(lastCode(), KxNet::kErrBadRequest);
    CLIENT_Logout(login);
}

TEST(KxNetSdk, RecordListsFitTheCallersBuffer)
{
    qzsim::NetDeviceSpec spec = baseSpec();
    for (int i = 0; i < 5; ++i) {
        qzsim::NetRecording r;
        r.channel = 0;
        r.type = i % 2;
        r.name = "rec" + std::to_string(i);
        // rec4 begins first, at 1700000000, and rec0 last, 2400 seconds later, so a correct list
        // has to be sorted.
        r.beginUtc = 1700000000 + 600 * (4 - i);  // handed over out of order
        r.endUtc = r.beginUtc + 300;
        r.size = 1000u * static_cast<uint32_t>(i + 1);
        spec.recordings.push_back(r);
    }
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    // 100 seconds into rec4, which runs for 300, so it is found by its overlap although it began
    // before the range.
    const KX_NET_TIME from = netTime(1700000000 + 100);
    const KX_NET_TIME to = netTime(1700000000 + 3000);
    // All five recordings match, but there is room for three.
    std::vector<KX_RECORDFILE_INFO> records(3);
    int count = -1;
    ASSERT_TRUE(CLIENT_QueryRecordFile(login, 0, 0, &from, &to, nullptr, records.data(),
                                       static_cast<int>(records.size() * sizeof(KX_RECORDFILE_INFO)), &count, 15000,
                                       0));
    ASSERT_EQ(count, 3);
    // Earliest first, from the one that overlaps the start.
    EXPECT_STREQ(records[0].filename, "rec4");
    // rec4 was made with i = 4, so its size is 1000 * 5.
    EXPECT_EQ(records[0].size, 5000u);
    const KX_NET_TIME begin0 = netTime(1700000000);
    // All fields at once: the begin must come back in the same local time that netTime makes, even
    // though it lies before the range.
    EXPECT_EQ(std::memcmp(&records[0].starttime, &begin0, sizeof begin0), 0);
    // The third by time begins at 1700000000 + 1200.
    EXPECT_STREQ(records[2].filename, "rec2");

    // A buffer smaller than one entry, a bad channel, nothing in range.
    EXPECT_FALSE(CLIENT_QueryRecordFile(login, 0, 0, &from, &to, nullptr, records.data(), 195, &count, 15000, 0));
    EXPECT_EQ(lastCode(), KxNet::kErrParam);
    EXPECT_FALSE(CLIENT_QueryRecordFile(login, 5, 0, &from, &to, nullptr, records.data(), 196, &count, 15000, 0));
    EXPECT_EQ(lastCode(), KxNet::kErrChannel);
    const KX_NET_TIME empty = netTime(1600000000);
    // A range without recordings is a success with a count of 0, not an error.
    ASSERT_TRUE(CLIENT_QueryRecordFile(login, 0, 0, &empty, &empty, nullptr, records.data(), 196, &count, 15000, 0));
    EXPECT_EQ(count, 0);
    CLIENT_Logout(login);
}

TEST(KxNetSdk, SettingsPasswordChangeAndTalk)
{
    qzsim::NetDeviceSpec spec = baseSpec();
    // Each entry is encode type, depth, rate and period.
    spec.talkFormats = {{2, 16, 8000, 20}, {4, 16, 16000, 40}};
    // Two blocks of 320 bytes, stamped 20 ms apart, which the device repeats for as long as the
    // talk runs.
    spec.talkAudio = {{0, std::vector<uint8_t>(320, 0xD5)}, {20, std::vector<uint8_t>(320, 0x55)}};
    Device d(spec);
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);

    EXPECT_TRUE(CLIENT_KXPTZControl(login, 1, 0x21, 0, 4, 0, 1, nullptr));
    // The device records the call before it answers, so it can be read as soon as the request
    // returns.
    ASSERT_EQ(d.sim.ptzCalls().size(), 1u);
    EXPECT_EQ(d.sim.ptzCalls()[0].command, 0x21);
    EXPECT_EQ(d.sim.ptzCalls()[0].p2, 4);
    EXPECT_EQ(d.sim.ptzCalls()[0].stop, 1);

    KX_TALK_FORMAT_LIST list;
    int length = 0;
    ASSERT_TRUE(CLIENT_QueryDevState(login, KX_DEVSTATE_TALK_ECTYPE, reinterpret_cast<char*>(&list), sizeof list,
                                     &length, 3000));
    // The length reported is that of the whole list structure, not of the two formats in use. One
    // byte less, at 4931, is refused below.
    EXPECT_EQ(length, 4932);
    ASSERT_EQ(list.nSupportNum, 2);
    EXPECT_EQ(list.type[1].encodeType, 4);
    EXPECT_EQ(list.type[1].dwSampleRate, 16000u);
    EXPECT_FALSE(CLIENT_QueryDevState(login, KX_DEVSTATE_TALK_ECTYPE, reinterpret_cast<char*>(&list), 4931, &length,
                                      3000));

    auto subscribe = std::make_unique<KX_MOBILE_SUBSCRIBE>();
    // Cleared first, so the fields the test does not set are zero and every text is terminated.
    // The size is filled in after that.
    std::memset(subscribe.get(), 0, sizeof *subscribe);
    subscribe->dwSize = sizeof *subscribe;
    std::strcpy(subscribe->szRegisterID, "ABCDEF");
    subscribe->nPeriodOfValidity = 31536000;
    std::strcpy(subscribe->szPushServerAddr, "127.0.0.1");
    subscribe->nPushServerPort = 9000;
    int error = -1;
    int restart = -1;
    EXPECT_TRUE(CLIENT_SetMobileSubscribe(login, subscribe.get(), &error, &restart, 1000));
    EXPECT_EQ(error, 0);
    ASSERT_EQ(d.sim.subscriptions().size(), 1u);
    EXPECT_EQ(d.sim.subscriptions()[0].subscriber, "ABCDEF");
    EXPECT_EQ(d.sim.subscriptions()[0].enable, 1);
    EXPECT_EQ(d.sim.subscriptions()[0].port, 9000);

    // Password change: the old one must be right; the new one works at once.
    auto fresh = std::make_unique<KX_USER_INFO_NEW>();
    auto old = std::make_unique<KX_USER_INFO_NEW>();
    std::memset(fresh.get(), 0, sizeof *fresh);
    std::memset(old.get(), 0, sizeof *old);
    fresh->dwSize = old->dwSize = sizeof(KX_USER_INFO_NEW);
    std::strcpy(fresh->name, "admin");
    std::strcpy(old->name, "admin");
    std::strcpy(fresh->passWord, "New-pass2");
    std::strcpy(old->passWord, "not-it");
    EXPECT_FALSE(CLIENT_OperateUserInfoNew(login, KX_USER_MODIFY_PASSWORD, fresh.get(), old.get(), nullptr, 15000));
    EXPECT_EQ(lastCode(), KxNet::kErrPassword);
    // A refused change must leave the password as it was.
    EXPECT_EQ(d.sim.password(), kPassword);
    std::strcpy(old->passWord, kPassword);
    EXPECT_TRUE(CLIENT_OperateUserInfoNew(login, KX_USER_MODIFY_PASSWORD, fresh.get(), old.get(), nullptr, 15000));
    EXPECT_EQ(d.sim.password(), "New-pass2");
    // Counts as one failed login on the device, still below the three that lock it, so the login
    // with the new password can succeed.
    EXPECT_EQ(d.login(kPassword), 0);
    const KXLLONG second = d.login("New-pass2");
    EXPECT_NE(second, 0);
    CLIENT_Logout(second);

    // Talk: the device's audio in, ours out.
    struct Heard {
        std::atomic<int> blocks{0};
        std::atomic<int> flag{-1};
    } heard;
    const KXLLONG talk = CLIENT_StartTalkEx(
        login,
        [](KXLLONG, char*, uint32_t size, uint8_t flag, void* user) {
            auto* h = static_cast<Heard*>(user);
            h->flag = flag;
            // Only blocks of the full size count, so audio cut into pieces would leave the wait
            // below unfinished.
            if (size == 320) {
                ++h->blocks;
            }
        },
        &heard);
    ASSERT_NE(talk, 0);
    ASSERT_TRUE(waitUntil([&] { return heard.blocks.load() >= 2; }));
    EXPECT_EQ(heard.flag, 1);
    std::vector<char> ours(160, 'a');
    // Returns the number of bytes taken. After the talk has stopped, the same call returns -1.
    EXPECT_EQ(CLIENT_TalkSendData(talk, ours.data(), 160), 160);
    EXPECT_EQ(CLIENT_TalkSendData(talk, ours.data(), 160), 160);
    // Two blocks of 160 bytes. Talk data gets no answer, so the test waits until the device has
    // kept them.
    ASSERT_TRUE(waitUntil([&] { return d.sim.talkReceived().size() == 320; }));
    // Stopped only after the bytes arrived, because the device drops audio whose stream is no
    // longer open.
    EXPECT_TRUE(CLIENT_StopTalkEx(talk));
    EXPECT_EQ(CLIENT_TalkSendData(talk, ours.data(), 160), -1);
    CLIENT_Logout(login);
}

TEST(KxNetSdk, SearchFindsTheDeviceAndFirstSetUpGivesItsPassword)
{
    qzsim::NetDeviceSpec spec = baseSpec();
    // An empty password makes this a device that was not yet set up.
    spec.password.clear();
    // Search port 0 turns the search on at a free port, which is read back on the next line.
    Device d(spec, 0);
    ASSERT_GT(d.sim.searchPort(), 0);
    // Applies to the whole library, so the test sets the usual address again at its end.
    ASSERT_TRUE(CLIENT_SetSearchAddress("127.0.0.1", d.sim.searchPort()));
    // 256 does not fit in a part of an IPv4 address, and port 0 cannot be sent to.
    EXPECT_FALSE(CLIENT_SetSearchAddress("127.0.0.256", 1));
    EXPECT_FALSE(CLIENT_SetSearchAddress("127.0.0.1", 0));

    struct Found {
        std::mutex lock;
        std::vector<KX_DEVICE_NETINFO> devices;
    } found;
    auto onFound = [](KX_DEVICE_NETINFO* info, void* user) {
        auto* f = static_cast<Found*>(user);
        std::lock_guard<std::mutex> g(f->lock);
        f->devices.push_back(*info);
    };
    const KXLLONG search = CLIENT_StartSearchDevices(onFound, &found, nullptr);
    ASSERT_NE(search, 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(found.lock);
        return !found.devices.empty();
    }));
    ASSERT_TRUE(CLIENT_StopSearchDevices(search));
    // Counted after the search was stopped, so the later count must be the same.
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> g(found.lock);
        seen = found.devices.size();
        EXPECT_STREQ(found.devices[0].szSerialNo, "SIMDEV000000001");
        EXPECT_STREQ(found.devices[0].szIP, "127.0.0.1");
        EXPECT_STREQ(found.devices[0].szMac, "02:00:00:00:00:01");
        EXPECT_EQ(found.devices[0].nPort, d.sim.port());
        // Only the low two bits are compared; they read 1 for this device, which has no password
        // yet.
        EXPECT_EQ(found.devices[0].byInitStatus & 3, 1);
    }
    testsupport::pauseFor(250);
    {
        std::lock_guard<std::mutex> g(found.lock);
        EXPECT_EQ(found.devices.size(), seen);
    }
    EXPECT_FALSE(CLIENT_StopSearchDevices(search));

    // Never set up: no login until the account is given its password.
    EXPECT_EQ(d.login(""), 0);
    KX_INIT_ACCOUNT_IN in;
    std::memset(&in, 0, sizeof in);
    in.dwSize = sizeof in;
    std::strcpy(in.szMac, "02:00:00:00:00:99");
    std::strcpy(in.szUserName, "admin");
    std::strcpy(in.szPwd, "First-pass3");
    KX_INIT_ACCOUNT_OUT out{0};
    // Another device's address: nobody answers.
    EXPECT_FALSE(CLIENT_InitDevAccount(&in, &out, 300, nullptr));
    EXPECT_EQ(lastCode(), KxNet::kErrTimeout);
    std::strcpy(in.szMac, "02:00:00:00:00:01");
    // A structure size the library does not know is refused as a wrong parameter. The right size
    // is put back for the calls that follow.
    in.dwSize = 399;
    EXPECT_FALSE(CLIENT_InitDevAccount(&in, &out, 300, nullptr));
    EXPECT_EQ(lastCode(), KxNet::kErrParam);
    in.dwSize = sizeof in;
    // Sent to the given address this time, with the device's own hardware address in the request.
    ASSERT_TRUE(CLIENT_InitDevAccountByIP(&in, &out, 15000, nullptr, "127.0.0.1"));
    EXPECT_EQ(out.dwSize, 4u);
    EXPECT_EQ(d.sim.password(), "First-pass3");
    // Set up once only.
    EXPECT_FALSE(CLIENT_InitDevAccount(&in, &out, 15000, nullptr));
    EXPECT_EQ(lastCode(), KxNet::kErrNotSupported);
    const KXLLONG login = d.login("First-pass3");
    EXPECT_NE(login, 0);
    CLIENT_Logout(login);
    CLIENT_SetSearchAddress("127.0.0.1", KX_DEFAULT_SEARCH_PORT);
}

TEST(KxNetSdk, CleanUpEndsEverythingWithoutLaterCallbacks)
{
    const std::vector<qzsim::NetMediaFrame> frames = clipFrames();
    qzsim::NetDeviceSpec spec = baseSpec();
    spec.live = [&frames](int, uint64_t index, qzsim::NetMediaFrame& out) {
        out = frames[index % frames.size()];
        out.timeMs = static_cast<int64_t>(index) * 1000 / kFps;
        return true;
    };
    Device d(spec);
    // Declared before CLIENT_Init is given its address, and still alive when CLIENT_Cleanup ends
    // the callbacks.
    std::atomic<int> disconnects{0};
    ASSERT_TRUE(CLIENT_Init([](KXLLONG, char*, int, void* user) { ++*static_cast<std::atomic<int>*>(user); },
                            &disconnects));
    const KXLLONG login = d.login();
    ASSERT_NE(login, 0);
    Seen seen;
    const KXLLONG play = CLIENT_RealPlayEx(login, 0, nullptr, 2, onLiveData, onLiveLost, &seen, 10000);
    ASSERT_NE(play, 0);
    // The stream must be delivering when the clean-up comes; otherwise the test would not show
    // that callbacks are cut off.
    ASSERT_TRUE(waitUntil([&] { return seen.count() >= 2; }));
    CLIENT_Cleanup();
    // Once CLIENT_Cleanup has returned, no block may be added to this number.
    const size_t after = seen.count();
    // The device sees the logins go; nothing more reaches the application.
    ASSERT_TRUE(waitUntil([&] { return d.sim.openConnections() == 0; }));
    testsupport::pauseFor(100);
    EXPECT_EQ(seen.count(), after);
    // Ending everything on purpose reports neither a lost stream nor a lost login.
    EXPECT_EQ(seen.lost, 0);
    EXPECT_EQ(disconnects, 0);
    EXPECT_FALSE(CLIENT_StopRealPlay(play));
    EXPECT_FALSE(CLIENT_Logout(login));
    EXPECT_FALSE(CLIENT_KXPTZControl(login, 0, 1, 0, 1, 0, 0, nullptr));
    // After the clean-up the handle is unknown, so the code is kErrNoLogin. A login whose
    // connection broke but which was not given back answers kErrNetwork instead.
    EXPECT_EQ(lastCode(), KxNet::kErrNoLogin);
}
