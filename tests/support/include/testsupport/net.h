// Socket test helpers: descriptor readiness, socat as a peer, and a re-run of
// one test inside a private network namespace.
#ifndef TESTSUPPORT_NET_H
#define TESTSUPPORT_NET_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/process.h"

namespace testsupport {

bool waitReadable(int fd, int timeoutMs);
bool waitWritable(int fd, int timeoutMs);

// An even UDP port on 127.0.0.1 whose odd neighbour is free too (RTP and
// RTCP); 0 when none was found.
int freeUdpPortPair();
// The receive queue of the UDP socket bound to port, from the kernel's
// table; -1 when there is no such socket.
long udpReceiveQueue(int port);

// socat as a child process: a listener on port 0 that reports its port, or a
// one-shot sender fed through its standard input.
class SocatPeer {
public:
    // Starts argv (socat with -d -d) and waits for its "listening on" line.
    bool start(const std::vector<std::string>& argv);
    // Starts argv; its standard input gets input, then end of file.
    bool run(const std::vector<std::string>& argv, const std::string& input);
    int port() const { return m_port; }
    // Waits for socat to end; its exit status, or -1.
    int wait(int timeoutMs) { return m_process.wait(std::chrono::milliseconds(timeoutMs)); }
    void stop() { m_process.stop(); }

private:
    ChildProcess m_process;
    int m_port = 0;
};

// Inside the namespace run (environment variable set): returns true and the
// test body goes on. Outside: re-runs this one test under `unshare -rn` with
// loopback up and multicast routed to it, and reports its outcome through
// *status (0 passed, 77 namespace unavailable, else failed); returns false.
bool inPrivateNetns(int* status);

}  // namespace testsupport

// First line of a test that needs the namespace: inside it the test goes on;
// outside it the test ends here with the inner run's outcome (skipped when
// no namespace may be made).
#define RUN_IN_PRIVATE_NETNS()                                                                 \
    do {                                                                                       \
        int netnsStatus_ = 0;                                                                  \
        if (!testsupport::inPrivateNetns(&netnsStatus_)) {                                     \
            if (netnsStatus_ == 77) GTEST_SKIP() << "private network namespace not permitted"; \
            ASSERT_EQ(0, netnsStatus_) << "the test failed inside its network namespace";      \
            return;                                                                            \
        }                                                                                      \
    } while (0)

#endif
