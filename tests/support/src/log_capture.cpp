#include "testsupport/log_capture.h"

#include "infra/print_log.h"

namespace testsupport {

LogCapture::LogCapture() { Korvex::Ravud::attachPrintHook(Korvex::Ravud::PrintHook(&LogCapture::onText, this)); }

LogCapture::~LogCapture() { Korvex::Ravud::detachPrintHook(Korvex::Ravud::PrintHook(&LogCapture::onText, this)); }

std::vector<std::string> LogCapture::texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
}

std::string LogCapture::text() const
{
    std::string all;
    for (const std::string& t : texts()) {
        all += t;
    }
    return all;
}

int LogCapture::count(const std::string& fragment) const
{
    int n = 0;
    for (const std::string& t : texts()) {
        n += t.find(fragment) != std::string::npos;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.clear();
}

void LogCapture::onText(const char* text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.emplace_back(text);
}

}  // namespace testsupport
