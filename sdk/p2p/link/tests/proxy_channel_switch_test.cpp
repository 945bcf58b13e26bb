// Moving a client channel's sessions from one PTCP channel (the relay link)
// to another (the direct link) while a program streams through it, and the
// fall-backs to the old channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "memory/packet.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_tunnel/nyx_message.h"
#include "testsupport/ptcp_link.h"
#include "testsupport/udp_relay.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;

namespace {

using Link = testsupport::PtcpLink;

std::string patternBytes(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

bool sendAll(int fd, const char* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Two PTCP ends on 127.0.0.1; each end's owner callback goes to a proxy
// channel (or nowhere: the test reads that end itself).
struct Pair {
    Pair(CPtcpChannelMng& registry, CProxyChannel* clientProxy, CProxyChannel* deviceProxy, Ravud::CTestClock* clock)
        : registry(registry)
    {
        client = registry.create(4, 131072, 65535,
                                 clientProxy ? PtcpChannelCallback(&CProxyChannel::onPtcpReadable, clientProxy)
                                             : PtcpChannelCallback(),
                                 testsupport::loopbackConnInfo(clientLink.port, deviceLink.port), clientLink.socket, "DEV-1", 1);
        device = registry.create(4, 131072, 65535,
                                 deviceProxy ? PtcpChannelCallback(&CProxyChannel::onPtcpReadable, deviceProxy)
                                             : PtcpChannelCallback(),
                                 testsupport::loopbackConnInfo(deviceLink.port, clientLink.port), deviceLink.socket, "DEV-1", 1);
        EXPECT_TRUE(device->accept());
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(testsupport::waitUntil([&] {
            // No faster than the poll itself: ahead of real time, the
            // connect's time-out could pass on a loaded machine before the
            // ends had read each other's handshake.
            if (clock != nullptr) {
                clock->advanceMillis(1);
            }
            return client->state() == ptcpChannelConnSuccess && device->state() == ptcpChannelConnSuccess;
        }));
    }
    void close()
    {
        client->ptcp()->close();
        device->ptcp()->close();
    }
    ~Pair()
    {
        registry.destroy(client->getId());
        registry.destroy(device->getId());
    }
    CPtcpChannelMng& registry;
    Link clientLink, deviceLink;
    std::shared_ptr<CPtcpChannel> client;
    std::shared_ptr<CPtcpChannel> device;
};

// The client's channel on the relay pair with the device's channel at its
// far end towards an echo target; a program streaming through the mapped port.
struct SwitchWorld {
    explicit SwitchWorld(Ravud::CTestClock* clock = nullptr) : clock(clock)
    {
        const ProxyTarget target{"127.0.0.1", echo.port()};
        clientProxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
        deviceProxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
        deviceProxy->setTargets({target}, 4);
        relay.reset(new Pair(registry, clientProxy.get(), deviceProxy.get(), clock));
        clientProxy->setChannel(relay->client);
        deviceProxy->setChannel(relay->device);
        EXPECT_TRUE(clientProxy->listenLocal(0, target));
        EXPECT_TRUE(deviceProxy->start());
        EXPECT_TRUE(clientProxy->start());
        EXPECT_TRUE(testsupport::waitUntil([&] {
            return clientProxy->getState() == proxyChannelConnSuccess &&
                   deviceProxy->getState() == proxyChannelConnSuccess;
        }));
    }
    ~SwitchWorld()
    {
        clientProxy->stop();
        deviceProxy->stop();
        if (freshProxy) {
            freshProxy->stop();
        }
        relay->close();
        if (direct) {
            direct->close();
        }
        clientProxy.reset();
        deviceProxy.reset();
        freshProxy.reset();
        direct.reset();
        relay.reset();
    }
    // The direct pair; answering: with a device channel of its own at the
    // far end (a new link's channel on the device), else the test's.
    void openDirect(bool answering)
    {
        if (answering) {
            freshProxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
            freshProxy->setTargets({ProxyTarget{"127.0.0.1", echo.port()}}, 4);
        }
        direct.reset(new Pair(registry, clientProxy.get(), freshProxy.get(), clock));
        if (answering) {
            freshProxy->setChannel(direct->device);
            EXPECT_TRUE(freshProxy->start());
        }
    }

    Ravud::CTestClock* clock;
    testsupport::TcpEcho echo;
    CPtcpChannelMng registry;
    std::unique_ptr<CProxyChannel> clientProxy, deviceProxy, freshProxy;
    std::unique_ptr<Pair> relay, direct;
};

// A program writes the first half, then (once let go) the second half, and
// reads everything back through the echo target.
struct Stream {
    Stream(uint16_t port, size_t size) : sent(patternBytes(size, 7))
    {
        fd = testsupport::connectLoopbackTcp(port);
        writer = std::thread([this] {
            const size_t half = sent.size() / 2;
            if (!sendAll(fd, sent.data(), half)) {
                return;
            }
            secondHalf.wait();
            sendAll(fd, sent.data() + half, sent.size() - half);
        });
        reader = std::thread([this] {
            std::vector<char> buffer(65536);
            while (received.load() < sent.size()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 60000) != 1) {
                    return;
                }
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    return;
                }
                std::lock_guard<std::mutex> guard(lock);
                back.append(buffer.data(), static_cast<size_t>(n));
                received = back.size();
            }
        });
    }
    void finish()
    {
        secondHalf.open();
        writer.join();
        reader.join();
    }
    ~Stream()
    {
        if (writer.joinable() || reader.joinable()) {
            finish();
        }
        ::close(fd);
    }
    int fd = -1;
    std::string sent;
    std::string back;
    std::mutex lock;
    std::atomic<size_t> received{0};
    testsupport::Gate secondHalf;
    std::thread writer, reader;
};

bool contains(const std::vector<std::shared_ptr<CPtcpChannel>>& list, const std::shared_ptr<CPtcpChannel>& c)
{
    for (const auto& x : list) {
        if (x == c) {
            return true;
        }
    }
    return false;
}

// The next message of the kind asked for at a PTCP end the test reads itself.
bool nextOfType(CPtcpChannel& end, int type, std::string& out)
{
    return testsupport::waitUntil([&] {
        CPacket packet;
        while (end.receive(packet) > 0) {
            NyxMessageHeader header;
            const bool match = readNyxHeader(packet.getBuffer(), packet.size(), header) && header.type == type;
            if (match) {
                out.assign(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
            }
            end.discardFirst();
            if (match) {
                return true;
            }
        }
        return false;
    });
}

NyxResumeToken tokenOf(const std::string& message)
{
    NyxResumeToken token{};
    readNyxToken(reinterpret_cast<const uint8_t*>(message.data()), message.size(), token);
    return token;
}

}  // namespace

// The stream's first half is in flight when the move starts; the second half
// is written only after it: it can only have gone over the direct channel.
// Every byte comes back once and in order.
TEST(ProxyChannelSwitch, AContinuousStreamMovesToTheDirectLinkWithNothingLostOrReordered)
{
    SwitchWorld world;
    Stream stream(world.clientProxy->localPort(), 16u << 20);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream.received.load() > (2u << 20); }));
    world.openDirect(true);
    ASSERT_TRUE(world.clientProxy->beginSwitch(world.direct->client));
    EXPECT_FALSE(world.clientProxy->beginSwitch(world.direct->client));  // one move at a time
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.clientProxy->switchState() == switchStateInit; }));
    EXPECT_EQ(world.direct->client, world.clientProxy->currentChannel());
    EXPECT_EQ(world.direct->device, world.deviceProxy->currentChannel());
    EXPECT_TRUE(world.freshProxy->handedOver());
    EXPECT_EQ(0, world.clientProxy->switchFailures());
    EXPECT_TRUE(contains(world.clientProxy->takeRetired(), world.relay->client));
    EXPECT_TRUE(contains(world.deviceProxy->takeRetired(), world.relay->device));
    stream.finish();
    ASSERT_EQ(stream.sent.size(), stream.back.size());
    EXPECT_TRUE(stream.back == stream.sent);
    EXPECT_EQ(1u, world.clientProxy->sessionCount());
    EXPECT_EQ(1u, world.deviceProxy->sessionCount());
}

// The direct channel carries the resume but the device never answers on it:
// 2000 ms after the pause (test clock) the resume goes over the relay, the
// device answers there and the stream goes on over the relay.
TEST(ProxyChannelSwitch, NoResumeAckOnTheDirectLinkResumesOnTheRelay)
{
    Ravud::CTestClock clock;
    SwitchWorld world(&clock);
    Stream stream(world.clientProxy->localPort(), 4u << 20);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream.received.load() > (256u << 10); }));
    world.openDirect(false);
    ASSERT_TRUE(world.clientProxy->beginSwitch(world.direct->client));
    std::string resume;
    ASSERT_TRUE(nextOfType(*world.direct->device, nyxTypeResume, resume));
    EXPECT_EQ(16u, resume.size());
    clock.advanceMillis(kLinkSwitchStepTimeoutMs + 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.clientProxy->switchState() == switchStateInit; }));
    EXPECT_EQ(1, world.clientProxy->switchFailures());
    EXPECT_EQ(world.relay->client, world.clientProxy->currentChannel());
    EXPECT_EQ(world.relay->device, world.deviceProxy->currentChannel());
    EXPECT_TRUE(contains(world.clientProxy->takeRetired(), world.direct->client));
    stream.finish();
    ASSERT_EQ(stream.sent.size(), stream.back.size());
    EXPECT_TRUE(stream.back == stream.sent);
}

// The direct channel drops after the pause, before the device answered on
// it: the sessions resume on the relay at once (the clock stands), and do
// not stay paused.
TEST(ProxyChannelSwitch, TheDirectLinkDroppingAfterThePauseResumesOnTheRelay)
{
    Ravud::CTestClock clock;
    SwitchWorld world(&clock);
    Stream stream(world.clientProxy->localPort(), 4u << 20);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream.received.load() > (256u << 10); }));
    world.openDirect(false);
    ASSERT_TRUE(world.clientProxy->beginSwitch(world.direct->client));
    std::string resume;
    ASSERT_TRUE(nextOfType(*world.direct->device, nyxTypeResume, resume));
    // What PTCP reports when the connection breaks (a reset, retries given up).
    world.direct->client->onException(0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.clientProxy->switchState() == switchStateInit; }));
    EXPECT_EQ(1, world.clientProxy->switchFailures());
    EXPECT_EQ(world.relay->client, world.clientProxy->currentChannel());
    stream.finish();
    ASSERT_EQ(stream.sent.size(), stream.back.size());
    EXPECT_TRUE(stream.back == stream.sent);
}

// The device end's tokens: a newer pause makes the older token worthless, a
// wrong one is refused, the right one moves the paused channel to the link
// it came on, once.
TEST(ProxyChannelSwitch, TheDeviceTakesOnlyItsLatestTokenAndOnlyOnce)
{
    testsupport::TcpEcho echo;  // outlives the channels: its connection ends with theirs
    CPtcpChannelMng registry;
    CProxyChannel paused(nullptr, CProxyChannel::roleDevice, 0);
    CProxyChannel fresh(nullptr, CProxyChannel::roleDevice, 0);
    CProxyChannel later(nullptr, CProxyChannel::roleDevice, 0);
    Pair relay(registry, nullptr, &paused, nullptr);
    Pair direct(registry, nullptr, &fresh, nullptr);
    Pair again(registry, nullptr, &later, nullptr);
    paused.setChannel(relay.device);
    fresh.setChannel(direct.device);
    later.setChannel(again.device);
    ASSERT_TRUE(paused.start());
    ASSERT_TRUE(fresh.start());
    ASSERT_TRUE(later.start());

    std::string first, second;
    ASSERT_GT(relay.client->send(makeNyxPause()), 0);
    ASSERT_TRUE(nextOfType(*relay.client, nyxTypePauseAck, first));
    ASSERT_GT(relay.client->send(makeNyxPause()), 0);
    ASSERT_TRUE(nextOfType(*relay.client, nyxTypePauseAck, second));
    EXPECT_NE(first.substr(12), second.substr(12));

    NyxResumeToken wrong = tokenOf(second);
    wrong.bytes[0] ^= 0x5A;
    ASSERT_GT(direct.client->send(makeNyxResume(tokenOf(first))), 0);
    ASSERT_GT(direct.client->send(makeNyxResume(wrong)), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return fresh.refusedResumes() == 2; }));
    EXPECT_FALSE(fresh.handedOver());

    ASSERT_GT(direct.client->send(makeNyxResume(tokenOf(second))), 0);
    std::string ack;
    ASSERT_TRUE(nextOfType(*direct.client, nyxTypeResumeAck, ack));
    EXPECT_EQ(second.substr(12), ack.substr(12));
    EXPECT_TRUE(fresh.handedOver());
    EXPECT_EQ(direct.device, paused.currentChannel());

    ASSERT_GT(again.client->send(makeNyxResume(tokenOf(second))), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return later.refusedResumes() == 1; }));
    EXPECT_FALSE(later.handedOver());

    // A channel that carries a session is not given away, even for a live token.
    later.setTargets({ProxyTarget{"127.0.0.1", echo.port()}}, 4);
    ASSERT_GT(again.client->send(makeNyxSyn(99, "127.0.0.1", echo.port())), 0);
    std::string conn;
    ASSERT_TRUE(nextOfType(*again.client, nyxTypeAck, conn));
    ASSERT_EQ(1u, later.sessionCount());
    std::string third;
    ASSERT_GT(direct.client->send(makeNyxPause()), 0);
    ASSERT_TRUE(nextOfType(*direct.client, nyxTypePauseAck, third));
    ASSERT_GT(again.client->send(makeNyxResume(tokenOf(third))), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return later.refusedResumes() == 2; }));
    EXPECT_FALSE(later.handedOver());
    EXPECT_EQ(direct.device, paused.currentChannel());
    EXPECT_EQ(1u, later.sessionCount());

    paused.stop();
    fresh.stop();
    later.stop();
    relay.close();
    direct.close();
    again.close();
}

namespace {

// The client's channel on the relay pair; the test plays the device on both
// pairs message by message.
struct ScriptedWorld {
    explicit ScriptedWorld(Ravud::CTestClock* clock)
    {
        proxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
        relay.reset(new Pair(registry, proxy.get(), nullptr, clock));
        direct.reset(new Pair(registry, proxy.get(), nullptr, clock));
        proxy->setChannel(relay->client);
        EXPECT_TRUE(proxy->listenLocal(0, ProxyTarget{"127.0.0.1", 9}));
        EXPECT_TRUE(proxy->start());
        EXPECT_TRUE(testsupport::waitUntil([&] { return proxy->getState() == proxyChannelConnSuccess; }));
    }
    ~ScriptedWorld()
    {
        proxy->stop();
        relay->close();
        direct->close();
        proxy.reset();
    }
    CPtcpChannelMng registry;
    std::unique_ptr<CProxyChannel> proxy;
    std::unique_ptr<Pair> relay, direct;
};

NyxResumeToken token(uint8_t a)
{
    NyxResumeToken t{};
    t.bytes[0] = a;
    t.bytes[1] = 0x22;
    t.bytes[2] = 0x33;
    t.bytes[3] = 0x44;
    return t;
}

}  // namespace

// Answers out of turn change nothing: a resume-ack with no move running, a
// second pause-ack while the resume waits (its token is not taken: the
// fall-back's resume still carries the first), a resume-ack with another
// token (the move does not complete on it: the fall-back runs).
TEST(ProxyChannelSwitch, AnswersOutOfTurnAreIgnored)
{
    Ravud::CTestClock clock;
    ScriptedWorld world(&clock);
    ASSERT_GT(world.relay->device->send(makeNyxResumeAck(token(1))), 0);
    std::string pause;
    ASSERT_TRUE(world.proxy->beginSwitch(world.direct->client));
    ASSERT_TRUE(nextOfType(*world.relay->device, nyxTypePause, pause));
    ASSERT_GT(world.relay->device->send(makeNyxPauseAck(token(1))), 0);
    std::string resume;
    ASSERT_TRUE(nextOfType(*world.direct->device, nyxTypeResume, resume));
    EXPECT_EQ(1, tokenOf(resume).bytes[0]);
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.proxy->switchState() == switchStateResume; }));
    ASSERT_GT(world.relay->device->send(makeNyxPauseAck(token(2))), 0);
    ASSERT_GT(world.direct->device->send(makeNyxResumeAck(token(2))), 0);
    clock.advanceMillis(kLinkSwitchStepTimeoutMs + 1);
    std::string fallBack;
    ASSERT_TRUE(nextOfType(*world.relay->device, nyxTypeResume, fallBack));
    EXPECT_EQ(1, tokenOf(fallBack).bytes[0]);
    ASSERT_GT(world.relay->device->send(makeNyxResumeAck(token(1))), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.proxy->switchState() == switchStateInit; }));
    EXPECT_EQ(world.relay->client, world.proxy->currentChannel());
    EXPECT_EQ(1, world.proxy->switchFailures());
    std::string success;
    ASSERT_TRUE(nextOfType(*world.relay->device, nyxTypeResumeSuccess, success));
}

// No pause-ack within 2000 ms of the pause (test clock): the channel is given up.
TEST(ProxyChannelSwitch, NoPauseAckEndsTheChannel)
{
    Ravud::CTestClock clock;
    ScriptedWorld world(&clock);
    ASSERT_TRUE(world.proxy->beginSwitch(world.direct->client));
    std::string pause;
    ASSERT_TRUE(nextOfType(*world.relay->device, nyxTypePause, pause));
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.proxy->switchState() == switchStatePause; }));
    clock.advanceMillis(kLinkSwitchStepTimeoutMs + 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.proxy->getState() == proxyChannelDisconnect; }));
}
