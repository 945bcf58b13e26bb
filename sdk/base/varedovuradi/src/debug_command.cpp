/*
 * Keeps a table of named debug commands, each a function taking one int, and prints trace text to
 * an attached console. Commands go into one process-wide table, and a command runs on the thread
 * that calls it by name. The network commands are registered at load time; most of them set a
 * trace switch, a relaxed atomic that tracing code can read without a lock. Trace text is
 * formatted on the caller's stack first and then handed to the console under the console lock.
 */
#include "varedovuradi/debug_command.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace detail {
std::atomic<int> g_traceSwitch[traceKinds] = {{0}, {0}, {0}, {0}};
}

// ---- TFuncBox

int TFuncBox::findLocked(const char* name) const {
    // The caller must hold m_lock: the scan reads m_count and the entries, which Register changes.
    for (int i = 0; i < m_count; ++i)
        if (m_entries[i].name == name) return i;
    return -1;
}

// An entry is never replaced: a null procedure or name, a full table or a name already present
// gives -1 and leaves the table as it was. A null help text is stored as an empty one.
int TFuncBox::Register(DebugCommandProc proc, const char* name, const char* help) {
    if (proc == nullptr || name == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    if (m_count >= kCapacity) {
        VE_LOG_PLAIN(logError, this, "CR3Daemon::Register func box full!");
        return -1;
    }
    if (findLocked(name) >= 0) {
        VE_LOG_PLAIN(logError, this, "TFuncBox::Register already exist!");
        return -1;
    }
    Entry& e = m_entries[m_count];
    e.proc = proc;
    e.name = name;
    e.help = help != nullptr ? help : "";
    ++m_count;
    return 0;
}

int TFuncBox::Call(const char* name, int value) const {
    if (name == nullptr) return -1;
    DebugCommandProc proc;
    {
        std::lock_guard<std::mutex> g(m_lock);
        int i = findLocked(name);
        if (i < 0) return -1;
        proc = m_entries[i].proc;
    }
    // Runs after the lock is released, on a copy of the pointer, so a command may itself register,
    // find or call commands. With the non-recursive m_lock still held that would deadlock.
    proc(value);
    return 0;
}

bool TFuncBox::Find(const char* name, Entry* out) const {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> g(m_lock);
    int i = findLocked(name);
    if (i < 0) return false;
    // The entry is copied while the lock is held. A caller that only wants to know whether the
    // name exists may pass a null out.
    if (out != nullptr) *out = m_entries[i];
    return true;
}

int TFuncBox::Count() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
}

// ---- CR3Daemon

TFuncBox& CR3Daemon::Registry() {
    // Lives until the process ends: commands may be registered and called
    // from static objects of other libraries.
    static TFuncBox* box = new TFuncBox;
    return *box;
}

int CR3Daemon::Register(DebugCommandProc proc, const char* name, const char* help) {
    return Registry().Register(proc, name, help);
}

// ---- trace switches and trace print

void setTraceSwitch(TraceKind kind, int value) {
    // kind is used directly as an array index, so a value outside 0 to traceKinds - 1 is dropped
    // here.
    if (kind < 0 || kind >= traceKinds) return;
    detail::g_traceSwitch[kind].store(value, std::memory_order_relaxed);
}

namespace {

std::mutex g_consoleLock;
TraceConsole g_console;  // guarded by g_consoleLock

// Turns every line end into CR LF and hands the text on in pieces of at most
// 4096 bytes.
void sendToConsole(const TraceConsole& console, const char* text, size_t length) {
    char piece[4096];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        const bool lineEnd = text[i] == '\n';
        // A line end reserves two bytes, so the CR added for it is not cut off from its LF: with
        // 4095 bytes used, the piece is sent first and the pair opens the next one.
        const size_t need = lineEnd ? 2 : 1;
        if (used + need > sizeof(piece)) {
            console(piece, used);
            used = 0;
        }
        if (lineEnd) {
            // A CR already in the text is kept once.
            if (used == 0 || piece[used - 1] != '\r') piece[used++] = '\r';
            piece[used++] = '\n';
        } else {
            piece[used++] = text[i];
        }
    }
    if (used > 0) console(piece, used);
}

void setSwitchReactor(int v) { setTraceSwitch(traceReactor, v); }
void setSwitchReceiver(int v) { setTraceSwitch(traceReceiver, v); }
void setSwitchSender(int v) { setTraceSwitch(traceSender, v); }
void setSwitchBuffer(int v) { setTraceSwitch(traceBuffer, v); }
void printVersion(int) { tracePrint("%s\n", netVersionLine()); }

// The commands are registered while the library is loaded. This file is
// always linked: the reactor reads the trace switches defined here.
struct RegisterAtLoad {
    RegisterAtLoad() { registerNetDebugCommands(); }
} g_registerAtLoad;

}  // namespace

void attachTraceConsole(const TraceConsole& console) {
    std::lock_guard<std::mutex> g(g_consoleLock);
    g_console = console;
}

// Once this returns the old console is no longer called, because tracePrint holds the same lock
// for the whole delivery. For that reason a console must not attach, detach or print a trace from
// inside its own call: the lock is not recursive.
void detachTraceConsole() {
    std::lock_guard<std::mutex> g(g_consoleLock);
    g_console = TraceConsole();
}

void tracePrint(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 1) return;
    // vsnprintf returns the length the full text would have had. For a 5000-byte result n is 5000,
    // but text holds only 4095 bytes and the terminator, so the length is cut to that.
    size_t length = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    std::lock_guard<std::mutex> g(g_consoleLock);
    if (g_console.empty()) return;
    sendToConsole(g_console, text, length);
}

const char* netVersionLine() {
    // Built once, on the first call; the static string keeps the returned pointer valid for later
    // callers.
    static const std::string line = [] {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "%s | %s %s", "Korvex<VarEdovuradi> 1.0.0", "Nov  4 2016", "15:09:29");
        return std::string(buf);
    }();
    return line.c_str();
}

// Returns how many commands were newly added. Calling it again adds none, because Register refuses
// the names it already holds.
int registerNetDebugCommands() {
    struct Command {
        DebugCommandProc proc;
        const char* name;
        const char* help;
    };
    static const Command commands[] = {
        {setSwitchReactor, "threadpool", "调整线程打印级别: threadpool 0 关闭, threadpool 1 打印"},
        {setSwitchReceiver, "mediastreamreceiver",
         "调整mediastreamreceiver打印级别: mediastreamreceiver 0 关闭, mediastreamreceiver 1 打印"},
        {setSwitchSender, "streamsender", "调整streamsender打印级别: streamsender 0 关闭, streamsender 1 打印"},
        {printVersion, "varedovuradiversion", "显示VarEdovuradi版本和编译时间"},
        {setSwitchBuffer, "MediaBufferPrt", "调整MediaBuffer打印级别: MediaBufferPrt 0 关闭, MediaBufferPrt 1 打印缓存数据量"},
    };
    int added = 0;
    for (const Command& c : commands)
        if (CR3Daemon::Register(c.proc, c.name, c.help) == 0) ++added;
    return added;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
