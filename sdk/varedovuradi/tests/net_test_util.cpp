/*
 * Runs child processes for socket tests, captures log lines and repeats a single test inside its
 * own network namespace. Peer and inPrivateNetns both start their children through spawn, and
 * whoever starts a child must also reap it. Peer keeps the pid until wait or stop has done so. Log
 * text gathers in one global string, so only one LogCapture should live at a time.
 */
#include "net_test_util.h"

#include "infra/print_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nettest {

namespace {

// A null stdinFd or stderrFd leaves that stream shared with the parent; otherwise the caller owns
// the returned pipe end. Returns the child's pid or -1. A program that cannot be executed shows up
// only later, as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, int* stdinFd, int* stderrFd) {
    int in[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps the child from holding the write end of its own stdin, which would hide
    // the end of file. The copies made by dup2 do not carry the flag and survive the exec.
    if (stdinFd != nullptr && ::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (stderrFd != nullptr && ::pipe2(err, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (stdinFd != nullptr) ::dup2(in[0], 0);
        if (stderrFd != nullptr) ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (stdinFd != nullptr) {
        ::close(in[0]);
        *stdinFd = in[1];
    }
    if (stderrFd != nullptr) {
        ::close(err[1]);
        *stderrFd = err[0];
    }
    return pid;
}

std::string g_captured;
void captureLine(const char* line) { g_captured += line; }

}  // namespace

LogCapture::LogCapture() {
    // The text outlives the capture that gathered it, so each new one starts by clearing it.
    g_captured.clear();
    Korvex::Ravud::attachPrintHook(Korvex::Ravud::PrintHook(&captureLine));
}

LogCapture::~LogCapture() { Korvex::Ravud::detachPrintHook(Korvex::Ravud::PrintHook(&captureLine)); }

const std::string& LogCapture::text() const { return g_captured; }

Peer::~Peer() { stop(); }

bool Peer::start(const std::vector<std::string>& argv) {
    m_pid = spawn(argv, nullptr, &m_stderr);
    if (m_pid < 0) return false;
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short waits let the loop check its deadline even when the peer stays silent.
        if (!waitReadable(m_stderr, 200)) continue;
        char buf[512];
        ssize_t n = ::read(m_stderr, buf, sizeof(buf));
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        size_t at = seen.find("listening on");
        // The line may arrive in pieces, so the port is read only once its newline is there. The
        // last colon before it precedes the port, even if the address itself contains colons.
        size_t nl = at == std::string::npos ? std::string::npos : seen.find('\n', at);
        if (nl != std::string::npos) {
            size_t colon = seen.rfind(':', nl);
            m_port = std::atoi(seen.c_str() + colon + 1);
            return m_port > 0;
        }
    }
    ADD_FAILURE() << "peer did not report its port: " << seen;
    return false;
}

bool Peer::run(const std::vector<std::string>& argv, const std::string& input) {
    int in = -1;
    m_pid = spawn(argv, &in, nullptr);
    if (m_pid < 0) return false;
    // The input goes out in one blocking write, so text larger than the pipe's buffer waits for
    // the child to read.
    bool ok = ::write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(in);
    return ok;
}

// Polls every 10 ms. After a timeout the pid is kept, so stop can still end the child; death by a
// signal also gives -1.
int Peer::wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pid > 0) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A reaped pid may be reused by the system, so stop must not signal it.
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        ::usleep(10000);
    }
    return -1;
}

void Peer::stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (m_stderr >= 0) {
        ::close(m_stderr);
        m_stderr = -1;
    }
}

// A hangup or error also counts as ready; the read that follows then reports it.
bool waitReadable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool waitWritable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool inPrivateNetns(int* status) {
    if (std::getenv("QZ_IN_PRIVATE_NETNS") != nullptr) return true;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        *status = 77;
        return false;
    }
    // readlink adds no terminator, hence the byte kept back above.
    self[n] = '\0';
    // Loopback up with multicast, and routes that send group traffic over it.
    const char* script =
        "ip link set lo multicast on && ip link set lo up && "
        "ip route add 224.0.0.0/4 dev lo && "
        "{ ip -6 route add multicast ff00::/8 dev lo table local 2>/dev/null || true; } || exit 77; "
        "QZ_IN_PRIVATE_NETNS=1 exec \"$0\" \"$1\"";
    int st = 0;
    // The trial run tells a system that refuses namespaces (77) from a test that fails. In the
    // real run, sh receives self as $0 and filter as $1, and exec makes the test's exit status its
    // own.
    pid_t probe = spawn({"unshare", "-rn", "true"}, nullptr, nullptr);
    if (probe < 0 || ::waitpid(probe, &st, 0) != probe || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        *status = 77;
        return false;
    }
    pid_t pid = spawn({"unshare", "-rn", "sh", "-c", script, self, filter}, nullptr, nullptr);
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) {
        *status = 1;
        return false;
    }
    *status = WEXITSTATUS(st);
    return false;
}

}  // namespace nettest
