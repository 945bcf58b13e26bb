#ifndef INFRA_ERROR_H
#define INFRA_ERROR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "infra/mutex.h"

namespace Korvex {
namespace Ravud {

// Per-thread last error. A failing call stores its code and returns its plain
// failure value; the caller reads the code right after. No success path
// clears it. A thread that never stored a code reads 0.
//
// Each library owns one range of codes and registers their texts below (once,
// at its initialisation or first failure); numbers are never reused:
//   0x10000000..0x100000ff  foundation (infra/time.h)
//   0x10020000..0x100200ff  network library (varedovuradi/net_errors.h)
//   0x10030000..0x100300ff  component framework (component/errors.h)
//   0x10090000..0x1009ffff  RTSP failures, the low bits an RTSP status
bool setLastError(uint32_t code);
uint32_t getLastError();

// Registers the message text of a code, replacing an earlier text; a null
// text is stored as the empty text. Always true. Any thread.
bool setErrorMessage(uint32_t code, const char* text);
// The registered text of a code; false (text untouched) when none is.
bool getErrorMessage(uint32_t code, std::string& text);

// One entry of a library's table of texts.
struct ErrorText {
    uint32_t code;
    const char* text;
};

// Registers every text of a table, replacing earlier texts of its codes.
void setErrorMessages(const ErrorText* texts, size_t count);
template <size_t N>
void setErrorMessages(const ErrorText (&texts)[N])
{
    setErrorMessages(texts, N);
}

// Registers a library's table once per process: the first call walks it,
// later calls (from any thread) return at once. once is the library's own
// flag, one per table.
void registerErrorTexts(std::once_flag& once, const ErrorText* texts, size_t count);
template <size_t N>
void registerErrorTexts(std::once_flag& once, const ErrorText (&texts)[N])
{
    registerErrorTexts(once, texts, N);
}

// The process-wide table of message texts; created on first use, destroyed
// at process exit.
class CErrorMessageManager {
public:
    static CErrorMessageManager* instance();

    void setMessage(uint32_t code, const char* text);
    bool getMessage(uint32_t code, std::string& text) const;

private:
    CErrorMessageManager() = default;
    ~CErrorMessageManager() = default;
    CErrorMessageManager(const CErrorMessageManager&) = delete;
    CErrorMessageManager& operator=(const CErrorMessageManager&) = delete;
    static void destroy();

    std::map<uint32_t, std::string> m_messages;
    mutable CMutex m_lock;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
