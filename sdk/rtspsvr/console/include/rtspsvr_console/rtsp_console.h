// The RTSP server's operator command "rtsp" on the device console: dumps the
// configuration, switches the detail trace filters and the log level,
// controls the frame-timing statistics and the saving of stream files, and
// changes the UDP send strategy. Output goes where setRtspConsoleOutput says.
#ifndef RTSPSVR_CONSOLE_RTSP_CONSOLE_H
#define RTSPSVR_CONSOLE_RTSP_CONSOLE_H

#include <functional>

namespace Korvex {
namespace StreamApp {

class CRtspServiceLoader;

// Registers "rtsp" ("rtsp operate!") with the device's "Console" component
// for the loader; false when there is no console.
bool registerRtspConsoleCommand(CRtspServiceLoader& loader);

// Where the command's answers go, a piece of text at a time (the operator's
// console: the program's standard output, say); unset, they go to the server's
// log. Any thread; an empty function unsets it.
using RtspConsoleOutput = std::function<void(const char* text)>;
void setRtspConsoleOutput(RtspConsoleOutput output);
bool unregisterRtspConsoleCommand();

// One command: argv[0] the option ("-c" or "c"), then its arguments; argc
// counts them all. Always 0.
int rtspConsoleCommand(CRtspServiceLoader& loader, int argc, char** argv);

// The configuration dump of "rtsp -c". Keys and passwords are never shown,
// only their lengths.
void dumpRtspConfig(CRtspServiceLoader& loader);

}  // namespace StreamApp
}  // namespace Korvex

#endif
