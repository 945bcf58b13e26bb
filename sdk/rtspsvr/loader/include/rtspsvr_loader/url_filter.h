// Rewrites the short forms of live URLs into the native form
// "<head>/cam/realmonitor?channel=C&subtype=S" before the server looks up a
// stream source: paths the application registered, the bare host or "/",
// ".../media/C/S" and ".../PSIA/Streaming/channels/N" (N = 100 C + S).
// Playback URLs and native URLs pass unchanged.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Korvex {
namespace StreamApp {

class CUrlFilter {
public:
    // Maps a path (from the first '/' after the host, exact and
    // case-sensitive) to a channel and subtype; a later entry replaces an
    // earlier one. -1 for a null path or a negative number.
    int add(const char* path, int channel, int subtype);
    // The URL to look the source up by, in result (at most size - 1
    // characters and a NUL); null when no mapping applies and the URL is
    // not passed on.
    char* filter(const char* reqUrl, char* result, int size);
    char* preFilter(const char* reqUrl, char* result, int size);
    char* mapMediaPath(const char* reqUrl, char* result, int size);

private:
    std::mutex m_lock;
    std::map<std::string, std::pair<int, int>> m_paths;
};

}  // namespace StreamApp
}  // namespace Korvex
