// A secret store in memory (tests install it); `available` false plays a
// desktop with no Secret Service.
#pragma once

#include <QMap>
#include <QString>

#include "demo_view/secret_store.h"

class MemorySecretStore : public SecretStore {
public:
    Result read(const QString& key, QString* value) override
    {
        if (value) {
            value->clear();
        }
        if (!available) {
            return Result::NoStore;
        }
        if (!secrets.contains(key)) {
            return Result::NotFound;
        }
        if (value) {
            *value = secrets.value(key);
        }
        return Result::Found;
    }
    bool write(const QString& key, const QString& value) override
    {
        if (!available) {
            return false;
        }
        secrets[key] = value;
        return true;
    }

    bool available = true;
    QMap<QString, QString> secrets;
};
