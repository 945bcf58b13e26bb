// Helpers of the benchmarks that time peer commands next to our code.
#ifndef QZ_BENCH_UTIL_H
#define QZ_BENCH_UTIL_H

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace benchutil {

using Clock = std::chrono::steady_clock;

// Starts a peer program in the background with its error output thrown
// away, and its standard output too unless outFd is given. Its pid, or -1.
inline pid_t spawnQuiet(const std::vector<std::string>& args, int outFd = -1)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Bytes in the file, or -1.
inline long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A command line of the benchmark's own; true when it exits with 0.
inline bool run(const std::string& cmd)
{
    return system(cmd.c_str()) == 0;
}

// Seconds of one command, or -1 when it failed.
inline double timeCommand(const std::string& cmd)
{
    const auto start = Clock::now();
    if (!run(cmd)) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A transport stream of at least minMb MB at path: 20 s of noisy 720p H.264
// at about 8 Mbit/s with AAC, made by ffmpeg in dir (src.ts) and looped
// without re-encoding. False, with a message, when ffmpeg fails.
inline bool makeLoopedTs(const std::string& dir, long long minMb, const std::string& path)
{
    const std::string src = dir + "/src.ts";
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t "
             "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -map 0:v -map 1:a -c:v libx264 "
             "-preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M -g 50 -c:a aac -f mpegts '" + src + "'")) {
        fprintf(stderr, "could not make the stream\n");
        return false;
    }
    const long long one = fileSize(src);
    const long long loops = one > 0 ? (minMb * 1000000 + one - 1) / one : 1;
    if (!run("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops - 1) + " -i '" + src +
             "' -map 0 -c copy -f mpegts '" + path + "'")) {
        fprintf(stderr, "could not loop the stream\n");
        return false;
    }
    return true;
}

// A benchmark that sends multicast runs in a private network namespace of its
// own (loopback up, multicast on it, 224.0.0.0/4 routed to it): outside one
// this re-executes the program under `unshare -rn` and returns only when that
// failed (false); inside one it returns true.
inline bool inPrivateNetns(int argc, char** argv) {
    if (getenv("QZ_BENCH_NETNS") != nullptr) {
        return true;
    }
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>("ip link set lo multicast on && ip link set lo up && "
                                                 "ip route add 224.0.0.0/4 dev lo && "
                                                 "QZ_BENCH_NETNS=1 exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    perror("unshare");
    return false;
}

}  // namespace benchutil

#endif
