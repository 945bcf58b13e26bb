// NAT kinds: for each pair of kinds, two hosts each behind a router of that
// kind (own network namespaces, nftables NAT) on a shared public network with
// the P2P server and the probe server. Each host measures value T and runs
// the ICE agent towards the other's public address; where they link, a
// stream of one through a relay on the public network moves to the direct
// link. The test prints one table of what happened and checks what every NAT
// of those kinds must give.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p_nat/ice_agent.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/stun_probe_sim.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using testsupport::ChildProcess;

namespace {

enum Kind { kFullCone, kRestrictedCone, kPortRestrictedCone, kSymmetric };
const char* const kKindNames[] = {"full cone", "restricted cone", "port-restricted cone", "symmetric"};
const char* const kPublicIp = "198.51.100.1";

// The router's nftables rules: every kind maps with masquerade (which keeps
// the host's port while it is free: one mapping for all peers), symmetric
// with a random port per flow. Full cone lets any outside sender reach the
// mapped port; restricted cone only addresses the host has sent to; port-
// restricted cone (plain masquerade) only the address and port sent to.
// Whatever no rule lets in is dropped before the router keeps state for it,
// as a home router does: a kept entry for an early check from outside would
// take the host's port, and the router would map the host's own checks to
// another one.
std::string natRules(Kind kind, const std::string& host)
{
    std::string r = "add table ip nat\n"
                    "add chain ip nat pre { type nat hook prerouting priority -100; }\n"
                    "add chain ip nat post { type nat hook postrouting priority 100; }\n"
                    "add chain ip nat in { type filter hook input priority 0; }\n"
                    "add rule ip nat in iifname wan ct state new drop\n";
    switch (kind) {
    case kFullCone:
        r += "add rule ip nat pre iifname wan udp dport 1024-65535 dnat to " + host + "\n";
        r += "add rule ip nat post oifname wan masquerade\n";
        break;
    case kRestrictedCone:
        r += "add set ip nat sent { type ipv4_addr; flags dynamic,timeout; timeout 5m; }\n";
        r += "add rule ip nat pre iifname wan ip saddr @sent udp dport 1024-65535 dnat to " + host + "\n";
        r += "add rule ip nat post oifname wan update @sent { ip daddr }\n";
        r += "add rule ip nat post oifname wan masquerade\n";
        break;
    case kPortRestrictedCone:
        r += "add rule ip nat post oifname wan masquerade\n";
        break;
    case kSymmetric:
        r += "add rule ip nat post oifname wan masquerade fully-random\n";
        break;
    }
    return r;
}

// A network namespace held open by a child that waits on its input.
struct Netns {
    ChildProcess holder;
    bool start()
    {
        return holder.start({"unshare", "-n", "sh", "-c", "echo up; exec cat"}, ChildProcess::kStdout, true) &&
               !holder.readUntil("up").empty();
    }
    std::string pid() const { return std::to_string(holder.pid()); }
    // Runs a shell script inside; true when it succeeds.
    bool run(const std::string& script) const
    {
        const std::string command = "nsenter -t " + pid() + " -n sh -ec '" + script + "'";
        return std::system(command.c_str()) == 0;
    }
    ~Netns() { holder.closeInput(); }
};

// One host behind its router; index picks its addresses.
struct Side {
    Kind kind;
    int index;
    Netns router;
    Netns host;
    ChildProcess program;
    int valueT = -1;
    std::string publicIp;
    int publicPort = 0;
    bool linked = false;
    std::string remoteIp;
    int remotePort = 0;
    bool otherSocket = false;
    // The helper's exit status (a sanitizer's report makes it non-zero).
    int exitCode = -1;

    std::string wanIp() const { return "198.51.100." + std::to_string(index + 2); }
    std::string hostIp() const { return "10.0." + std::to_string(index) + ".2"; }
    std::string lanIp() const { return "10.0." + std::to_string(index) + ".1"; }

    bool setUp()
    {
        if (!router.start() || !host.start()) return false;
        const std::string p = "p" + std::to_string(index);
        const std::string cmd = "ip link add " + p + " type veth peer name wan netns " + router.pid() +
                                " && ip link set " + p + " master pub up";
        if (std::system(cmd.c_str()) != 0) return false;
        if (!router.run("ip link set lo up; ip addr add " + wanIp() + "/24 dev wan; ip link set wan up; "
                        "ip link add lan type veth peer name eth0 netns " + host.pid() + "; "
                        "ip addr add " + lanIp() + "/24 dev lan; ip link set lan up; "
                        "sysctl -qw net.ipv4.ip_forward=1")) {
            return false;
        }
        if (!host.run("ip link set lo up; ip addr add " + hostIp() + "/24 dev eth0; ip link set eth0 up; "
                      "ip route add default via " + lanIp())) {
            return false;
        }
        const std::string rules = natRules(kind, hostIp());
        return router.run("printf \"" + rules + "\" | nft -f -");
    }
};

std::string hex(const uint8_t* id)
{
    char text[17];
    for (int i = 0; i < 8; ++i) std::snprintf(text + i * 2, 3, "%02x", id[i]);
    return std::string(text, 16);
}


// A relay on the public network: it pairs the first two senders it hears
// (answering their "hello" with "ok" once it knows both) and passes every
// other datagram of one to the other, as the service's relay does for a
// client and a device that have no direct link.
class PairRelay {
public:
    bool start()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, kPublicIp, &addr.sin_addr);
        socklen_t length = sizeof(addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return false;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }
    ~PairRelay()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }
    long forwarded() const { return m_forwarded.load(); }

private:
    static bool same(const sockaddr_in& a, const sockaddr_in& b)
    {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }
    void run()
    {
        sockaddr_in ends[2];
        int known = 0;
        std::vector<char> buffer(65536);
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;  // the stop flag is looked at between waits
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n =
                ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            if (n == 5 && std::memcmp(buffer.data(), "hello", 5) == 0) {
                if (known < 2 && !(known == 1 && same(ends[0], from))) ends[known++] = from;
                if (known == 2) ::sendto(m_fd, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
                continue;
            }
            if (known < 2) continue;
            const sockaddr_in* to = same(from, ends[0]) ? &ends[1] : same(from, ends[1]) ? &ends[0] : nullptr;
            if (to == nullptr) continue;
            ::sendto(m_fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(to),
                     sizeof(*to));
            ++m_forwarded;
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_forwarded{0};
    std::thread m_thread;
};

struct Pair {
    Side a;
    Side b;
    std::string outcome;  // "at once", "by port guessing", "no"
    // With a direct link: a stream of the client (a) through the relay moved
    // to it, and came back whole and in order.
    bool moved = false;
    bool intact = false;
    long relayed = 0;
    // What both helpers printed, for a failure's message.
    std::string log;
};

// Runs both sides of a pair to the end.
void runPair(Pair& pair, uint16_t serverPort, uint16_t probePort)
{
    Side* sides[] = {&pair.a, &pair.b};
    for (Side* s : sides) {
        if (!s->program.start({"nsenter", "-t", s->host.pid(), "-n", NAT_KIND_SIDE, kPublicIp,
                               std::to_string(serverPort), std::to_string(probePort)},
                              ChildProcess::kStdout, true)) {
            return;
        }
    }
    for (Side* s : sides) {
        std::istringstream line(s->program.readUntil("SIDE", std::chrono::seconds(60)));
        std::string word;
        line >> word >> s->valueT >> s->publicIp >> s->publicPort;
    }
    uint8_t idA[8] = {};
    uint8_t idB[8] = {};
    if (!Korvex::Nyx::IICEAgent::generateID(idA, 8) || !Korvex::Nyx::IICEAgent::generateID(idB, 8)) return;
    pair.a.program.writeInput("PEER " + pair.b.publicIp + " " + std::to_string(pair.b.publicPort) + " " +
                              std::to_string(pair.b.valueT) + " " + hex(idA) + " " + hex(idB) + "\n");
    pair.b.program.writeInput("PEER " + pair.a.publicIp + " " + std::to_string(pair.a.publicPort) + " " +
                              std::to_string(pair.a.valueT) + " " + hex(idB) + " " + hex(idA) + "\n");
    for (Side* s : sides) {
        std::istringstream line(s->program.readUntil("RESULT", std::chrono::seconds(120)));
        std::string word;
        int ok = 0;
        int other = 0;
        line >> word >> ok >> s->remoteIp >> s->remotePort >> other;
        s->linked = word == "RESULT" && ok == 1;
        s->otherSocket = other != 0;
    }
    if (pair.a.linked && pair.b.linked) {
        PairRelay relay;
        if (relay.start()) {
            const std::string at = std::string(kPublicIp) + " " + std::to_string(relay.port());
            pair.b.program.writeInput("MOVE device " + at + "\n");
            std::istringstream echo(pair.b.program.readUntil("ECHO", std::chrono::seconds(60)));
            std::string word;
            int echoPort = 0;
            echo >> word >> echoPort;
            pair.a.program.writeInput("MOVE client " + at + " " + std::to_string(echoPort) + "\n");
            std::istringstream moved(pair.a.program.readUntil("MOVED", std::chrono::seconds(120)));
            int onDirect = 0;
            int intact = 0;
            moved >> word >> onDirect >> intact;
            pair.moved = onDirect == 1;
            pair.intact = intact == 1;
            pair.relayed = relay.forwarded();
            pair.log = "device said: " + pair.b.program.output() + "client said: " + pair.a.program.output();
        }
        pair.b.program.writeInput("END\n");
    }
    for (Side* s : sides) {
        s->program.closeInput();
        s->exitCode = s->program.wait(std::chrono::seconds(30));
    }
    if (!pair.a.linked || !pair.b.linked) {
        pair.outcome = "no";
    } else if (!pair.a.otherSocket && !pair.b.otherSocket && pair.a.remotePort == pair.b.publicPort &&
               pair.b.remotePort == pair.a.publicPort) {
        pair.outcome = "at once";
    } else {
        pair.outcome = "by port guessing";
    }
}

}  // namespace

TEST(NatKinds, TableOfValueTAndDirectLinksPerPairOfKinds)
{
    RUN_IN_PRIVATE_NETNS();
    // A helper that ended early must fail the test, not end it by a write to its input.
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"nft", "nsenter", "ip"}) {
        if (!testsupport::haveProgram(tool) && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
            QZ_SKIP_WITHOUT_PEER(std::string(tool) + " not installed");
        }
    }
    ASSERT_EQ(0, std::system("ip link add pub type bridge && ip link set pub up && "
                             "ip addr add 198.51.100.1/24 dev pub"));
    qzsim::P2PServerSim server{[] {
        qzsim::P2PServerSim::Options o;
        o.bindAddress = kPublicIp;
        return o;
    }()};
    ASSERT_TRUE(server.start());
    qzsim::StunProbeSim probe;
    ASSERT_TRUE(probe.start(3, kPublicIp));
    server.setStunReply(std::string(kPublicIp) + ":" + std::to_string(probe.basePort()), "3");

    std::vector<std::unique_ptr<Pair>> pairs;
    int index = 0;
    for (int a = kFullCone; a <= kSymmetric; ++a) {
        for (int b = a; b <= kSymmetric; ++b) {
            std::unique_ptr<Pair> pair(new Pair);
            pair->a.kind = static_cast<Kind>(a);
            pair->a.index = index++;
            pair->b.kind = static_cast<Kind>(b);
            pair->b.index = index++;
            ASSERT_TRUE(pair->a.setUp()) << kKindNames[a];
            ASSERT_TRUE(pair->b.setUp()) << kKindNames[b];
            pairs.push_back(std::move(pair));
        }
    }
    std::vector<std::thread> runs;
    for (std::unique_ptr<Pair>& pair : pairs) {
        Pair* p = pair.get();
        runs.emplace_back([p, &server, &probe] { runPair(*p, server.udpPort(), probe.basePort()); });
    }
    for (std::thread& t : runs) t.join();

    std::printf("%-22s %-22s %8s %8s  %-17s %s\n", "NAT A", "NAT B", "T of A", "T of B", "direct link",
                "relay gives way");
    for (const std::unique_ptr<Pair>& p : pairs) {
        std::printf("%-22s %-22s %8d %8d  %-17s %s\n", kKindNames[p->a.kind], kKindNames[p->b.kind], p->a.valueT,
                    p->b.valueT, p->outcome.c_str(),
                    p->outcome == "no" ? "no (stays on the relay)" : p->moved && p->intact ? "yes" : "NO");
    }
    for (const std::unique_ptr<Pair>& p : pairs) {
        SCOPED_TRACE(std::string(kKindNames[p->a.kind]) + " / " + kKindNames[p->b.kind]);
        for (const Side* s : {&p->a, &p->b}) {
            // One mapping for every peer: equal ports; a port per flow: a step.
            if (s->kind == kSymmetric) {
                EXPECT_GE(s->valueT, 1);
                EXPECT_LE(s->valueT, 9);
            } else {
                EXPECT_EQ(0, s->valueT);
            }
            EXPECT_EQ(s->wanIp(), s->publicIp);
            EXPECT_EQ(0, s->exitCode);
        }
        // Two mappings that each peer can learn from the server: both ends
        // reach each other's announced address.
        if (p->a.kind != kSymmetric && p->b.kind != kSymmetric) {
            EXPECT_EQ("at once", p->outcome);
        }
        // Where a direct link comes up, a stream on the relay moves to it with
        // nothing lost or reordered.
        if (p->outcome != "no") {
            EXPECT_TRUE(p->moved) << p->log << " relayed " << p->relayed;
            EXPECT_TRUE(p->intact);
            EXPECT_GT(p->relayed, 0);
        }
        // A full cone takes any sender on its mapped port.
        if (p->a.kind == kFullCone || p->b.kind == kFullCone) {
            EXPECT_NE("no", p->outcome);
        }
    }
}
