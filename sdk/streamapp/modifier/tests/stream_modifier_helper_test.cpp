/*
 * Tests the modifier registry and the default modifier operations with a fake modifier that
 * overrides none of them. A global count of living fakes shows when the registry takes and drops
 * references. The registry is one object for the whole process, so each test that enters modifiers
 * removes them again, and the test that expects an empty registry relies on that.
 */
#include "streamapp_modifier/stream_modifier_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "component/errors.h"
#include "infra/error.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace {

using Component::TComPtr;

// Atomic because the threaded test creates and destroys fakes on eight threads. Tests compare it
// with the value they started from.
std::atomic<int> g_alive{0};

// Provides none of the modifier operations; counts living objects.
class FakeModifier : public IStreamModifier {
public:
    FakeModifier() { ++g_alive; }
    // The destructor is protected, so objects end only here, once the last reference is released.
    void destroy() override
    {
        --g_alive;
        delete this;
    }
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("FakeModifier", 1, 0, 0, "", ""); }

protected:
    ~FakeModifier() override = default;
};

TComPtr<IStreamModifier> makeModifier()
{
    return TComPtr<IStreamModifier>(new FakeModifier, nullptr);
}

TEST(StreamModifierHelper, OneRegistryMadeOnceAndEmptyAtFirst) {
    std::vector<std::thread> threads;
    std::vector<CStreamModifierHelper*> seen(8, nullptr);
    testsupport::Gate start;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes only its
        // own element of the presized vector, so no lock is needed.
        threads.emplace_back([&, i] {
            start.wait();
            seen[i] = CStreamModifierHelper::instance();
        });
    }
    // Opening the gate only when all eight threads wait there makes their first instance() calls
    // fall together.
    ASSERT_TRUE(start.waitForWaiters(8));
    start.open();
    for (std::thread& t : threads) {
        t.join();
    }
    for (CStreamModifierHelper* helper : seen) {
        EXPECT_EQ(seen[0], helper);
    }
    EXPECT_EQ(CStreamModifierHelper::instance(), seen[0]);
    EXPECT_EQ(0u, seen[0]->size());
}

TEST(StreamModifierHelper, ANewEntryReplacesAndAStaleRemovalKeepsIt) {
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    CStreamModifierHelper* helper = CStreamModifierHelper::instance();
    const int before = g_alive;
    TComPtr<IStreamModifier> first = makeModifier();
    TComPtr<IStreamModifier> second = makeModifier();
    // Plain addresses hold no reference and so do not disturb the count. firstObject outlives its
    // object and is only compared.
    const IStreamModifier* firstObject = first.get();
    const IStreamModifier* secondObject = second.get();
    EXPECT_EQ(0, helper->setModifier("rtsp/ch1&encrypt=1", first));
    first.reset();
    EXPECT_EQ(before + 2, g_alive.load());  // the registry holds its own reference
    EXPECT_EQ(0, helper->setModifier("rtsp/ch1&encrypt=1", second));
    second.reset();
    EXPECT_EQ(before + 1, g_alive.load());  // the replaced one is released
    EXPECT_EQ(1u, helper->size());

    // The first source stops late: it must not take its successor's modifier.
    EXPECT_EQ(0, helper->removeModifier("rtsp/ch1&encrypt=1", firstObject));
    EXPECT_TRUE(log.contains("srcid:rtsp/ch1&encrypt=1 modifier has been cleared already. \n")) << log.all();
    TComPtr<IStreamModifier> found;
    EXPECT_EQ(0, helper->getModifier("rtsp/ch1&encrypt=1", found));
    EXPECT_EQ(secondObject, found.get());
    // This reference would otherwise keep the modifier alive past the removal and make the count
    // below one too high.
    found.reset();

    EXPECT_EQ(0, helper->removeModifier("rtsp/ch1&encrypt=1", secondObject));
    EXPECT_EQ(0u, helper->size());
    EXPECT_EQ(before, g_alive.load());
    // Removing an id that has no entry is quiet.
    EXPECT_EQ(0, helper->removeModifier("rtsp/ch1&encrypt=1", secondObject));
    EXPECT_EQ(1, log.count("modifier has been cleared already"));
}

TEST(StreamModifierHelper, IdsAreComparedWhole) {
    CStreamModifierHelper* helper = CStreamModifierHelper::instance();
    TComPtr<IStreamModifier> modifier = makeModifier();
    helper->setModifier("ch1", modifier);
    // A pointer that already holds something tells "left alone" apart from "set to null" when an
    // id is unknown.
    TComPtr<IStreamModifier> kept = makeModifier();
    TComPtr<IStreamModifier> out = kept;
    // An unknown id leaves the caller's pointer as it was.
    EXPECT_EQ(0, helper->getModifier("ch", out));
    EXPECT_EQ(kept.get(), out.get());
    EXPECT_EQ(0, helper->getModifier("ch1 ", out));
    EXPECT_EQ(kept.get(), out.get());
    // The explicit length keeps the zero byte and the x in the id. A comparison that stopped at
    // the zero byte would take it for ch1.
    EXPECT_EQ(0, helper->getModifier(std::string("ch1\0x", 5), out));
    EXPECT_EQ(kept.get(), out.get());
    EXPECT_EQ(0, helper->getModifier("ch1", out));
    EXPECT_EQ(modifier.get(), out.get());
    helper->removeModifier("ch1", modifier.get());
    EXPECT_EQ(0u, helper->size());
}

TEST(StreamModifierHelper, SourcesAndTalkSinksOnManyThreads) {
    testsupport::SvrLogCapture quiet(StreamSvr::SVR_LOG_ERR);
    CStreamModifierHelper* helper = CStreamModifierHelper::instance();
    const int before = g_alive;
    std::atomic<int> ownHits{0};
    std::vector<std::thread> threads;
    testsupport::Gate start;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            start.wait();
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < 300; ++i) {
                // An id of this thread alone: what it entered, it finds.
                TComPtr<IStreamModifier> mine = makeModifier();
                helper->setModifier(own, mine);
                TComPtr<IStreamModifier> found;
                helper->getModifier(own, found);
                if (found.get() == mine.get()) {
                    ownHits++;
                }
                // Ids shared by all threads: entries come and go under them.
                const std::string shared = "src" + std::to_string((t + i) % 3);
                helper->setModifier(shared, mine);
                TComPtr<IStreamModifier> other;
                // The result is not checked, since another thread may have replaced or removed the
                // entry in between.
                helper->getModifier(shared, other);
                // Has an effect only while the entry still holds this thread's modifier; a
                // replacement made by another thread stays.
                helper->removeModifier(shared, mine.get());
                helper->removeModifier(own, mine.get());
            }
        });
    }
    ASSERT_TRUE(start.waitForWaiters(8));
    start.open();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(8 * 300, ownHits.load());
    // Each thread has removed its own id, so at most the three shared ids could remain.
    EXPECT_LE(helper->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        TComPtr<IStreamModifier> left;
        const std::string id = "src" + std::to_string(i);
        // For an id without an entry, left stays null and removeModifier returns before it
        // compares anything. left ends with each round, so it holds no modifier when the living
        // ones are counted.
        helper->getModifier(id, left);
        helper->removeModifier(id, left.get());
    }
    EXPECT_EQ(0u, helper->size());
    EXPECT_EQ(before, g_alive.load());
}

TEST(StreamModifierInterface, OperationsAModifierLacksAreUnsupported) {
    TComPtr<IStreamModifier> modifier = makeModifier();
    StreamSvr::CMediaFrame frame;
    StreamSvr::CMediaFrame out;
    uint32_t ssrc[8];
    int count = 8;
    // The last error is cleared before each call, so the code read afterwards must come from that
    // call and not from the one before.
    Ravud::setLastError(0);
    EXPECT_FALSE(modifier->init(IStreamModifier::NotifyProc()));
    EXPECT_EQ(static_cast<uint32_t>(Component::errNotSupported), Ravud::getLastError());
    Ravud::setLastError(0);
    EXPECT_FALSE(modifier->getSsrc(ssrc, count));
    EXPECT_EQ(static_cast<uint32_t>(Component::errNotSupported), Ravud::getLastError());
    Ravud::setLastError(0);
    EXPECT_FALSE(modifier->modify(0, frame, out));
    EXPECT_EQ(static_cast<uint32_t>(Component::errNotSupported), Ravud::getLastError());
    Ravud::setLastError(0);
    EXPECT_FALSE(modifier->modifyReceived(0, frame, out));
    EXPECT_EQ(static_cast<uint32_t>(Component::errNotSupported), Ravud::getLastError());
    Ravud::setLastError(0);
    EXPECT_FALSE(modifier->deinit());
    EXPECT_EQ(static_cast<uint32_t>(Component::errNotSupported), Ravud::getLastError());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
