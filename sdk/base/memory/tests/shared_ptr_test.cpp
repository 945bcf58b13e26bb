/*
 * Checks TSharedPtr's counting, disposal, casts and thread use, mostly by comparing use_count()
 * with the number of live Counted objects. The counter is shared by the tests, and they expect it
 * back at 0 at the end, so an object leaked in one test also upsets later ones. Inner blocks make
 * the pointers go out of scope before that check.
 */
#include "memory/shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Korvex::Memory::TSharedPtr;
using Korvex::Memory::makeShared;

namespace {

struct Counted {
    static std::atomic<int> alive;
    explicit Counted(int v = 0) : value(v) { alive.fetch_add(1); }
    // Virtual, so deleting a Derived through a Counted pointer is well defined.
    virtual ~Counted() { alive.fetch_sub(1); }
    int value;
};
std::atomic<int> Counted::alive{0};

struct Derived : Counted {
    Derived() : Counted(7) {}
};

TEST(SharedPtr, TwoWordsAndCountedCopies)
{
    static_assert(sizeof(TSharedPtr<Counted>) == 2 * sizeof(void*), "object and control block");
    {
        TSharedPtr<Counted> a(new Counted(3));
        EXPECT_EQ(1, a.use_count());
        TSharedPtr<Counted> b = a;
        TSharedPtr<Counted> c;
        EXPECT_EQ(0, c.use_count());
        c = b;
        EXPECT_EQ(3, a.use_count());
        c = c;
        EXPECT_EQ(3, a.use_count());
        // The move hands over c's reference instead of adding one: the count stays 3, now held by
        // a, b and d.
        TSharedPtr<Counted> d(std::move(c));
        EXPECT_FALSE(c);
        EXPECT_EQ(3, d.use_count());
        b.reset();
        EXPECT_EQ(2, a.use_count());
        EXPECT_EQ(3, d->value);
        EXPECT_EQ(1, Counted::alive.load());
    }
    EXPECT_EQ(0, Counted::alive.load());
}

TEST(SharedPtr, NullAndDeleter)
{
    // The cast selects construction from a typed object pointer rather than from nullptr itself.
    TSharedPtr<Counted> none(static_cast<Counted*>(nullptr));
    EXPECT_FALSE(none);
    EXPECT_EQ(0, none.use_count());
    EXPECT_TRUE(none == nullptr);

    // Declared outside the block because the deleter writes to it by reference when b, the last
    // owner, goes.
    int disposed = 0;
    {
        auto deleter = [&disposed](Counted* p) {
            ++disposed;
            delete p;
        };
        TSharedPtr<Counted> a(new Counted, deleter);
        TSharedPtr<Counted> b = a;
        a.reset();
        EXPECT_EQ(0, disposed);
    }
    EXPECT_EQ(1, disposed);
    EXPECT_EQ(0, Counted::alive.load());
}

TEST(SharedPtr, DerivedCastsAndMakeShared)
{
    {
        TSharedPtr<Derived> derived = makeShared<Derived>();
        ASSERT_TRUE(derived);
        TSharedPtr<Counted> base = derived;
        EXPECT_EQ(2, derived.use_count());
        EXPECT_EQ(7, base->value);
        TSharedPtr<Derived> back = Korvex::Memory::dynamicPointerCast<Derived>(base);
        EXPECT_EQ(derived, back);
        // The cast result shares the same count: derived, base and back make 3.
        EXPECT_EQ(3, base.use_count());
        TSharedPtr<Counted> plain = makeShared<Counted>(1);
        EXPECT_FALSE(Korvex::Memory::dynamicPointerCast<Derived>(plain));
        // Deleting through the base pointer ends the derived object.
        TSharedPtr<Counted> viaBase(new Derived);
    }
    EXPECT_EQ(0, Counted::alive.load());
}

TEST(SharedPtr, CopiesAcrossThreads)
{
    TSharedPtr<Counted> shared(new Counted(5));
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        // Capturing shared by value gives each thread its own reference, so the reset below may
        // run while the loops are still copying.
        threads.emplace_back([shared, &bad] {
            for (int i = 0; i < 5000; ++i) {
                TSharedPtr<Counted> copy = shared;
                TSharedPtr<Counted> other;
                other = copy;
                if (other->value != 5) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    shared.reset();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, Counted::alive.load());
}

}  // namespace
