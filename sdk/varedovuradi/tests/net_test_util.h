// Helpers for socket tests: peers started as child processes, readiness
// waits, and a re-run of one test inside a private network namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nettest {

// A child process (socat) that listens on port 0 and reports its port.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Starts argv (socat with -d -d) and waits for its "listening on" line.
    bool start(const std::vector<std::string>& argv);
    // Starts argv without waiting; stdin gets input, then end of file.
    bool run(const std::vector<std::string>& argv, const std::string& input);
    int port() const { return m_port; }
    // Waits for the child to end; its exit status, or -1.
    int wait(int timeoutMs);
    void stop();

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_stderr = -1;
};

// Collects what the foundation's log sink prints while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::string& text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
};

bool waitReadable(int fd, int timeoutMs);
bool waitWritable(int fd, int timeoutMs);

// Inside the namespace run (environment variable set): returns true and the
// test body goes on. Outside: re-runs this one test under `unshare -rn` with
// loopback up and multicast routed to it, and reports its outcome through
// *status (0 passed, 77 namespace unavailable, else failed); returns false.
bool inPrivateNetns(int* status);

}  // namespace nettest
