#include "streamparser/sp_runtime.h"

#include <cstring>
#include <map>
#include <new>
#include <system_error>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

int CSPByteArray::Alloc(int32_t n)
{
    if (n < 0) {
        return SP_ERR_ARGUMENT;
    }
    Free();
    m_data.reset(new (std::nothrow) uint8_t[n > 0 ? n : 1]);
    if (!m_data) {
        return SP_ERR_MEMORY;
    }
    m_length = n;
    return SP_OK;
}

int CSPByteArray::Assign(const uint8_t* source, int32_t n)
{
    if (n < 0 || (source == nullptr && n > 0)) {
        return SP_ERR_ARGUMENT;
    }
    if (!m_data) {
        int result = Alloc(n);
        if (result != SP_OK) {
            return result;
        }
    }
    if (m_length < n) {
        return SP_ERR_ARGUMENT;
    }
    if (n > 0) {
        std::memcpy(m_data.get(), source, static_cast<size_t>(n));
    }
    m_length = n;
    return SP_OK;
}

void CSPByteArray::Free()
{
    if (m_data) {
        // Key copies live here: leave no trace of them in freed memory.
        volatile uint8_t* p = m_data.get();
        for (int32_t i = 0; i < m_length; ++i) {
            p[i] = 0;
        }
    }
    m_data.reset();
    m_length = 0;
}

CSPThread::~CSPThread()
{
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) {
        // The object ends on its own thread: nothing can wait for it.
        m_running = false;
        m_thread.detach();
        return;
    }
    Join();
}

bool CSPThread::Start()
{
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_started || m_thread.joinable()) {
        return false;
    }
    m_running = true;
    try {
        m_thread = std::thread([this] {
            m_threadId = std::this_thread::get_id();
            Run();
        });
    } catch (const std::system_error&) {
        m_running = false;
        return false;
    }
    m_started = true;
    return true;
}

int CSPThread::Join()
{
    // Checked before the lock: another thread may hold it while it waits
    // for this very thread to end.
    if (m_threadId.load() == std::this_thread::get_id()) {
        return SP_ERR_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (!m_started) {
        return SP_OK;
    }
    m_running = false;
    if (!m_thread.joinable()) {
        m_started = false;
        return SP_OK;
    }
    m_thread.join();
    m_threadId = std::thread::id();
    m_started = false;
    return SP_OK;
}

namespace Detail {

namespace {

struct SmartPtrTable {
    std::mutex mutex;
    std::map<const void*, int> counts;
};

SmartPtrTable& table()
{
    // Never destroyed: smart pointers in other static objects may still be
    // released after this unit's statics are gone.
    static SmartPtrTable* instance = new SmartPtrTable;
    return *instance;
}

}  // namespace

void smartPtrAddRef(const void* object)
{
    SmartPtrTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ++t.counts[object];
}

bool smartPtrRelease(const void* object)
{
    SmartPtrTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.counts.find(object);
    if (it == t.counts.end()) {
        return false;
    }
    if (--it->second > 0) {
        return false;
    }
    t.counts.erase(it);
    return true;
}

int smartPtrCount(const void* object)
{
    SmartPtrTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.counts.find(object);
    return it == t.counts.end() ? 0 : it->second;
}

}  // namespace Detail
}  // namespace StreamParser
}  // namespace Korvex
