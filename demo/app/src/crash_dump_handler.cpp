/*
 * Arms handlers for fatal signals and for std::terminate, and writes a text report when one of
 * them fires. init prepares what a handler could not safely obtain later: the folder, the name,
 * the UTC offset, the loaded unwinder, a separate signal stack and a block of reserved address
 * space. onSignal and onTerminate both lead to doMiniDump, which deletes the old reports, opens
 * the new file, releases the reserve, writes and closes. They share the single instance and
 * g_dumping, which admits one writer at a time. Code reached from a handler must not allocate or
 * use stdio, hence the small text helpers on raw descriptors.
 */
#include "demo_app/crash_dump_handler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Has to hold the local buffers of the report steps, the largest being the 8 KiB directory buffer,
// plus what the unwinder needs.
constexpr size_t kAltStackBytes = 256 * 1024;
// A deeper stack is cut to its innermost 64 frames.
constexpr int kMaxFrames = 64;

// True while a report is being written; exchange makes the test and the claim one step, so two
// threads cannot both see false.
std::atomic<bool> g_dumping{false};

// ---- async-signal-safe text helpers ----

void putText(int fd, const char* text)
{
    // write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted call is repeated; any other error, or a write of nothing, drops the rest
    // silently.
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Appends text to buf (capacity size) at *len; false when it does not fit.
bool append(char* buf, size_t size, size_t* len, const char* text)
{
    const size_t n = std::strlen(text);
    // Equality is refused too, to keep room for the terminator: with size 8 and 5 bytes used, "ab"
    // fits and "abc" does not. On refusal the buffer and *len stay unchanged.
    if (*len + n >= size) {
        return false;
    }
    std::memcpy(buf + *len, text, n + 1);
    *len += n;
    return true;
}

// Decimal of v, at least width digits with leading zeros.
void decimal(char* out, unsigned long long v, int width = 1)
{
    // Digits come out lowest first and are reversed at the end; 7 with width 2 becomes "07". The
    // largest 64-bit value has 20 digits, so 24 bytes suffice for it, and width must stay below
    // 24. The do loop gives zero its one digit.
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) {
        tmp[n++] = '0';
    }
    for (int i = 0; i < n; ++i) {
        out[i] = tmp[n - 1 - i];
    }
    out[n] = '\0';
}

// Writes a fixed 16 digits, highest first, so out needs 19 bytes with "0x" and the terminator.
void hex(char* out, uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '0';
    out[1] = 'x';
    for (int i = 0; i < 16; ++i) {
        out[2 + i] = digits[(v >> (60 - 4 * i)) & 0xf];
    }
    out[18] = '\0';
}

void putNumberLine(int fd, const char* label, unsigned long long v)
{
    char num[24];
    decimal(num, v);
    putText(fd, label);
    putText(fd, num);
    putText(fd, "\n");
}

void putHexLine(int fd, const char* label, uint64_t v)
{
    char num[20];
    hex(num, v);
    putText(fd, label);
    putText(fd, num);
    putText(fd, "\n");
}

// Civil date of days since 1970-01-01 (Howard Hinnant's algorithm).
void civilFromDays(long long z, int* y, unsigned* m, unsigned* d)
{
    // Counts from 1 March of year 0, so a leap day falls at the end of a counted year. Day 0 gives
    // z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the year is 369
    // + 1600 + 1 = 1970, the last 1 because January and February belong to the next civil year.
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// Copies src into dst of size bytes, cut to fit, always terminated.
void copyText(char* dst, size_t size, const char* src)
{
    const size_t n = std::min(std::strlen(src), size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool nameMatches(const char* entry, const char* prefix)
{
    const size_t p = std::strlen(prefix);
    const size_t n = std::strlen(entry);
    // The length test leaves room for "-" and ".dmp" and keeps the later accesses in bounds. For
    // the prefix "sdkdemo", "sdkdemo-1.dmp" matches while "sdkdemo.dmp" and "sdkdemo2-1.dmp" do
    // not.
    return n > p + 4 && std::strncmp(entry, prefix, p) == 0 && entry[p] == '-' &&
           std::strcmp(entry + n - 4, ".dmp") == 0;
}

// Layout of one record as the getdents64 system call returns it. The name runs on past the
// declared array to its terminator, and d_reclen is the distance to the next record.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void onSignal(int signal, siginfo_t* info, void* context)
{
    putText(STDOUT_FILENO, "enter my_exception_handle handle\n");
    CrashDumpHandler::getInstance()->doMiniDump(signal, info, context);
    // End the process by the same signal, without this handler.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    // The signal is blocked while its own handler runs, so raise would stay pending without this
    // unblocking. Ending by the default action lets the parent see the real signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

// A pure virtual call (and any other unhandled C++ end) comes through here.
[[noreturn]] void onTerminate()
{
    putText(STDOUT_FILENO, "enter purecall_handler handle\n");
    // No siginfo or context exists here, so this report has no code, address or register lines.
    CrashDumpHandler::getInstance()->doMiniDump(SIGABRT, nullptr, nullptr);
    // The report is written: the abort that follows must not write another.
    struct sigaction dfl = {};
    // With onSignal still set for SIGABRT, abort would run doMiniDump again, and that would delete
    // the report just written.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

}  // namespace

CrashDumpHandler* CrashDumpHandler::getInstance()
{
    // Built on the first call. The handlers are armed through init, which already needs the
    // instance, so a signal never has to construct it.
    static CrashDumpHandler instance;
    return &instance;
}

int CrashDumpHandler::init(const char* dumpName)
{
    const char* name = dumpName ? dumpName : " ";
    copyText(dumpName_, sizeof dumpName_, name);

    char exe[kPathMax];
    // readlink does not terminate its result, so one byte is kept for the zero set below. If it
    // fails, folder_ keeps its value, and an empty folder_ means no report is written.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        char* slash = std::strrchr(exe, '/');
        if (slash) {
            *slash = '\0';
            copyText(folder_, sizeof folder_, exe);
        }
    }

    const time_t now = std::time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local)) {
        // localtime_r is not async-signal-safe, so the offset is fixed now and the handler only
        // adds it.
        utcOffset_ = local.tm_gmtoff;
    }

    // Load the unwinder now: its first use allocates.
    void* frames[2];
    backtrace(frames, 2);

    // Allocated once, even if init runs again, and not freed, since the kernel keeps using it. The
    // stack is registered for the thread that calls init.
    static char* altStack = new char[kAltStackBytes];
    stack_t ss = {};
    ss.ss_sp = altStack;
    ss.ss_size = kAltStackBytes;
    sigaltstack(&ss, nullptr);

    struct sigaction sa = {};
    sa.sa_sigaction = onSignal;
    // SA_ONSTACK lets a stack overflow be handled, as the normal stack has no room left then;
    // SA_SIGINFO selects the three-argument handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) {
        sigaction(s, &sa, nullptr);
    }
    std::set_terminate(onTerminate);

    takeReserve();
    return 0;
}

void CrashDumpHandler::takeReserve()
{
    // PROT_NONE with MAP_NORESERVE claims 200 MiB of addresses without using memory. Unmapping it
    // later gives room to a process that ran out of address space.
    void* p = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    reserve_ = p == MAP_FAILED ? nullptr : p;  // without it, reports are still attempted
}

void CrashDumpHandler::releaseReserve()
{
    if (reserve_) {
        ::munmap(reserve_, kReserveBytes);
        reserve_ = nullptr;
    }
}

int CrashDumpHandler::doMiniDump(int signal, const siginfo_t* info, const void* context)
{
    // Two threads crashing at once: the first writes, the second waits for the end.
    if (g_dumping.exchange(true)) {
        // pause returns after a handled signal, so it is called again and again; this thread does
        // not come back from here.
        for (;;) {
            ::pause();
        }
    }
    // Must come before the new file is created, whose name matches the same pattern and would be
    // deleted with the others.
    deleteOldDumps();
    if (createMiniDumpFile() != 0) {
        // Cleared on failure as well, or the next caller would wait forever.
        g_dumping = false;
        return 1;
    }
    releaseReserve();
    writeMiniDumpFile(signal, info, context);
    closeDumpFile();
    putText(STDOUT_FILENO, "DoMiniDump OK...\n");
    g_dumping = false;
    return 1;
}

int CrashDumpHandler::createMiniDumpFile()
{
    if (!folder_[0]) {
        return -1;
    }
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + utcOffset_;
    long long days = local / 86400;
    long long secs = local % 86400;
    // The remainder of a negative time is negative. For local = -3600, days 0 and secs -3600
    // become -1 and 82800, that is 23:00 on the day before.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int year;
    unsigned month, day;
    civilFromDays(days, &year, &month, &day);

    char path[kPathMax];
    size_t len = 0;
    char num[24];
    // Once one part does not fit, ok stays false and nothing more is appended, so a cut path is
    // never opened. With secs 25689 the time part becomes "070809".
    bool ok = append(path, sizeof path, &len, folder_) && append(path, sizeof path, &len, "/") &&
              append(path, sizeof path, &len, dumpName_) && append(path, sizeof path, &len, "-");
    decimal(num, static_cast<unsigned long long>(year), 4);
    ok = ok && append(path, sizeof path, &len, num);
    decimal(num, month, 2);
    ok = ok && append(path, sizeof path, &len, num);
    decimal(num, day, 2);
    ok = ok && append(path, sizeof path, &len, num) && append(path, sizeof path, &len, "-");
    decimal(num, static_cast<unsigned long long>(secs / 3600), 2);
    ok = ok && append(path, sizeof path, &len, num);
    decimal(num, static_cast<unsigned long long>(secs / 60 % 60), 2);
    ok = ok && append(path, sizeof path, &len, num);
    decimal(num, static_cast<unsigned long long>(secs % 60), 2);
    ok = ok && append(path, sizeof path, &len, num) && append(path, sizeof path, &len, "-");
    decimal(num, static_cast<unsigned long long>(::getpid()));
    ok = ok && append(path, sizeof path, &len, num) && append(path, sizeof path, &len, ".dmp");
    if (!ok) {
        return -1;  // too long: no report
    }
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, so the report cannot
    // overwrite the link's target.
    dumpFile_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dumpFile_ < 0) {
        return -1;
    }
    ::fchmod(dumpFile_, 0600);  // a file of that name from before keeps no wider mode
    return 0;
}

void CrashDumpHandler::writeMiniDumpFile(int signal, const siginfo_t* info, const void* context)
{
    // Each piece goes out by write at once, without a buffer, so what is written stays in the file
    // even if a later step fails.
    const int fd = dumpFile_;
    putText(fd, "sdkdemo crash report\n");
    putNumberLine(fd, "signal: ", static_cast<unsigned long long>(signal));
    putText(fd, "name: ");
    putText(fd, signalName(signal));
    putText(fd, "\n");
    putNumberLine(fd, "pid: ", static_cast<unsigned long long>(::getpid()));
    putNumberLine(fd, "tid: ", static_cast<unsigned long long>(::syscall(SYS_gettid)));
    if (info) {
        // The inner cast keeps a negative code at 32 bits: -6 is printed as 4294967290, not as a
        // 20-digit number.
        putNumberLine(fd, "code: ", static_cast<unsigned long long>(static_cast<unsigned>(info->si_code)));
        putHexLine(fd, "address: ", reinterpret_cast<uintptr_t>(info->si_addr));
    }
#if defined(__x86_64__)
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        const greg_t* r = uc->uc_mcontext.gregs;
        putHexLine(fd, "rip: ", static_cast<uint64_t>(r[REG_RIP]));
        putHexLine(fd, "rsp: ", static_cast<uint64_t>(r[REG_RSP]));
        putHexLine(fd, "rbp: ", static_cast<uint64_t>(r[REG_RBP]));
        putHexLine(fd, "rax: ", static_cast<uint64_t>(r[REG_RAX]));
        putHexLine(fd, "rdi: ", static_cast<uint64_t>(r[REG_RDI]));
        putHexLine(fd, "rsi: ", static_cast<uint64_t>(r[REG_RSI]));
    }
#endif
    putText(fd, "backtrace:\n");
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // Writes straight to the descriptor, whereas backtrace_symbols would allocate its result.
    backtrace_symbols_fd(frames, count, fd);
    putText(fd, "maps:\n");
    // The map shows where each module was loaded, which is needed to turn the backtrace addresses
    // into places in the binaries.
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(maps, buf, sizeof buf)) > 0) {
            ssize_t off = 0;
            while (off < n) {
                const ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    break;
                }
                off += w;
            }
        }
        ::close(maps);
    }
}

int CrashDumpHandler::deleteOldDumps()
{
    if (!folder_[0]) {
        return -1;
    }
    const int dir = ::open(folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1;
    }
    alignas(8) char buf[8192];
    for (;;) {
        // The raw call fills buf with as many whole records as fit; opendir would allocate. Zero
        // marks the end and a negative value an error, and both end the scan.
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const LinuxDirent64*>(buf + off);
            // Advanced before the checks, so that each continue below goes on to the next record.
            off += e->d_reclen;
            if (!nameMatches(e->d_name, dumpName_)) {
                continue;
            }
            unsigned char type = e->d_type;
            // Some file systems do not report the type, so it is looked up; without following
            // links, a link is not taken for a regular file.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                    type = DT_REG;
                }
            }
            if (type != DT_REG) {
                continue;  // directories, links and devices stay
            }
            // A failed delete is only reported; the scan goes on and the new report is still
            // written.
            if (::unlinkat(dir, e->d_name, 0) != 0) {
                putText(STDOUT_FILENO, "Delete exist dmp file ");
                putText(STDOUT_FILENO, folder_);
                putText(STDOUT_FILENO, "/");
                putText(STDOUT_FILENO, e->d_name);
                putText(STDOUT_FILENO, " failed!\n");
            }
        }
    }
    ::close(dir);
    return 0;
}

void CrashDumpHandler::closeDumpFile()
{
    if (dumpFile_ >= 0) {
        ::close(dumpFile_);
        dumpFile_ = -1;
    }
}
