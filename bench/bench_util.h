// Helpers of the benchmarks that time peer commands next to our code.
#ifndef QZ_BENCH_UTIL_H
#define QZ_BENCH_UTIL_H

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace benchutil {

using Clock = std::chrono::steady_clock;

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

}  // namespace benchutil

#endif
