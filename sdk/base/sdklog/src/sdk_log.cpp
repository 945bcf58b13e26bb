#include "sdklog/sdk_log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "infra/print_log.h"
#include "infra/redact.h"
#include "infra/time.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;
using Korvex::Ravud::CTime;

namespace Korvex {
namespace QZCommon {

namespace {

const int kMessageSize = 1536;
const int kLineSize = 2048;

// The log mutex and the thresholds are never destroyed, so lines logged while
// the process exits still find them.
CMutex& logMutex()
{
    static CMutex* lock = new CMutex;
    return *lock;
}

CMutex& creationMutex()
{
    static CMutex lock;
    return lock;
}
[[maybe_unused]] const bool g_creationMutexBuilt = (creationMutex(), true);

std::atomic<CLogManager*> g_manager{nullptr};
std::atomic<bool> g_destroyed{false};

const char* afterLastSeparator(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// Creates every directory along the path, the whole path last.
void makeDirectories(const std::string& dir)
{
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '/' && i > 0) {
            mkdir(dir.substr(0, i).c_str(), 0755);
        }
    }
    mkdir(dir.c_str(), 0755);
}

int readCounter(const std::string& path)
{
    int n = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%d", &n) != 1) {
            n = 0;
        }
        std::fclose(f);
    }
    return n;
}

void writeCounter(const std::string& path, int n)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fprintf(f, "%d", n);
        std::fclose(f);
    }
}

}  // namespace

// One log file; rolled over when it reaches maxFileSize.
class CFileLogInfo {
public:
    CFileLogInfo(int maxFileSize, const char* name, int mode)
        : m_maxFileSize(maxFileSize), m_name(name != nullptr ? name : ""), m_mode(mode)
    {
        // On this system the backslash of a name is a directory separator too.
        for (char& c : m_name) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    ~CFileLogInfo() { close(); }

    void open()
    {
        if (m_mode != 0 && m_mode != 1) {
            return;
        }
        const size_t sep = m_name.rfind('/');
        const bool hasDir = sep != std::string::npos;
        const std::string dir = hasDir ? m_name.substr(0, sep) : std::string("./log");
        makeDirectories(dir);
        const std::string counter = dir + "/logNo";
        int n = readCounter(counter);
        const std::string base = hasDir ? m_name : dir + "/" + m_name;
        char path[4096];
        if (m_mode == 0) {
            writeCounter(counter, n + 1);
            const CTime now = CTime::getCurrentTime();
            char date[64];
            std::snprintf(date, sizeof(date), "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                          now.hour, now.minute, now.second);
            std::snprintf(path, sizeof(path), "%s_%d(%s).log", base.c_str(), n + 1, date);
        } else {
            if (n != 0 && n != 1) {
                n = 0;
            }
            writeCounter(counter, 1 - n);
            std::snprintf(path, sizeof(path), "%s_%d.log", base.c_str(), n);
        }
        m_file = std::fopen(path, "w");
    }

    void write(const char* module, const char* line)
    {
        if (m_file == nullptr) {
            return;
        }
        // A limit of 0 or less would open a file per line: no roll-over then.
        if (m_maxFileSize > 0 && std::ftell(m_file) >= m_maxFileSize) {
            close();
            open();
            if (m_file == nullptr) {
                return;
            }
        }
        std::fprintf(m_file, "%s|%s", module, line);
        std::fflush(m_file);
    }

private:
    void close()
    {
        if (m_file != nullptr) {
            std::fflush(m_file);
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

    int m_maxFileSize;
    std::string m_name;
    FILE* m_file = nullptr;
    int m_mode;
};

CLogManager::CLogManager()
{
    // The foundation's own threshold lets every line through; the kit log's
    // thresholds decide.
    Korvex::Ravud::setPrintLogLevel(6);
    Korvex::Ravud::attachKitLogOutput(Korvex::Ravud::KitLogOutput(&CLogManager::write, this));
}

CLogManager::~CLogManager()
{
    Korvex::Ravud::detachKitLogOutput(Korvex::Ravud::KitLogOutput(&CLogManager::write, this));
    CGuard guard(logMutex());
    delete m_file;
    m_file = nullptr;
}

CLogManager* CLogManager::instance()
{
    CLogManager* manager = g_manager.load();
    if (manager != nullptr || g_destroyed.load()) {
        return manager;
    }
    CGuard guard(creationMutex());
    manager = g_manager.load();
    if (manager == nullptr && !g_destroyed.load()) {
        manager = new CLogManager;
        g_manager = manager;
        // Without the exit handler the file is only flushed line by line.
        (void)std::atexit(&CLogManager::destroy);
    }
    return manager;
}

// The manager that exit retired: kept, so that a thread still in its print
// hook (reactor threads log while the process exits) finds it alive.
std::atomic<CLogManager*> g_retired{nullptr};

void CLogManager::destroy()
{
    CLogManager* manager;
    {
        CGuard guard(creationMutex());
        g_destroyed = true;
        manager = g_manager.exchange(nullptr);
    }
    if (manager == nullptr) {
        return;
    }
    // What the destructor does, but the object stays: a line under way
    // finds no file.
    Korvex::Ravud::detachKitLogOutput(Korvex::Ravud::KitLogOutput(&CLogManager::write, manager));
    {
        CGuard guard(logMutex());
        delete manager->m_file;
        manager->m_file = nullptr;
    }
    g_retired = manager;
}

void CLogManager::setLogInfo(const char* name, int maxFileSize, int mode)
{
    CFileLogInfo* file = new CFileLogInfo(maxFileSize, name, mode);
    file->open();
    CFileLogInfo* old;
    {
        CGuard guard(logMutex());
        old = m_file;
        m_file = file;
    }
    delete old;
}

void CLogManager::write(const char* module, const char* line)
{
    CGuard guard(logMutex());
    if (m_file != nullptr) {
        m_file->write(module, line);
    }
}

void CLogManager::onInfraPrint(const char* text)
{
    char raw[kLineSize];
    std::snprintf(raw, sizeof(raw), "%s", text != nullptr ? text : "");
    char line[kLineSize];
    Korvex::Ravud::kitLogComposeText(line, sizeof(line), "", raw);
    Korvex::Ravud::kitLogWrite("Ravud", line);
}

Korvex::Ravud::CMutex& CLogManager::lock()
{
    return logMutex();
}

}  // namespace QZCommon
}  // namespace Korvex

using Korvex::QZCommon::CLogManager;

void log_set_info(const char* name, int maxFileSize, int mode)
{
    CLogManager* manager = CLogManager::instance();
    if (manager != nullptr) {
        manager->setLogInfo(name, maxFileSize, mode);
    }
}

void log_set_level(int level, const char* module)
{
    Korvex::Ravud::setKitLogThreshold(level, module);
}

int log_get_level(const char* module)
{
    return Korvex::Ravud::getKitLogThreshold(module);
}

void log_print(const char* file, int line, const char* function, int level, const char* module,
               const char* format, ...)
{
    if (module == nullptr) {
        module = "";
    }
    if (!Korvex::Ravud::kitLogPasses(level, module)) {
        return;
    }
    const CTime now = CTime::getCurrentTime();
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d-%02d %02d:%02d:%02d", now.month, now.day, now.hour, now.minute,
                  now.second);

    char raw[Korvex::QZCommon::kMessageSize];
    raw[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(raw, sizeof(raw), format, args);
        va_end(args);
    }
    // A message cut at the buffer's end keeps its line end.
    const size_t formatLen = format != nullptr ? std::strlen(format) : 0;
    const bool crlf = formatLen >= 2 && format[formatLen - 2] == '\r' && format[formatLen - 1] == '\n';
    size_t rawLen = std::strlen(raw);
    if (crlf && rawLen >= 2 && rawLen == sizeof(raw) - 1) {
        raw[rawLen - 2] = '\r';
        raw[rawLen - 1] = '\n';
    }
    char prefix[256];
    if (file != nullptr) {
        std::snprintf(prefix, sizeof(prefix), "%s|%s|%d|<%s:%d>", Korvex::Ravud::kitLogLevelName(level), stamp,
                      Korvex::Ravud::getCurrentThreadId(), Korvex::QZCommon::afterLastSeparator(file), line);
    } else {
        std::snprintf(prefix, sizeof(prefix), "%s|%s|%d|", Korvex::Ravud::kitLogLevelName(level), stamp,
                      Korvex::Ravud::getCurrentThreadId());
    }
    char text[Korvex::QZCommon::kLineSize];
    const size_t n = Korvex::Ravud::kitLogComposeText(text, sizeof(text), prefix, raw);
    // A cut line keeps the message's line end, so the next line starts anew.
    if (n == sizeof(text) - 1 && crlf) {
        text[sizeof(text) - 3] = '\r';
        text[sizeof(text) - 2] = '\n';
    }
    // The file sink is an output of the kit log: make sure it is attached.
    CLogManager::instance();
    Korvex::Ravud::kitLogWrite(module, text);
}
