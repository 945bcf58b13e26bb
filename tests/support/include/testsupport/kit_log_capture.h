// Collects what the kit log (infra/kit_log.h) writes while the object lives:
// every logger's lines that pass the kit log's thresholds, as its outputs get
// them.
#ifndef TESTSUPPORT_KIT_LOG_CAPTURE_H
#define TESTSUPPORT_KIT_LOG_CAPTURE_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Attaches a kit log output on construction, detaches it on destruction.
// Lines arrive on whichever thread logs; any thread may read them.
class KitLogCapture {
public:
    KitLogCapture();
    ~KitLogCapture();
    KitLogCapture(const KitLogCapture&) = delete;
    KitLogCapture& operator=(const KitLogCapture&) = delete;

    // Every line as an output gets it, "module|line", joined.
    std::string text() const;
    // Number of lines that contain the fragment.
    int count(const std::string& fragment) const;
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    size_t bytes() const;
    void clear();

private:
    void onLine(const char* module, const char* line);

    // On the heap: ThreadSanitizer takes a std::mutex that a later object
    // reuses the stack address of for the same lock, and would see a lock
    // order between unrelated tests of one process.
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    std::vector<std::string> m_lines;
    size_t m_bytes = 0;
};

}  // namespace testsupport

#endif
