/*
 * Keeps one process-wide pair of filter strings, a source file part and a function name, and
 * decides whether a source position matches them. Setting, reading and matching share one lock, so
 * the pair is seen whole.
 */
#include "streamsvr/debugfilter.h"

#include <string.h>

#include "infra/mutex.h"

namespace Korvex {
namespace StreamSvr {

namespace {

char Debugfile[DEBUG_FILTER_MAX];
char Debugproc[DEBUG_FILTER_MAX];

// The console thread writes while the media threads read.
Ravud::CMutex& filterLock()
{
    // Never deleted, so the lock still works for calls made during static destruction.
    static Ravud::CMutex* lock = new Ravud::CMutex;
    return *lock;
}

void copyFilter(char* dst, const char* src)
{
    dst[0] = '\0';
    if (src != nullptr) {
        strncat(dst, src, DEBUG_FILTER_MAX - 1);
    }
}

}  // namespace

void debugFilterSet(const char* file, const char* function)
{
    Ravud::CGuard guard(filterLock());
    copyFilter(Debugfile, file);
    copyFilter(Debugproc, function);
}

// Each buffer given must hold DEBUG_FILTER_MAX bytes, however short the text.
void debugFilterGet(char* file, char* function)
{
    Ravud::CGuard guard(filterLock());
    if (file != nullptr) memcpy(file, Debugfile, DEBUG_FILTER_MAX);
    if (function != nullptr) memcpy(function, Debugproc, DEBUG_FILTER_MAX);
}

bool debugFilterSelects(const char* sourceFile, const char* function)
{
    Ravud::CGuard guard(filterLock());
    if (Debugfile[0] == '\0' && Debugproc[0] == '\0') {
        return false;
    }
    // An empty Debugfile is found in any name, so a filter with just a function covers all files.
    if (sourceFile == nullptr || strstr(sourceFile, Debugfile) == nullptr) {
        return false;
    }
    return Debugproc[0] == '\0' || (function != nullptr && strcmp(Debugproc, function) == 0);
}

}  // namespace StreamSvr
}  // namespace Korvex
