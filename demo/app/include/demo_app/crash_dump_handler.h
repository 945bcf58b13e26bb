// Writes a crash report of sdkdemo beside its executable when the process
// dies by a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE), an abort or a pure
// virtual call, keeping only the newest: before writing, the earlier reports
// of this name ("<dumpName>-*.dmp") are deleted; other files stay.
//
// The report is "<folder>/<dumpName>-YYYYMMDD-hhmmss-<pid>.dmp", mode 0600:
// the signal, the fault address, the registers, a backtrace and the memory
// map. It holds no memory contents, so no secret of the process reaches it.
// Everything the handler does is async-signal-safe: the folder, the name and
// the UTC offset are taken at init.
#pragma once

#include <csignal>
#include <cstddef>

class CrashDumpHandler {
public:
    static CrashDumpHandler* getInstance();

    // Arms the handler; name null gives " ". Returns 0.
    int init(const char* dumpName);

    // Deletes the earlier reports and writes one; info and context may be
    // null (abort through the terminate hook). Returns 1.
    int doMiniDump(int signal, const siginfo_t* info, const void* context);

    // The address space kept back for the report writer (released first).
    static constexpr size_t kReserveBytes = 209715200;
    static constexpr size_t kPathMax = 4096;

private:
    CrashDumpHandler() = default;

    int createMiniDumpFile();
    void writeMiniDumpFile(int signal, const siginfo_t* info, const void* context);
    int deleteOldDumps();
    void releaseReserve();
    void takeReserve();
    void closeDumpFile();

    int dumpFile_ = -1;
    char dumpName_[256] = {};
    char folder_[kPathMax] = {};
    void* reserve_ = nullptr;
    long utcOffset_ = 0;  // seconds east of UTC at init
};
