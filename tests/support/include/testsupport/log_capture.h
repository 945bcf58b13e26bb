// Collects what the foundation's log sink prints while the object lives.
#ifndef TESTSUPPORT_LOG_CAPTURE_H
#define TESTSUPPORT_LOG_CAPTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Attaches a print hook on construction and detaches it on destruction.
// The texts arrive on whichever thread logs; any thread may read them.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each printed text, in order.
    std::vector<std::string> texts() const;
    // All texts joined.
    std::string text() const;
    // Number of texts that contain the fragment.
    int count(const std::string& fragment) const;
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    void clear();

private:
    void onText(const char* text);

    // On the heap, as in KitLogCapture (kit_log_capture.h).
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    std::vector<std::string> m_texts;
};

}  // namespace testsupport

#endif
