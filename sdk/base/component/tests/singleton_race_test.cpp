// Finds and last releases of keyed singletons racing on 16 threads: a find
// never hands out an object on its way out, and every object ends once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "test_components.h"

using namespace component_test;

namespace {

struct RaceTag {};

class IRace : public IUnknown {
public:
    static constexpr const char* iid = "TestRace";
    class IFactory : public IFactoryUnknown {
    public:
        virtual IRace* instance(int key) = 0;
    };
    virtual int getKey() const = 0;
    virtual bool alive() const = 0;
};

class CRace : public IRace {
public:
    static std::atomic<int> created;
    static std::atomic<int> destroyed;
    explicit CRace(int key) : m_key(key) { created.fetch_add(1); }
    void destroy() override
    {
        // The exchange reads and clears the mark in one step, so of two calls racing here only one
        // can see 1. Clearing it before the delete also lets alive() expose an object handed out
        // while it is being destroyed.
        const int previous = m_alive.exchange(0);
        EXPECT_EQ(1, previous) << "destroyed twice";
        destroyed.fetch_add(1);
        delete this;
    }
    Korvex::Ravud::CVersion getVersion() const override { return testVersion("CRace"); }
    int getKey() const override { return m_key; }
    bool alive() const override { return m_alive.load() == 1; }

private:
    const int m_key;
    std::atomic<int> m_alive{1};
};
std::atomic<int> CRace::created{0};
std::atomic<int> CRace::destroyed{0};

class CRaceFactory : public IRace::IFactory {
public:
    CRaceFactory() { registerFactory(IRace::iid); }
    ~CRaceFactory() override { unregisterFactory(IRace::iid); }
    const char* getClassId() const override { return "Local"; }
    IRace* instance(int key) override { return TSingletonFactory<RaceTag, CRace, int>::create(key); }
};

// Threads tally bad finds in an atomic, and the totals are judged after they have all ended.
TEST(KeyedSingletonRace, SixteenThreadsFindAndRelease)
{
    CRaceFactory factory;
    const int kThreads = 16;
    const int kRounds = 3000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            TComPtr<IRace> held;
            for (int i = 0; i < kRounds; ++i) {
                // Only three keys for 16 threads, so they keep meeting on the same objects. Thread
                // 4 in round 5 asks for key 9 % 3 = 0.
                const int key = (i + t) % 3;
                TComPtr<IRace> p = getComponentInstance<IRace>(ClassID(), defaultServerInfo(), key);
                if (p.empty() || p->getKey() != key || !p->alive()) {
                    wrong.fetch_add(1);
                }
                // Hold some of them a little longer so counts go up and down.
                if (i % 7 == t % 7) {
                    held = p;
                }
            }
        });
    }
    // Each thread's held pointer is a local of its lambda and is released before the join returns.
    // Only then must the created and destroyed totals agree.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(CRace::created.load(), CRace::destroyed.load());
    // Three keys need just three objects if none ever dies, so a higher total proves that some
    // were destroyed and made again during the run.
    EXPECT_GT(CRace::created.load(), 3) << "objects came and went";
}

}  // namespace
