/*
 * Network helpers for tests: poll waits, a search for a free UDP port pair, a look at a socket's
 * receive queue, socat peers and a private network namespace. SocatPeer wraps a ChildProcess and
 * either learns the port of a listening peer or feeds input to a sending one. inPrivateNetns()
 * runs the current test a second time inside a new namespace and hands its exit code back to the
 * outer run.
 */
#include "testsupport/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace testsupport {

bool waitReadable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A hang-up or socket error also counts as ready, so the read that follows may return 0 or
    // fail. A timeout and a failed poll both give false.
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool waitWritable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

namespace {

// A UDP socket bound to 127.0.0.1:port (0 picks one), or -1.
int bindLoopbackUdp(int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Finds an even port whose odd neighbour is free too, as RTP and RTCP customarily use. Both
// sockets are closed before returning, so the caller has to bind the ports itself. Gives 0 after
// 50 failed attempts.
int freeUdpPortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = bindLoopbackUdp(0);
        if (fd < 0) {
            continue;
        }
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        close(fd);
        const int port = ntohs(a.sin_port);
        // An even port is at most 65534, so port + 1 stays in range.
        if (port % 2 != 0) {
            continue;
        }
        const int even = bindLoopbackUdp(port);
        const int odd = bindLoopbackUdp(port + 1);
        const bool ok = even >= 0 && odd >= 0;
        if (even >= 0) {
            close(even);
        }
        if (odd >= 0) {
            close(odd);
        }
        if (ok) {
            return port;
        }
    }
    return 0;
}

long udpReceiveQueue(int port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        char local[32];
        unsigned long tx = 0, rx = 0;
        int slot = 0;
        // Takes the slot, the local address and the tx:rx queue pair, all but the slot in hex. A
        // local address "0100007F:1F90" is port 8080, and a queue field "00000000:00000A00" gives
        // rx 2560. The address part is ignored, so the first socket on that port counts; -1 means
        // none was found.
        if (std::sscanf(line.c_str(), " %d: %31s %*s %*s %lx:%lx", &slot, local, &tx, &rx) == 4) {
            unsigned long p = 0;
            const char* colon = std::strchr(local, ':');
            if (colon != nullptr && std::sscanf(colon + 1, "%lx", &p) == 1 && static_cast<int>(p) == port) {
                return static_cast<long>(rx);
            }
        }
    }
    return -1;
}

bool SocatPeer::start(const std::vector<std::string>& argv)
{
    if (!m_process.start(argv, ChildProcess::kStderr)) {
        return false;
    }
    m_port = portInLine(m_process.readUntil("listening on"));
    if (m_port == 0) {
        ADD_FAILURE() << "peer did not report its port: " << m_process.output();
    }
    return m_port > 0;
}

bool SocatPeer::run(const std::vector<std::string>& argv, const std::string& input)
{
    if (!m_process.start(argv, ChildProcess::kStdout, true)) {
        return false;
    }
    const bool ok = m_process.writeInput(input);
    // Closing stdin gives the peer end of file after the input. The method does not wait for the
    // peer to finish.
    m_process.closeInput();
    return ok;
}

// True means the caller is already inside the namespace and should run the test body; *status is
// then left alone. False means the caller should act on *status. Must be called from a running
// test, because the filter is built from the current test's name.
bool inPrivateNetns(int* status)
{
    if (std::getenv("QZ_IN_PRIVATE_NETNS") != nullptr) {
        return true;
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    // readlink() adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        *status = 77;
        return false;
    }
    self[n] = '\0';
    // Loopback up with multicast, and routes that send group traffic over it.
    const char* script =
        "ip link set lo multicast on && ip link set lo up && "
        "ip route add 224.0.0.0/4 dev lo && "
        "{ ip -6 route add multicast ff00::/8 dev lo table local 2>/dev/null || true; } || exit 77; "
        "QZ_IN_PRIVATE_NETNS=1 exec \"$0\" \"$1\"";
    ChildProcess probe;
    // Tries an empty command first, to tell a system that refuses such namespaces from a test that
    // fails in one. The script's exit for a failed link setup uses the same 77.
    if (!probe.start({"unshare", "-rn", "true"}, ChildProcess::kInherit) || probe.wait() != 0) {
        *status = 77;
        return false;
    }
    ChildProcess run;
    // After the script, sh takes self as $0 and filter as $1. The variable set in the script makes
    // the inner call return true instead of nesting again.
    if (!run.start({"unshare", "-rn", "sh", "-c", script, self, filter}, ChildProcess::kInherit)) {
        *status = 1;
        return false;
    }
    const int code = run.wait(std::chrono::minutes(4));
    *status = code < 0 ? 1 : code;
    return false;
}

}  // namespace testsupport
