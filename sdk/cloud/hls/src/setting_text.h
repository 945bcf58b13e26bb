// A text setting of the process that any thread may set and read.
#ifndef HLS_SRC_SETTING_TEXT_H
#define HLS_SRC_SETTING_TEXT_H

#include <mutex>
#include <string>
#include <utility>

namespace QZHLS {

class CSettingText {
public:
    void set(std::string text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text = std::move(text);
    }
    std::string get() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

}  // namespace QZHLS

#endif
