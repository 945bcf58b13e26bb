// A child process for a test: a peer program or script started with its
// output on pipes, a line it prints awaited, and stopped by the test.
#ifndef TESTSUPPORT_PROCESS_H
#define TESTSUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/wait.h"

namespace testsupport {

class ChildProcess {
public:
    // Which output of the child comes back through readUntil(); kInherit
    // leaves both on the test's own.
    enum Output { kStdout, kStderr, kInherit };

    ChildProcess() = default;
    ~ChildProcess();  // stops the child
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv (found on PATH). The chosen output comes back through
    // readUntil(); with stdinPipe the child reads what writeInput() sends.
    bool start(const std::vector<std::string>& argv, Output output = kStdout, bool stdinPipe = false);
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Reads the child's output until it holds text followed by a line end;
    // the line that holds it, or "" when the output ends or the deadline
    // passes. Everything read so far stays in output().
    std::string readUntil(const std::string& text, std::chrono::milliseconds limit = kWaitLimit);
    const std::string& output() const { return m_seen; }

    bool writeInput(const std::string& input);
    void closeInput();

    // Waits for the child to end; its exit status, or -1 (killed by a
    // signal, or still running at the deadline).
    int wait(std::chrono::milliseconds limit = kWaitLimit);
    // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaps it.
    void stop();

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_seen;
};

// The port in a line "<label> <port>" or "... :<port>" (the last number in
// it); 0 when there is none.
int portInLine(const std::string& line);

// Whether the program can be found on PATH (or is an executable path).
bool haveProgram(const std::string& name);

}  // namespace testsupport

#endif
