// Stand-in for the handful of foundation calls this library makes, until the
// foundation library is available to link. Same names and signatures.
#pragma once

namespace Korvex {
namespace Ravud {

int logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool setLastError(int code);
int getLastError();

}  // namespace Ravud
}  // namespace Korvex
