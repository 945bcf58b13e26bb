// Named debug commands and trace switches of the network library.
//
// The library registers its commands while it is loaded; a debug console
// could look them up and call them. The four trace switches make the reactor,
// the media receivers, the stream senders and the media buffers print trace
// lines through tracePrint; they start off and are read without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "infra/function.h"

namespace Korvex {
namespace VarEdovuradi {

// A debug command takes one integer argument (commands without one ignore it).
typedef void (*DebugCommandProc)(int value);

class TFuncBox {
public:
    enum { kCapacity = 1024 };

    struct Entry {
        DebugCommandProc proc = nullptr;
        std::string name;
        std::string help;
    };

    TFuncBox() = default;
    TFuncBox(const TFuncBox&) = delete;
    TFuncBox& operator=(const TFuncBox&) = delete;

    // 0, or -1 for a null procedure or name, a full table or a name already
    // registered (exact comparison). Any thread.
    int Register(DebugCommandProc proc, const char* name, const char* help);
    // Calls the command; -1 when no command has that name.
    int Call(const char* name, int value) const;
    // A copy of the entry, or false when no command has that name.
    bool Find(const char* name, Entry* out) const;
    int Count() const;

private:
    int findLocked(const char* name) const;

    mutable std::mutex m_lock;
    int m_count = 0;
    Entry m_entries[kCapacity];
};

class CR3Daemon {
public:
    // Registers into the process-wide registry, creating it on first use.
    static int Register(DebugCommandProc proc, const char* name, const char* help);
    // The process-wide registry (created on first use, never destroyed).
    static TFuncBox& Registry();
};

// Registers the library's commands ("threadpool", "mediastreamreceiver",
// "streamsender", "varedovuradiversion", "MediaBufferPrt"); done at load.
// Returns the number of commands that were newly registered.
int registerNetDebugCommands();

enum TraceKind { traceReactor = 0, traceReceiver = 1, traceSender = 2, traceBuffer = 3, traceKinds = 4 };

namespace detail {
extern std::atomic<int> g_traceSwitch[traceKinds];
}

inline bool traceOn(TraceKind kind) { return detail::g_traceSwitch[kind].load(std::memory_order_relaxed) != 0; }
inline int traceSwitch(TraceKind kind) { return detail::g_traceSwitch[kind].load(std::memory_order_relaxed); }
void setTraceSwitch(TraceKind kind, int value);

// Where trace text goes: the console receives pieces of at most 4096 bytes
// with every line end turned into CR LF. No console: the text is dropped.
typedef Ravud::TFunction2<void, const char*, size_t> TraceConsole;
void attachTraceConsole(const TraceConsole& console);
void detachTraceConsole();

// Formats into a 4096-byte buffer and hands texts of 1 to 4095 characters to
// the console. Callers test traceOn first so that nothing is formatted while
// a switch is off.
void tracePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The library's version banner line, as the version command prints it.
const char* netVersionLine();

}  // namespace VarEdovuradi
}  // namespace Korvex
