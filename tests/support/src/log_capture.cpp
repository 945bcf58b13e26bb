/*
 * Collects log output in memory so that tests can search it. Each of the two classes hooks itself
 * into its log source on construction and unhooks on destruction; in between, the callback appends
 * every message under a mutex. LogCapture keeps plain print texts, while KitLogCapture keeps
 * module and line together and also counts bytes. The readers return copies or totals, so callers
 * hold no reference into the stored messages.
 */
#include "testsupport/log_capture.h"

#include "infra/kit_log.h"
#include "infra/print_log.h"
#include "testsupport/kit_log_capture.h"

namespace testsupport {

LogCapture::LogCapture() { Korvex::Ravud::attachPrintHook(Korvex::Ravud::PrintHook(&LogCapture::onText, this)); }

// Detaching is done with a hook built from the same method and object as the one attached.
LogCapture::~LogCapture() { Korvex::Ravud::detachPrintHook(Korvex::Ravud::PrintHook(&LogCapture::onText, this)); }

std::vector<std::string> LogCapture::texts() const
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_texts;
}

std::string LogCapture::text() const
{
    std::string all;
    // texts() takes the lock and returns a copy, so the joining runs unlocked while new texts may
    // arrive.
    for (const std::string& t : texts()) {
        all += t;
    }
    return all;
}

int LogCapture::count(const std::string& fragment) const
{
    int n = 0;
    for (const std::string& t : texts()) {
        // Counts texts, not occurrences: a text that contains the fragment twice adds 1.
        n += t.find(fragment) != std::string::npos;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_texts.clear();
}

void LogCapture::onText(const char* text)
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_texts.emplace_back(text);
}

KitLogCapture::KitLogCapture()
{
    Korvex::Ravud::attachKitLogOutput(Korvex::Ravud::KitLogOutput(&KitLogCapture::onLine, this));
}

KitLogCapture::~KitLogCapture()
{
    Korvex::Ravud::detachKitLogOutput(Korvex::Ravud::KitLogOutput(&KitLogCapture::onLine, this));
}

std::string KitLogCapture::text() const
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    std::string all;
    for (const std::string& line : m_lines) {
        all += line;
    }
    return all;
}

int KitLogCapture::count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    int n = 0;
    for (const std::string& line : m_lines) {
        n += line.find(fragment) != std::string::npos;
    }
    return n;
}

size_t KitLogCapture::bytes() const
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_bytes;
}

void KitLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_lines.clear();
    // Reset together with the lines, so that the total keeps matching what is stored.
    m_bytes = 0;
}

void KitLogCapture::onLine(const char* module, const char* line)
{
    std::lock_guard<std::mutex> lock(*m_mutex);
    // Module "net" and line "up" are stored as "net|up" and add 6 to m_bytes, so searches can
    // include the module and the byte total includes the prefix.
    m_lines.push_back(std::string(module) + "|" + line);
    m_bytes += m_lines.back().size();
}

}  // namespace testsupport
