// The device's configuration store, registered as "ConfigManager": named
// JSON documents in memory, defaults beside them, verification observers
// that may refuse a proposed document and update observers that learn of a
// stored one.
#ifndef DEVICESIM_CONFIG_STORE_H
#define DEVICESIM_CONFIG_STORE_H

#include <json/value.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devicecomponents/device_components.h"

namespace qzsim {

class CConfigStore : public Korvex::Manager::IConfigManager {
public:
    CConfigStore() = default;
    void destroy() override {}
    Korvex::Ravud::CVersion getVersion() const override;

    // The stored document, else the default; false when neither exists.
    bool getConfig(const char* name, Json::Value& table) override;
    bool getDefault(const char* name, Json::Value& table) override;
    bool setDefault(const char* name, const Json::Value& table) override;
    bool attach(const char* name, const UpdateProc& proc) override;
    // Waits for a running call of proc on another thread.
    bool detach(const char* name, const UpdateProc& proc) override;
    bool attachVerify(const char* name, const VerifyProc& proc) override;
    bool detachVerify(const char* name, const VerifyProc& proc) override;
    bool readConfig(const char* name, Json::Value& table) override;

    // Proposes a document: every verification observer runs first; one that
    // refuses leaves the store unchanged and the result is 0x20. Otherwise the
    // document is stored and the update observers run; the result ORs theirs.
    // Observers run on the caller's thread, outside the store's lock.
    int setConfig(const char* name, const Json::Value& table);
    // Test hook: the document readConfig answers (null removes it).
    void setReadConfig(const char* name, const Json::Value& table);
    // Test hook: forgets every document, default and observer.
    void clear();
    size_t observerCount(const char* name);

private:
    std::mutex m_lock;
    // Held while observers run, so detach waits for a running call; the
    // same thread may re-enter from inside an observer.
    std::recursive_mutex m_callLock;
    std::map<std::string, Json::Value> m_documents;
    std::map<std::string, Json::Value> m_defaults;
    std::map<std::string, Json::Value> m_read;
    std::map<std::string, std::vector<UpdateProc>> m_update;
    std::map<std::string, std::vector<VerifyProc>> m_verify;
};

}  // namespace qzsim

#endif
