#include "testsupport/net.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

bool waitReadable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

bool waitWritable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLOUT, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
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
    m_process.closeInput();
    return ok;
}

bool inPrivateNetns(int* status)
{
    if (std::getenv("QZ_IN_PRIVATE_NETNS") != nullptr) {
        return true;
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096];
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
    if (!probe.start({"unshare", "-rn", "true"}, ChildProcess::kInherit) || probe.wait() != 0) {
        *status = 77;
        return false;
    }
    ChildProcess run;
    if (!run.start({"unshare", "-rn", "sh", "-c", script, self, filter}, ChildProcess::kInherit)) {
        *status = 1;
        return false;
    }
    const int code = run.wait(std::chrono::minutes(4));
    *status = code < 0 ? 1 : code;
    return false;
}

}  // namespace testsupport
