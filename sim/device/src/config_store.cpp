/*
 * Keeps named JSON configurations in memory, with defaults behind them and a separate table for
 * readConfig(). setConfig() runs the verify procedures, stores the table and then runs the update
 * procedures. m_lock guards the tables and is never held during a procedure; m_callLock is held
 * through the whole of setConfig() and, where both are needed, is taken first.
 */
#include "devicesim/config_store.h"

namespace qzsim {
namespace {

// Removes the first match only, so a procedure attached twice must be detached twice.
template <class P>
bool removeProc(std::vector<P>& list, const P& proc)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == proc) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

std::string nameOf(const char* name) { return name != nullptr ? std::string(name) : std::string(); }

}  // namespace

Korvex::Ravud::CVersion CConfigStore::getVersion() const
{
    return Korvex::Ravud::CVersion("SimConfigStore", 1, 0, 0, "1", __DATE__);
}

// A table that was set hides the default of the same name; with neither, the caller's table is
// left alone.
bool CConfigStore::getConfig(const char* name, Json::Value& table)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_documents.find(nameOf(name));
    if (it != m_documents.end()) {
        table = it->second;
        return true;
    }
    it = m_defaults.find(nameOf(name));
    if (it != m_defaults.end()) {
        table = it->second;
        return true;
    }
    return false;
}

bool CConfigStore::getDefault(const char* name, Json::Value& table)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_defaults.find(nameOf(name));
    if (it == m_defaults.end()) {
        return false;
    }
    table = it->second;
    return true;
}

bool CConfigStore::setDefault(const char* name, const Json::Value& table)
{
    if (name == nullptr || *name == '\0') {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_defaults[name] = table;
    return true;
}

bool CConfigStore::attach(const char* name, const UpdateProc& proc)
{
    if (name == nullptr || proc.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_update[name].push_back(proc);
    return true;
}

// Taking m_callLock waits for a setConfig() on another thread, so its callbacks are over when this
// returns. The lock is recursive, so a procedure may detach itself; the change in progress still
// runs on its copied list.
bool CConfigStore::detach(const char* name, const UpdateProc& proc)
{
    std::lock_guard<std::recursive_mutex> calls(m_callLock);
    std::lock_guard<std::mutex> guard(m_lock);
    return removeProc(m_update[nameOf(name)], proc);
}

bool CConfigStore::attachVerify(const char* name, const VerifyProc& proc)
{
    if (name == nullptr || proc.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_verify[name].push_back(proc);
    return true;
}

bool CConfigStore::detachVerify(const char* name, const VerifyProc& proc)
{
    std::lock_guard<std::recursive_mutex> calls(m_callLock);
    std::lock_guard<std::mutex> guard(m_lock);
    return removeProc(m_verify[nameOf(name)], proc);
}

bool CConfigStore::readConfig(const char* name, Json::Value& table)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_read.find(nameOf(name));
    if (it == m_read.end()) {
        return false;
    }
    table = it->second;
    return true;
}

int CConfigStore::setConfig(const char* name, const Json::Value& table)
{
    const std::string key = nameOf(name);
    std::lock_guard<std::recursive_mutex> calls(m_callLock);
    std::vector<VerifyProc> verify;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        verify = m_verify[key];
    }
    for (const VerifyProc& proc : verify) {
        int result = 0;
        proc(table, result);
        // One negative result ends the change: nothing is stored and no update procedure runs.
        if (result < 0) {
            return resultNotApplied;
        }
    }
    std::vector<UpdateProc> update;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Stored before the update procedures run, so a getConfig() from one of them sees the new
        // table.
        m_documents[key] = table;
        update = m_update[key];
    }
    // One result passes through all update procedures in turn and is returned; it stays 0 if none
    // changes it.
    int result = 0;
    for (const UpdateProc& proc : update) {
        proc(table, result);
    }
    return result;
}

void CConfigStore::setReadConfig(const char* name, const Json::Value& table)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A null table removes the entry, after which readConfig() returns false for that name.
    if (table.isNull()) {
        m_read.erase(nameOf(name));
    } else {
        m_read[nameOf(name)] = table;
    }
}

void CConfigStore::clear()
{
    // Waits for a change on another thread to finish before its observers are dropped.
    std::lock_guard<std::recursive_mutex> calls(m_callLock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_documents.clear();
    m_defaults.clear();
    m_read.clear();
    m_update.clear();
    m_verify.clear();
}

size_t CConfigStore::observerCount(const char* name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_update[nameOf(name)].size() + m_verify[nameOf(name)].size();
}

}  // namespace qzsim
