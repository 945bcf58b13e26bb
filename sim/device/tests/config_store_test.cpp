/*
 * Tests a simulated device's configuration store, the registration of its components, and the
 * delivery of encode changes to attached observers. Small recording types are bound to
 * member-function procedures, and the assertions compare what they noted with return codes and
 * stored documents. Components are looked up while a SimDevice is alive, so a device is
 * constructed before the lookups that must succeed. The last test sets three threads around one
 * observer held inside its call, to tell an attach that returns from a detach that waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "testsupport/wait.h"

using namespace Korvex;

namespace {

struct Recorder {
    // Both observers write into one list, so a comparison of the list also checks the order
    // between verify and update.
    std::vector<std::string> calls;
    int verifyResult = 0;
    int updateResult = 0;
    void verify(const Json::Value& doc, int& result)
    {
        calls.push_back("verify " + std::to_string(doc["v"].asInt()));
        result = verifyResult;
    }
    bool update(const Json::Value& doc, int& result)
    {
        calls.push_back("update " + std::to_string(doc["v"].asInt()));
        // OR keeps bits already set in result, so an updateResult of 0 leaves the incoming value
        // alone.
        result |= updateResult;
        return true;
    }
};

Json::Value doc(int v)
{
    Json::Value d;
    d["v"] = v;
    return d;
}

TEST(ConfigStore, VerifyRunsBeforeUpdateAndARefusalKeepsTheOldDocument)
{
    qzsim::SimDevice device;
    qzsim::CConfigStore& store = device.config();
    Recorder r;
    ASSERT_TRUE(store.attach("X", Manager::IConfigManager::UpdateProc(&Recorder::update, &r)));
    ASSERT_TRUE(store.attachVerify("X", Manager::IConfigManager::VerifyProc(&Recorder::verify, &r)));
    EXPECT_EQ(0, store.setConfig("X", doc(1)));
    EXPECT_EQ((std::vector<std::string>{"verify 1", "update 1"}), r.calls);

    r.calls.clear();
    r.verifyResult = -1;
    // The verifier's -1 comes back to the caller as 0x20. The update observer is not called, and
    // the document with v = 1 stays in place.
    EXPECT_EQ(0x20, store.setConfig("X", doc(2)));
    EXPECT_EQ((std::vector<std::string>{"verify 2"}), r.calls);
    Json::Value now;
    ASSERT_TRUE(store.getConfig("X", now));
    EXPECT_EQ(1, now["v"].asInt());

    // An update observer that could not apply the change reports 0x20; the
    // document is stored all the same.
    r.calls.clear();
    r.verifyResult = 0;
    r.updateResult = 0x20;
    EXPECT_EQ(0x20, store.setConfig("X", doc(3)));
    ASSERT_TRUE(store.getConfig("X", now));
    EXPECT_EQ(3, now["v"].asInt());

    // The procedure is built anew here, so the match rests on the same function and object, not on
    // keeping the instance that was attached.
    EXPECT_TRUE(store.detach("X", Manager::IConfigManager::UpdateProc(&Recorder::update, &r)));
    EXPECT_TRUE(store.detachVerify("X", Manager::IConfigManager::VerifyProc(&Recorder::verify, &r)));
    EXPECT_FALSE(store.detach("X", Manager::IConfigManager::UpdateProc(&Recorder::update, &r)));
    r.calls.clear();
    // With no observer left, the store still accepts the document and returns 0.
    EXPECT_EQ(0, store.setConfig("X", doc(4)));
    EXPECT_TRUE(r.calls.empty());
}

TEST(ConfigStore, DefaultsAnswerUntilADocumentIsStored)
{
    qzsim::SimDevice device;
    qzsim::CConfigStore& store = device.config();
    Json::Value out;
    EXPECT_FALSE(store.getConfig("RTSP", out));
    EXPECT_FALSE(store.getDefault("RTSP", out));
    ASSERT_TRUE(store.setDefault("RTSP", doc(7)));
    ASSERT_TRUE(store.getConfig("RTSP", out));
    EXPECT_EQ(7, out["v"].asInt());
    // The stored 8 hides the default 7 from getConfig, while getDefault goes on answering 7.
    store.setConfig("RTSP", doc(8));
    ASSERT_TRUE(store.getConfig("RTSP", out));
    EXPECT_EQ(8, out["v"].asInt());
    ASSERT_TRUE(store.getDefault("RTSP", out));
    EXPECT_EQ(7, out["v"].asInt());
    EXPECT_FALSE(store.readConfig("Encode", out));
    store.setReadConfig("Encode", doc(9));
    ASSERT_TRUE(store.readConfig("Encode", out));
    EXPECT_EQ(9, out["v"].asInt());
}

TEST(SimDevice, RegistersEveryComponentForItsChannelsAndRemovesThem)
{
    {
        // The inner scope destroys the device before the last two lookups, which must then come
        // back empty.
        qzsim::SimDeviceSpec spec;
        spec.channels = 3;
        spec.streamsPerChannel = 2;
        spec.deviceClass = "NVR";
        qzsim::SimDevice device(spec);
        auto box = Component::getComponentInstance<Manager::IMagicBox>();
        ASSERT_TRUE(box);
        Json::Value v;
        ASSERT_TRUE(box->getProductDefinition("VideoInputChannels", v));
        EXPECT_EQ(3, v.asInt());
        std::string cls;
        ASSERT_TRUE(box->getDeviceClass(cls));
        EXPECT_EQ("NVR", cls);
        // The varying arguments are channel and stream, both counted from 0. With 3 channels and 2
        // streams, channel 2 with stream 1 is the last valid pair; the next two lookups each go
        // one past a limit.
        EXPECT_TRUE(Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                          Component::defaultServerInfo(), 2, 0, 1));
        EXPECT_FALSE(Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                           Component::defaultServerInfo(), 3, 0, 0));
        EXPECT_FALSE(Component::getComponentInstance<Media::IDevVideoEnc>(Component::ClassID(),
                                                                           Component::defaultServerInfo(), 0, 0, 2));
        auto encode = Component::getComponentInstance<Media::IEncode>();
        ASSERT_TRUE(encode);
        Json::Value streams;
        ASSERT_TRUE(encode->getConfig(1, streams));
        EXPECT_EQ(2u, streams.size());
        auto logic = Component::getComponentInstance<Media::ILogicDeviceManager>();
        ASSERT_TRUE(logic);
        Media::LogicChannelCounts counts{};
        ASSERT_TRUE(logic->getChannelCounts(counts));
        EXPECT_EQ(3, counts.local + counts.remote);
    }
    EXPECT_FALSE(Component::getComponentInstance<Manager::IConfigManager>());
    EXPECT_FALSE(Component::getComponentInstance<Manager::IMagicBox>());
}

struct EncodeWatcher {
    std::vector<int> channels;
    void onChange(int channel, const Json::Value&) { channels.push_back(channel); }
};

TEST(SimDevice, EncodeChangesReachAttachedProceduresUntilDetached)
{
    qzsim::SimDevice device;
    auto encode = Component::getComponentInstance<Media::IEncode>();
    ASSERT_TRUE(encode);
    EncodeWatcher w;
    Media::IEncode::RealEncodeProc proc(&EncodeWatcher::onChange, &w);
    ASSERT_TRUE(encode->attachRealEncodeProc(proc));
    device.setEncodeConfig(0, Json::Value(Json::arrayValue));
    ASSERT_TRUE(encode->detachRealEncodeProc(proc));
    // This change follows the detach, so the recorded list must still hold the single 0 from the
    // first change.
    device.setEncodeConfig(0, Json::Value(Json::arrayValue));
    EXPECT_EQ(std::vector<int>{0}, w.channels);
}

// An observer held inside its call: another observer's attach returns
// meanwhile (a kit attaches under locks its encoder threads take), while a
// detach waits until the call has returned.
struct HeldWatcher {
    std::mutex lock;
    std::condition_variable wake;
    bool inside = false;
    bool release = false;
    void onChange(int, const Json::Value&)
    {
        std::unique_lock<std::mutex> guard(lock);
        inside = true;
        wake.notify_all();
        // The wait gives up the lock, which lets isInside and letGo take it during the held call.
        // The predicate covers a release that was set before the wait began.
        wake.wait(guard, [this] { return release; });
    }
    bool isInside()
    {
        std::lock_guard<std::mutex> guard(lock);
        return inside;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        wake.notify_all();
    }
};

TEST(SimDevice, AnAttachDoesNotWaitForACallInProgressADetachDoes)
{
    qzsim::SimDevice device;
    auto encode = Component::getComponentInstance<Media::IEncode>();
    ASSERT_TRUE(encode);
    HeldWatcher held;
    Media::IEncode::RealEncodeProc heldProc(&HeldWatcher::onChange, &held);
    ASSERT_TRUE(encode->attachRealEncodeProc(heldProc));
    std::thread change([&] { device.setEncodeConfig(0, Json::Value(Json::arrayValue)); });
    // The observer must be inside its call before the attach starts; otherwise the attach could
    // finish early and prove nothing about a call in progress.
    ASSERT_TRUE(testsupport::waitUntil([&] { return held.isInside(); }));

    EncodeWatcher other;
    Media::IEncode::RealEncodeProc otherProc(&EncodeWatcher::onChange, &other);
    std::atomic<bool> attached{false};
    std::thread attach([&] { attached = encode->attachRealEncodeProc(otherProc); });
    EXPECT_TRUE(testsupport::waitUntil([&] { return attached.load(); }));

    std::atomic<pid_t> detachTid{0};
    std::atomic<bool> detached{false};
    std::thread detach([&] {
        detachTid = testsupport::currentThreadId();
        detached = encode->detachRealEncodeProc(heldProc);
    });
    // The id is written just before the detach call, and 0 means it is not written yet. A sleeping
    // thread with a known id is taken as one blocked in the detach.
    ASSERT_TRUE(testsupport::waitUntil([&] { return detachTid != 0 && testsupport::threadSleeps(detachTid); }));
    EXPECT_FALSE(detached.load());

    // The release has to come before the joins: change returns once the observer does, and detach
    // waits for that same call.
    held.letGo();
    change.join();
    attach.join();
    detach.join();
    EXPECT_TRUE(detached.load());
    // otherProc points at other, which is destroyed before device because it was declared later,
    // so it is detached while both exist.
    ASSERT_TRUE(encode->detachRealEncodeProc(otherProc));
}

}  // namespace
