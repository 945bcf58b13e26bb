// The one log of the tunnel and NAT traversal code.
#ifndef P2P_NATSOCK_NYX_LOG_H
#define P2P_NATSOCK_NYX_LOG_H

namespace Korvex {
namespace Nyx {

// Message levels: 1 error, 2 warning, 3 info, 4 trace, 5 debug; any other
// value prints as trace.
enum NyxLogLevel { nyxError = 1, nyxWarn = 2, nyxInfo = 3, nyxTrace = 4, nyxDebug = 5 };

// Longest message text kept; longer texts are cut.
const int kNyxLogTextMax = 10239;

// Formats the message when level is at most the threshold and hands it,
// prefixed with "<base name of file:line>", to the foundation's print
// function of that level. function is accepted and never printed. Always 0.
int NyxLog(const char* file, int line, const char* function, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Sets the process-wide threshold (initially 5); any value is taken.
void setNyxLogLevel(int level);
int getNyxLogLevel();

// Where formatted messages go: the foundation's print functions unless a
// test puts its own sink in (null restores them). message is the cut text.
typedef void (*NyxLogSink)(int level, const char* baseName, int line, const char* message);
void setNyxLogSink(NyxLogSink sink);

}  // namespace Nyx
}  // namespace Korvex

#define NYX_LOG(level, ...) ::Korvex::Nyx::NyxLog(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

#endif
