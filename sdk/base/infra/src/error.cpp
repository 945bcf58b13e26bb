/*
 * Keeps a last error code for each thread and one process-wide table that maps codes to texts. The
 * code lives in a thread-specific slot and needs no lock. The table belongs to a manager created
 * on first use and destroyed at process exit; the free functions reach it through instance().
 */
#include "infra/error.h"

#include <cstdint>
#include <cstdlib>

#include <atomic>

#include "infra/print_log.h"
#include "infra/thread_specific.h"

namespace Korvex {
namespace Ravud {

namespace {

// Allocated when the library is loaded and never freed: destructors of other
// objects still report errors during process exit.
CThreadSpecific* lastErrorSlot()
{
    static CThreadSpecific* slot = new CThreadSpecific;
    return slot;
}
[[maybe_unused]] CThreadSpecific* const g_loadTimeSlot = lastErrorSlot();

std::atomic<CErrorMessageManager*> g_manager{nullptr};
// Never freed, so that destroy() can still take the lock during process exit.
CMutex& managerCreationLock()
{
    static CMutex* lock = new CMutex;
    return *lock;
}

}  // namespace

bool setLastError(uint32_t code)
{
    // The code itself is stored as the pointer value, so there is no memory to allocate or free
    // per thread.
    return lastErrorSlot()->setValue(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

uint32_t getLastError()
{
    void* value = nullptr;
    if (!lastErrorSlot()->getValue(value)) {
        return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

CErrorMessageManager* CErrorMessageManager::instance()
{
    CErrorMessageManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager != nullptr) {
        return manager;
    }
    CGuard guard(managerCreationLock());
    // Checked again under the lock, since another thread may have created the manager between the
    // first load and taking the lock.
    manager = g_manager.load(std::memory_order_acquire);
    if (manager == nullptr) {
        manager = new CErrorMessageManager;
        g_manager.store(manager, std::memory_order_release);
        if (std::atexit(&CErrorMessageManager::destroy) != 0) {
            logModule(logLevelInfo, "", __FILE__, __func__, __LINE__, nullptr,
                      "%s:%s atexit failed, line : %d\n", __FILE__, __func__, __LINE__);
        }
    }
    return manager;
}

void CErrorMessageManager::destroy()
{
    CGuard guard(managerCreationLock());
    // Pointers obtained from instance() earlier are invalid after this. A later instance() call
    // finds null and creates a new manager.
    delete g_manager.exchange(nullptr);
}

void CErrorMessageManager::setMessage(uint32_t code, const char* text)
{
    CGuard guard(m_lock);
    // A later text for the same code replaces the earlier one. Null is stored as "", so getMessage
    // still finds the code.
    m_messages[code] = text != nullptr ? text : "";
}

bool CErrorMessageManager::getMessage(uint32_t code, std::string& text) const
{
    CGuard guard(m_lock);
    auto it = m_messages.find(code);
    if (it == m_messages.end()) {
        return false;
    }
    // Copied while the lock is held, so the caller's text does not depend on later changes to the
    // table. For an unknown code, text is left untouched.
    text = it->second;
    return true;
}

bool setErrorMessage(uint32_t code, const char* text)
{
    CErrorMessageManager::instance()->setMessage(code, text);
    return true;
}

bool getErrorMessage(uint32_t code, std::string& text)
{
    return CErrorMessageManager::instance()->getMessage(code, text);
}

void setErrorMessages(const ErrorText* texts, size_t count)
{
    if (texts == nullptr) {
        return;
    }
    CErrorMessageManager* manager = CErrorMessageManager::instance();
    for (size_t i = 0; i < count; ++i) {
        manager->setMessage(texts[i].code, texts[i].text);
    }
}

void registerErrorTexts(std::once_flag& once, const ErrorText* texts, size_t count)
{
    // The caller owns the flag: repeated or concurrent calls with the same flag register the texts
    // once, and callers that lose the race wait until that is done.
    std::call_once(once, [texts, count] { setErrorMessages(texts, count); });
}

}  // namespace Ravud
}  // namespace Korvex
