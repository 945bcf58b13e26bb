/*
 * Starts child processes, talks to them over pipes and makes sure they are reaped. start() forks
 * and keeps the parent's pipe ends; readUntil() gathers output in m_seen until a wanted line is
 * complete, and writeInput() feeds stdin. wait() collects the exit code within a limit, while
 * stop() goes from closed stdin through SIGTERM to SIGKILL. m_pid is above 0 just while a child is
 * unreaped, and the other methods rely on that.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace testsupport {

namespace {

int remainingMs(std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped to 0 because poll() takes a negative timeout as no limit at all.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, Output output, bool stdinPipe)
{
    if (argv.empty() || m_pid > 0) {
        return false;
    }
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other children, where a stray copy would hold back end
    // of file. The copies made by dup2() in the child do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    // The pointers refer to argv's own strings, and the list is built before the fork so that the
    // child need not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    // A program that cannot be executed ends the child with 127. start() has returned true by
    // then, so the failure shows up in wait().
    if (pid == 0) {
        if (output != kInherit) {
            ::dup2(out[1], output == kStdout ? STDOUT_FILENO : STDERR_FILENO);
        }
        if (stdinPipe) {
            ::dup2(in[0], STDIN_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (stdinPipe) {
        ::close(in[0]);
    }
    if (pid < 0) {
        ::close(out[0]);
        if (stdinPipe) {
            ::close(in[1]);
        }
        return false;
    }
    m_pid = pid;
    m_out = out[0];
    if (output == kInherit) {
        ::close(m_out);
        m_out = -1;
    }
    m_in = stdinPipe ? in[1] : -1;
    m_seen.clear();
    return true;
}

// Returns the whole line holding the first match, without its newline, or "" on timeout or end of
// output. Text stays in m_seen, so asking again for the same words gives the same line.
std::string ChildProcess::readUntil(const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t at = m_seen.find(text);
        if (at != std::string::npos) {
            const size_t nl = m_seen.find('\n', at);
            // Waiting for the newline keeps a number from being cut short. With "a\nport 8554\n"
            // in m_seen and "port " wanted, at is 2, nl 11 and begin 2, which gives "port 8554".
            if (nl != std::string::npos) {
                const size_t before = m_seen.rfind('\n', at);
                const size_t begin = before == std::string::npos ? 0 : before + 1;
                return m_seen.substr(begin, nl - begin);
            }
        }
        if (m_out < 0) {
            return std::string();
        }
        struct pollfd p = {m_out, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(end));
        if (ready <= 0) {
            return std::string();
        }
        char buf[1024];
        const ssize_t n = ::read(m_out, buf, sizeof(buf));
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            continue;  // one more look at what came before the end
        }
        m_seen.append(buf, static_cast<size_t>(n));
    }
}

bool ChildProcess::writeInput(const std::string& input)
{
    size_t done = 0;
    while (m_in >= 0 && done < input.size()) {
        const ssize_t n = ::write(m_in, input.data() + done, input.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return m_in >= 0;
}

void ChildProcess::closeInput()
{
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

// Gives the exit code, or -1 when there is no child, the limit passed or a signal ended it. After
// a timeout m_pid is kept, so the caller can wait again or stop().
int ChildProcess::wait(std::chrono::milliseconds limit)
{
    int status = 0;
    pid_t reaped = 0;
    const pid_t pid = m_pid;
    if (pid <= 0) {
        return -1;
    }
    // Polled: a child has no descriptor to wait on here.
    waitUntil([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; }, limit);
    if (reaped != pid) {
        return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::stop()
{
    closeInput();
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // wait() also returns -1 for a child ended by SIGTERM, having set m_pid to -1. Without the
        // second check, kill(-1, SIGKILL) would hit every process this user may signal.
        if (wait(std::chrono::seconds(10)) < 0 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    if (m_out >= 0) {
        ::close(m_out);
        m_out = -1;
    }
}

int portInLine(const std::string& line)
{
    size_t end = line.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(line[end - 1]))) {
        --end;
    }
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) {
        --begin;
    }
    if (begin == end || end - begin > 5) {
        return 0;
    }
    const int port = std::atoi(line.substr(begin, end - begin).c_str());
    return port > 0 && port < 65536 ? port : 0;
}

bool haveProgram(const std::string& name)
{
    // A name with a slash is tested as a path and PATH is not searched, as execvp() does.
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), X_OK) == 0;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    // The last entry sets at to size + 1, which ends the loop; empty entries are skipped.
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) {
            colon = dirs.size();
        }
        const std::string dir = dirs.substr(at, colon - at);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        at = colon + 1;
    }
    return false;
}

}  // namespace testsupport
