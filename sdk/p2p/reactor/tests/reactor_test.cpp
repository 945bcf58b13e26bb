/*
 * Checks the reactor against real datagram socket pairs: registration and replacement, handler
 * order, removal, the watch limit, closed descriptors and the idle wait. Each pair supplies a
 * descriptor to watch and a writer that makes it readable; a recorder reads one datagram per call
 * and notes the descriptor. Most tests write before they dispatch, so the poll returns at once and
 * the long limit is only a bound for failures. The last test runs the loop on a second thread, to
 * register while it sleeps.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "infra/thread_id.h"
#include "p2p_reactor/reactor.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

// One end of a datagram socket pair per entry; the other end writes.
struct Pair {
    // Stays -1 when the pair cannot be made; registFd refuses that value and the destructor skips
    // it.
    int reader = -1;
    int writer = -1;
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) == 0) {
            reader = fds[0];
            writer = fds[1];
        }
    }
    ~Pair()
    {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
    }
    // Datagram sockets keep each write apart, so two pokes need two reads before the reader stops
    // being readable.
    void poke() const { ASSERT_EQ(1, ::send(writer, "x", 1, 0)); }
};

// Records the descriptors its handlers were called with.
struct Recorder {
    std::vector<int> calls;
    // What the handler returns; false asks the reactor to unregister the descriptor.
    bool keep = true;
    bool onReadable(int fd)
    {
        // Takes one datagram only. Whatever is left keeps the descriptor readable for the next
        // dispatch.
        char b[16];
        (void)::recv(fd, b, sizeof(b), 0);
        calls.push_back(fd);
        return keep;
    }
    FdHandler handler() { return FdHandler(&Recorder::onReadable, this); }
};

timeval millis(int ms)
{
    // 60000 gives 60 s and 0 us; 1500 would give 1 s and 500000 us.
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Long enough that running into it means a wake-up was missed.
const int kLongWaitMs = 60000;

TEST(ReactorSelect, EmptyReactorReturnsAtOnceEvenWithoutLimit)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    EXPECT_STREQ(reactor.getName(), "select");
    // No limit: a wait here would hang the test.
    EXPECT_EQ(-1, reactor.dispatch(nullptr));
    std::unique_ptr<IReactorImp> made(createReactor(2, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(-1, made->dispatch(nullptr));
}

TEST(ReactorSelect, RefusesNonPositiveAndReplacesTwice)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    Recorder first;
    Recorder second;
    EXPECT_EQ(-1, reactor.registFd(0, first.handler()));
    EXPECT_EQ(-1, reactor.registFd(-3, first.handler()));
    EXPECT_EQ(-1, reactor.unregistFd(0));
    EXPECT_EQ(0, reactor.getHandlerCount());

    Pair p;
    EXPECT_EQ(0, reactor.registFd(p.reader, first.handler()));
    // The same descriptor again: the handler is replaced, and both counts below stay at 1.
    EXPECT_EQ(0, reactor.registFd(p.reader, second.handler()));
    EXPECT_EQ(1, reactor.getHandlerCount());
    EXPECT_EQ(1, reactor.watchedCount());

    p.poke();
    timeval tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(std::vector<int>{p.reader}, second.calls);

    EXPECT_EQ(0, reactor.unregistFd(p.reader));
    EXPECT_EQ(0, reactor.getHandlerCount());
    // Unregistering the last descriptor empties the watch list too, so even a wait without limit
    // returns at once.
    EXPECT_EQ(-1, reactor.dispatch(nullptr));
}

TEST(ReactorSelect, TimeoutWithNothingReadyReturnsZero)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    Pair p;
    Recorder r;
    reactor.registFd(p.reader, r.handler());
    // A zero limit makes the poll a mere look: 0 means nothing was ready, while -1 would mean
    // nothing was watched.
    timeval tv = millis(0);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    EXPECT_TRUE(r.calls.empty());
}

TEST(ReactorSelect, HandlerThatSaysFalseIsNeverCalledAgain)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    Pair p;
    Pair other;
    Recorder quitter;
    quitter.keep = false;
    Recorder stayer;
    reactor.registFd(p.reader, quitter.handler());
    reactor.registFd(other.reader, stayer.handler());
    // Two datagrams: the first call reads one, the socket stays readable.
    p.poke();
    p.poke();
    other.poke();
    timeval tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    EXPECT_EQ(1u, quitter.calls.size());
    EXPECT_EQ(1, reactor.getHandlerCount());

    other.poke();
    EXPECT_EQ(0, reactor.dispatch(&tv));
    // The quitter's second datagram is still unread, so its descriptor would have been reported
    // again had it stayed in the watch list.
    EXPECT_EQ(1u, quitter.calls.size());
    EXPECT_EQ(2u, stayer.calls.size());
}

TEST(ReactorSelect, ReadyHandlersRunInAscendingOrder)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    std::vector<std::unique_ptr<Pair>> pairs;
    // New descriptors normally take the lowest free numbers, so later pairs hold higher ones.
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(std::make_unique<Pair>());
    }
    Recorder r;
    // Registered from the highest down.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        reactor.registFd((*it)->reader, r.handler());
        (*it)->poke();
    }
    timeval tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    ASSERT_EQ(6u, r.calls.size());
    // The watch list was filled from the highest down, so this order comes from the sort in
    // dispatch and not from registration.
    EXPECT_TRUE(std::is_sorted(r.calls.begin(), r.calls.end()));
}

// 1100 descriptors, most of them above 1023, where a select() set would be
// written past its end.
TEST(ReactorSelect, ManyDescriptorsAboveTheSelectLimit)
{
    rlimit lim;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    // 1100 pairs take 2200 descriptors; the rest is room for those the process already has open.
    if (lim.rlim_cur < 2400) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2400);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2400) {
        // Skipped, not failed: the hard limit may not allow the raise.
        GTEST_SKIP() << "descriptor limit too low";
    }
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 1100; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_GE(pairs.back()->reader, 0);
    }
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    Recorder r;
    // Highest first, so the descriptors above 1023 are the watched ones.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        ASSERT_EQ(0, reactor.registFd((*it)->reader, r.handler()));
    }
    EXPECT_EQ(1100, reactor.getHandlerCount());
    // Every handler is kept, but only the first 1024 registrations are watched: pairs 1099 down to
    // 76. Pairs 75 to 0 are left out.
    EXPECT_EQ(kReactorMaxWatched, reactor.watchedCount());
    const Pair& highest = *pairs.back();
    ASSERT_GT(highest.reader, 1023);
    const Pair& unwatched = *pairs.front();

    unwatched.poke();
    highest.poke();
    // Index 600 is above 76, so this one is watched as well.
    pairs[600]->poke();
    timeval tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    // The unwatched pair was written to as well but is not called, and the two others come in
    // ascending order.
    EXPECT_EQ((std::vector<int>{pairs[600]->reader, highest.reader}), r.calls);

    // Room made: the one left out is watched once registered again.
    reactor.unregistFd(highest.reader);
    // Its handler was already in the map; this second call puts it in the watch list, where 1023
    // entries now leave one place.
    reactor.registFd(unwatched.reader, r.handler());
    r.calls.clear();
    EXPECT_EQ(0, reactor.dispatch(&tv));
    // The datagram sent before the first dispatch was still waiting in the socket, so no new poke
    // is needed.
    EXPECT_EQ(std::vector<int>{unwatched.reader}, r.calls);
}

TEST(ReactorSelect, ClosedDescriptorIsDroppedNotSpunOn)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    auto gone = std::make_unique<Pair>();
    Pair live;
    Recorder r;
    reactor.registFd(gone->reader, r.handler());
    reactor.registFd(live.reader, r.handler());
    const int goneFd = gone->reader;
    // Closes the descriptor while it is registered. Nothing may be opened before the next
    // dispatch, or the number could be reused and look open again.
    gone.reset();
    timeval tv = millis(0);
    // poll reports the closed number at once, even with a zero limit, and dispatch takes it off
    // the watch list.
    reactor.dispatch(&tv);
    EXPECT_EQ(1, reactor.watchedCount());
    // Only the open one is waited on now.
    live.poke();
    tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    EXPECT_EQ(std::vector<int>{live.reader}, r.calls);
    // The handler entry outlived the watch entry, so it is removed separately.
    EXPECT_EQ(0, reactor.unregistFd(goneFd));
}

// A handler that registers another descriptor does so under the lock it is
// called with.
TEST(ReactorSelect, HandlerMayRegisterAnother)
{
    ReactorSelect reactor(Korvex::Ravud::getCurrentThreadId());
    Pair a;
    Pair b;
    Recorder late;
    struct Adder {
        ReactorSelect* reactor;
        int fd;
        FdHandler next;
        bool onReadable(int)
        {
            // Takes the reactor's lock a second time on the same thread; a plain mutex would hang
            // here.
            reactor->registFd(fd, next);
            return false;
        }
    } adder{&reactor, b.reader, late.handler()};
    reactor.registFd(a.reader, FdHandler(&Adder::onReadable, &adder));
    a.poke();
    timeval tv = millis(kLongWaitMs);
    EXPECT_EQ(0, reactor.dispatch(&tv));
    // a went because its handler returned false, and b came in during the pass: 2 - 1 leaves 1.
    EXPECT_EQ(1, reactor.getHandlerCount());
    b.poke();
    EXPECT_EQ(0, reactor.dispatch(&tv));
    EXPECT_EQ(std::vector<int>{b.reader}, late.calls);
}

// The loop of a reactor thread sleeps on an empty reactor and wakes as soon
// as something is registered.
TEST(ReactorSelect, IdleLoopSleepsUntilRegistration)
{
    ReactorSelect reactor(0);
    std::atomic<pid_t> tid{0};
    // A value dispatchOrIdle does not return, so it shows that the call is still running.
    std::atomic<int> result{-2};
    std::thread loop([&] {
        tid = testsupport::currentThreadId();
        result = reactor.dispatchOrIdle(kLongWaitMs);
    });
    // tid is 0 until the loop thread has started; after that, its sleep means it is in the idle
    // wait.
    ASSERT_TRUE(testsupport::waitUntil([&] { return tid != 0 && testsupport::threadSleeps(tid); }));
    EXPECT_EQ(-2, result.load());
    Pair p;
    Recorder r;
    // Written before the registration, so once the loop wakes, its poll finds the descriptor
    // readable at once.
    p.poke();
    reactor.registFd(p.reader, r.handler());
    loop.join();
    // 0, not -1: the same call went on from the idle wait to a full dispatch and ran the handler.
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(std::vector<int>{p.reader}, r.calls);
}

}  // namespace
