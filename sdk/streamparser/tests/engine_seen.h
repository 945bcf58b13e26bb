// What the file engine reports while it indexes: every frame and index
// record, and whether the end has come. Shared by the engine's peer tests.
#ifndef STREAMPARSER_TESTS_ENGINE_SEEN_H
#define STREAMPARSER_TESTS_ENGINE_SEEN_H

#include <atomic>
#include <mutex>
#include <vector>

#include "streamparser/file_analyzer.h"

namespace enginetest {

using Korvex::StreamParser::CFileAnalyzer;
using Korvex::StreamParser::SPFrameInfo;
using Korvex::StreamParser::SPIndexInfo;

struct Seen {
    std::mutex mutex;
    std::vector<SPIndexInfo> indexes;
    std::vector<SPFrameInfo> frames;
    std::atomic<bool> ended{false};
};

// The engine's index callback over a Seen (user).
inline int32_t onIndex(CFileAnalyzer*, SPFrameInfo* frame, SPIndexInfo* index, int32_t, void* user)
{
    Seen* s = static_cast<Seen*>(user);
    if (frame == nullptr) {
        s->ended = true;
        return 0;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    s->indexes.push_back(*index);
    s->frames.push_back(*frame);
    return 0;
}

}  // namespace enginetest

#endif
