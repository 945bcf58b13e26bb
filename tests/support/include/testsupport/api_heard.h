#ifndef QZ_TESTSUPPORT_API_HEARD_H
#define QZ_TESTSUPPORT_API_HEARD_H

// What an application's C-interface play callbacks heard, for end-to-end
// tests that drive the kit as a user would: every player result as
// "index|code|source", and the watched play's beginnings, ends and bytes.
// The callbacks are plain functions, so the record is one per process.

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {
namespace heard {

struct Record {
    std::mutex lock;
    int index = -1;
    std::vector<std::string> results;
    int began = 0;
    int finished = 0;
    long long bytes = 0;
};

inline Record& record()
{
    static Record r;
    return r;
}

// The play index whose beginnings, ends and bytes count; results count for all.
inline void watch(int index)
{
    std::lock_guard<std::mutex> g(record().lock);
    record().index = index;
}

inline void onPlayerResult(int index, const char* code, int source)
{
    std::lock_guard<std::mutex> g(record().lock);
    record().results.push_back(std::to_string(index) + "|" + code + "|" + std::to_string(source));
}
inline void onPlayBegan(int index)
{
    std::lock_guard<std::mutex> g(record().lock);
    if (index == record().index) ++record().began;
}
inline void onPlayFinished(int index)
{
    std::lock_guard<std::mutex> g(record().lock);
    if (index == record().index) ++record().finished;
}
inline void onReceiveData(int index, int length)
{
    std::lock_guard<std::mutex> g(record().lock);
    if (index == record().index) record().bytes += length;
}

inline int began()
{
    std::lock_guard<std::mutex> g(record().lock);
    return record().began;
}
inline int finished()
{
    std::lock_guard<std::mutex> g(record().lock);
    return record().finished;
}
inline long long bytes()
{
    std::lock_guard<std::mutex> g(record().lock);
    return record().bytes;
}
inline std::vector<std::string> results()
{
    std::lock_guard<std::mutex> g(record().lock);
    return record().results;
}
inline int resultsWith(const std::string& text)
{
    std::lock_guard<std::mutex> g(record().lock);
    int n = 0;
    for (const auto& r : record().results) n += r == text ? 1 : 0;
    return n;
}
// Everything heard so far; the watched index stays.
inline void forget()
{
    std::lock_guard<std::mutex> g(record().lock);
    record().results.clear();
    record().began = 0;
    record().finished = 0;
    record().bytes = 0;
}

}  // namespace heard
}  // namespace testsupport

#endif
