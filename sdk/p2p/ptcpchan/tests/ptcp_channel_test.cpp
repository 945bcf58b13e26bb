// PTCP channels and their registry: state machine on the test clock, ids,
// receive outside the connected state, and many channels from many threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_natsock/socket.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "testsupport/ptcp_link.h"
#include "testsupport/udp_relay.h"
#include "testsupport/wait.h"

using Korvex::Memory::CPacket;
using Korvex::Nyx::ConnInfo;
using Korvex::Nyx::CPtcpChannel;
using Korvex::Nyx::CPtcpChannelMng;
using Korvex::Nyx::PtcpChannelCallback;
using Korvex::Nyx::Socket;
using Korvex::Ravud::CTestClock;

namespace {

// A link socket on 127.0.0.1 with its port.
using Link = testsupport::PtcpLink;

// Counts owner callbacks.
struct Owner {
    // Called from the engine's side while the test thread reads the counters, hence the atomics.
    // The id is stored before the count rises, so a reader that sees a call also sees an id.
    void onData(uint64_t, uint32_t id)
    {
        lastId = id;
        ++calls;
    }
    PtcpChannelCallback callback() { return PtcpChannelCallback(&Owner::onData, this); }
    std::atomic<uint32_t> lastId{0};
    std::atomic<int> calls{0};
};

// A null owner gives an empty callback, which onReadable() skips. The device id is the one the
// link info check expects later.
std::shared_ptr<CPtcpChannel> make(CPtcpChannelMng& registry, const Link& link, int remotePort, Owner* owner)
{
    return registry.create(4, 131072, 65535, owner != nullptr ? owner->callback() : PtcpChannelCallback(),
                           testsupport::loopbackConnInfo(link.port, remotePort), link.socket, "DEV0001", 1);
}

}  // namespace

TEST(PtcpChannel, SilentPeerFailsAfterTenSecondsThenDisconnects)
{
    // Created before the channel so that the connect start time is read from the test clock.
    // Nothing advances it here, so the start read below equals the one stored by connect().
    CTestClock clock;
    CPtcpChannelMng registry;
    Link link, silent;
    auto channel = make(registry, link, silent.port, nullptr);
    ASSERT_TRUE(channel);
    EXPECT_EQ(0, channel->state());
    ASSERT_TRUE(channel->connect());
    EXPECT_EQ(1, channel->state());
    const uint64_t start = clock.monotonicMillis();
    // Exactly 10000 ms is not yet over the limit; one millisecond more is. The third call then
    // turns failure into disconnect, and the fourth shows that heartbeat() leaves a disconnected
    // channel alone.
    channel->heartbeat(start + 10000);
    EXPECT_EQ(1, channel->state());
    channel->heartbeat(start + 10001);
    EXPECT_EQ(2, channel->state());
    channel->heartbeat(start + 10002);
    EXPECT_EQ(4, channel->state());
    channel->heartbeat(start + 20000);
    EXPECT_EQ(4, channel->state());
    EXPECT_TRUE(registry.destroy(channel->getId()));
}

// A pipe end is a valid descriptor but not a socket, so the failure comes from binding the engine
// and not from a missing link socket.
TEST(PtcpChannel, LinkSocketThatIsNoSocketFailsAtConnect)
{
    CPtcpChannelMng registry;
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    Link remote;
    auto socket = std::make_shared<Socket>(pipeFds[0], false);
    auto channel = registry.create(4, 131072, 65535, PtcpChannelCallback(), testsupport::loopbackConnInfo(1, remote.port), socket, "DEV",
                                   1);
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->connect());
    EXPECT_EQ(2, channel->state());
    // The time passed does not matter here, because ConnFail moves on at the next heartbeat
    // without a timeout.
    channel->heartbeat(Korvex::Ravud::Clock::monotonicMillis());
    EXPECT_EQ(4, channel->state());
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// Two channels connected to each other over loopback, on the test clock:
// it moves while the test waits for the connection, then stands still.
TEST(PtcpChannel, ConnectsCarriesPacketsAndGoesSilentAfterThirtySeconds)
{
    CTestClock clock;
    // Each check moves the clock 10 ms before asking done(), so time passes only while the test is
    // waiting for something.
    auto advancing = [&](const std::function<bool()>& done) {
        return testsupport::waitUntil([&] {
            clock.advanceMillis(10);
            return done();
        });
    };
    CPtcpChannelMng registry;
    Link la, lb;
    Owner oa, ob;
    auto a = make(registry, la, lb.port, &oa);
    auto b = make(registry, lb, la.port, &ob);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->getId(), b->getId());
    CPacket none;
    EXPECT_EQ(-1, b->receive(none));  // not connected yet
    // The accepting side starts first, so it is already listening when the other side begins to
    // connect.
    ASSERT_TRUE(b->accept());
    ASSERT_TRUE(a->connect());
    ASSERT_TRUE(advancing([&] { return a->state() == 3 && b->state() == 3; }));

    CPacket packet(5, 0);
    std::memcpy(packet.getBuffer(), "hello", 5);
    ASSERT_EQ(5, a->send(packet));
    CPacket got;
    // The owner hears of every accepted segment; the data is there once
    // a receive gives it.
    ASSERT_TRUE(advancing([&] { return b->receive(got) == 5; }));
    // Only "at least one" is checked, as callbacks do not match packets one to one.
    EXPECT_GT(ob.calls.load(), 0);
    EXPECT_EQ(b->getId(), ob.lastId.load());
    EXPECT_EQ(0, std::memcmp(got.getBuffer(), "hello", 5));
    // A peek leaves the packet until it is discarded.
    ASSERT_EQ(5, b->receive(got));
    b->discardFirst();
    // The channel is still connected, so this -1 comes from the engine's empty queue and not from
    // the state check.
    EXPECT_EQ(-1, b->receive(got));

    Korvex::Nyx::PtcpLinkInfo linkInfo;
    b->portLinkInfo(linkInfo);
    EXPECT_STREQ("DEV0001", linkInfo.deviceId);
    EXPECT_STREQ("127.0.0.1", linkInfo.remoteAddress);
    // Each side's remote port is the other side's link port, so b reports the port of la.
    EXPECT_EQ(la.port, linkInfo.remotePort);

    // From here the clock stands still: the packet's arrival makes the
    // last receive time now.
    ASSERT_EQ(5, a->send(packet));
    ASSERT_TRUE(testsupport::waitUntil([&] { return b->receive(got) == 5; }));
    const uint64_t now = clock.monotonicMillis();
    // The last receive time equals now, so 30000 ms is still within the limit and 30001 ms is the
    // first value beyond it.
    b->longTimeTaskDeal(now + 30000);
    EXPECT_EQ(3, b->state());
    b->longTimeTaskDeal(now + 30001);
    EXPECT_EQ(4, b->state());
    // Outside the connected state nothing is handed out, though a packet waits.
    EXPECT_EQ(-1, b->receive(got));

    EXPECT_TRUE(registry.destroy(a->getId()));
    // The local reference keeps the channel and its id readable after the first destroy, and the
    // second one fails because the id has left the registry.
    EXPECT_FALSE(registry.destroy(a->getId()));
}

// The first channel takes 7. The second draws 7, which is in use, then the reserved 0, then 7
// again, and finally settles on 9.
TEST(PtcpChannel, RepeatedIdsAreDrawnAgainAndZeroIsNeverGiven)
{
    CPtcpChannelMng registry;
    std::deque<uint32_t> ids = {7, 7, 0, 7, 9};
    // The list must hold enough ids for both channels, because front() on an empty deque is
    // undefined. The registry calls this under its lock, so the deque needs none of its own.
    registry.setIdSource([&](uint32_t& id) {
        id = ids.front();
        ids.pop_front();
        return true;
    });
    Link l1, l2, remote;
    auto first = make(registry, l1, remote.port, nullptr);
    auto second = make(registry, l2, remote.port, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(7u, first->getId());
    EXPECT_EQ(9u, second->getId());
    // An empty list proves that all five draws were made, one for the first channel and four for
    // the second.
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(second, registry.find(9));
}

TEST(PtcpChannel, IdsComeFromTheCryptographicGenerator)
{
    CPtcpChannelMng registry;
    Link l1, remote;
    {
        // No id without the generator: never a predictable fallback.
        Korvex::Ravud::CRandomBytesFailure failing;
        // A failed draw gives a null channel, and the size check shows that nothing half-made
        // stays registered.
        EXPECT_FALSE(make(registry, l1, remote.port, nullptr));
        EXPECT_EQ(0u, registry.size());
    }
    // The simulated failure ended with its scope, so the same registry can create channels again.
    auto channel = make(registry, l1, remote.port, nullptr);
    ASSERT_TRUE(channel);
    EXPECT_NE(0u, channel->getId());
}

TEST(PtcpChannel, DestroyedChannelLeavesNoHandlerBehind)
{
    CPtcpChannelMng registry;
    Link la, lb;
    Owner oa, ob;
    auto a = make(registry, la, lb.port, &oa);
    auto b = make(registry, lb, la.port, &ob);
    ASSERT_TRUE(b->accept());
    ASSERT_TRUE(a->connect());
    ASSERT_TRUE(testsupport::waitUntil([&] { return a->state() == 3 && b->state() == 3; }));
    b->stopRecvTimer();
    // Read before the local reference is dropped. The registry then holds the test's last
    // reference, so destroy() runs the destructor before it returns.
    const uint32_t id = b->getId();
    b.reset();
    EXPECT_TRUE(registry.destroy(id));
    // Taken after the channel is gone, so any later increase must come from a handler that
    // outlived it.
    const int before = ob.calls;
    // The peer keeps sending into the dead channel's socket.
    for (int i = 0; i < 50; ++i) {
        CPacket packet(100, 0);
        // The result is ignored: these packets exist only to put traffic on the socket, and nobody
        // is left to receive them.
        a->send(packet);
    }
    const uint64_t ticks = Korvex::Nyx::CPhonyTcpTimer::instance()->ticks();
    // Waiting for more than five further timer ticks gives a leftover handler the chance to run
    // before the count is compared.
    ASSERT_TRUE(testsupport::waitUntil([&] { return Korvex::Nyx::CPhonyTcpTimer::instance()->ticks() > ticks + 5; }));
    EXPECT_EQ(before, ob.calls.load());
}

// Channel pairs opened, used and closed from several threads at once (run
// under ThreadSanitizer too).
TEST(PtcpChannel, ManyThreadsOpenUseAndCloseChannels)
{
    // This is the registry shared by the whole process, so the test compares its size with the
    // starting value instead of zero.
    CPtcpChannelMng& registry = CPtcpChannelMng::instance();
    const size_t before = registry.size();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                Link la, lb;
                Owner oa, ob;
                auto a = make(registry, la, lb.port, &oa);
                auto b = make(registry, lb, la.port, &ob);
                // The null checks come first, so a failed create() is counted and not
                // dereferenced.
                if (!a || !b || !b->accept() || !a->connect() ||
                    !testsupport::waitUntil([&] { return a->state() == 3 && b->state() == 3; })) {
                    ++failures;
                    continue;
                }
                for (int i = 0; i < 20; ++i) {
                    // Each thread uses its own packet size, 500 to 503 bytes, so a packet that
                    // strays between threads shows up as a wrong size.
                    CPacket packet(500 + t, 0);
                    std::memset(packet.getBuffer(), t, packet.size());
                    // Twenty packets of at most 503 bytes make 10060 bytes, well below the 131072
                    // byte send buffer that make() asks for.
                    a->send(packet);
                }
                int got = 0;
                testsupport::waitUntil([&] {
                    CPacket p;
                    // Since receive() only peeks, each packet must be discarded, or the loop would
                    // count the first one forever. It ends when the queue is empty and the result
                    // is no longer positive.
                    while (b->receive(p) > 0) {
                        if (p.size() != static_cast<size_t>(500 + t)) {
                            ++failures;
                        }
                        b->discardFirst();
                        ++got;
                    }
                    return got == 20;
                });
                // The wait's own result is ignored because this count covers both a timeout and
                // surplus packets.
                if (got != 20) {
                    ++failures;
                }
                a->stopRecvTimer();
                b->stopRecvTimer();
                // The locals still hold both channels, so this only unregisters them. They die at
                // the end of the round, before the owners and links, which were declared earlier.
                registry.destroy(a->getId());
                registry.destroy(b->getId());
            }
        });
    }
    // All threads must be finished before the failure count and the registry size are final.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(before, registry.size());
}
