/*
 * Exercises the callback wrappers TFunction0 and TFunction1 and the list TSignal that calls them.
 * The first tests fix how a wrapper is called, compared and reported when its kind cannot be
 * called. The signal tests build on that equality, because attach and detach find an entry by
 * comparing wrappers, not by a handle. They go on to call order, result codes, detaching while a
 * call is running, changes made from inside a callback, and recorded durations. The threaded tests
 * use semaphores and atomics to bring the calls into the order they need.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/function.h"
#include "infra/semaphore.h"
#include "infra/signal.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::Ravud;
using testsupport::pauseFor;
using testsupport::waitUntil;

namespace {

// add returns the new total, so a result shows both that the call arrived and which object it
// reached. peek is const and stores nothing, which covers const member pointers.
struct Counter {
    int add(int v) { return total += v; }
    int peek(int v) const { return total + v; }
    int total = 0;
};

int twice(int v)
{
    return 2 * v;
}
int thrice(int v)
{
    return 3 * v;
}

typedef TFunction1<int, int> IntProc;

}  // namespace

TEST(Function, CallsPlainAndMemberFunctions)
{
    Counter c;
    IntProc member(&Counter::add, &c);
    IntProc constMember(&Counter::peek, &c);
    IntProc plain(&twice);
    // The kind tells the forms apart: 1 for a member without a tag, 2 for a plain function. A tag
    // given as the third argument takes the place of the 1.
    EXPECT_EQ(1, member.kind());
    EXPECT_EQ(2, plain.kind());
    EXPECT_EQ(5, member(5));
    EXPECT_EQ(8, member(3));
    // The total is 8 by now, so peek(1) gives 9 and leaves it at 8 for the check below.
    EXPECT_EQ(9, constMember(1));
    EXPECT_EQ(14, plain(7));
    EXPECT_EQ(8, c.total);

    IntProc copy = member;
    EXPECT_EQ(10, copy(2)) << "a copy calls the same object";

    TFunction0<void> none;
    EXPECT_TRUE(none.empty());
    // A null function or a null object makes the callback empty at construction, so empty() is
    // enough to detect either.
    EXPECT_TRUE(IntProc(static_cast<int (*)(int)>(nullptr)).empty());
    EXPECT_TRUE(IntProc(&Counter::add, static_cast<Counter*>(nullptr)).empty());
}

TEST(Function, EqualityByKindFunctionAndObject)
{
    Counter a, b;
    struct Case {
        const char* name;
        IntProc left, right;
        bool equal;
    };
    // Two tagged callbacks are equal when member, object and tag agree. Tag -1 matches another tag
    // on the same member and object, but not the untagged kind 1. Equality is therefore not
    // transitive: -1 equals both 16 and 17, while 16 and 17 differ.
    const Case cases[] = {
        {"same member, same object", IntProc(&Counter::add, &a), IntProc(&Counter::add, &a), true},
        {"same member, other object", IntProc(&Counter::add, &a), IntProc(&Counter::add, &b), false},
        {"other member, same object", IntProc(&Counter::add, &a), IntProc(&Counter::peek, &a), false},
        {"same plain function", IntProc(&twice), IntProc(&twice), true},
        {"other plain function", IntProc(&twice), IntProc(&thrice), false},
        {"plain against member", IntProc(&twice), IntProc(&Counter::add, &a), false},
        {"empty against empty", IntProc(), IntProc(), true},
        {"empty against plain", IntProc(), IntProc(&twice), false},
        {"tag 16 against tag 16", IntProc(&Counter::add, &a, 16), IntProc(&Counter::add, &a, 16), true},
        {"tag 16 against tag 17", IntProc(&Counter::add, &a, 16), IntProc(&Counter::add, &a, 17), false},
        {"wildcard against tag 17", IntProc(&Counter::add, &a, -1), IntProc(&Counter::add, &a, 17), true},
        {"wildcard, other object", IntProc(&Counter::add, &a, -1), IntProc(&Counter::add, &b, 17), false},
        {"wildcard against kind 1", IntProc(&Counter::add, &a, -1), IntProc(&Counter::add, &a), false},
        {"tag 16 against kind 1", IntProc(&Counter::add, &a, 16), IntProc(&Counter::add, &a), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, c.left == c.right) << c.name;
        // The wildcard may stand on either side, so the comparison has to give the same answer
        // both ways round.
        EXPECT_EQ(c.equal, c.right == c.left) << c.name << " (reversed)";
        EXPECT_NE(c.equal, c.left != c.right) << c.name;
    }
}

TEST(Function, TaggedKindsCallTheMember)
{
    Counter c;
    // Tag 20 can be called like an untagged member, unlike the tags 5 and -1 in the next test.
    IntProc tagged(&Counter::add, &c, 20);
    EXPECT_EQ(20, tagged.kind());
    EXPECT_EQ(4, tagged(4));
    EXPECT_EQ(4, c.total);
}

TEST(Function, CallingAnUncallableKindComplainsAndReturnsDefault)
{
    Counter c;
    struct Case {
        IntProc proc;
        const char* expected;
    };
    // The kind is printed as an unsigned 32-bit number, so -1 appears as 4294967295, which is 2^32
    // - 1.
    const Case cases[] = {
        {IntProc(&Counter::add, &c, 5), "FUNCTION_FUNCTION::operator() invalid function type : 5, typeid : "},
        {IntProc(&Counter::add, &c, -1), "FUNCTION_FUNCTION::operator() invalid function type : 4294967295, typeid : "},
        {IntProc(), "FUNCTION_FUNCTION::operator() invalid function type : 0, typeid : "},
    };
    for (const Case& k : cases) {
        // Made anew for each case, so the count of one message below belongs to this call alone.
        testsupport::LogCapture log;
        const int result = k.proc(9);
        EXPECT_EQ(0, result);
        const std::vector<std::string> texts = log.texts();
        ASSERT_EQ(1u, texts.size());
        EXPECT_NE(std::string::npos, texts[0].find(k.expected)) << texts[0];
        EXPECT_EQ('\n', texts[0].back());
    }
    EXPECT_EQ(0, c.total) << "an uncallable kind must not reach the function";
}

TEST(Function, GivenTypeNameShowsInTheComplaint)
{
    Counter c;
    IntProc named(&Counter::add, &c, 5);
    named.setTypeName("FrameOwner");
    IntProc empty;
    empty.setTypeName("Nobody");
    EXPECT_EQ(nullptr, empty.typeName()) << "an empty callback names nothing";
    testsupport::LogCapture log;
    named(1);
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("invalid function type : 5, typeid : FrameOwner\n")) << texts[0];
    EXPECT_TRUE(named == IntProc(&Counter::add, &c, 5)) << "the name is no part of the identity";
}

namespace {

// Adds its name to a list shared by all recorders of a test, so the order of calls can be read as
// text such as CAB.
struct Recorder {
    void call(int) { order->push_back(name); }
    std::string name;
    std::vector<std::string>* order;
};

typedef TFunction1<void, int> VoidProc;
typedef TSignal<VoidProc> VoidSignal;

// Clears the record first, so the text covers one emit only. Reading it straight afterwards relies
// on emit running the callbacks before it returns.
std::string emitOrder(VoidSignal& signal, std::vector<std::string>& order)
{
    order.clear();
    signal.emit(0);
    std::string text;
    for (const std::string& n : order) {
        text += n;
    }
    return text;
}

}  // namespace

TEST(Signal, PositionsDecideTheCallOrder)
{
    std::vector<std::string> order;
    Recorder r[7] = {{"A", &order}, {"B", &order}, {"C", &order}, {"D", &order},
                     {"E", &order}, {"F", &order}, {"G", &order}};
    // Builds a new wrapper each time. Detaching with proc(1) works because it compares equal to
    // the attached one.
    auto proc = [&](int i) { return VoidProc(&Recorder::call, &r[i]); };

    // Position 1 puts a callback last and position 2 puts it first, so C, attached third, is
    // called before A and B. A successful attach returns the number of callbacks now in the list.
    VoidSignal four(4);
    EXPECT_EQ(1, four.attach(proc(0), 0));
    EXPECT_EQ(2, four.attach(proc(1), 1));
    EXPECT_EQ(3, four.attach(proc(2), 2));
    EXPECT_EQ("CAB", emitOrder(four, order));

    // Moves around free slots in the middle.
    VoidSignal five(5);
    for (int i = 0; i < 4; ++i) {
        five.attach(proc(i), 0);
    }
    // Detach returns how many are left, here 3, and leaves a hole: A _ C D _. E fits in the fifth
    // slot, but F finds the end taken and needs the hole closed first.
    EXPECT_EQ(3, five.detach(proc(1)));
    EXPECT_EQ(4, five.attach(proc(4), 1));  // last free slot is the last one
    EXPECT_EQ("ACDE", emitOrder(five, order));
    EXPECT_EQ(5, five.attach(proc(5), 1));  // C, D, E move toward the front
    EXPECT_EQ("ACDEF", emitOrder(five, order));

    VoidSignal front(5);
    front.attach(proc(0), 0);
    front.attach(proc(1), 0);
    front.attach(proc(2), 0);
    // Leaves A _ C, with the first slot taken, so G can only go in front if A makes room.
    front.detach(proc(1));
    EXPECT_EQ(3, front.attach(proc(6), 2));  // A moves into the hole
    EXPECT_EQ("GAC", emitOrder(front, order));
    EXPECT_EQ(4, front.attach(proc(1), 0));
    EXPECT_EQ("GACB", emitOrder(front, order));
}

TEST(Signal, AttachAndDetachResults)
{
    Counter a, b;
    TSignal<IntProc> signal(2);
    EXPECT_EQ(-4, signal.attach(IntProc()));
    // A wildcard cannot be attached and gives -5, though detach accepts one.
    EXPECT_EQ(-5, signal.attach(IntProc(&Counter::add, &a, -1)));
    EXPECT_EQ(1, signal.attach(IntProc(&Counter::add, &a)));
    // An equal callback is already in the list, so this gives -2 even at another position. The
    // count stays 1, as the next successful attach returning 2 shows.
    EXPECT_EQ(-2, signal.attach(IntProc(&Counter::add, &a), 2));
    EXPECT_EQ(-3, signal.attach(IntProc(&twice), 3)) << "unknown position";
    EXPECT_EQ(-3, signal.attach(IntProc(&twice), -1)) << "unknown position";
    EXPECT_EQ(2, signal.attach(IntProc(&twice), 1));
    // A full list gives -3 for valid positions too, the same code as an unknown position, so a
    // caller cannot tell the two apart by the result.
    for (int position : {0, 1, 2}) {
        EXPECT_EQ(-3, signal.attach(IntProc(&thrice), position)) << "full, position " << position;
    }
    EXPECT_TRUE(signal.isAttached(IntProc(&twice)));
    EXPECT_FALSE(signal.isAttached(IntProc(&Counter::add, &b)));
    EXPECT_EQ(-4, signal.detach(IntProc()));
    // For detach, -1 means that no entry matched, which differs from 0, the result when the last
    // entry has been removed.
    EXPECT_EQ(-1, signal.detach(IntProc(&Counter::add, &b)));
    EXPECT_EQ(1, signal.detach(IntProc(&twice), false));
    EXPECT_EQ(0, signal.detach(IntProc(&Counter::add, &a)));
    EXPECT_EQ(-1, signal.detach(IntProc(&Counter::add, &a)));
    EXPECT_EQ(0, signal.count());

    signal.emit(7);
    EXPECT_EQ(0, a.total) << "a detached callback is not called";
}

TEST(Signal, WildcardDetachesEveryTaggedMatch)
{
    Counter a;
    TSignal<IntProc> signal(8);
    signal.attach(IntProc(&Counter::add, &a, 16));
    signal.attach(IntProc(&Counter::add, &a, 17));
    signal.attach(IntProc(&Counter::add, &a));
    signal.attach(IntProc(&twice));
    // The 2 is the number left, not the number removed: of four entries, tags 16 and 17 go, while
    // the untagged member and the plain function stay.
    EXPECT_EQ(2, signal.detach(IntProc(&Counter::add, &a, -1)));
    signal.emit(1);
    EXPECT_EQ(1, a.total) << "only the kind 1 callback is left";
}

TEST(Signal, EmitPassesArgumentsToEveryCallbackAndRecordsTheThread)
{
    Counter a, b;
    TSignal<IntProc> signal;
    EXPECT_EQ(256, signal.capacity());
    EXPECT_EQ(-1, signal.emittingThread());
    signal.attach(IntProc(&Counter::add, &a));
    signal.attach(IntProc(&Counter::add, &b));
    signal.emit(3);
    // Calling the signal is the same as emit, so each counter gets 3 + 4 = 7.
    signal(4);
    EXPECT_EQ(7, a.total);
    EXPECT_EQ(7, b.total);
    // The id is kept after emit has returned; before the first emit it was -1.
    EXPECT_EQ(getCurrentThreadId(), signal.emittingThread());
}

namespace {

// A callback that signals when it runs and holds until released.
struct Blocker {
    // Posts inside before it holds, so a test knows that the call is in progress. returned is set
    // last, so it can be true only after the release.
    void call(int)
    {
        inside.post();
        release.pend();
        returned = true;
    }
    CSemaphore inside{0};
    CSemaphore release{0};
    std::atomic<bool> returned{false};
};

}  // namespace

// A callback of the list is running on an emitting thread and holds until
// released.
class RunningCallback : public testing::Test {
protected:
    void SetUp() override
    {
        signal.attach(proc);
        emitter = std::thread([this] { signal.emit(1); });
        // Waits until the callback is inside, so each test body starts with a call in progress.
        ASSERT_EQ(0, blocker.inside.pend(10000u));
    }
    void TearDown() override
    {
        // Must come before the join, since the emitter may still be held. If the test has already
        // posted, this second post is simply left over.
        blocker.release.post();
        emitter.join();
    }

    Blocker blocker;
    VoidSignal signal{4};
    VoidProc proc{&Blocker::call, &blocker};
    // Idle until SetUp starts it. It has to be joined in TearDown, because destroying a joinable
    // std::thread ends the program.
    std::thread emitter;
};

TEST_F(RunningCallback, DetachWithWaitReturnsAfterTheCallback)
{
    std::atomic<bool> detached{false};
    std::atomic<bool> returnedBeforeDetach{false};
    std::thread detacher([&] {
        EXPECT_EQ(0, signal.detach(proc, true));
        // Read directly after detach returns, so it records whether the callback had finished by
        // then.
        returnedBeforeDetach = blocker.returned.load();
        detached = true;
    });
    // Gives a detach that does not wait the time to return. If the detacher starts late the check
    // still passes, so a slow machine cannot make it fail.
    pauseFor(80);
    EXPECT_FALSE(detached) << "detach returned while the callback still runs";
    blocker.release.post();
    detacher.join();
    EXPECT_TRUE(returnedBeforeDetach);
}

TEST_F(RunningCallback, DetachWithoutWaitReturnsAtOnce)
{
    EXPECT_EQ(0, signal.detach(proc, false));
    // The callback is released only in TearDown, so this proves that detach came back during the
    // call.
    EXPECT_FALSE(blocker.returned);
}

namespace {

// Detaches itself, with wait, from inside its own call.
struct SelfDetacher {
    void call(int)
    {
        // The flag picks the role of a call. The first finds it false and goes on to detach; the
        // test then raises it, and the second thread's call clears it and holds.
        if (holdOther) {
            // The other thread's call: keep running for a moment.
            holdOther = false;
            othersIn.post();
            (void)CSemaphore(0).pend(50u);  // a short hold, never posted
            return;
        }
        // Raised after the check above, so a test that sees 1 knows this call can no longer take
        // the holding branch.
        ++waiting;
        EXPECT_EQ(0, othersIn.pend(10000u));  // the other thread is inside now
        result = signal->detach(VoidProc(&SelfDetacher::call, this), true);
    }
    VoidSignal* signal = nullptr;
    std::atomic<bool> holdOther{false};
    CSemaphore othersIn{0};
    // Starts at a value other than the expected 0, so a call that never got its answer from detach
    // shows up.
    std::atomic<int> result{99};
    std::atomic<int> waiting{0};  // calls past the check, waiting for the other
};

}  // namespace

TEST(Signal, DetachWithWaitFromInsideTheCallbackDoesNotWaitForItself)
{
    VoidSignal signal(4);
    SelfDetacher self;
    self.signal = &signal;
    signal.attach(VoidProc(&SelfDetacher::call, &self));
    self.othersIn.post();  // alone: no other call to wait for
    auto done = std::async(std::launch::async, [&] { signal.emit(1); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10))) << "deadlock";
    EXPECT_EQ(0, self.result.load());
    EXPECT_EQ(0, signal.count());
}

// The callback runs on two threads; the second thread's emit makes it the
// last emitting thread. A detach with wait from the first thread's call must
// wait for the other call only, not for itself.
TEST(Signal, DetachFromACallbackWhileAnotherThreadEmitsDoesNotDeadlock)
{
    VoidSignal signal(4);
    SelfDetacher self;
    self.signal = &signal;
    signal.attach(VoidProc(&SelfDetacher::call, &self));
    auto first = std::async(std::launch::async, [&] { signal.emit(1); });
    // holdOther may go up only once the first call is past its check. Otherwise that call could
    // take the holding branch itself, and the roles would be swapped.
    ASSERT_TRUE(waitUntil([&] { return self.waiting.load() == 1; }));
    self.holdOther = true;
    auto second = std::async(std::launch::async, [&] { signal.emit(2); });
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10))) << "deadlock";
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, self.result.load());
}

namespace {

struct Churner {
    void call(int v) { calls += v; }
    // Atomic because three emitting threads can run call on the same object at once.
    std::atomic<long> calls{0};
};

}  // namespace

// Emitters, attachers and detachers on one list at once.
TEST(Signal, ConcurrentEmitAttachDetach)
{
    VoidSignal signal(16);
    Churner churners[8];
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                signal.emit(1);
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each thread walks through all eight from its own start, so they collide on
                // purpose: thread 0 at i = 2 and thread 1 at i = 0 both use churner 2.
                Churner& c = churners[(t * 2 + i) % 8];
                VoidProc proc(&Churner::call, &c);
                const int attached = signal.attach(proc, i % 3);
                // -2 means another thread has the same callback attached just now. Eight different
                // callbacks cannot fill 16 slots, so -3 would be an error.
                EXPECT_TRUE(attached > 0 || attached == -2) << attached;
                // The result is not checked, since another thread may have removed the entry
                // first. Odd passes wait for running calls, even ones do not.
                signal.detach(proc, (i & 1) != 0);
            }
        });
    }
    // Threads 0 to 2 emit until stop is set, so the attaching threads from index 3 on are joined
    // first.
    for (size_t t = 3; t < threads.size(); ++t) {
        threads[t].join();
    }
    stop = true;
    for (int t = 0; t < 3; ++t) {
        threads[t].join();
    }
    // Every attach is followed by a detach of an equal callback on the same thread, so nothing can
    // be left over.
    EXPECT_EQ(0, signal.count());
}

// A callback may attach to and detach from the list that is calling it.
TEST(Signal, CallbackMayChangeItsOwnList)
{
    struct Changer {
        void call(int)
        {
            ++calls;
            signal->attach(VoidProc(&Changer::other, this));
            signal->detach(VoidProc(&Changer::call, this), true);
        }
        void other(int) { ++others; }
        VoidSignal* signal;
        int calls = 0;
        int others = 0;
    };
    VoidSignal signal(4);
    Changer changer{&signal};
    signal.attach(VoidProc(&Changer::call, &changer));
    signal.emit(0);
    signal.emit(0);
    EXPECT_EQ(1, changer.calls);
    // The first emit swaps call for other, so the second reaches other for certain. Whether the
    // first reaches it as well is left open, hence at least 1.
    EXPECT_GE(changer.others, 1);
    EXPECT_EQ(1, signal.count());
}

// Each attached callback keeps the duration of its last call, read on the
// kit's clock; a callback attached again starts from nothing.
TEST(Signal, KeepsTheDurationOfEachCallbacksLastCall)
{
    // Moves the test clock forward instead of sleeping, so the measured duration is exactly spend.
    struct Slow {
        void call(int)
        {
            clock->advanceMicros(spend);
        }
        CTestClock* clock;
        uint64_t spend;
    };
    CTestClock clock;
    Slow a{&clock, 1500};
    Slow b{&clock, 70};
    VoidSignal signal(4);
    signal.attach(VoidProc(&Slow::call, &a));
    signal.attach(VoidProc(&Slow::call, &b));
    std::vector<VoidSignal::CallTime> times = signal.callTimes();
    ASSERT_EQ(2u, times.size());
    EXPECT_EQ(0u, times[0].micros) << "not called yet";
    signal.emit(0);
    // A sum over both rounds would give 1520 for a, while the last call alone gives 20.
    a.spend = 20;
    b.spend = 300000;
    signal.emit(0);
    times = signal.callTimes();
    ASSERT_EQ(2u, times.size());
    EXPECT_TRUE(times[0].proc == VoidProc(&Slow::call, &a));
    EXPECT_EQ(20u, times[0].micros) << "the last call, not the sum";
    EXPECT_EQ(300000u, times[1].micros);
    signal.detach(VoidProc(&Slow::call, &a));
    // Goes back into the slot that the detach freed, ahead of b, but without the 20 from before.
    signal.attach(VoidProc(&Slow::call, &a));
    times = signal.callTimes();
    ASSERT_EQ(2u, times.size());
    EXPECT_EQ(0u, times[0].micros) << "attached afresh";
    EXPECT_TRUE(times[1].proc == VoidProc(&Slow::call, &b));
}
